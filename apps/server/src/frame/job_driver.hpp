// The hauling-job driver: after the tick's advance, in the tick's own transaction and on the
// world the server keeps, every active job takes one step, and the command it chooses for its
// worker's ship runs through the frame as that worker, nested in the same transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "request.hpp"
#include "result.hpp"
#include "frame/kept_world.hpp"
#include "world/world.hpp"

namespace brevane_server::job_driver {

// Runs a job's command for `worker` through the frame, all of it or none: the inner status is
// the command's own refusal; an outer error ends the pass. On success the world is left as a
// reread after the command's write would give it.
using RunCommand =
    std::function<brevane_protocol::Result<brevane_protocol::Status>(const std::string& worker,
                                                                     brevane_protocol::Request command)>;

// Writes onto the world's job of the same worker and id only what a pass may change (phase,
// message, times, gathered ore, asteroid, drones launched; never its identity, target or
// deliveries) and, with `stop_reason`, the stop of the worker's ship; then checks the job
// invariants. On a refusal ("job disappeared" when the world holds no such job, or a broken
// invariant) the world is left as it was.
brevane_protocol::Status write_progress(World& world, const Job& job, const std::optional<std::string>& stop_reason);

// Moves every job active in the leased world one step, in worker-name order, each issuing at
// most one command for its worker's ship through `run`. Between steps the world is made what a
// reread of its last write would give, so each step sees exactly what it would had every step
// stored the world and read it back; the caller stores it once at the end. A refused command
// blocks its job; an error ends the pass, leaving later jobs to the next tick and earlier steps
// done.
brevane_protocol::Status drive(KeptWorld::Lease& kept, const std::map<std::string, std::uint64_t>& presence,
                               const RunCommand& run, std::uint64_t now_ms);

}  // namespace brevane_server::job_driver
