/*
 * Checks who may drive a worker's ship, stops that ship, cancels resource jobs kept in the world
 * under the worker's name, and checks fleet links and jobs. `cancel` marks an active job
 * cancelled, credits it with a lower bound of the ore gathered, then calls `stop`, which ends
 * mining, clears controls, halts motion and recalls drones. `validate` checks fleet links first,
 * then jobs, and returns the first failure; `validate_job` reuses `authorize` for jobs not yet
 * final.
 */
#include "resource_jobs.hpp"

#include <algorithm>

#include "drones.hpp"
#include "mining.hpp"
#include "saturating.hpp"

namespace brevane_server::resource_jobs {

using brevane_protocol::DroneMode;
using brevane_protocol::Error;
using brevane_protocol::is_final_phase;
using brevane_protocol::NavigationMode;
using brevane_protocol::ok_status;
using brevane_protocol::PilotView;
using brevane_protocol::ResourceJobPhase;
using brevane_protocol::Status;

namespace {

Status fail(const char* message) { return Error(message); }

// Every drone is set to return and loses its mining cycle; `sync` then makes the pilot's
// single-drone view match the fleet.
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
  // Example: stored 30, cargo 20, initial cargo 10 gives held 50 and 50 − 10 = 40; with 25 mined
  // the result is 40. Saturating math keeps the result at 0 or above when initial cargo exceeds
  // what is held.
  const std::uint64_t held = brevane_protocol::saturating_add(job.view.stored_units, cargo);
  return std::max(job.view.mined_units, brevane_protocol::saturating_sub(held, job.initial_cargo));
}

bool job_identity_ok(const World& world, const std::string& worker, const Job& job) {
  const auto& view = job.view;
  // The map key must match the job's pilot, and an id below `next_job_id` means it was issued.
  return worker == view.pilot && world.pilots.contains(view.pilot) && world.pilots.contains(view.controller) &&
         view.id != 0 && view.id < world.next_job_id && view.target_units != 0 &&
         job.drones_launched <= MAX_DRONES_LAUNCHED;
}

Status validate_job(const World& world, const std::string& worker, const Job& job) {
  if (!job_identity_ok(world, worker, job)) return fail("invalid resource job identity");
  // Only active jobs must still be authorized and within the target limit; a final job stays valid
  // after its fleet link is gone.
  if (!is_final_phase(job.view.phase)) {
    BREVANE_TRY(authorize(world, job.view.controller, job.view.pilot));
    if (job.view.target_units > MAX_TARGET_UNITS) return fail("active job target exceeds delivery limit");
  }
  // Compared without forming the sum, which may not fit 64 bits.
  if (job.view.stored_units > job.initial_cargo && job.view.stored_units - job.initial_cargo > job.view.mined_units) {
    // Example: initial 10, stored 50, mined 30 fails, since 50 − 10 = 40 exceeds 30.
    return fail("job stored more than gathered");
  }
  return ok_status();
}

}  // namespace

Status authorize(const World& world, const std::string& controller, const std::string& worker) {
  if (!world.pilots.contains(worker)) return fail("worker pilot not found");
  if (controller == worker) return ok_status();
  // `fleet_links` maps a worker to the one controller it granted.
  const auto link = world.fleet_links.find(worker);
  if (link != world.fleet_links.end() && link->second == controller) return ok_status();
  return fail("worker has not granted fleet control");
}

void stop(Pilot& worker, const std::string& reason) {
  PilotView& view = worker.view;
  mining::stop_all(view, reason);
  worker.controls.reset();
  // A ship outside normal space, or without flight state, keeps its flight untouched.
  if (view.location.in_normal_space() && view.flight) {
    view.flight->mode = NavigationMode::Stop{};
    view.flight->angular_velocity = {0.0, 0.0, 0.0};
  }
  recall_drones(view);
}

void cancel(World& world, const std::string& worker, std::uint64_t now_ms, const std::string& reason) {
  const auto job = world.resource_jobs.find(worker);
  if (job == world.resource_jobs.end() || is_final_phase(job->second.view.phase)) return;
  auto& view = job->second.view;
  view.phase = ResourceJobPhase::cancelled;
  view.message = reason;
  view.updated_at_ms = now_ms;
  const auto pilot = world.pilots.find(worker);
  // With the pilot gone, the job stays cancelled with its old ore count, and no ship is stopped.
  if (pilot == world.pilots.end()) return;
  view.mined_units = gathered_at_least(job->second, pilot->second.view.ore);
  stop(pilot->second, reason);
}

void cancel_all(World& world, std::uint64_t now_ms, const std::string& reason) {
  // `cancel` changes jobs in place and removes none, so every job is visited; final ones return at
  // once.
  for (const auto& entry : world.resource_jobs) cancel(world, entry.first, now_ms, reason);
}

Status validate(const World& world) {
  for (const auto& [worker, controller] : world.fleet_links) {
    if (worker == controller || !world.pilots.contains(worker) || !world.pilots.contains(controller)) {
      return fail("invalid fleet permission");
    }
  }
  for (const auto& [worker, job] : world.resource_jobs) BREVANE_TRY(validate_job(world, worker, job));
  return ok_status();
}

}  // namespace brevane_server::resource_jobs
