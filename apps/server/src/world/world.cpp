/*
 * Handles the world's copying, stored text and parsing, plus small clock, token and cargo helpers.
 * assign_world copies a world member by member, reusing map nodes when key sets match. write_world
 * writes the document; given a WorldPieces, it takes each pilot's and account's text from a cache
 * kept across writes and rewrites only pieces whose value changed. serialize_world_into falls back
 * to a whole write when a piece holds a non-finite float. read_world reads the members in the same
 * order and, through Located, reports the JSON path of a failing member.
 */
#include "world/world.hpp"

#include <chrono>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sha256.hpp"

namespace brevane_server {

using brevane_protocol::Error;
using brevane_protocol::JsonWriter;
using brevane_protocol::Result;
using brevane_protocol::Status;

Pilot::Pilot(const Pilot&) = default;
Pilot::Pilot(Pilot&&) noexcept = default;
Pilot& Pilot::operator=(const Pilot&) = default;
Pilot& Pilot::operator=(Pilot&&) noexcept = default;
Pilot::~Pilot() = default;
bool operator==(const Pilot&, const Pilot&) = default;

World::World(const World&) = default;
World::World(World&&) noexcept = default;
World& World::operator=(const World&) = default;
World& World::operator=(World&&) noexcept = default;
World::~World() = default;
bool operator==(const World&, const World&) = default;

// A new world starts with a catalog belt spread over WORLD_ORE_TOTAL.
World default_world() {
  World world;
  world.asteroids = brevane_protocol::asteroid_catalog(WORLD_ORE_TOTAL);
  return world;
}

namespace {

// Assigns value over value when both maps hold the same keys in the same order.
template <class Map>
void assign_map(Map& to, const Map& from) {
  // When the sizes match and the keys match in order, values are assigned in place and the map
  // keeps its nodes. On the first key mismatch, e.g. {a, b} into {a, c}, the whole map is copied,
  // overwriting what the loop already assigned.
  if (to.size() == from.size()) {
    auto into = to.begin();
    auto at = from.begin();
    // `into` cannot pass its end before `at` does, because both maps have the same size.
    while (at != from.end() && into->first == at->first) {
      into->second = at->second;
      ++into;
      ++at;
    }
    if (at == from.end()) return;
  }
  to = from;
}

}  // namespace

void assign_world(World& to, const World& from) {
  // A World member left out of this list keeps its old value in `to`. Only accounts and pilots go
  // through assign_map.
  to.remote_controls = from.remote_controls;
  to.fleet_links = from.fleet_links;
  to.resource_jobs = from.resource_jobs;
  to.next_job_id = from.next_job_id;
  to.surface_props = from.surface_props;
  to.next_prop_id = from.next_prop_id;
  to.next_drone_id = from.next_drone_id;
  assign_map(to.accounts, from.accounts);
  to.corporations = from.corporations;
  assign_map(to.pilots, from.pilots);
  to.orders = from.orders;
  to.belt_ore = from.belt_ore;
  to.next_order = from.next_order;
  to.asteroids = from.asteroids;
  to.spatial_version = from.spatial_version;
}

// ---- Writing ------------------------------------------------------------------------------

namespace {

// System ids as decimal keys, in numeric order.
void write_station_ore(JsonWriter& w, std::string_view name, const StationOre& storage) {
  w.key(name);
  w.begin_object();
  for (const auto& [system_id, units] : storage) {
    // System ids become decimal strings because JSON object keys are strings.
    w.key(std::to_string(system_id));
    w.u64(units);
  }
  w.end_object();
}

}  // namespace

void write_json(JsonWriter& w, const Account& v) {
  w.begin_object();
  w.member("hull_catalog_version", v.hull_catalog_version);
  w.member("ships", v.ships);
  write_station_ore(w, "storage", v.storage);
  w.member("corporation", v.corporation);
  w.end_object();
}

void write_json(JsonWriter& w, const Corporation& v) {
  w.begin_object();
  w.member("owner", v.owner);
  w.member("members", v.members);
  w.member("invitations", v.invitations);
  write_station_ore(w, "storage", v.storage);
  w.end_object();
}

void write_json(JsonWriter& w, const Job& v) {
  w.begin_object();
  w.member("view", v.view);
  w.member("home_system_id", v.home_system_id);
  w.member("stage_started_ms", v.stage_started_ms);
  w.member("drones_launched", v.drones_launched);
  w.member("initial_cargo", v.initial_cargo);
  w.end_object();
}

namespace {

// The members of a pilot after its view.
void write_pilot_rest(JsonWriter& w, const Pilot& v) {
  // Shared by write_json(Pilot) and WorldPieces::write_pilots, so a cached piece and a fresh write
  // give the same text, and same_floats compares like with like.
  w.member("token_hash", v.token_hash);
  w.member("last_mine_ms", v.last_mine_ms);
  w.member("warp", v.warp);
  w.member("controls", v.controls);
  w.member("walk_input", v.walk_input);
}

}  // namespace

void write_json(JsonWriter& w, const Pilot& v) {
  w.begin_object();
  w.member("view", v.view);
  write_pilot_rest(w, v);
  w.end_object();
}

// Without pieces, every member is written fresh.
void write_json(JsonWriter& w, const World& v) { write_world(w, v, nullptr); }

void write_world(JsonWriter& w, const World& v, WorldPieces* pieces) {
  // The failure flag covers only this write; a piece with a non-finite float sets it again.
  if (pieces != nullptr) pieces->failed_ = false;
  w.begin_object();
  w.member("remote_controls", v.remote_controls);
  w.member("fleet_links", v.fleet_links);
  w.member("resource_jobs", v.resource_jobs);
  w.member("next_job_id", v.next_job_id);
  w.member("surface_props", v.surface_props);
  w.member("next_prop_id", v.next_prop_id);
  w.member("next_drone_id", v.next_drone_id);
  // Only accounts and pilots come from the cache. All members are written in the order read_world
  // lists them.
  if (pieces != nullptr) {
    w.key("accounts");
    pieces->write_accounts(w, v.accounts);
  } else {
    w.member("accounts", v.accounts);
  }
  w.member("corporations", v.corporations);
  if (pieces != nullptr) {
    w.key("pilots");
    pieces->write_pilots(w, v.pilots);
  } else {
    w.member("pilots", v.pilots);
  }
  w.member("orders", v.orders);
  w.member("belt_ore", v.belt_ore);
  w.member("next_order", v.next_order);
  w.member("asteroids", v.asteroids);
  w.member("spatial_version", v.spatial_version);
  w.end_object();
}

std::string write_world_json(const World& world) { return brevane_protocol::to_json(world); }

Status serialize_world_into(const World& world, std::string& text, brevane_protocol::FloatReadBacks* read_backs,
                            WorldPieces* pieces) {
  // Both outputs start empty, so a retried write does not append to a failed one.
  text.clear();
  if (read_backs != nullptr) read_backs->clear();
  JsonWriter w(text);
  w.note_read_backs(read_backs);
  // A failed piece write recurses once with null pieces, which cannot fail that way again, so the
  // non-finite check below can name the member.
  write_world(w, world, pieces);
  // A float met inside a piece is named by writing the world whole, as without pieces.
  if (pieces != nullptr && pieces->failed()) return serialize_world_into(world, text, read_backs, nullptr);
  // A non-finite float is written as null and can never be read back: storing it would make
  // every later request fail on an unreadable world.
  if (const auto& member = w.non_finite_member()) {
    return Error("world holds a non-finite number in member `" + std::string(*member) + "`");
  }
  return brevane_protocol::ok_status();
}

// ---- Pieces -------------------------------------------------------------------------------

namespace {

// Bit for bit: == cannot tell a zero's sign, which the text shows.
bool same_floats(const Pilot& pilot, const std::vector<std::uint64_t>& bits, std::vector<std::uint64_t>& scratch) {
  // Writes the pilot through a writer over `scratch` and compares the result whole with the bits
  // noted when the piece was written.
  scratch.clear();
  JsonWriter w(scratch);
  write_json(w, pilot);
  return scratch == bits;
}

// Adds what writing a piece noted to what the whole text notes, in writing order.
void add_read_backs(brevane_protocol::FloatReadBacks* all, const brevane_protocol::FloatReadBacks& piece) {
  // With no whole-text list nothing is noted. Otherwise bits and changes are appended, and
  // unreadable stays true once set.
  if (all == nullptr) return;
  all->bits.insert(all->bits.end(), piece.bits.begin(), piece.bits.end());
  all->changed.insert(all->changed.end(), piece.changed.begin(), piece.changed.end());
  all->unreadable = all->unreadable || piece.unreadable;
}

// The piece of `name`, met in name order as `at` walks the pieces: pieces of names passed by
// are no longer in the world and go; a name not met yet gets a new piece.
template <class Pieces>
typename Pieces::iterator piece_of(Pieces& pieces, typename Pieces::iterator& at, const std::string& name) {
  while (at != pieces.end() && at->first < name) at = pieces.erase(at);
  // Names must arrive in ascending order, as std::map iteration gives. E.g. with pieces {a, c} and
  // name b: a is erased, c does not match, so b is emplaced before c and returned, and `at` moves
  // on to c.
  if (at == pieces.end() || at->first != name) at = pieces.try_emplace(at, name);
  return at++;
}

}  // namespace

void WorldPieces::write_pilots(JsonWriter& w, const std::map<std::string, Pilot>& pilots) {
  brevane_protocol::FloatReadBacks noted;
  w.begin_object();
  auto at = pilots_.begin();
  for (const auto& [name, pilot] : pilots) {
    PilotPiece& piece = piece_of(pilots_, at, name)->second;
    w.key(name);
    // Reuse needs a reusable piece, an equal stored pilot and identical float bits. A reused piece
    // adds only its bits to the read-backs, since it was made with no changed or unreadable float.
    if (piece.reusable && piece.pilot == pilot && same_floats(pilot, piece.bits, bits_)) {
      w.raw_value(piece.text);
      if (w.read_backs() != nullptr) {
        w.read_backs()->bits.insert(w.read_backs()->bits.end(), piece.bits.begin(), piece.bits.end());
      }
      continue;
    }
    noted.clear();
    piece.text.clear();
    JsonWriter own(piece.text);
    own.note_read_backs(&noted);
    own.begin_object();
    own.member("view", pilot.view);
    // End of the view's text, which pilots_json slices out.
    piece.view_end = piece.text.size();
    write_pilot_rest(own, pilot);
    own.end_object();
    const bool finite = !own.non_finite_member().has_value();
    if (!finite) failed_ = true;
    // Reusable only if every float read back unchanged, none was unreadable and all were finite.
    // Only then is the pilot kept for the next comparison.
    piece.reusable = noted.changed.empty() && !noted.unreadable && finite;
    if (piece.reusable) piece.pilot = pilot;
    // Bits are stored even for a non-reusable piece, which is rewritten on the next write
    // regardless.
    piece.bits = noted.bits;
    w.raw_value(piece.text);
    add_read_backs(w.read_backs(), noted);
  }
  // Pieces after the last world name belong to pilots no longer in the world.
  pilots_.erase(at, pilots_.end());
  w.end_object();
}

void WorldPieces::write_accounts(JsonWriter& w, const std::map<std::string, Account>& accounts) {
  brevane_protocol::FloatReadBacks noted;
  w.begin_object();
  auto at = accounts_.begin();
  for (const auto& [name, account] : accounts) {
    AccountPiece& piece = piece_of(accounts_, at, name)->second;
    w.key(name);
    // Accounts are reused on equality alone, because a reusable account piece holds no floats
    // whose bits could differ.
    if (!piece.reusable || !(piece.account == account)) {
      noted.clear();
      piece.text.clear();
      JsonWriter own(piece.text);
      own.note_read_backs(&noted);
      write_json(own, account);
      const bool finite = !own.non_finite_member().has_value();
      if (!finite) failed_ = true;
      // An account holds no float today; one that did would need its bits compared too.
      piece.reusable = noted.bits.empty() && finite;
      if (piece.reusable) piece.account = account;
      add_read_backs(w.read_backs(), noted);
    }
    w.raw_value(piece.text);
  }
  // As with pilots, trailing pieces of accounts no longer in the world are erased.
  accounts_.erase(at, accounts_.end());
  w.end_object();
}

// Builds a JSON array of every cached pilot view in name order. It slices each piece's text from
// just after `{"view":` up to view_end. The reserve counts 2 brackets plus each view's length and
// one comma apiece.
std::string WorldPieces::pilots_json() const {
  // Each piece begins with its view: {"view":VIEW,...
  constexpr std::size_t kViewStart = std::string_view("{\"view\":").size();
  std::size_t size = 2;
  for (const auto& [name, piece] : pilots_) size += piece.view_end - kViewStart + 1;
  std::string json;
  json.reserve(size);
  json.push_back('[');
  for (const auto& [name, piece] : pilots_) {
    // A comma precedes every view except the first, which directly follows the opening bracket.
    if (json.size() > 1) json.push_back(',');
    json.append(piece.text, kViewStart, piece.view_end - kViewStart);
  }
  json.push_back(']');
  return json;
}

Result<std::string> serialize_world(const World& world) {
  std::string text;
  // Fails, naming the member, when the world holds a non-finite float.
  BREVANE_TRY(serialize_world_into(world, text, nullptr));
  return text;
}

// ---- Reading ------------------------------------------------------------------------------

namespace detail {

Status parse_key(std::string_view text, std::string& out) { return brevane_protocol::parse_map_key(text, out); }

Status parse_key(std::string_view text, std::uint64_t& out) { return brevane_protocol::parse_map_key(text, out); }

Status parse_key(std::string_view text, std::uint32_t& out) {
  std::uint64_t wide = 0;
  // 32-bit keys are read as 64-bit and range-checked, so "4294967296" is rejected with the
  // expected-key message.
  if (!brevane_protocol::parse_map_key(text, wide).ok() || wide > std::numeric_limits<std::uint32_t>::max()) {
    return Error("invalid value: string \"" + std::string(text) + "\", expected " +
                 std::string(brevane_protocol::EXPECTED_U32) + " key in decimal");
  }
  out = static_cast<std::uint32_t>(wide);
  return brevane_protocol::ok_status();
}

}  // namespace detail

// Reads a world; with `where`, a failure leaves there the JSON path of the value that failed.
template <class R>
Status read_world(R& r, World& v, std::string* where);

// Errors from this reader carry no JSON path; read_world_json_located adds one.
Result<World> read_world_json(std::string_view text) { return brevane_protocol::read_document<World>(text); }

Result<World> read_world_json_located(std::string_view text) {
  brevane_protocol::JsonReader r(text);
  World world;
  std::string where;
  Status read = read_world(r, world, &where);
  // The reader's finish step must also succeed before the world is returned.
  if (read.ok()) read = r.finish();
  if (read.ok()) return world;
  const std::string context = "stored world cannot be read";
  // E.g. a bad belt_ore gives the context "stored world cannot be read at $.belt_ore". With no
  // path recorded, the context stands alone.
  return std::move(read).error().context(where.empty() ? context : context + " at " + where);
}

// ---- Helpers ------------------------------------------------------------------------------

std::uint64_t now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

std::uint64_t epoch_ms(std::chrono::system_clock::time_point instant) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Rounding toward zero and clamping gives 0 for every instant before the epoch. The clock's
  // 64-bit count of a finer unit cannot exceed the 64-bit range in milliseconds.
  const auto since_epoch = duration_cast<milliseconds>(instant.time_since_epoch()).count();
  if (since_epoch <= 0) return 0;
  return static_cast<std::uint64_t>(since_epoch);
}

