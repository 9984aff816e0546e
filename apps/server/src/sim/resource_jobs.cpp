/*
 * Runs resource jobs, in which a worker's ship gathers ore at the belt of its home system and
 * stores it at the station until a delivery target is met. A job is driven by its own worker or by
 * a controller the worker granted fleet control. start records the job with its first phase and
 * clears the ship of mining, input and drones. step is then called repeatedly: from the worker's
 * current state it either moves the job to another phase or returns at most one Request for the
 * caller to carry out, and it writes only the job. The phases run undocking, travel to the belt,
 * acquiring a target, mining, returning, docking and depositing. record_delivery then either loops
 * back to undocking or completes the job, and completed, blocked and cancelled jobs never change
 * again.
 */
#include "sim/resource_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "geometry.hpp"
#include "saturating.hpp"
#include "vec3.hpp"
#include "sim/drones.hpp"
#include "sim/flight.hpp"
#include "sim/mining.hpp"
#include "sim/universe.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server::resource_jobs {

using brevane_protocol::Asteroid;
using brevane_protocol::Destination;
using brevane_protocol::DroneClass;
using brevane_protocol::DroneMode;
using brevane_protocol::Error;
using brevane_protocol::is_final_phase;
using brevane_protocol::Location;
using brevane_protocol::NavigationMode;
using brevane_protocol::NavigationTarget;
using brevane_protocol::ok_status;
using brevane_protocol::PilotView;
using brevane_protocol::Request;
using brevane_protocol::ResourceJobPhase;
using brevane_protocol::Result;
using brevane_protocol::saturating_add;
using brevane_protocol::saturating_sub;
using brevane_protocol::Status;
using Command = std::optional<Request>;

namespace {

Status fail(const char* message) { return Error(message); }

// Every drone is set to Returning with its mining cycle dropped before drones::sync runs on the
// view.
void recall_drones(PilotView& view) {
  for (auto& drone : view.drones) {
    drone.mode = DroneMode::Returning{};
    drone.mining_cycle.reset();
  }
  drones::sync(view);
}

// The ore the worker has gathered so far can be no less than what it delivered plus what it
// carries, minus what was aboard when the job started.
std::uint64_t gathered_at_least(const Job& job, std::uint64_t cargo) {
  // Example: 30 ore aboard at the start, 100 stored and 50 carried give 120. If mined_units
  // already says 150 it stays at 150, so the figure never goes down. Saturating arithmetic gives 0
  // instead of wrapping when less is aboard than at the start.
  return std::max(job.view.mined_units, saturating_sub(saturating_add(job.view.stored_units, cargo), job.initial_cargo));
}

std::uint64_t cargo_capacity(const PilotView& view) {
  return HULL_CARGO_CAPACITY[brevane_protocol::ship_class_index(view.ship_class)];
}

// The hold already carries what is left to deliver, or is full: this haul gathers no more.
bool haul_ready(const Job& job, const PilotView& worker) {
  // Example: with a target of 500, 420 stored and 80 aboard, 80 >= 80 makes the haul ready even
  // with room left in the hold.
  return worker.ore >= saturating_sub(job.view.target_units, job.view.stored_units) ||
         worker.ore >= cargo_capacity(worker);
}

bool home_has_ore(const World& world, std::uint32_t system_id) {
  return std::any_of(world.asteroids.begin(), world.asteroids.end(),
                     [&](const Asteroid& asteroid) { return asteroid.system_id == system_id && asteroid.ore > 0; });
}

bool job_identity_ok(const World& world, const std::string& worker, const Job& job) {
  const auto& view = job.view;
  // The job must be keyed by its own worker and both pilots must exist. The id must lie in 1 to
  // next_job_id - 1, so id 0 never appears.
  return worker == view.pilot && world.pilots.contains(view.pilot) && world.pilots.contains(view.controller) &&
         view.id != 0 && view.id < world.next_job_id && view.target_units != 0 &&
         job.drones_launched <= MAX_DRONES_LAUNCHED;
}

Status validate_job(const World& world, const std::string& worker, const Job& job) {
  if (!job_identity_ok(world, worker, job)) return fail("invalid resource job identity");
  // Final jobs skip the permission and limit checks, so a finished job stays valid after the
  // worker withdraws control.
  if (!is_final_phase(job.view.phase)) {
    BREVANE_TRY(authorize(world, job.view.controller, job.view.pilot));
    if (job.view.target_units > MAX_TARGET_UNITS) return fail("active job target exceeds delivery limit");
  }
  // Compared without forming the sum, which may not fit 64 bits.
  if (job.view.stored_units > job.initial_cargo && job.view.stored_units - job.initial_cargo > job.view.mined_units) {
    return fail("job stored more than gathered");
  }
  return ok_status();
}

}  // namespace

