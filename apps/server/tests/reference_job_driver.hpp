// The hauling-job driver written the plain way, as the reference the server's own driver is
// compared with: after the tick has committed, each step of each job reads the world row and
// parses it, writes its progress back in a commit of its own, runs its command through
// Server::execute (nested) in a transaction of its own, and reads and writes again. Slow, and
// obviously what the jobs' rules say; the server's driver must give the same rows, replies and
// ledger.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "request.hpp"
#include "result.hpp"
#include "frame/server.hpp"
#include "frame/store.hpp"
#include "sim/resource_jobs.hpp"
#include "world/world.hpp"

namespace brevane_server::testing {

namespace reference_driver {

using brevane_protocol::Error;
using brevane_protocol::is_final_phase;
using brevane_protocol::ok_status;
using brevane_protocol::Request;
using brevane_protocol::ResourceJobPhase;
using brevane_protocol::Result;
using brevane_protocol::Status;

struct Stored {
  std::string text;
  World world;
};

inline Result<Stored> read_stored(Server& server) {
  BREVANE_ASSIGN_OR_RETURN(std::string text, read_world_row(server.database()));
  BREVANE_ASSIGN_OR_RETURN(World world, read_world_json(text));
  return Stored{std::move(text), std::move(world)};
}

inline Result<Job*> job_in(World& world, const std::string& worker) {
  const auto found = world.resource_jobs.find(worker);
  if (found == world.resource_jobs.end()) return Error("job disappeared");
  return &found->second;
}

// Onto the row as just read: the job's progress, the stop of its ship, the job checks, a
// write committed at once.
inline Status write_progress(Server& server, Stored stored, const Job& job,
                             const std::optional<std::string>& stop_reason) {
  BREVANE_ASSIGN_OR_RETURN(Job * found, job_in(stored.world, job.view.pilot));
  if (found->view.id != job.view.id) return Error("job disappeared");
  found->view.mined_units = job.view.mined_units;
  found->view.target_id = job.view.target_id;
  found->view.phase = job.view.phase;
  found->view.message = job.view.message;
  found->view.updated_at_ms = job.view.updated_at_ms;
  found->stage_started_ms = job.stage_started_ms;
  found->drones_launched = job.drones_launched;
  if (stop_reason) {
    const auto worker = stored.world.pilots.find(job.view.pilot);
    if (worker != stored.world.pilots.end()) resource_jobs::stop(worker->second, *stop_reason);
  }
  BREVANE_TRY(resource_jobs::validate(stored.world));
  BREVANE_ASSIGN_OR_RETURN(std::string written, serialize_world(stored.world));
  if (written == stored.text) return ok_status();
  Database& db = server.database();
  return fixtures::committed(db, [&] { return write_world_row(db, written); });
}

inline Status run_command(Server& server, const std::string& worker, Request command, std::uint64_t now_ms) {
  const bool launch = command.is<Request::LaunchDroneClass>();
  PilotSlot session = worker;
  const auto executed = server.execute(session, std::move(command), now_ms, true);
  BREVANE_ASSIGN_OR_RETURN(Stored stored, read_stored(server));
  BREVANE_ASSIGN_OR_RETURN(Job * found, job_in(stored.world, worker));
  Job job = *found;
  std::optional<std::string> stop_reason;
  if (!executed.ok()) {
    resource_jobs::phase(job, ResourceJobPhase::blocked, "Command rejected: " + executed.error().message(), now_ms);
    stop_reason = "Resource job blocked";
  } else if (launch) {
    ++job.drones_launched;
  }
  return write_progress(server, std::move(stored), job, stop_reason);
}

inline Status drive(Server& server, const std::string& worker, std::uint64_t now_ms) {
  BREVANE_ASSIGN_OR_RETURN(Stored stored, read_stored(server));
  BREVANE_ASSIGN_OR_RETURN(Job * found, job_in(stored.world, worker));
  Job job = *found;
  if (is_final_phase(job.view.phase)) return ok_status();
  const bool online = server.presence().contains(job.view.controller);
  BREVANE_ASSIGN_OR_RETURN(auto command, resource_jobs::step(stored.world, job, online, now_ms));
  std::optional<std::string> stop_reason;
  if (is_final_phase(job.view.phase)) stop_reason = job.view.message;
  BREVANE_TRY(write_progress(server, std::move(stored), job, stop_reason));
  if (!command) return ok_status();
  return run_command(server, worker, std::move(*command), now_ms);
}

}  // namespace reference_driver

// The tick, then every job active in the committed world one step, the plain way.
inline brevane_protocol::Status reference_tick(Server& server, std::uint64_t now_ms) {
  BREVANE_TRY(server.tick_at(now_ms, false));
  BREVANE_ASSIGN_OR_RETURN(reference_driver::Stored stored, reference_driver::read_stored(server));
  std::vector<std::string> workers;
  for (const auto& [worker, job] : stored.world.resource_jobs) {
    if (!brevane_protocol::is_final_phase(job.view.phase)) workers.push_back(worker);
  }
  for (const std::string& worker : workers) BREVANE_TRY(reference_driver::drive(server, worker, now_ms));
  return brevane_protocol::ok_status();
}

}  // namespace brevane_server::testing
