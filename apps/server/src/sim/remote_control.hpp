// Remote-control leases: a controller flying a worker's ship with the worker's permission.
// The world keeps one lease per controller, controller -> worker.
#pragma once

#include "result.hpp"
#include "world/world.hpp"

namespace brevane_server::remote_control {

// Every lease names two different pilots, no worker has two controllers, and each worker
// still permits its controller.
brevane_protocol::Status validate(const World& world);

// Ends the controller's lease, if any, and releases the worker's ship.
void release_controller(World& world, const std::string& controller);
// Ends every lease on the worker's ship.
void release_worker(World& world, const std::string& worker);
// Grants the controller a lease on the worker's ship.
brevane_protocol::Status begin(World& world, const std::string& controller, const std::string& worker,
                               std::uint64_t now_ms);

}  // namespace brevane_server::remote_control
