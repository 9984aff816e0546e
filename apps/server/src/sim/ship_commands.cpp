/*
 * Carries out ship commands on the acting pilot's record in the world. Each handler first fetches
 * that pilot through acting_pilot, which also gives it a flight state. It then checks location,
 * range, targets or capacitor, and only after that rewrites the pilot's location, flight state,
 * controls and locks. Distances are compared through within, so a NaN distance is never in range.
 * Lock and jump deadlines are added to now_ms behind a clock overflow check. The lending handlers
 * edit fleet_links and hand leases to remote_control, and the hauling handlers authorize and then
 * defer to resource_jobs.
 */
#include "sim/ship_commands.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry.hpp"
#include "vec3.hpp"
#include "sim/flight.hpp"
#include "sim/power.hpp"
#include "sim/remote_control.hpp"
#include "sim/resource_jobs.hpp"
#include "sim/universe.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server::ship_commands {

namespace {

using brevane_protocol::Destination;
using brevane_protocol::Error;
using brevane_protocol::FlightState;
using brevane_protocol::Location;
using brevane_protocol::NavigationMode;
using brevane_protocol::ok_status;
using brevane_protocol::Vec3;

// Measured from the ship's position to the gate's position, in metres.
constexpr double GATE_ACTIVATION_RANGE_M = 1800.0;
// Measured from the hull's surface to flight::STATION_POINT, in metres.
constexpr double DOCKING_RANGE_M = 1800.0;
// A jump ordered at now_ms 10000 leaves the ship Jumping until 13000.
constexpr std::uint64_t JUMP_CHARGE_MS = 3000;
// A warp is refused unless the berth lies strictly farther than this, in metres.
constexpr double WARP_MINIMUM_DISTANCE_M = 100.0;
// Angular velocity per unit of rotation input, in rad/s.
constexpr double MANUAL_TURN_RATE = std::numbers::pi / 2.0;
constexpr Vec3 ZERO = {0.0, 0.0, 0.0};

// Every handler here runs after the frame's prelude made a flight state.
FlightState& flight_of(Pilot& pilot) { return *pilot.view.flight; }

// Leaves angular_velocity alone; jump and dock zero it themselves so the ship also stops turning.
void stop_ship(FlightState& flight) {
  flight.mode = NavigationMode::Stop{};
  flight.velocity = ZERO;
  flight.acceleration = ZERO;
}

// Written so that a NaN distance is never within range.
bool within(double distance, double range) { return distance <= range; }

}  // namespace

// Every handler on the pilot's own ship begins here, so a missing pilot fails with "pilot missing"
// before anything is changed.
brevane_protocol::Result<Pilot*> acting_pilot(const CommandContext& context) {
  const auto found = context.world.pilots.find(*context.acting);
  if (found == context.world.pilots.end()) return Error("pilot missing");
  flight::ensure_flight(found->second, context.now_ms);
  return &found->second;
}

Status unlock_asteroid(const CommandContext& context, const Request::UnlockAsteroid& command) {
  BREVANE_ASSIGN_OR_RETURN(Pilot * pilot, acting_pilot(context));
  universe::unlock_asteroid(pilot->view, command.id);
  return ok_status();
}

Status unlock_target(const CommandContext& context, const Request::UnlockTarget&) {
  BREVANE_ASSIGN_OR_RETURN(Pilot * pilot, acting_pilot(context));
  universe::clear_locks(pilot->view);
  return ok_status();
}