// Hashes the token with SHA-256 and returns the digest as hex text.
std::string token_hash(std::string_view token) { return brevane_protocol::sha256_hex(token); }

Result<std::uint64_t> add_cargo(std::uint64_t current, std::uint64_t units, std::uint64_t capacity) {
  // Overflow is tested before adding. E.g. with current 900 and capacity 1000, 100 units give
  // 1000, which is allowed; 101 give 1001, "cargo capacity exceeded".
  if (units > std::numeric_limits<std::uint64_t>::max() - current) return Error("cargo overflow");
  const std::uint64_t sum = current + units;
  if (sum > capacity) return Error("cargo capacity exceeded");
  return sum;
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
brevane_protocol::Status read_json(R& r, Account& v) {
  using brevane_protocol::defaulted;
  using brevane_protocol::required;
  v = Account{};
  auto storage = detail::later_key_wins(v.storage);
  // hull_catalog_version may be absent and then keeps its default; the other members are required.
  return brevane_protocol::read_record(r, "struct Account", defaulted("hull_catalog_version", v.hull_catalog_version),
                                       required("ships", v.ships), required("storage", storage),
                                       required("corporation", v.corporation));
}
template brevane_protocol::Status read_json(brevane_protocol::JsonReader&, Account&);
template brevane_protocol::Status read_json(brevane_protocol::ValueReader&, Account&);

template <class R>
brevane_protocol::Status read_json(R& r, Corporation& v) {
  using brevane_protocol::required;
  v = Corporation{};
  auto storage = detail::later_key_wins(v.storage);
  return brevane_protocol::read_record(r, "struct Corporation", required("owner", v.owner),
                                       required("members", v.members), required("invitations", v.invitations),
                                       required("storage", storage));
}
template brevane_protocol::Status read_json(brevane_protocol::JsonReader&, Corporation&);
template brevane_protocol::Status read_json(brevane_protocol::ValueReader&, Corporation&);

template <class R>
brevane_protocol::Status read_json(R& r, Job& v) {
  using brevane_protocol::defaulted;
  using brevane_protocol::required;
  v = Job{};
  // Only initial_cargo may be absent.
  return brevane_protocol::read_record(r, "struct Job", required("view", v.view),
                                       required("home_system_id", v.home_system_id),
                                       required("stage_started_ms", v.stage_started_ms),
                                       required("drones_launched", v.drones_launched),
                                       defaulted("initial_cargo", v.initial_cargo));
}
template brevane_protocol::Status read_json(brevane_protocol::JsonReader&, Job&);
template brevane_protocol::Status read_json(brevane_protocol::ValueReader&, Job&);

template <class R>
brevane_protocol::Status read_json(R& r, Pilot& v) {
  using brevane_protocol::defaulted;
  using brevane_protocol::required;
  v = Pilot{};
  // warp, controls and walk_input may be absent; view, token_hash and last_mine_ms are required.
  return brevane_protocol::read_record(r, "struct Pilot", required("view", v.view),
                                       required("token_hash", v.token_hash),
                                       required("last_mine_ms", v.last_mine_ms), defaulted("warp", v.warp),
                                       defaulted("controls", v.controls), defaulted("walk_input", v.walk_input));
}
template brevane_protocol::Status read_json(brevane_protocol::JsonReader&, Pilot&);
template brevane_protocol::Status read_json(brevane_protocol::ValueReader&, Pilot&);

namespace detail {

// A member of the world document that, when its value fails to read, puts its own step
// before what the value's reader left in `where`.
template <class T>
struct Located {
  // The value to fill, the member's name in the document, the path out (or null) and whether the
  // member must be present.
  T* target;
  std::string_view name;
  std::string* where;
  bool required;  // else it has a stated default
};

template <class R, class T>
Status read_json(R& r, Located<T>& v) {
  // The inner reader fills `where` first, so each enclosing member's "$.name" step ends up in
  // front of it.
  Status read = read_json(r, *v.target);
  if (!read.ok() && v.where != nullptr) v.where->insert(0, "$." + std::string(v.name));
  return read;
}

// The record reader's field for a located member, under the member's own name.
template <class T>
brevane_protocol::Field<Located<T>> field_of(Located<T>& member) {
  // Wraps the Located member itself, so read_record calls the Located read_json above.
  return member.required ? brevane_protocol::required(member.name, member)
                         : brevane_protocol::defaulted(member.name, member);
}

}  // namespace detail

template <class R>
brevane_protocol::Status read_world(R& r, World& v, std::string* where) {
  using detail::later_key_wins;
  using detail::Located;
  v = World{};
  // A stored document that lacks a counter predates it; these are the values it then takes.
  v.next_job_id = 0;
  v.next_prop_id = 0;
  v.spatial_version = 0;
  // The map members are read through later_key_wins and handed `where`, so their own failures can
  // add to the path.
  auto remote_controls = later_key_wins(v.remote_controls, where);
  auto fleet_links = later_key_wins(v.fleet_links, where);
  auto resource_jobs = later_key_wins(v.resource_jobs, where);
  auto accounts = later_key_wins(v.accounts, where);
  auto corporations = later_key_wins(v.corporations, where);
  auto pilots = later_key_wins(v.pilots, where);
  auto orders = later_key_wins(v.orders, where);
  // These shadow brevane_protocol's required and defaulted, building Located members that carry
  // `where`.
  const auto defaulted = [where](std::string_view name, auto& target) {
    return Located<std::remove_reference_t<decltype(target)>>{&target, name, where, false};
  };
  const auto required = [where](std::string_view name, auto& target) {
    return Located<std::remove_reference_t<decltype(target)>>{&target, name, where, true};
  };
  // The members in writing order, each naming itself when its value fails to read.
  auto members = std::make_tuple(
      defaulted("remote_controls", remote_controls), defaulted("fleet_links", fleet_links),
      defaulted("resource_jobs", resource_jobs), defaulted("next_job_id", v.next_job_id),
      defaulted("surface_props", v.surface_props), defaulted("next_prop_id", v.next_prop_id),
      defaulted("next_drone_id", v.next_drone_id), defaulted("accounts", accounts),
      defaulted("corporations", corporations), required("pilots", pilots), required("orders", orders),
      required("belt_ore", v.belt_ore), required("next_order", v.next_order), defaulted("asteroids", v.asteroids),
      defaulted("spatial_version", v.spatial_version));
  // The tuple is spread into read_record's fields in the order write_world writes them. Pilots,
  // orders, belt_ore and next_order are required; the rest may be absent.
  return std::apply(
      [&r](auto&... member) { return brevane_protocol::read_record(r, "struct World", detail::field_of(member)...); },
      members);
}

template <class R>
brevane_protocol::Status read_json(R& r, World& v) {
  // Reads without recording a path.
  return read_world(r, v, nullptr);
}
// Only these two reader types are instantiated, as the header declares the template without a
// body.
template brevane_protocol::Status read_json(brevane_protocol::JsonReader&, World&);
template brevane_protocol::Status read_json(brevane_protocol::ValueReader&, World&);

}  // namespace brevane_server