Status authorize(const World& world, const std::string& controller, const std::string& worker) {
  if (!world.pilots.contains(worker)) return fail("worker pilot not found");
  // A pilot may always run a job on its own ship. Otherwise the worker's one fleet link must name
  // the controller.
  if (controller == worker) return ok_status();
  const auto link = world.fleet_links.find(worker);
  if (link != world.fleet_links.end() && link->second == controller) return ok_status();
  return fail("worker has not granted fleet control");
}

void stop(Pilot& worker, const std::string& reason) {
  PilotView& view = worker.view;
  mining::stop_all(view, reason);
  worker.controls.reset();
  // Only a ship in normal space that has a flight state is brought to Stop; other ships keep their
  // flight mode.
  if (view.location.in_normal_space() && view.flight) {
    view.flight->mode = NavigationMode::Stop{};
    view.flight->angular_velocity = {0.0, 0.0, 0.0};
  }
  recall_drones(view);
}

void cancel(World& world, const std::string& worker, std::uint64_t now_ms, const std::string& reason) {
  const auto job = world.resource_jobs.find(worker);
  // Missing and already final jobs are left alone, so cancel may be called for any pilot at any
  // time.
  if (job == world.resource_jobs.end() || is_final_phase(job->second.view.phase)) return;
  auto& view = job->second.view;
  view.phase = ResourceJobPhase::cancelled;
  view.message = reason;
  view.updated_at_ms = now_ms;
  const auto pilot = world.pilots.find(worker);
  // When the worker is gone the job is still marked cancelled, but its mined count and the ship
  // are left untouched.
  if (pilot == world.pilots.end()) return;
  view.mined_units = gathered_at_least(job->second, pilot->second.view.ore);
  stop(pilot->second, reason);
}

void cancel_all(World& world, std::uint64_t now_ms, const std::string& reason) {
  // cancel changes entries in place and never inserts or erases, so the iteration stays valid.
  for (const auto& entry : world.resource_jobs) cancel(world, entry.first, now_ms, reason);
}

Status start(World& world, const std::string& worker, const std::string& controller, std::uint64_t target_units,
             std::uint64_t now_ms) {
  const auto found = world.pilots.find(worker);
  if (found == world.pilots.end()) return fail("worker pilot not found");
  Pilot& pilot = found->second;
  const PilotView& view = pilot.view;
  if (view.station_avatar) return fail("board your ship before starting a resource job");
  if (view.location.is<Location::Jumping>()) {
    return fail("wait for gate travel to finish before assigning a resource job");
  }
  if (target_units == 0 || target_units > MAX_TARGET_UNITS) {
    return fail("total delivery target must be 1 through 1,000,000 ore");
  }
  const auto existing = world.resource_jobs.find(worker);
  if (existing != world.resource_jobs.end() && !is_final_phase(existing->second.view.phase)) {
    return fail("pilot already has an active resource job");
  }
  // Refusing at U64_MAX keeps id + 1 below from wrapping to 0.
  if (world.next_job_id == brevane_protocol::U64_MAX) return fail("job ID exhausted");

  Job job;
  job.view.controller = controller;
  // A next_job_id of 0 is taken as 1, so no job gets id 0.
  job.view.id = world.next_job_id == 0 ? 1 : world.next_job_id;
  job.view.pilot = worker;
  job.view.target_units = target_units;
  job.view.message = "Preparing haul; existing cargo counts toward storage target";
  job.view.started_at_ms = now_ms;
  job.view.updated_at_ms = now_ms;
  job.home_system_id = view.system_id;
  job.stage_started_ms = now_ms;
  // Ore already aboard is recorded so that it counts toward the target when stored, but not as
  // gathered.
  job.initial_cargo = view.ore;
  const bool docked = view.location.is<Location::Docked>();
  // A hold that already covers the rest of the target, or is full, skips gathering: depositing if
  // docked, returning to the station otherwise.
  if (haul_ready(job, view)) {
    job.view.phase = docked ? ResourceJobPhase::depositing : ResourceJobPhase::returning_to_station;
  } else {
    job.view.phase = docked ? ResourceJobPhase::undocking : ResourceJobPhase::travel_to_belt;
  }
  world.next_job_id = job.view.id + 1;
  // insert_or_assign replaces any finished job the worker already had.
  world.resource_jobs.insert_or_assign(worker, std::move(job));
  // The ship is cleared after the job is stored: existing mining, manual input and drones end, so
  // the driver starts from a quiet ship.
  stop(pilot, "Resource job taking control");
  return ok_status();
}

