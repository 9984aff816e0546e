// Hauling jobs that a controller pilot runs through a worker pilot's ship: who may run them,
// starting, delivering and ending them, their invariants, and the driver that moves every
// active job one step after each tick. Kept in the world under the worker's name. The driver
// is the one module that reads and writes the world row itself: between the worker's commands,
// each of which runs through the frame in a transaction of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "request.hpp"
#include "result.hpp"
#include "world.hpp"

namespace brevane_server {

class Server;

namespace resource_jobs {

// A delivery target is 1 through this many ore units.
inline constexpr std::uint64_t MAX_TARGET_UNITS = 1000000;
// Mining drones one haul may launch.
inline constexpr std::uint8_t MAX_DRONES_LAUNCHED = 5;
// A job older than this is blocked, however well it goes.
inline constexpr std::uint64_t JOB_TIME_LIMIT_MS = 7200000;
// A job that has neither changed phase nor gathered ore for longer than this is blocked.
inline constexpr std::uint64_t STALL_LIMIT_MS = 300000;

// Whether `controller` may drive `worker`'s ship: itself, or through the worker's fleet link.
brevane_protocol::Status authorize(const World& world, const std::string& controller, const std::string& worker);

// Creates the worker's job, replacing a finished one, and takes its ship's activities away.
// The caller has authorized the controller.
brevane_protocol::Status start(World& world, const std::string& worker, const std::string& controller,
                               std::uint64_t target_units, std::uint64_t now_ms);

// Takes the ship's activities away: mining stopped with `reason`, piloting input cleared, the
// ship held still in normal space, drones called back.
void stop(Pilot& worker, const std::string& reason);

// Ends the worker's job, if it is still active, with `reason` as its message.
void cancel(World& world, const std::string& worker, std::uint64_t now_ms, const std::string& reason);

// Ends every active job.
void cancel_all(World& world, std::uint64_t now_ms, const std::string& reason);

// Moves the job to `phase` with `message`; a new phase restarts the stall timer.
void phase(Job& job, brevane_protocol::ResourceJobPhase phase, const std::string& message, std::uint64_t now_ms);

// Whether the capacitor holds `needed_j`; if not, the job says it waits for the recharge.
bool ready_power(Job& job, bool present, std::uint64_t charge_j, std::uint64_t needed_j);

// Books a deposit the job made into the worker's storage: the next haul begins, or the job
// completes.
brevane_protocol::Status record_delivery(World& world, const std::string& worker, std::uint64_t units,
                                         std::uint64_t now_ms);

// Fleet permissions and jobs; the first broken invariant's message.
brevane_protocol::Status validate(const World& world);

// ---- The driver -------------------------------------------------------------------------------

// One pass over an active job taken out of `world`: its progress and time limits, then the step
// of its phase. Changes only `job`; returns the command for the worker's ship, if any. A job that
// ends here is left final, for the caller to stop its worker's ship.
brevane_protocol::Result<std::optional<brevane_protocol::Request>> step(const World& world, Job& job,
                                                                         bool controller_online,
                                                                         std::uint64_t now_ms);

// The stored world, read outside any transaction.
brevane_protocol::Result<World> load(Server& server);

// Writes what a driver pass may change and nothing else: onto the stored world, read afresh,
// the progress of the worker's stored job (phase, message, times, gathered ore, target, drones
// launched) and, with `stop_reason`, the stop of the worker's ship. Checks only the job
// invariants, so it can carry no other change; commits at once. Fails with "job disappeared"
// when the stored world no longer holds this job.
brevane_protocol::Status save(Server& server, const Job& job, const std::optional<std::string>& stop_reason);

// Moves every job active in `committed`, the world the tick has just stored, one step, in
// worker-name order: each issues at most one command for its worker's ship, as that worker,
// through the frame. A refused command blocks its job; a failed read or write ends the pass,
// leaving later jobs to the next tick. Taking the tick's world spares the idle tick a second
// read of the row.
brevane_protocol::Status advance(Server& server, const World& committed, std::uint64_t now_ms);

}  // namespace resource_jobs
}  // namespace brevane_server
