// One client command (`Request`): the 55 commands in their fixed index order, the one writer
// that clients use, and the readers through which the server's front ends accept requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "drone_records.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "json_writer.hpp"
#include "market_records.hpp"
#include "navigation.hpp"
#include "result.hpp"
#include "ship_class.hpp"
#include "variant_access.hpp"
#include "vec3.hpp"

namespace brevane_protocol {

// Declared ahead so NestedRequest can hold a pointer to a Request before Request is complete;
// RemoteControl, one of Request's commands, holds a NestedRequest.
struct Request;

// The complete request that `remote_control` carries. It lives on the heap because a Request
// contains it; copies are deep. A moved-from holder may only be assigned or destroyed.
class NestedRequest {
 public:
  // A default Request holds StationSit with seated false, the variant's first alternative.
  NestedRequest();                // holds a default Request
  NestedRequest(Request request);  // NOLINT: implicit, so that commands read naturally
  // Allocates a new Request copied from other's, or stays null if other was moved from.
  NestedRequest(const NestedRequest& other);
  NestedRequest(NestedRequest&& other) noexcept;
  // Same rule as the copy constructor, and it leaves the object unchanged on self-assignment.
  NestedRequest& operator=(const NestedRequest& other);
  NestedRequest& operator=(NestedRequest&& other) noexcept;
  ~NestedRequest();

  // Requires a non-null holder; only a holder that was moved from, or copied from one, is null.
  const Request& operator*() const { return *value_; }
  Request& operator*() { return *value_; }
  // Returns null for a holder that was moved from, where the dereference operators would not be
  // valid.
  const Request* operator->() const { return value_.get(); }
  Request* operator->() { return value_.get(); }

  // Compares the held Requests, not the pointers; two null holders compare equal.
  friend bool operator==(const NestedRequest& a, const NestedRequest& b);