void phase(Job& job, ResourceJobPhase next, const std::string& message, std::uint64_t now_ms) {
  // The stall timer restarts only on a real phase change; a new message on its own keeps it
  // running.
  if (job.view.phase != next) job.stage_started_ms = now_ms;
  job.view.phase = next;
  job.view.message = message;
  job.view.updated_at_ms = now_ms;
}

bool ready_power(Job& job, bool present, std::uint64_t charge_j, std::uint64_t needed_j) {
  // On a shortfall only the message changes. The phase and stall timer stay, so a long recharge
  // still counts toward STALL_LIMIT_MS.
  if (present && charge_j >= needed_j) return true;
  job.view.message = "Waiting for capacitor recharge";
  return false;
}

Status record_delivery(World& world, const std::string& worker, std::uint64_t units, std::uint64_t now_ms) {
  const auto found = world.resource_jobs.find(worker);
  if (found == world.resource_jobs.end()) return fail("delivery job missing");
  Job& job = found->second;
  // Only a depositing job accepts deliveries; the checked sum refuses a total that would overflow.
  if (job.view.phase != ResourceJobPhase::depositing) return fail("job is not depositing");
  const auto stored = brevane_protocol::checked_add(job.view.stored_units, units);
  if (!stored) return fail("job delivery total overflow");
  job.view.stored_units = *stored;
  // Reaching the target completes the job. Otherwise another haul starts only while the home
  // system still has ore, with the launched-drone count and the chosen asteroid cleared for it.
  if (job.view.stored_units >= job.view.target_units) {
    job.view.phase = ResourceJobPhase::completed;
    job.view.message = "Total delivery goal stored in personal station inventory";
  } else if (home_has_ore(world, job.home_system_id)) {
    job.drones_launched = 0;
    job.view.target_id.reset();
    job.view.phase = ResourceJobPhase::undocking;
    job.view.message = "Haul stored; departing for remaining delivery goal";
  } else {
    job.view.phase = ResourceJobPhase::completed;
    job.view.message = "Available partial haul stored; local resources exhausted";
  }
  // Every outcome counts as progress for the stall timer.
  job.stage_started_ms = now_ms;
  job.view.updated_at_ms = now_ms;
  return ok_status();
}

Status validate(const World& world) {
  for (const auto& [worker, controller] : world.fleet_links) {
    // Each fleet link must name two different pilots who both exist.
    if (worker == controller || !world.pilots.contains(worker) || !world.pilots.contains(controller)) {
      return fail("invalid fleet permission");
    }
  }
  for (const auto& [worker, job] : world.resource_jobs) BREVANE_TRY(validate_job(world, worker, job));
  return ok_status();
}

Status validate_job(const World& world, const std::string& worker) {
  return validate_job(world, worker, world.resource_jobs.at(worker));
}

// ---- The driver -------------------------------------------------------------------------------

