/*
 * Keeps the controller-to-worker leases in world.remote_controls consistent with fleet permission.
 * begin checks permission through resource_jobs::authorize, refuses a worker whom another
 * controller already holds, ends the controller's previous lease, cancels the worker's resource
 * job and clears the worker's ship before recording the lease. Both ways of ending leases go
 * through release_controller, which also clears the released ship.
 */
#include "sim/remote_control.hpp"

#include <set>
#include <string>
#include <vector>

#include "sim/resource_jobs.hpp"

namespace brevane_server::remote_control {

using brevane_protocol::Error;
using brevane_protocol::ok_status;
using brevane_protocol::Status;

Status validate(const World& world) {
  std::set<std::string> workers;
  for (const auto& [controller, worker] : world.remote_controls) {
    // A failed insert means a second lease on the same worker.
    if (controller == worker || !workers.insert(worker).second) return Error("invalid remote control lease");
    BREVANE_TRY(resource_jobs::authorize(world, controller, worker));
  }
  return ok_status();
}

namespace {

// The worker flies on without its remote pilot: no input, no spin, and manual flight stops.
void release_ship(World& world, const std::string& worker) {
  const auto found = world.pilots.find(worker);
  // A worker who is no longer among the pilots has no ship to clear; the caller has already
  // removed the lease.
  if (found == world.pilots.end()) return;
  Pilot& pilot = found->second;
  pilot.controls.reset();
  if (pilot.view.flight) {
    pilot.view.flight->angular_velocity = {0.0, 0.0, 0.0};
    // Only manual flight is turned into Stop; any autopilot mode the ship holds keeps running.
    if (pilot.view.flight->mode.is<brevane_protocol::NavigationMode::Manual>()) {
      pilot.view.flight->mode = brevane_protocol::NavigationMode::Stop{};
    }
  }
}

}  // namespace

void release_controller(World& world, const std::string& controller) {
  const auto lease = world.remote_controls.find(controller);
  if (lease == world.remote_controls.end()) return;
  // The worker name is copied before erase, because the map entry that holds it is destroyed.
  const std::string worker = lease->second;
  world.remote_controls.erase(lease);
  release_ship(world, worker);
}

void release_worker(World& world, const std::string& worker) {
  // Controllers are gathered first because release_controller erases from the map being walked.
  std::vector<std::string> controllers;
  for (const auto& [controller, leased] : world.remote_controls) {
    if (leased == worker) controllers.push_back(controller);
  }
  for (const std::string& controller : controllers) release_controller(world, controller);
}

brevane_protocol::Status begin(World& world, const std::string& controller, const std::string& worker,
                               std::uint64_t now_ms) {
  if (controller == worker) return brevane_protocol::Error("remote control requires another pilot");
  BREVANE_TRY(resource_jobs::authorize(world, controller, worker));
  // A lease that this controller already holds on the worker does not count as a conflict.
  for (const auto& [other, leased] : world.remote_controls) {
    if (other != controller && leased == worker) {
      return brevane_protocol::Error("worker already has an active controller");
    }
  }
  const auto own = world.remote_controls.find(controller);
  // Renewing the same lease changes nothing: the worker's job is not cancelled and its ship keeps
  // its input.
  if (own != world.remote_controls.end() && own->second == worker) return brevane_protocol::ok_status();
  // The old lease ends first, which releases that ship. Then the worker's job is cancelled and its
  // ship cleared before the new lease is recorded.
  release_controller(world, controller);
  resource_jobs::cancel(world, worker, now_ms, "Remote manual controller took over");
  release_ship(world, worker);
  world.remote_controls[controller] = worker;
  return brevane_protocol::ok_status();
}

}  // namespace brevane_server::remote_control
