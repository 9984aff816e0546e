/*
 * Maps each of the 55 Request commands to and from JSON. One members() overload per command lists
 * its wire names and fields as a tuple. That same list drives the reader, through read_record over
 * the tuple, and the writer, through w.member per field. Reading first splits off the "command"
 * tag with read_tagged. It then dispatches on the variant index through a compile-time table of
 * read_command instantiations. NestedRequest keeps a Request on the heap so that RemoteControl can
 * contain a whole request, and match_request_command resolves a tag.
 */
#include "request.hpp"

#include <array>
#include <concepts>
#include <tuple>

namespace brevane_protocol {

namespace {

// The variants' own names, which the reader's diagnostics use.
constexpr std::string_view kVariantNames[REQUEST_COMMAND_COUNT] = {
    "StationSit",        "DisembarkShip",     "EnterShip",           "EnterInterior",
    "ExitInterior",      "InteriorLift",      "StationJump",         "StationWalk",
    "OrbitDrone",        "BeginRemoteControl", "EndRemoteControl",   "RemoteControl",
    "StartResourceJob",  "CancelResourceJob", "SetFleetController",  "SpawnSurfaceProp",
    "MoveSurfaceProp",   "RemoveSurfaceProp", "LaunchDroneClass",    "RecallDroneById",
    "DroneHoldById",     "DroneNavigateById", "AssignMiningDrone",   "AssignAttackDrone",
    "UnlockAsteroid",    "LaunchDrone",       "RecallDrone",         "DroneHold",
    "DroneNavigate",     "StartMining",       "StopMining",          "DepositOre",
    "WithdrawOre",       "CreateCorporation", "InviteCorporation",   "AcceptCorporation",
    "DepositCorporationOre", "WithdrawCorporationOre", "Connect",    "Snapshot",
    "UnlockTarget",      "LockAsteroid",      "MineAsteroid",        "Jump",
    "Navigate",          "PilotInput",        "SelectShip",          "Undock",
    "Warp",              "Dock",              "Mine",                "PlaceSell",
    "Buy",               "CancelSell",        "ExportLedger",
};

// Label handed to read_tagged for diagnostics about the request as a whole.
constexpr std::string_view kExpectingRequest = "internally tagged enum Request";
// Serves both as the read_uint label and inside the out-of-range message of match_request_command.
constexpr std::string_view kExpectingIndex = "variant index 0 <= i < 55";

// A member that the object form may leave out (keeping its current value) but the array form
// must still give.
template <class T>
Field<T> defaulted_in_object(std::string_view name, T& target) {
  return {name, &target, true, false};
}

// ---- Members of each command, in declaration order ------------------------------------------
// One list serves the reader and the writer; the writer passes the command as const.

template <class S, class C>
concept CommandOf = std::same_as<std::remove_const_t<S>, C>;

using R = Request;

// CommandOf accepts both C& and const C&, so one overload per command serves the reader and the
// writer. Wire keys come from the strings here, not from the C++ field names.
auto members(CommandOf<R::StationSit> auto& c) { return std::tuple(required("seated", c.seated)); }
auto members(CommandOf<R::InteriorLift> auto& c) { return std::tuple(required("deck", c.deck)); }
// StationWalk reads and writes as {"command":"station_walk","forward":…,"strafe":…,"turn":…}. The
// writer follows the tuple order.
auto members(CommandOf<R::StationWalk> auto& c) {
  return std::tuple(required("forward", c.forward), required("strafe", c.strafe), required("turn", c.turn));
}
auto members(CommandOf<R::OrbitDrone> auto& c) {
  return std::tuple(required("id", c.id), required("target", c.target));
}
auto members(CommandOf<R::BeginRemoteControl> auto& c) { return std::tuple(required("pilot", c.pilot)); }
// The request member has type NestedRequest, so it is read through read_json(ValueReader&,
// NestedRequest&) in this file.
auto members(CommandOf<R::RemoteControl> auto& c) {
  return std::tuple(required("pilot", c.pilot), required("request", c.request));
}
// The worker may be left off the end of the array form as well.
auto members(CommandOf<R::StartResourceJob> auto& c) {
  // A left-out pilot stays std::nullopt, because read_command starts from a value-initialised
  // command.
  return std::tuple(required("target_units", c.target_units), defaulted("pilot", c.pilot));
}
// With only a defaulted member, {"command":"cancel_resource_job"} alone reads, with pilot
// std::nullopt.
auto members(CommandOf<R::CancelResourceJob> auto& c) { return std::tuple(defaulted("pilot", c.pilot)); }
auto members(CommandOf<R::SetFleetController> auto& c) {
  return std::tuple(required("controller", c.controller));
}
auto members(CommandOf<R::SpawnSurfaceProp> auto& c) {
  return std::tuple(required("kind", c.kind), required("position", c.position));
}
auto members(CommandOf<R::MoveSurfaceProp> auto& c) {
  return std::tuple(required("id", c.id), required("position", c.position));
}
auto members(CommandOf<R::RemoveSurfaceProp> auto& c) { return std::tuple(required("id", c.id)); }
// The wire key is "class", which cannot be a C++ field name, so the field is drone_class.
auto members(CommandOf<R::LaunchDroneClass> auto& c) { return std::tuple(required("class", c.drone_class)); }
auto members(CommandOf<R::RecallDroneById> auto& c) { return std::tuple(required("id", c.id)); }
auto members(CommandOf<R::DroneHoldById> auto& c) { return std::tuple(required("id", c.id)); }
auto members(CommandOf<R::DroneNavigateById> auto& c) {
  return std::tuple(required("id", c.id), required("position", c.position));
}
auto members(CommandOf<R::AssignMiningDrone> auto& c) {
  return std::tuple(required("id", c.id), required("target_id", c.target_id));
}
auto members(CommandOf<R::AssignAttackDrone> auto& c) {
  return std::tuple(required("id", c.id), required("target_pilot", c.target_pilot),
                    required("target_drone_id", c.target_drone_id));
}
auto members(CommandOf<R::UnlockAsteroid> auto& c) { return std::tuple(required("id", c.id)); }
auto members(CommandOf<R::DroneNavigate> auto& c) { return std::tuple(required("position", c.position)); }
auto members(CommandOf<R::StartMining> auto& c) {
  return std::tuple(required("module_id", c.module_id), required("target_id", c.target_id));
}
auto members(CommandOf<R::StopMining> auto& c) { return std::tuple(required("module_id", c.module_id)); }
auto members(CommandOf<R::DepositOre> auto& c) { return std::tuple(required("units", c.units)); }
auto members(CommandOf<R::WithdrawOre> auto& c) { return std::tuple(required("units", c.units)); }
auto members(CommandOf<R::CreateCorporation> auto& c) { return std::tuple(required("name", c.name)); }
auto members(CommandOf<R::InviteCorporation> auto& c) { return std::tuple(required("pilot", c.pilot)); }
auto members(CommandOf<R::AcceptCorporation> auto& c) {
  return std::tuple(required("corporation", c.corporation));
}
auto members(CommandOf<R::DepositCorporationOre> auto& c) { return std::tuple(required("units", c.units)); }
auto members(CommandOf<R::WithdrawCorporationOre> auto& c) { return std::tuple(required("units", c.units)); }
// An absent `supports_pioneer_interior` is false, but the array form needs all four members.
auto members(CommandOf<R::Connect> auto& c) {
  // Because read_command starts from Connect{}, a supports_pioneer_interior left out of the object
  // stays false.
  return std::tuple(defaulted_in_object("supports_pioneer_interior", c.supports_pioneer_interior),
                    required("protocol_version", c.protocol_version), required("pilot", c.pilot),
                    required("resume_token", c.resume_token));
}
auto members(CommandOf<R::LockAsteroid> auto& c) { return std::tuple(required("id", c.id)); }
auto members(CommandOf<R::MineAsteroid> auto& c) {
  return std::tuple(required("id", c.id), required("units", c.units));
}
auto members(CommandOf<R::Jump> auto& c) { return std::tuple(required("gate_id", c.gate_id)); }
auto members(CommandOf<R::Navigate> auto& c) { return std::tuple(required("mode", c.mode)); }
auto members(CommandOf<R::PilotInput> auto& c) {
  return std::tuple(required("translation", c.translation), required("rotation", c.rotation));
}
auto members(CommandOf<R::SelectShip> auto& c) { return std::tuple(required("ship_class", c.ship_class)); }
auto members(CommandOf<R::Warp> auto& c) { return std::tuple(required("destination", c.destination)); }
auto members(CommandOf<R::Mine> auto& c) { return std::tuple(required("units", c.units)); }
auto members(CommandOf<R::PlaceSell> auto& c) {
  return std::tuple(required("units", c.units), required("unit_price", c.unit_price));
}
auto members(CommandOf<R::Buy> auto& c) {
  return std::tuple(required("order_id", c.order_id), required("units", c.units));
}
auto members(CommandOf<R::CancelSell> auto& c) { return std::tuple(required("order_id", c.order_id)); }

// ---- Reading ------------------------------------------------------------------------------

// Reads the members of command I from what remained of the request after its tag.
template <std::size_t I>
Status read_command(ValueReader& r, const JsonValue& rest, Request& out) {
  using C = std::variant_alternative_t<I, Request::Variant>;
  // Value-initialised, so a member the input does not give keeps the struct's own default, for
  // example Connect::supports_pioneer_interior false.
  C command{};
  if constexpr (std::is_empty_v<C>) {
    // Commands without members ignore any members, but take no array element.
    BREVANE_TRY(read_unit_variant(rest));
  } else {
    // For index 50 the diagnostics label is "struct variant Request::Mine".
    const std::string expecting = "struct variant Request::" + std::string(kVariantNames[I]);
    // std::apply spreads the members() tuple into read_record's variadic field list.
    BREVANE_TRY(
        std::apply([&](auto... field) { return read_record(r, expecting, field...); }, members(command)));
  }
  // out changes only here, after the member reads above; emplace<I> chooses the alternative by
  // index, the same index as the table slot.
  out.value.template emplace<I>(std::move(command));
  return ok_status();
}

using CommandReader = Status (*)(ValueReader&, const JsonValue&, Request&);

// Expands to {&read_command<0>, …, &read_command<54>}, so slot i reads the command whose variant
// index is i.
template <std::size_t... I>
constexpr std::array<CommandReader, sizeof...(I)> make_command_readers(std::index_sequence<I...>) {
  return {&read_command<I>...};
}

// parts.variant indexes this table directly, so read_tagged must yield an index below
// REQUEST_COMMAND_COUNT.
constexpr std::array<CommandReader, REQUEST_COMMAND_COUNT> kCommandReaders =
    make_command_readers(std::make_index_sequence<REQUEST_COMMAND_COUNT>{});

// The tag is found and every other member set aside first, because "command" may come last.
template <class Reader>
Status read_request(Reader& r, Request& out) {
  TaggedParts parts;
  // The tag is matched against REQUEST_COMMAND_NAMES, whose order ties wire names to variant
  // indices.
  BREVANE_TRY(r.read_tagged("command", kExpectingRequest, REQUEST_COMMAND_NAMES, parts));
  // read_rest gives the chosen command reader a ValueReader over the remaining members; parts.rest
  // is passed along as well for read_unit_variant.
  return read_rest(r, parts.rest,
                   [&](ValueReader& v) { return kCommandReaders[parts.variant](v, parts.rest, out); });
}

// Shared by both text front ends: one request is read, then the status of r.finish() is also
// checked, so an error there fails the read even after a good request.
Result<Request> read_whole_document(std::string_view text) {
  JsonReader r(text);
  Request request;
  BREVANE_TRY(read_request(r, request));
  BREVANE_TRY(r.finish());
  return request;
}

// ---- Writing ------------------------------------------------------------------------------

template <class C>
void write_members(JsonWriter& w, const C& command) {
  // Empty commands add nothing after the command tag.
  if constexpr (!std::is_empty_v<C>) {
    // The fold writes each member in tuple order, with field.name as the key and *field.target as
    // the value.
    std::apply([&](const auto&... field) { (w.member(field.name, *field.target), ...); }, members(command));
  }
}

}  // namespace

// ---- NestedRequest --------------------------------------------------------------------------

NestedRequest::NestedRequest() : value_(std::make_unique<Request>()) {}
// Takes the Request by value and moves it onto the heap.
NestedRequest::NestedRequest(Request request) : value_(std::make_unique<Request>(std::move(request))) {}
// A moved-from source has a null value_ and copies as null instead of being dereferenced.
NestedRequest::NestedRequest(const NestedRequest& other)
    : value_(other.value_ ? std::make_unique<Request>(*other.value_) : nullptr) {}
// Moving hands over the pointer; other.value_ becomes null.
NestedRequest::NestedRequest(NestedRequest&& other) noexcept = default;
NestedRequest& NestedRequest::operator=(const NestedRequest& other) {
  // Self-assignment is skipped; otherwise a fresh heap copy replaces the old one, which unique_ptr
  // frees.
  if (this != &other) value_ = other.value_ ? std::make_unique<Request>(*other.value_) : nullptr;
  return *this;
}
NestedRequest& NestedRequest::operator=(NestedRequest&& other) noexcept = default;
NestedRequest::~NestedRequest() = default;

bool operator==(const NestedRequest& a, const NestedRequest& b) {
  // Two null holders are equal and a null and a non-null one are not; otherwise the held Requests
  // are compared by value.
  if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
  return *a.value_ == *b.value_;
}

// ---- Public entries -----------------------------------------------------------------------

void write_json(JsonWriter& w, const Request& request) {
  w.begin_object();
  w.member("command", request_command_name(request));
  // std::visit picks write_members for the active command's type; Request::Mine{5} writes
  // {"command":"mine","units":5}.
  std::visit([&](const auto& command) { write_members(w, command); }, request.value);
  w.end_object();
}

// Dereferences the holder, so it must not be a moved-from one.
void write_json(JsonWriter& w, const NestedRequest& request) { write_json(w, *request); }

// Both front ends share one reader: the byte reader already refuses bytes that are not UTF-8.
Result<Request> read_request_json(std::string_view line) { return read_whole_document(line); }

Result<Request> read_request_json_text(std::string_view text) { return read_whole_document(text); }

// Unlike read_whole_document there is no finish() step; the input is one already parsed value.
Result<Request> read_nested_request(const JsonValue& value) {
  ValueReader r(value);
  Request request;
  BREVANE_TRY(read_request(r, request));
  return request;
}

// Reads into a local first, so request is replaced only when the whole nested request has been
// read.
Status read_json(ValueReader& r, NestedRequest& request) {
  Request inner;
  BREVANE_TRY(read_request(r, inner));
  request = NestedRequest(std::move(inner));
  return ok_status();
}

Result<std::size_t> match_request_command(std::string_view name) {
  for (std::size_t i = 0; i < REQUEST_COMMAND_COUNT; ++i) {
    // Linear, exact scan over the 55 names: "mine" gives 50. A name not in the list gives the
    // error that unknown_variant_error builds from it and the full name list.
    if (REQUEST_COMMAND_NAMES[i] == name) return i;
  }
  return unknown_variant_error(name, REQUEST_COMMAND_NAMES);
}

Result<std::size_t> match_request_command(const JsonValue& tag, bool nested) {
  BREVANE_TRY(check_number_range(tag));
  if (tag.kind == JsonKind::String) return match_request_command(tag.text);
  // Numbers are accepted only in a nested request; a numeric top-level tag falls through to the
  // invalid-type error below.
  if (nested && tag.kind == JsonKind::Number) {
    ValueReader r(tag);
    std::uint64_t index = 0;
    // Read against the full uint64 range, with the bound of 55 checked on its own line below. A
    // tag of 55 gives "invalid value: integer `55`, expected variant index 0 <= i < 55".
    BREVANE_TRY(r.read_uint(index, UINT64_MAX, kExpectingIndex));
    if (index >= REQUEST_COMMAND_COUNT) {
      return Error("invalid value: integer `" + tag.text + "`, expected " + std::string(kExpectingIndex));
    }
    // For example, a nested tag 11 selects remote_control.
    return static_cast<std::size_t>(index);
  }
  return Error("invalid type: " + describe_value(tag) + ", expected variant identifier");
}

}  // namespace brevane_protocol