// The checks run in this order: normal space, asteroid known, same system, ore left, surface
// distance within LOCK_RANGE_M. The first one that fails gives the error.
Status lock_asteroid(const CommandContext& context, const Request::LockAsteroid& command) {
  BREVANE_ASSIGN_OR_RETURN(Pilot * pilot, acting_pilot(context));
  auto& view = pilot->view;
  if (!view.location.in_normal_space()) return Error("target lock requires normal space");
  const auto& asteroids = context.world.asteroids;
  const auto asteroid = std::find_if(asteroids.begin(), asteroids.end(),
                                     [&](const auto& candidate) { return candidate.id == command.id; });
  if (asteroid == asteroids.end()) return Error("asteroid not found");
  if (asteroid->system_id != view.system_id) return Error("asteroid is in another system");
  if (asteroid->ore == 0) return Error("asteroid depleted");
  BREVANE_ASSIGN_OR_RETURN(double distance, universe::surface(view, *asteroid));
  if (!within(distance, universe::LOCK_RANGE_M)) return Error("asteroid outside lock range");

  // A target that is already locked or still locking counts as success and takes no second slot.
  const bool confirmed =
      std::find(view.locked_asteroids.begin(), view.locked_asteroids.end(), command.id) != view.locked_asteroids.end();
  const bool pending = std::any_of(view.target_locks.begin(), view.target_locks.end(),
                                   [&](const auto& lock) { return lock.asteroid_id == command.id; });
  if (confirmed || pending) return ok_status();
  // Pending and confirmed locks share the MAX_TARGET_LOCKS slots.
  if (view.target_locks.size() + view.locked_asteroids.size() >= universe::MAX_TARGET_LOCKS) {
    return Error("maximum five target locks");
  }
  // For example, with now_ms at 1000 and a duration of 2500, the lock is confirmed at 3500.
  const std::uint64_t duration = brevane_protocol::lock_duration_ms(view.ship_class, asteroid->radius);
  if (duration > UINT64_MAX - context.now_ms) return Error("clock overflow");
  view.target_locks.push_back(brevane_protocol::TargetLock{command.id, context.now_ms, context.now_ms + duration});
  // Keeps the view's lock mirrors in step with the pending lock just added.
  universe::refresh_lock_mirrors(view);
  return ok_status();
}

// Still resolves the pilot, so an unknown pilot gets "pilot missing" rather than the refusal.
Status mine_asteroid(const CommandContext& context, const Request::MineAsteroid&) {
  BREVANE_TRY(acting_pilot(context));
  return Error("manual mining quantities are disabled; use StartMining with a confirmed target");
}

Status mine(const CommandContext& context, const Request::Mine&) {
  BREVANE_TRY(acting_pilot(context));
  return Error("manual mining quantities are disabled; use StartMining with a confirmed target");
}

// The ship must be in normal space, in the gate's system, and within GATE_ACTIVATION_RANGE_M of
// the gate.
Status jump(const CommandContext& context, const Request::Jump& command) {
  BREVANE_ASSIGN_OR_RETURN(Pilot * pilot, acting_pilot(context));
  auto& view = pilot->view;
  if (!view.location.in_normal_space()) return Error("jump requires normal space");
  BREVANE_ASSIGN_OR_RETURN(brevane_protocol::Stargate gate, universe::gate(command.gate_id));
  if (gate.system_id != view.system_id) return Error("gate is in another system");
  FlightState& flight = flight_of(*pilot);
  if (!within(brevane_protocol::vec3_distance(flight.position, gate.position), GATE_ACTIVATION_RANGE_M)) {
    return Error("outside gate activation range");
  }
  // The ship is stopped, its spin and manual input are cleared and its locks are dropped while it
  // charges.
  stop_ship(flight);
  flight.angular_velocity = ZERO;
  flight.updated_at_ms = context.now_ms;
  pilot->controls.reset();
  universe::clear_locks(view);
  if (JUMP_CHARGE_MS > UINT64_MAX - context.now_ms) return Error("clock overflow");
  // The gate id and the end of the charge are carried in the Jumping location.
  view.location = Location::Jumping{command.gate_id, context.now_ms + JUMP_CHARGE_MS};
  return ok_status();
}

// The mode is validated before the pilot lookup, so an invalid mode is reported ahead of "pilot
// missing".
Status navigate(const CommandContext& context, const Request::Navigate& command) {
  BREVANE_TRY(flight::validate_mode(command.mode, *context.acting, context.world));
  BREVANE_ASSIGN_OR_RETURN(Pilot * pilot, acting_pilot(context));
  if (!pilot->view.location.in_normal_space()) return Error("navigation requires undocked normal space");
  FlightState& flight = flight_of(*pilot);
  // Manual input is cleared so it cannot override the new mode.
  pilot->controls.reset();
  flight.angular_velocity = ZERO;
  flight.mode = command.mode;
  flight.updated_at_ms = context.now_ms;
  return ok_status();
}

