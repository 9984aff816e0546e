// Hauling jobs that a controller pilot runs through a worker pilot's ship: who may run them,
// starting, delivering and ending them, their invariants, and the step a job takes in each pass
// of the driver (job_driver, in the frame). Kept in the world under the worker's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "request.hpp"
#include "result.hpp"
#include "world/world.hpp"

namespace brevane_server {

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
// The same for the job of one worker alone, which must exist.
brevane_protocol::Status validate_job(const World& world, const std::string& worker);

// ---- A step of the driver ---------------------------------------------------------------------

// One pass over an active job taken out of `world`: its progress and time limits, then the step
// of its phase. Changes only `job`; returns the command for the worker's ship, if any. A job that
// ends here is left final, for the caller to stop its worker's ship.
brevane_protocol::Result<std::optional<brevane_protocol::Request>> step(const World& world, Job& job,
                                                                         bool controller_online,
                                                                         std::uint64_t now_ms);

}  // namespace resource_jobs
}  // namespace brevane_server
