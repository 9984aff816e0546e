// Hauling jobs that a controller pilot runs through a worker pilot's ship: who may run them,
// how they end, and their invariants. Kept in the world under the worker's name.
#pragma once

#include <cstdint>
#include <string>

#include "result.hpp"
#include "world.hpp"

namespace brevane_server::resource_jobs {

// A delivery target is 1 through this many ore units.
inline constexpr std::uint64_t MAX_TARGET_UNITS = 1000000;
// Mining drones one haul may launch.
inline constexpr std::uint8_t MAX_DRONES_LAUNCHED = 5;

// Whether `controller` may drive `worker`'s ship: itself, or through the worker's fleet link.
brevane_protocol::Status authorize(const World& world, const std::string& controller, const std::string& worker);

// Takes the ship's activities away: mining stopped with `reason`, piloting input cleared, the
// ship held still in normal space, drones called back.
void stop(Pilot& worker, const std::string& reason);

// Ends the worker's job, if it is still active, with `reason` as its message.
void cancel(World& world, const std::string& worker, std::uint64_t now_ms, const std::string& reason);

// Ends every active job.
void cancel_all(World& world, std::uint64_t now_ms, const std::string& reason);

// Fleet permissions and jobs; the first broken invariant's message.
brevane_protocol::Status validate(const World& world);

}  // namespace brevane_server::resource_jobs
