#include "frame/job_driver.hpp"

#include <utility>
#include <vector>

#include "sim/resource_jobs.hpp"

namespace brevane_server::job_driver {

using brevane_protocol::Error;
using brevane_protocol::is_final_phase;
using brevane_protocol::ok_status;
using brevane_protocol::Request;
using brevane_protocol::ResourceJobPhase;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

// What a pass keeps up to date on a job; its identity, target and deliveries are not among it.
void take_progress(Job& stored, const Job& driven) {
  stored.view.mined_units = driven.view.mined_units;
  stored.view.target_id = driven.view.target_id;
  stored.view.phase = driven.view.phase;
  stored.view.message = driven.view.message;
  stored.view.updated_at_ms = driven.view.updated_at_ms;
  stored.stage_started_ms = driven.stage_started_ms;
  stored.drones_launched = driven.drones_launched;
}

Result<Job*> job_in(World& world, const std::string& worker) {
  const auto found = world.resource_jobs.find(worker);
  if (found == world.resource_jobs.end()) return Error("job disappeared");
  return &found->second;
}

// The leased world, and what of it was written since it was last made what a reread would
// give. Every write of a step stores the whole world and the next step reads it back; so the
// world is settled before a step looks at it, except after the last write, which the caller
// stores.
class Pass {
 public:
  explicit Pass(KeptWorld::Lease& kept) : kept_(kept) {}

  World& world() { return kept_.world(); }
  // Makes the world what a reread would find now.
  Status reread() {
    Status settled = ok_status();
    if (everything_) {
      settled = kept_.settle();
    } else if (pilot_) {
      settled = kept_.settle_pilot(*pilot_);
    }
    everything_ = false;
    pilot_.reset();
    return settled;
  }
  // A step wrote its job's progress, and perhaps stopped its worker's ship: nothing else.
  void wrote(const std::string& worker) {
    if (!everything_ && pilot_ && *pilot_ != worker) everything_ = true;
    pilot_ = worker;
  }

 private:
  KeptWorld::Lease& kept_;
  bool everything_ = true;  // the tick's own advance
  std::optional<std::string> pilot_;
};

// Runs the command the job chose, then books its outcome on the job.
Status run_command(Pass& pass, const RunCommand& run, const std::string& worker, Request command,
                   std::uint64_t now_ms) {
  const bool launch = command.is<Request::LaunchDroneClass>();
  BREVANE_TRY(pass.reread());
  BREVANE_ASSIGN_OR_RETURN(Status executed, run(worker, std::move(command)));
  BREVANE_ASSIGN_OR_RETURN(Job * found, job_in(pass.world(), worker));
  Job job = *found;
  std::optional<std::string> stop_reason;
  if (!executed.ok()) {
    resource_jobs::phase(job, ResourceJobPhase::blocked, "Command rejected: " + executed.error().message(), now_ms);
    stop_reason = "Resource job blocked";
  } else if (launch) {
    ++job.drones_launched;
  }
  BREVANE_TRY(write_progress(pass.world(), job, stop_reason));
  pass.wrote(worker);
  return ok_status();
}

Status drive_one(Pass& pass, const std::map<std::string, std::uint64_t>& presence, const RunCommand& run,
                 const std::string& worker, std::uint64_t now_ms) {
  BREVANE_ASSIGN_OR_RETURN(Job * found, job_in(pass.world(), worker));
  // A job that ended since the pass began is not touched again (nor read back: nothing is
  // written for it).
  if (is_final_phase(found->view.phase)) return ok_status();
  BREVANE_TRY(pass.reread());
  World& world = pass.world();
  Job job = *found;
  const bool online = presence.contains(job.view.controller);
  BREVANE_ASSIGN_OR_RETURN(std::optional<Request> command, resource_jobs::step(world, job, online, now_ms));
  std::optional<std::string> stop_reason;
  if (is_final_phase(job.view.phase)) stop_reason = job.view.message;
  // Written before the command runs, so that the command sees the job as this step left it.
  BREVANE_TRY(write_progress(world, job, stop_reason));
  pass.wrote(worker);
  if (!command) return ok_status();
  return run_command(pass, run, worker, std::move(*command), now_ms);
}

}  // namespace

Status write_progress(World& world, const Job& job, const std::optional<std::string>& stop_reason) {
  BREVANE_ASSIGN_OR_RETURN(Job * stored, job_in(world, job.view.pilot));
  if (stored->view.id != job.view.id) return Error("job disappeared");
  const Job before = *stored;
  const auto worker = world.pilots.find(job.view.pilot);
  const bool stops = stop_reason && worker != world.pilots.end();
  std::optional<Pilot> worker_before;
  if (stops) worker_before = worker->second;
  take_progress(*stored, job);
  if (stops) resource_jobs::stop(worker->second, *stop_reason);
  // The job invariants, of this job alone: nothing else of the world changed here, and the rest
  // held when the world was last validated.
  Status checked = resource_jobs::validate_job(world, job.view.pilot);
  if (!checked.ok()) {
    *stored = before;
    if (stops) worker->second = std::move(*worker_before);
  }
  return checked;
}

Status drive(KeptWorld::Lease& kept, const std::map<std::string, std::uint64_t>& presence, const RunCommand& run,
             std::uint64_t now_ms) {
  std::vector<std::string> workers;
  for (const auto& [worker, job] : kept.world().resource_jobs) {
    if (!is_final_phase(job.view.phase)) workers.push_back(worker);
  }
  Pass pass(kept);
  for (const std::string& worker : workers) BREVANE_TRY(drive_one(pass, presence, run, worker, now_ms));
  return ok_status();
}

}  // namespace brevane_server::job_driver