 private:
  // Non-null after every constructor except a move from it or a copy from a null holder.
  std::unique_ptr<Request> value_;
};

// Must equal the variant's alternative count, which the static_assert after Request checks, and it
// sizes both name arrays.
inline constexpr std::size_t REQUEST_COMMAND_COUNT = 55;

// The wire names, in command index order; the client and the server's dispatch use them.
inline constexpr std::string_view REQUEST_COMMAND_NAMES[REQUEST_COMMAND_COUNT] = {
    "station_sit",
    "disembark_ship",
    "enter_ship",
    "enter_interior",
    "exit_interior",
    "interior_lift",
    "station_jump",
    "station_walk",
    "orbit_drone",
    "begin_remote_control",
    "end_remote_control",
    "remote_control",
    "start_resource_job",
    "cancel_resource_job",
    "set_fleet_controller",
    "spawn_surface_prop",
    "move_surface_prop",
    "remove_surface_prop",
    "launch_drone_class",
    "recall_drone_by_id",
    "drone_hold_by_id",
    "drone_navigate_by_id",
    "assign_mining_drone",
    "assign_attack_drone",
    "unlock_asteroid",
    "launch_drone",
    "recall_drone",
    "drone_hold",
    "drone_navigate",
    "start_mining",
    "stop_mining",
    "deposit_ore",
    "withdraw_ore",
    "create_corporation",
    "invite_corporation",
    "accept_corporation",
    "deposit_corporation_ore",
    "withdraw_corporation_ore",
    "connect",
    "snapshot",
    "unlock_target",
    "lock_asteroid",
    "mine_asteroid",
    "jump",
    "navigate",
    "pilot_input",
    "select_ship",
    "undock",
    "warp",
    "dock",
    "mine",
    "place_sell",
    "buy",
    "cancel_sell",
    "export_ledger",
};

// The commands, one struct each in index order; Request names them Request::StationSit and so on.
namespace request_commands {

// Index 0, so a default Request holds this; written as {"command":"station_sit","seated":false},
// with seated required on reading.
struct StationSit {
  bool seated = false;
  friend bool operator==(const StationSit&, const StationSit&) = default;
};
// The empty commands carry only their tag: the writer emits just "command", and on reading
// read_unit_variant deals with what follows the tag.
struct DisembarkShip {
  friend bool operator==(const DisembarkShip&, const DisembarkShip&) = default;
};
struct EnterShip {
  friend bool operator==(const EnterShip&, const EnterShip&) = default;
};
struct EnterInterior {
  friend bool operator==(const EnterInterior&, const EnterInterior&) = default;
};
struct ExitInterior {
  friend bool operator==(const ExitInterior&, const ExitInterior&) = default;
};
// For example {"command":"interior_lift","deck":2}; deck is a single byte and is required.
struct InteriorLift {
  std::uint8_t deck = 0;
  friend bool operator==(const InteriorLift&, const InteriorLift&) = default;
};
struct StationJump {
  friend bool operator==(const StationJump&, const StationJump&) = default;
};
// All three are required doubles. The defaulted == compares them as floats, so a NaN member makes
// two otherwise equal commands unequal.
struct StationWalk {
  double forward = 0.0;
  double strafe = 0.0;
  double turn = 0.0;
  friend bool operator==(const StationWalk&, const StationWalk&) = default;
};
// Both id and target are required on reading, and are written in that order.
struct OrbitDrone {
  std::uint64_t id = 0;
  NavigationTarget target;
  friend bool operator==(const OrbitDrone&, const OrbitDrone&) = default;
};
struct BeginRemoteControl {
  std::string pilot;
  friend bool operator==(const BeginRemoteControl&, const BeginRemoteControl&) = default;
};
struct EndRemoteControl {
  friend bool operator==(const EndRemoteControl&, const EndRemoteControl&) = default;
};
// Carries a whole Request through NestedRequest. In that nested request the command may be given
// by wire name or by index, for example 50 for mine. Equality compares the nested requests deeply.
struct RemoteControl {
  std::string pilot;
  NestedRequest request;
  friend bool operator==(const RemoteControl&, const RemoteControl&) = default;
};
// target_units is required; a pilot left out reads as std::nullopt and is written as null.
struct StartResourceJob {
  std::uint64_t target_units = 0;
  std::optional<std::string> pilot;
  friend bool operator==(const StartResourceJob&, const StartResourceJob&) = default;
};
struct CancelResourceJob {
  std::optional<std::string> pilot;
  friend bool operator==(const CancelResourceJob&, const CancelResourceJob&) = default;
};
struct SetFleetController {
  std::optional<std::string> controller;
  friend bool operator==(const SetFleetController&, const SetFleetController&) = default;
};
// Both kind and position are required on reading; the defaults only fill a command built in code.
struct SpawnSurfaceProp {
  SurfacePropKind kind = SurfacePropKind::crate;
  Vec3 position{};
  friend bool operator==(const SpawnSurfaceProp&, const SpawnSurfaceProp&) = default;
};
// For example {"command":"move_surface_prop","id":7,"position":…}; id and position are both
// required.
struct MoveSurfaceProp {
  std::uint64_t id = 0;
  Vec3 position{};
  friend bool operator==(const MoveSurfaceProp&, const MoveSurfaceProp&) = default;
};
struct RemoveSurfaceProp {
  std::uint64_t id = 0;
  friend bool operator==(const RemoveSurfaceProp&, const RemoveSurfaceProp&) = default;
};
// Defaults to DroneClass::recon when built in code, but the "class" key is required on reading.
struct LaunchDroneClass {
  DroneClass drone_class = DroneClass::recon;  // "class" on the wire
  friend bool operator==(const LaunchDroneClass&, const LaunchDroneClass&) = default;
};
struct RecallDroneById {
  std::uint64_t id = 0;
  friend bool operator==(const RecallDroneById&, const RecallDroneById&) = default;
};
struct DroneHoldById {
  std::uint64_t id = 0;
  friend bool operator==(const DroneHoldById&, const DroneHoldById&) = default;
};
struct DroneNavigateById {
  std::uint64_t id = 0;
  Vec3 position{};
  friend bool operator==(const DroneNavigateById&, const DroneNavigateById&) = default;
};
// For example {"command":"assign_mining_drone","id":3,"target_id":9}; both members are required.
struct AssignMiningDrone {
  std::uint64_t id = 0;
  std::uint64_t target_id = 0;
  friend bool operator==(const AssignMiningDrone&, const AssignMiningDrone&) = default;
};
// Three required members, in the members() tuple order id, target_pilot, target_drone_id.
struct AssignAttackDrone {
  std::uint64_t id = 0;
  std::string target_pilot;
  std::uint64_t target_drone_id = 0;
  friend bool operator==(const AssignAttackDrone&, const AssignAttackDrone&) = default;
};
struct UnlockAsteroid {
  std::uint64_t id = 0;
  friend bool operator==(const UnlockAsteroid&, const UnlockAsteroid&) = default;
};
struct LaunchDrone {
  friend bool operator==(const LaunchDrone&, const LaunchDrone&) = default;
};
struct RecallDrone {
  friend bool operator==(const RecallDrone&, const RecallDrone&) = default;
};
struct DroneHold {
  friend bool operator==(const DroneHold&, const DroneHold&) = default;
};
struct DroneNavigate {
  Vec3 position{};
  friend bool operator==(const DroneNavigate&, const DroneNavigate&) = default;
};
// module_id is one byte; module_id and target_id are both required, in that order.
struct StartMining {
  std::uint8_t module_id = 0;
  std::uint64_t target_id = 0;
  friend bool operator==(const StartMining&, const StartMining&) = default;
};
struct StopMining {
  std::uint8_t module_id = 0;
  friend bool operator==(const StopMining&, const StopMining&) = default;
};
// DepositOre, WithdrawOre and the two corporation ore commands each carry one required units
// count, for example {"command":"deposit_ore","units":40}.
struct DepositOre {
  std::uint64_t units = 0;
  friend bool operator==(const DepositOre&, const DepositOre&) = default;
};
struct WithdrawOre {
  std::uint64_t units = 0;
  friend bool operator==(const WithdrawOre&, const WithdrawOre&) = default;
};
// The corporation name is required and read as any JSON string; the code here checks nothing
// further.
struct CreateCorporation {
  std::string name;
  friend bool operator==(const CreateCorporation&, const CreateCorporation&) = default;
};
struct InviteCorporation {
  std::string pilot;
  friend bool operator==(const InviteCorporation&, const InviteCorporation&) = default;
};
struct AcceptCorporation {
  std::string corporation;
  friend bool operator==(const AcceptCorporation&, const AcceptCorporation&) = default;
};
struct DepositCorporationOre {
  std::uint64_t units = 0;
  friend bool operator==(const DepositCorporationOre&, const DepositCorporationOre&) = default;
};
struct WithdrawCorporationOre {
  std::uint64_t units = 0;
  friend bool operator==(const WithdrawCorporationOre&, const WithdrawCorporationOre&) = default;
};
// In the object form supports_pioneer_interior may be left out and then reads false; the other
// three members are required. Every member is always written, so a client that writes Connect
// always sends supports_pioneer_interior, and an absent resume_token is written as null.
struct Connect {
  bool supports_pioneer_interior = false;
  std::uint32_t protocol_version = 0;
  std::string pilot;
  std::optional<std::string> resume_token;
  friend bool operator==(const Connect&, const Connect&) = default;
};
// Lives in request_commands, so it does not clash with the brevane_protocol::Snapshot that
// Response carries; as a command it is empty.
struct Snapshot {
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct UnlockTarget {
  friend bool operator==(const UnlockTarget&, const UnlockTarget&) = default;
};
struct LockAsteroid {
  std::uint64_t id = 0;
  friend bool operator==(const LockAsteroid&, const LockAsteroid&) = default;
};
// For example {"command":"mine_asteroid","id":12,"units":5}; id comes before units.
struct MineAsteroid {
  std::uint64_t id = 0;
  std::uint64_t units = 0;
  friend bool operator==(const MineAsteroid&, const MineAsteroid&) = default;
};
struct Jump {
  std::uint64_t gate_id = 0;
  friend bool operator==(const Jump&, const Jump&) = default;
};
// mode has no default initialiser here, so the Navigate{} that read_command builds gets
// NavigationMode's own value-initialised state until mode is read.
struct Navigate {
  NavigationMode mode;
  friend bool operator==(const Navigate&, const Navigate&) = default;
};
// Both translation and rotation are required, in that order.
struct PilotInput {
  Vec3 translation{};
  Vec3 rotation{};
  friend bool operator==(const PilotInput&, const PilotInput&) = default;
};
struct SelectShip {
  ShipClass ship_class = ShipClass::pioneer;
  friend bool operator==(const SelectShip&, const SelectShip&) = default;
};
struct Undock {
  friend bool operator==(const Undock&, const Undock&) = default;
};
struct Warp {
  Destination destination;
  friend bool operator==(const Warp&, const Warp&) = default;
};
struct Dock {
  friend bool operator==(const Dock&, const Dock&) = default;
};
// For example {"command":"mine","units":5}, variant index 50.
struct Mine {
  std::uint64_t units = 0;
  friend bool operator==(const Mine&, const Mine&) = default;
};
// For example {"command":"place_sell","units":10,"unit_price":25}; units comes before unit_price.
struct PlaceSell {
  std::uint64_t units = 0;
  std::uint64_t unit_price = 0;
  friend bool operator==(const PlaceSell&, const PlaceSell&) = default;
};
// order_id comes before units; both are required.
struct Buy {
  std::uint64_t order_id = 0;
  std::uint64_t units = 0;
  friend bool operator==(const Buy&, const Buy&) = default;
};
struct CancelSell {
  std::uint64_t order_id = 0;
  friend bool operator==(const CancelSell&, const CancelSell&) = default;
};
// Index 54, the last. A new command needs an entry in the Variant, REQUEST_COMMAND_COUNT, both
// name arrays and, if it has members, a members() overload.
struct ExportLedger {
  friend bool operator==(const ExportLedger&, const ExportLedger&) = default;
};

}  // namespace request_commands

// One client command. The variant's index is the command's index; commands without members
// are empty structs.
struct Request : VariantAccess<Request> {
  using StationSit = request_commands::StationSit;
  using DisembarkShip = request_commands::DisembarkShip;
  using EnterShip = request_commands::EnterShip;
  using EnterInterior = request_commands::EnterInterior;
  using ExitInterior = request_commands::ExitInterior;
  using InteriorLift = request_commands::InteriorLift;
  using StationJump = request_commands::StationJump;
  using StationWalk = request_commands::StationWalk;
  using OrbitDrone = request_commands::OrbitDrone;
  using BeginRemoteControl = request_commands::BeginRemoteControl;
  using EndRemoteControl = request_commands::EndRemoteControl;
  using RemoteControl = request_commands::RemoteControl;
  using StartResourceJob = request_commands::StartResourceJob;
  using CancelResourceJob = request_commands::CancelResourceJob;
  using SetFleetController = request_commands::SetFleetController;
  using SpawnSurfaceProp = request_commands::SpawnSurfaceProp;
  using MoveSurfaceProp = request_commands::MoveSurfaceProp;
  using RemoveSurfaceProp = request_commands::RemoveSurfaceProp;
  using LaunchDroneClass = request_commands::LaunchDroneClass;
  using RecallDroneById = request_commands::RecallDroneById;
  using DroneHoldById = request_commands::DroneHoldById;
  using DroneNavigateById = request_commands::DroneNavigateById;
  using AssignMiningDrone = request_commands::AssignMiningDrone;
  using AssignAttackDrone = request_commands::AssignAttackDrone;
  using UnlockAsteroid = request_commands::UnlockAsteroid;
  using LaunchDrone = request_commands::LaunchDrone;
  using RecallDrone = request_commands::RecallDrone;
  using DroneHold = request_commands::DroneHold;
  using DroneNavigate = request_commands::DroneNavigate;
  using StartMining = request_commands::StartMining;
  using StopMining = request_commands::StopMining;
  using DepositOre = request_commands::DepositOre;
  using WithdrawOre = request_commands::WithdrawOre;
  using CreateCorporation = request_commands::CreateCorporation;
  using InviteCorporation = request_commands::InviteCorporation;
  using AcceptCorporation = request_commands::AcceptCorporation;
  using DepositCorporationOre = request_commands::DepositCorporationOre;
  using WithdrawCorporationOre = request_commands::WithdrawCorporationOre;
  using Connect = request_commands::Connect;
  using Snapshot = request_commands::Snapshot;
  using UnlockTarget = request_commands::UnlockTarget;
  using LockAsteroid = request_commands::LockAsteroid;
  using MineAsteroid = request_commands::MineAsteroid;
  using Jump = request_commands::Jump;
  using Navigate = request_commands::Navigate;
  using PilotInput = request_commands::PilotInput;
  using SelectShip = request_commands::SelectShip;
  using Undock = request_commands::Undock;
  using Warp = request_commands::Warp;
  using Dock = request_commands::Dock;
  using Mine = request_commands::Mine;
  using PlaceSell = request_commands::PlaceSell;
  using Buy = request_commands::Buy;
  using CancelSell = request_commands::CancelSell;
  using ExportLedger = request_commands::ExportLedger;