Status pilot_input(const CommandContext& context, const Request::PilotInput& command) {
  BREVANE_ASSIGN_OR_RETURN(Pilot * pilot, acting_pilot(context));
  if (!pilot->view.location.in_normal_space()) return Error("manual piloting requires undocked normal space");
  BREVANE_TRY(flight::validate_input(command.translation, command.rotation));
  // Stored controls come from flight::controls, and the turn rate below reads them rather than the
  // raw request.
  pilot->controls = flight::controls(command.translation, command.rotation, context.now_ms);
  FlightState& flight = flight_of(*pilot);
  flight.mode = NavigationMode::Manual{};
  flight.updated_at_ms = context.now_ms;
  // Each axis turns at the stored rotation times π/2; for example, 0.5 gives π/4 rad/s.
  const Vec3& rotation = pilot->controls->rotation;
  flight.angular_velocity = {rotation[0] * MANUAL_TURN_RATE, rotation[1] * MANUAL_TURN_RATE,
                             rotation[2] * MANUAL_TURN_RATE};
  return ok_status();
}

// Moves the ship from Docked to the Station location. It is placed at the station berth for its
// name and hull class, at rest.
Status undock(const CommandContext& context, const Request::Undock&) {
  BREVANE_ASSIGN_OR_RETURN(Pilot * pilot, acting_pilot(context));
  auto& view = pilot->view;
  if (!view.location.is<Location::Docked>()) return Error("must be docked");
  view.location = Location::Station{};
  FlightState& flight = flight_of(*pilot);
  flight.position = flight::berth(view.name, Destination::Station{}, view.ship_class);
  stop_ship(flight);
  flight.updated_at_ms = context.now_ms;
  return ok_status();
}

namespace {

// A gate destination must exist and lie in the pilot's system; checked before anything else.
Status check_warp_gate(const CommandContext& context, const Destination& destination) {
  // Only gate destinations are checked; every other destination passes.
  const auto* gate_destination = destination.get_if<Destination::Gate>();
  if (gate_destination == nullptr) return ok_status();
  BREVANE_ASSIGN_OR_RETURN(brevane_protocol::Stargate gate, universe::gate(gate_destination->id));
  // If the pilot is unknown the system check is skipped, and acting_pilot reports the missing
  // pilot next.
  const auto pilot = context.world.pilots.find(*context.acting);
  if (pilot != context.world.pilots.end() && gate.system_id != pilot->second.view.system_id) {
    return Error("gate is in another system");
  }
  return ok_status();
}

}  // namespace

// A bad gate is reported before "pilot missing" or location errors. After that come normal space,
// distance, the capacitor reservation and the warp plan.
Status warp(const CommandContext& context, const Request::Warp& command) {
  BREVANE_TRY(check_warp_gate(context, command.destination));
  BREVANE_ASSIGN_OR_RETURN(Pilot * pilot, acting_pilot(context));
  auto& view = pilot->view;
  if (!view.location.in_normal_space()) return Error("must be in space and not in transit");
  const Vec3 target = flight::berth(view.name, command.destination, view.ship_class);
  // A NaN distance counts as arrived: such a warp could never be planned.
  if (!(brevane_protocol::vec3_distance(flight_of(*pilot).position, target) > WARP_MINIMUM_DISTANCE_M)) {
    return Error("already at destination");
  }
  // The reservation is looked up by hull class and drawn from the capacitor at now_ms.
  const std::uint64_t reservation = WARP_RESERVATION_J[brevane_protocol::ship_class_index(view.ship_class)];
  if (!power::draw(view.power, reservation, context.now_ms)) {
    return Error("insufficient capacitor energy for warp reservation");
  }
  universe::clear_locks(view);
  BREVANE_TRY(flight::begin_warp(*pilot, command.destination, context.now_ms));
  // The pilot stays InTransit until the arrival time from the warp plan.
  view.location = Location::InTransit{command.destination, flight_of(*pilot).warp->arrives_at_ms};
  return ok_status();
}

