/*
 * Maps each protocol request to a row holding its frame flags, handler and reply text, in a fixed
 * array indexed by the request's variant index. dispatch looks up the row, refuses session-bound
 * commands when the context has no acting pilot, and otherwise calls the row's handler. Each
 * handler is a thin adapter: it pulls its command out of the request and hands it to a simulation
 * or economy module, returning an outcome with any economic event to book plus, for connect, the
 * pilot name and resume token. Compile-time checks pin the row order to the protocol's command
 * names and fix how many rows carry each flag.
 */
#include "frame/commands.hpp"

#include <array>
#include <cstddef>

#include "economy/assets.hpp"
#include "economy/market.hpp"
#include "frame/connect.hpp"
#include "sim/drones.hpp"
#include "sim/mining.hpp"
#include "sim/remote_control.hpp"
#include "sim/ship_commands.hpp"
#include "sim/station.hpp"
#include "sim/surface.hpp"

namespace brevane_server {

using brevane_protocol::EconomicEvent;
using brevane_protocol::Error;
using brevane_protocol::Request;
using brevane_protocol::Result;
using brevane_protocol::Status;

// The refusal dispatch gives when a row needs a session and the context has no acting pilot; the
// header declares it so other callers can give the same text.
Error no_session() { return Error("connect before issuing commands"); }

namespace {

// ---- Handler shapes ---------------------------------------------------------------------------

// A handler of one command type that changes the world and books nothing.
template <class Command, Status (*Handler)(const CommandContext&, const Command&)>
Result<CommandOutcome> plain(const CommandContext& context) {
  // get_if cannot be null here because dispatch picked this row by the request's own index, so
  // Command must be the alternative this row stands for; a row naming a different Command would
  // dereference null.
  BREVANE_TRY(Handler(context, *context.request.get_if<Command>()));
  // An empty outcome, with no event, pilot or token, so nothing is booked.
  return CommandOutcome{};
}

// A market command: the shared steps of commands on the pilot's own ship, then the trade,
// whose event the command books.
template <class Command, Result<EconomicEvent> (*Trade)(World&, const std::string&, const Command&)>
Result<CommandOutcome> trade(const CommandContext& context) {
  // The trade runs only if this check passes, so a refused pilot leaves the market untouched.
  BREVANE_TRY(ship_commands::acting_pilot(context));
  // context.acting is dereferenced unchecked because every trade row is session-bound, so dispatch
  // has already refused a missing pilot.
  BREVANE_ASSIGN_OR_RETURN(EconomicEvent event, Trade(context.world, *context.acting, *context.request.get_if<Command>()));
  // The two empties are the pilot name and resume token, which only connect_pilot fills.
  return CommandOutcome{std::move(event), std::nullopt, std::nullopt};
}

// Connect runs before any session exists, so it never reads context.acting; it passes the request
// time through to connect.
Result<CommandOutcome> connect_pilot(const CommandContext& context) {
  BREVANE_ASSIGN_OR_RETURN(ConnectOutcome outcome,
                           connect(context.world, *context.request.get_if<Request::Connect>(), context.now_ms));
  // All three results move across: the new pilot's event, the name the session becomes, and the
  // one-time token.
  return CommandOutcome{std::move(outcome.event), std::move(outcome.pilot), std::move(outcome.resume_token)};
}

// A prop command: the surface module checks and applies it.
Result<CommandOutcome> surface_prop(const CommandContext& context) {
  BREVANE_TRY(surface::execute(context.world, *context.acting, context.request));
  return CommandOutcome{};
}

// An asset command: the assets module checks and applies it; its event, if any, is booked.
Result<CommandOutcome> asset(const CommandContext& context) {
  BREVANE_ASSIGN_OR_RETURN(assets::AssetEvent event,
                           assets::execute(context.world, *context.acting, context.request, context.now_ms));
  return CommandOutcome{std::move(event), std::nullopt, std::nullopt};
}

// An on-foot command: the station module checks and applies it.
Result<CommandOutcome> station_action(const CommandContext& context) {
  BREVANE_TRY(station::execute(context.world, *context.acting, context.request, context.now_ms));
  return CommandOutcome{};
}

// A pilot who steps out of its ship also lets go of the ship it flies by remote control.
Result<CommandOutcome> disembark(const CommandContext& context) {
  // Released before station_action runs, so the controller is let go of even when the on-foot step
  // is then refused.
  remote_control::release_controller(context.world, *context.acting);
  return station_action(context);
}

// A drone command: the drones module checks and applies it.
Result<CommandOutcome> drone_command(const CommandContext& context) {
  BREVANE_TRY(drones::execute(context.world, *context.acting, context.request, context.now_ms));
  return CommandOutcome{};
}

Result<CommandOutcome> start_mining(const CommandContext& context) {
  const auto& command = *context.request.get_if<Request::StartMining>();
  BREVANE_TRY(mining::start(context.world, *context.acting, command.module_id, command.target_id, context.now_ms));
  return CommandOutcome{};
}

Result<CommandOutcome> stop_mining(const CommandContext& context) {
  BREVANE_TRY(mining::stop(context.world, *context.acting, context.request.get_if<Request::StopMining>()->module_id));
  return CommandOutcome{};
}

// snapshot and export_ledger: the frame itself builds what they answer.
Result<CommandOutcome> frame_only(const CommandContext&) { return CommandOutcome{}; }

// The frame unwraps remote_control before dispatch, and a wrapped wrapper is refused there.
Result<CommandOutcome> unwrapped_remote_control(const CommandContext&) {
  // This handler always fails; reaching it means a remote_control request got past the frame's
  // unwrapping.
  return Error("command is not permitted through remote control");
}

// ---- The table --------------------------------------------------------------------------------

enum Flags : unsigned {
  // kSession sets no bit, so a row given only it needs a session and has every other property off.
  kSession = 0,
  kNoSession = 1u << 0,
  kRemote = 1u << 1,   // remote-permitted, and therefore also a ship command
  kExempt = 1u << 2,   // takeover-exempt
  kShip = 1u << 3,     // a ship command that cannot be sent through remote control
};

// Turns flag bits into the row's booleans: needs_session is the inverse of kNoSession, and
// ship_command is set by kRemote or kShip. For example, kRemote alone gives remote_permitted and
// ship_command, kShip alone gives ship_command only, and kExempt | kShip gives takeover_exempt and
// ship_command.
constexpr CommandRow row(std::string_view command, unsigned flags, CommandHandler handler, std::string_view reply) {
  CommandRow r;
  r.command = command;
  r.needs_session = (flags & kNoSession) == 0;
  r.remote_permitted = (flags & kRemote) != 0;
  r.takeover_exempt = (flags & kExempt) != 0;
  r.ship_command = (flags & (kRemote | kShip)) != 0;
  r.handler = handler;
  r.reply = reply;
  return r;
}

namespace sc = ship_commands;
using R = Request;

// Shared reply texts for rows whose handler serves a whole family of commands.
constexpr std::string_view STATION = "Station action accepted";
constexpr std::string_view DRONE = "Drone command accepted";
constexpr std::string_view SURFACE = "Surface prop updated";
constexpr std::string_view ASSETS = "Station assets updated";

// Sized by the protocol's command count, so an extra row fails to compile; rows must follow the
// protocol's command order, which the check below enforces name by name.
constexpr std::array<CommandRow, brevane_protocol::REQUEST_COMMAND_COUNT> COMMANDS = {{
    row("station_sit", kSession, station_action, STATION),
    row("disembark_ship", kSession, disembark, STATION),
    row("enter_ship", kSession, station_action, STATION),
    row("enter_interior", kSession, station_action, STATION),
    row("exit_interior", kSession, station_action, STATION),
    row("interior_lift", kSession, station_action, STATION),
    row("station_jump", kSession, station_action, STATION),
    row("station_walk", kSession, station_action, STATION),
    row("orbit_drone", kRemote, drone_command, DRONE),
    row("begin_remote_control", kExempt | kShip, plain<R::BeginRemoteControl, sc::begin_remote_control>,
        "Remote control granted"),
    row("end_remote_control", kExempt, plain<R::EndRemoteControl, sc::end_remote_control>,
        "Remote control released; own ship remains selected"),
    row("remote_control", kSession, unwrapped_remote_control, ""),
    row("start_resource_job", kExempt, plain<R::StartResourceJob, sc::start_resource_job>,
        "Resource gathering job started"),
    row("cancel_resource_job", kExempt, plain<R::CancelResourceJob, sc::cancel_resource_job>,
        "Resource gathering job cancelled"),
    row("set_fleet_controller", kSession, plain<R::SetFleetController, sc::set_fleet_controller>,
        "Fleet controller permission updated"),
    row("spawn_surface_prop", kSession, surface_prop, SURFACE),
    row("move_surface_prop", kSession, surface_prop, SURFACE),
    row("remove_surface_prop", kSession, surface_prop, SURFACE),
    row("launch_drone_class", kRemote, drone_command, DRONE),
    row("recall_drone_by_id", kRemote, drone_command, DRONE),
    row("drone_hold_by_id", kRemote, drone_command, DRONE),
    row("drone_navigate_by_id", kRemote, drone_command, DRONE),
    row("assign_mining_drone", kRemote, drone_command, DRONE),
    row("assign_attack_drone", kRemote, drone_command, DRONE),
    row("unlock_asteroid", kRemote, plain<R::UnlockAsteroid, sc::unlock_asteroid>, "Target unlocked"),
    row("launch_drone", kRemote, drone_command, DRONE),
    row("recall_drone", kRemote, drone_command, DRONE),
    row("drone_hold", kRemote, drone_command, DRONE),
    row("drone_navigate", kRemote, drone_command, DRONE),
    row("start_mining", kRemote, start_mining, "Mining cycle started"),
    row("stop_mining", kRemote, stop_mining, "Mining module stopped"),
    row("deposit_ore", kSession, asset, ASSETS),
    row("withdraw_ore", kSession, asset, ASSETS),
    row("create_corporation", kSession, asset, ASSETS),
    row("invite_corporation", kSession, asset, ASSETS),
    row("accept_corporation", kSession, asset, ASSETS),
    row("deposit_corporation_ore", kSession, asset, ASSETS),
    row("withdraw_corporation_ore", kSession, asset, ASSETS),
    row("connect", kNoSession | kExempt, connect_pilot, "Connected"),
    row("snapshot", kNoSession | kExempt, frame_only, "Snapshot"),
    row("unlock_target", kRemote, plain<R::UnlockTarget, sc::unlock_target>, "All targets unlocked"),
    row("lock_asteroid", kRemote, plain<R::LockAsteroid, sc::lock_asteroid>, "Target acquisition accepted"),
    row("mine_asteroid", kSession, plain<R::MineAsteroid, sc::mine_asteroid>, ""),
    row("jump", kRemote, plain<R::Jump, sc::jump>, "Gate jump charging"),
    row("navigate", kRemote, plain<R::Navigate, sc::navigate>, "Navigation accepted"),
    row("pilot_input", kRemote, plain<R::PilotInput, sc::pilot_input>, "Piloting input accepted"),
    row("select_ship", kShip, asset, ASSETS),
    row("undock", kRemote, plain<R::Undock, sc::undock>, "Undocked"),
    row("warp", kRemote, plain<R::Warp, sc::warp>, "Warp initiated"),
    row("dock", kRemote, plain<R::Dock, sc::dock>, "Docked"),
    row("mine", kSession, plain<R::Mine, sc::mine>, ""),
    row("place_sell", kSession, trade<R::PlaceSell, market::place_sell>, "Sell order placed"),
    row("buy", kSession, trade<R::Buy, market::buy>, "Trade committed"),
    row("cancel_sell", kSession, trade<R::CancelSell, market::cancel_sell>, "Sell order cancelled"),
    row("export_ledger", kNoSession | kExempt, frame_only, "Snapshot"),
}};

// Compares each row's name with the protocol's name at the same index, so a moved, missing or
// renamed row fails the build instead of sending one request to another command's handler.
constexpr bool rows_follow_command_order() {
  for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
    if (COMMANDS[i].command != brevane_protocol::REQUEST_COMMAND_NAMES[i]) return false;
  }
  return true;
}
static_assert(rows_follow_command_order(), "the dispatch table is indexed by command index");

// Counts the rows whose given boolean member is true, reached through a pointer to member so one
// function serves every flag.
constexpr std::size_t count_rows(bool CommandRow::*flag) {
  std::size_t n = 0;
  for (const CommandRow& r : COMMANDS) n += (r.*flag) ? 1 : 0;
  return n;
}
// Pinned counts: changing a flag on any row breaks the build until these numbers change. For
// example, the 22 kRemote rows plus begin_remote_control and select_ship, both kShip, make 24 ship
// commands.
static_assert(count_rows(&CommandRow::remote_permitted) == 22);
static_assert(count_rows(&CommandRow::takeover_exempt) == 7);
static_assert(count_rows(&CommandRow::ship_command) == 24);

}  // namespace

// The index is used with no bounds check, relying on the table having one row per protocol
// command.
const CommandRow& command_row(const Request& request) { return COMMANDS[request.index()]; }

Result<CommandOutcome> dispatch(const CommandContext& context) {
  const CommandRow& command = command_row(context.request);
  // Only connect, snapshot and export_ledger skip this check; every other row's handler may
  // dereference context.acting.
  if (command.needs_session && !context.acting) return no_session();
  return command.handler(context);
}

}  // namespace brevane_server