namespace {

using brevane_protocol::FlightState;

// The ship has reached the belt within this distance of its centre, in metres.
constexpr double BELT_ARRIVAL_RADIUS_M = 10000.0;
// The ship stops to lock once the chosen asteroid's surface is this close, in metres.
constexpr double APPROACH_DISTANCE_M = 4400.0;
// Faster than this, in m/s, an approach under way is left to brake by itself.
constexpr double BRAKING_SPEED = 10.0;
// With the autopilot stopped and no velocity component above this, in m/s, the ship is at rest.
constexpr double REST_SPEED = 0.01;
// The dock command succeeds within this hull surface distance of the station point, in metres.
constexpr double DOCKING_RANGE_M = 1800.0;

// What one step of a phase reads and changes.
struct Pass {
  const World& world;
  const PilotView& worker;
  // The only thing a phase step writes; whatever the worker should do goes back as a Command.
  Job& job;
  std::uint64_t now_ms;
};

// Updates only the message; the stall timer keeps running.
Command say(Job& job, const char* message) {
  job.view.message = message;
  return std::nullopt;
}

Command move_to(const Pass& pass, ResourceJobPhase next, const char* message) {
  phase(pass.job, next, message, pass.now_ms);
  return std::nullopt;
}

// A warp or gate jump is still under way, so no new request is made until it ends.
bool moving(const Location& location) { return location.is<Location::Jumping>() || location.is<Location::InTransit>(); }

// Written so that a NaN component never counts as still.
bool at_rest(const FlightState& flight) {
  return flight.mode.is<NavigationMode::Stop>() &&
         std::all_of(flight.velocity.begin(), flight.velocity.end(), [](double v) { return std::fabs(v) <= REST_SPEED; });
}

bool has_power_for(const Pass& pass, const HullCounts& table) {
  const auto& power = pass.worker.power;
  // The table gives the energy this hull needs. A ship without a capacitor never has enough and
  // just waits.
  const std::uint64_t needed = table[brevane_protocol::ship_class_index(pass.worker.ship_class)];
  return ready_power(pass.job, power.has_value(), power ? power->charge_j : 0, needed);
}

bool holds_ore(const World& world, std::uint64_t asteroid_id) {
  return std::any_of(world.asteroids.begin(), world.asteroids.end(),
                     [&](const Asteroid& asteroid) { return asteroid.id == asteroid_id && asteroid.ore > 0; });
}

bool is_locked(const PilotView& worker, std::uint64_t asteroid_id) {
  return std::find(worker.locked_asteroids.begin(), worker.locked_asteroids.end(), asteroid_id) !=
         worker.locked_asteroids.end();
}

// The job keeps its asteroid while that one still has ore here; otherwise the nearest with ore,
// the first in the world's list among equals.
const Asteroid* choose_asteroid(const Pass& pass) {
  const auto usable = [&](const Asteroid& asteroid) {
    return asteroid.system_id == pass.worker.system_id && asteroid.ore > 0;
  };
  const auto& asteroids = pass.world.asteroids;
  if (const auto& current = pass.job.view.target_id) {
    const auto kept = std::find_if(asteroids.begin(), asteroids.end(),
                                   [&](const Asteroid& asteroid) { return asteroid.id == *current && usable(asteroid); });
    if (kept != asteroids.end()) return &*kept;
  }
  const Asteroid* nearest = nullptr;
  double best = 0.0;
  for (const Asteroid& asteroid : asteroids) {
    if (!usable(asteroid)) continue;
    // Distances are compared centre to centre; the asteroid radius plays no part in the choice.
    const double distance = brevane_protocol::vec3_distance(asteroid.position, pass.worker.flight->position);
    if (nearest == nullptr || distance < best) {
      nearest = &asteroid;
      best = distance;
    }
  }
  return nearest;
}

Command undocking(const Pass& pass) {
  // The phase moves on together with the Undock request. Whether the undock worked shows up later
  // through the worker's location.
  phase(pass.job, ResourceJobPhase::travel_to_belt, "Departing station", pass.now_ms);
  return Request(Request::Undock{});
}

Command travel_to_belt(const Pass& pass) {
  const PilotView& worker = pass.worker;
  // Drones still out are waited for before any warp.
  if (!worker.drones.empty()) return say(pass.job, "Waiting for deployed drones to return before gathering");
  if (moving(worker.location)) return say(pass.job, "Warping to local asteroid belt");
  // Being within BELT_ARRIVAL_RADIUS_M of the belt centre counts as arrived, so no warp is
  // requested once there.
  if (brevane_protocol::vec3_distance(worker.flight->position, flight::BELT_CENTER) < BELT_ARRIVAL_RADIUS_M) {
    return move_to(pass, ResourceJobPhase::acquiring_target, "Selecting an asteroid");
  }
  // The warp's energy is checked before asking for it. Without enough, the step waits with a
  // recharge message.
  if (!has_power_for(pass, WARP_RESERVATION_J)) return std::nullopt;
  return Request(Request::Warp{Destination::Belt{}});
}

// Close in on the asteroid, come to rest, then lock it.
Command acquiring_target(const Pass& pass) {
  Job& job = pass.job;
  const PilotView& worker = pass.worker;
  const FlightState& flight = *worker.flight;
  // Tested first, so a ship with a full haul never approaches another asteroid.
  if (haul_ready(job, worker)) {
    return move_to(pass, ResourceJobPhase::returning_to_station, "Haul ready; recovering mining drones");
  }
  const Asteroid* asteroid = choose_asteroid(pass);
  if (asteroid == nullptr) {
    return move_to(pass, ResourceJobPhase::returning_to_station, "No local ore remains; returning available haul");
  }
  // Choosing an asteroid for the first time, or switching to another, restarts the stall timer.
  if (job.view.target_id != asteroid->id) {
    job.view.target_id = asteroid->id;
    job.stage_started_ms = pass.now_ms;
  }
  // Example: a centre 10000 m away and a radius of 3000 m give 7000 m, which is more than 4400 m,
  // so the approach goes on.
  const double surface = brevane_protocol::vec3_distance(flight.position, asteroid->position) - asteroid->radius;
  if (surface > APPROACH_DISTANCE_M) {
    job.view.message = "Approaching selected asteroid";
    const NavigationMode approach = NavigationMode::Approach{NavigationTarget::Asteroid{asteroid->id}};
    // An approach already set on this asteroid is not requested again.
    if (flight.mode == approach) return std::nullopt;
    return Request(Request::Navigate{approach});
  }
  if (flight.mode.is<NavigationMode::Approach>() && brevane_protocol::vec3_length(flight.velocity) > BRAKING_SPEED) {
    return say(job, "Braking onto the mining approach");
  }
  // Locking happens only from rest; any motion first gets a Stop request.
  if (!at_rest(flight)) return Request(Request::Navigate{NavigationMode::Stop{}});
  if (is_locked(worker, asteroid->id)) {
    return move_to(pass, ResourceJobPhase::mining, "Deploying mining fleet and cycling turrets");
  }
  const auto& pending = worker.target_locks;
  if (std::any_of(pending.begin(), pending.end(), [&](const auto& lock) { return lock.asteroid_id == asteroid->id; })) {
    return say(job, "Acquiring confirmed asteroid lock");
  }
  // When every lock slot is taken, a release is requested; a later step then asks for the lock.
  if (pending.size() + worker.locked_asteroids.size() < universe::MAX_TARGET_LOCKS) {
    return Request(Request::LockAsteroid{asteroid->id});
  }
  return Request(Request::UnlockTarget{});
}

// Launch the haul's drones, set each on the asteroid, then start every module on it.
Command mining(const Pass& pass) {
  Job& job = pass.job;
  const PilotView& worker = pass.worker;
  // Fewer drones out than were launched this haul means one was lost, and the job blocks instead
  // of going on.
  if (worker.drones.size() < job.drones_launched) {
    return move_to(pass, ResourceJobPhase::blocked, "Mining fleet lost a drone; inspect the fleet and restart the job");
  }
  if (haul_ready(job, worker)) {
    return move_to(pass, ResourceJobPhase::returning_to_station, "Haul ready; recovering mining drones");
  }
  if (!job.view.target_id) return move_to(pass, ResourceJobPhase::acquiring_target, "Selecting replacement asteroid");
  const std::uint64_t target = *job.view.target_id;
  // A lost lock or an emptied asteroid sends the job back to choose a target.
  if (!is_locked(worker, target) || !holds_ore(pass.world, target)) {
    return move_to(pass, ResourceJobPhase::acquiring_target, "Target depleted or unavailable; selecting another");
  }
  // One launch is requested per step while drones_launched is below MAX_DRONES_LAUNCHED.
  if (job.drones_launched < MAX_DRONES_LAUNCHED) return Request(Request::LaunchDroneClass{DroneClass::mining});
  const DroneMode on_target = DroneMode::Mining{target};
  for (const auto& drone : worker.drones) {
    // One assignment per step, for the first drone not yet mining this asteroid.
    if (drone.mode != on_target) return Request(Request::AssignMiningDrone{drone.id, target});
  }
  // Modules already on the target are skipped. The next one starts only after a capacitor check
  // for one cycle's energy.
  for (const auto& module : worker.mining_modules) {
    if (module.target_id == target) continue;
    if (!has_power_for(pass, HULL_MINING_ENERGY_J)) return std::nullopt;
    return Request(Request::StartMining{module.module_id, target});
  }
  return say(job, "Mining with fixed-yield turrets and assigned drones");
}

// Stop the modules, bring the drones home, then warp back and dock.
Command returning_to_station(const Pass& pass) {
  const PilotView& worker = pass.worker;
  // The shutdown order is modules, then recalls, then waiting for drones, then the warp, with at
  // most one request per step.
  for (const auto& module : worker.mining_modules) {
    if (module.target_id) return Request(Request::StopMining{module.module_id});
  }
  for (const auto& drone : worker.drones) {
    if (!drone.mode.is<DroneMode::Returning>()) return Request(Request::RecallDroneById{drone.id});
  }
  if (!worker.drones.empty()) return say(pass.job, "Waiting for all mining drones to return");
  if (moving(worker.location)) return say(pass.job, "Warping back to starting station");
  // Docking range is measured from the hull surface of this ship class to the station point.
  const double to_station =
      brevane_protocol::hull_surface_distance(worker.ship_class, worker.flight->position, flight::STATION_POINT);
  if (to_station <= DOCKING_RANGE_M) {
    // The phase moves to docking together with the Dock request; the next step checks whether the
    // ship docked.
    phase(pass.job, ResourceJobPhase::docking, "Docking at starting station", pass.now_ms);
    return Request(Request::Dock{});
  }
  if (!has_power_for(pass, WARP_RESERVATION_J)) return std::nullopt;
  return Request(Request::Warp{Destination::Station{}});
}

Command docking(const Pass& pass) {
  if (pass.worker.location.is<Location::Docked>()) {
    return move_to(pass, ResourceJobPhase::depositing, "Moving gathered ore into personal station storage");
  }
  // Any result other than docked blocks the job; there is no retry.
  return move_to(pass, ResourceJobPhase::blocked, "Docking did not complete");
}

Command depositing(const Pass& pass) {
  // The whole hold goes in one request; record_delivery then picks the next phase.
  if (pass.worker.ore > 0) return Request(Request::DepositOre{pass.worker.ore});
  // An empty hold at the station blocks the job.
  return move_to(pass, ResourceJobPhase::blocked, "No ore was available to store");
}

Command phase_step(const Pass& pass) {
  switch (pass.job.view.phase) {
    case ResourceJobPhase::undocking:
      return undocking(pass);
    case ResourceJobPhase::travel_to_belt:
      return travel_to_belt(pass);
    case ResourceJobPhase::acquiring_target:
      return acquiring_target(pass);
    case ResourceJobPhase::mining:
      return mining(pass);
    case ResourceJobPhase::returning_to_station:
      return returning_to_station(pass);
    case ResourceJobPhase::docking:
      return docking(pass);
    case ResourceJobPhase::depositing:
      return depositing(pass);
    case ResourceJobPhase::completed:
    case ResourceJobPhase::blocked:
    case ResourceJobPhase::cancelled:
      break;
  }
  // Final phases make no request.
  return std::nullopt;
}

}  // namespace