// Docking needs normal space and a hull surface within DOCKING_RANGE_M of the station point. The
// ship is then snapped to that point, at rest, with locks and input cleared.
Status dock(const CommandContext& context, const Request::Dock&) {
  BREVANE_ASSIGN_OR_RETURN(Pilot * pilot, acting_pilot(context));
  auto& view = pilot->view;
  FlightState& flight = flight_of(*pilot);
  if (!view.location.in_normal_space() ||
      !within(brevane_protocol::hull_surface_distance(view.ship_class, flight.position, flight::STATION_POINT),
              DOCKING_RANGE_M)) {
    return Error("must be within docking range in normal space");
  }
  universe::clear_locks(view);
  pilot->controls.reset();
  view.location = Location::Docked{};
  flight.position = flight::STATION_POINT;
  stop_ship(flight);
  flight.updated_at_ms = context.now_ms;
  flight.angular_velocity = ZERO;
  return ok_status();
}

// ---- Lending ships ----------------------------------------------------------------------------

Status set_fleet_controller(const CommandContext& context, const Request::SetFleetController& command) {
  // fleet_links maps a worker to the one controller it allows. A new grant replaces the old one,
  // and a command without a controller erases the entry, even if there was none.
  auto& links = context.world.fleet_links;
  const std::string& worker = *context.acting;
  if (!command.controller) {
    links.erase(worker);
    return ok_status();
  }
  // A pilot cannot grant itself, nor grant a name that is not a known pilot.
  if (*command.controller == worker || !context.world.pilots.contains(*command.controller)) {
    return Error("controller must be another existing pilot");
  }
  links[worker] = *command.controller;
  return ok_status();
}

// Only a known worker who is still at the station as an avatar is refused here. The lease itself
// comes from remote_control::begin.
Status begin_remote_control(const CommandContext& context, const Request::BeginRemoteControl& command) {
  // An unknown worker passes here and is refused by the lease's own checks.
  const auto worker = context.world.pilots.find(command.pilot);
  if (worker != context.world.pilots.end() && worker->second.view.station_avatar) {
    return Error("worker must board their ship before remote control");
  }
  return remote_control::begin(context.world, *context.acting, command.pilot, context.now_ms);
}

// Succeeds whether or not the acting pilot held a lease.
Status end_remote_control(const CommandContext& context, const Request::EndRemoteControl&) {
  remote_control::release_controller(context.world, *context.acting);
  return ok_status();
}

// ---- Hauling jobs -----------------------------------------------------------------------------

Status start_resource_job(const CommandContext& context, const Request::StartResourceJob& command) {
  // Without a named pilot, the controller runs the job on its own ship.
  const std::string& controller = *context.acting;
  const std::string worker = command.pilot.value_or(controller);
  BREVANE_TRY(resource_jobs::authorize(context.world, controller, worker));
  // A leased ship has a pilot at its controls already; so has the ship of a remote pilot.
  const auto& leases = context.world.remote_controls;
  // remote_controls maps a controller to the worker it flies. The job is refused if the controller
  // is flying any ship remotely, or if anyone is flying the worker's ship.
  const bool leased = std::any_of(leases.begin(), leases.end(), [&](const auto& lease) { return lease.second == worker; });
  if (leases.contains(controller) || leased) return Error("end remote control before starting a resource job");
  return resource_jobs::start(context.world, worker, controller, command.target_units, context.now_ms);
}

// The worker defaults to the acting pilot, and authorization runs before the job lookup.
Status cancel_resource_job(const CommandContext& context, const Request::CancelResourceJob& command) {
  const std::string worker = command.pilot.value_or(*context.acting);
  BREVANE_TRY(resource_jobs::authorize(context.world, *context.acting, worker));
  const auto job = context.world.resource_jobs.find(worker);
  // A job in a final phase counts as no active job, so a finished job cannot be cancelled again.
  if (job == context.world.resource_jobs.end() || brevane_protocol::is_final_phase(job->second.view.phase)) {
    return Error("no active resource job");
  }
  resource_jobs::cancel(context.world, worker, context.now_ms, "Cancelled by controller or pilot");
  return ok_status();
}

}  // namespace brevane_server::ship_commands