  using Variant = std::variant<
      StationSit, DisembarkShip, EnterShip, EnterInterior, ExitInterior, InteriorLift, StationJump, StationWalk,
      OrbitDrone, BeginRemoteControl, EndRemoteControl, RemoteControl, StartResourceJob, CancelResourceJob,
      SetFleetController, SpawnSurfaceProp, MoveSurfaceProp, RemoveSurfaceProp, LaunchDroneClass, RecallDroneById,
      DroneHoldById, DroneNavigateById, AssignMiningDrone, AssignAttackDrone, UnlockAsteroid, LaunchDrone,
      RecallDrone, DroneHold, DroneNavigate, StartMining, StopMining, DepositOre, WithdrawOre, CreateCorporation,
      InviteCorporation, AcceptCorporation, DepositCorporationOre, WithdrawCorporationOre, Connect, Snapshot,
      UnlockTarget, LockAsteroid, MineAsteroid, Jump, Navigate, PilotInput, SelectShip, Undock, Warp, Dock, Mine,
      PlaceSell, Buy, CancelSell, ExportLedger>;

  // Holds StationSit{}, the first alternative.
  Request() = default;
  // Implicit but limited to the variant's alternatives, so a command converts directly, as in
  // Request r = Request::Mine{5}; other types are left out of overload resolution.
  template <class V, class = std::enable_if_t<detail::is_alternative_v<V, Variant>>>
  Request(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from a command

  // Same command with equal members; floats compare as floats (NaN never equal, 0 == -0).
  friend bool operator==(const Request&, const Request&) = default;

  // The only data member; its index is the command index that both name arrays and kCommandReaders
  // use.
  Variant value;
};

// Fails the build when a command is added to the variant but not to the count, and so not to the
// arrays sized by it.
static_assert(std::variant_size_v<Request::Variant> == REQUEST_COMMAND_COUNT);

// A Request holding Mine, index 50, gives "mine"; the lookup stays in range while the
// static_assert holds.
inline std::string_view request_command_name(const Request& request) {
  return REQUEST_COMMAND_NAMES[request.index()];
}

// The compact form: "command" first, then the members in declaration order; an absent
// optional text is written as null.
void write_json(JsonWriter& w, const Request& request);
// Writes the held Request with no wrapper, so a nested request looks like a top-level one; the
// holder must not be moved-from.
void write_json(JsonWriter& w, const NestedRequest& request);

// One plain TCP request line, its line end included. The bytes must be UTF-8.
Result<Request> read_request_json(std::string_view line);
// One WebSocket text message.
Result<Request> read_request_json_text(std::string_view text);
// The already parsed `request` member of `remote_control`; its command may be given by index.
Result<Request> read_nested_request(const JsonValue& value);
// The reader of the `request` member inside a buffered remote_control.
Status read_json(ValueReader& r, NestedRequest& request);

// The command that a tag names: a wire name, or in a nested request also an index 0 to 54.
Result<std::size_t> match_request_command(const JsonValue& tag, bool nested);
// Exact, case-sensitive match against REQUEST_COMMAND_NAMES, giving the command index or an
// unknown-variant error.
Result<std::size_t> match_request_command(std::string_view name);

}  // namespace brevane_protocol