Result<Command> step(const World& world, Job& job, bool controller_online, std::uint64_t now_ms) {
  // A finished job never changes again.
  if (is_final_phase(job.view.phase)) return Command{};
  // An offline controller blocks the job, which is then final and stays blocked when the
  // controller comes back.
  if (!controller_online) phase(job, ResourceJobPhase::blocked, "Controller is offline", now_ms);
  if (is_final_phase(job.view.phase)) return Command{};
  const auto found = world.pilots.find(job.view.pilot);
  // A missing worker is returned as an error to the caller and does not change the phase.
  if (found == world.pilots.end()) return Error("worker pilot not found");
  const PilotView& worker = found->second.view;

  // Progress restarts the stall timer.
  const std::uint64_t gathered = gathered_at_least(job, worker.ore);
  if (gathered > job.view.mined_units) {
    job.view.mined_units = gathered;
    job.stage_started_ms = now_ms;
  }
  job.view.updated_at_ms = now_ms;
  // Leaving the home system blocks the job. This is checked before the time limits.
  if (worker.system_id != job.home_system_id) {
    phase(job, ResourceJobPhase::blocked, "Worker left the assigned system", now_ms);
    return Command{};
  }
  // There are two limits: the whole job since it started, and the current stage since its last
  // phase change or progress. Exceeding either blocks the job.
  if (saturating_sub(now_ms, job.view.started_at_ms) > JOB_TIME_LIMIT_MS ||
      saturating_sub(now_ms, job.stage_started_ms) > STALL_LIMIT_MS) {
    phase(job, ResourceJobPhase::blocked, "Job timed out without progress; manual review required", now_ms);
    return Command{};
  }
  // Without a flight state the step waits, because the phase steps that read worker.flight depend
  // on it.
  if (!worker.flight) return Command{};
  return phase_step(Pass{world, worker, job, now_ms});
}

}  // namespace brevane_server::resource_jobs
