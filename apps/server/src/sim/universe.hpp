// The asteroid belt of the world and the pilots' target locks on its asteroids: keeping the
// belt present, confirming and dropping locks as time passes, and the lock invariants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalog.hpp"
#include "pilot_view.hpp"
#include "result.hpp"
#include "world/world.hpp"

namespace brevane_server::universe {

// A lock holds while the asteroid's surface is at most this far from the ship, in metres.
inline constexpr double LOCK_RANGE_M = 12000.0;
// Pending and confirmed locks of one pilot together.
inline constexpr std::size_t MAX_TARGET_LOCKS = 5;

// Moves legacy single-valued locks into the lock lists, refreshes every pilot's mirrors and,
// when the belt is gone, spreads the world's remaining `belt_ore` over a fresh catalog belt.
void ensure_asteroids(World& world);

// The asteroid with this identifier, or null.
const brevane_protocol::Asteroid* find_asteroid(const World& world, std::uint64_t id);
brevane_protocol::Asteroid* find_asteroid(World& world, std::uint64_t id);

// Moves up to `most` units from the asteroid into the pilot's hold, never more than the
// asteroid holds or the hold has room for; the belt's total drops by as much. Returns the
// units moved.
std::uint64_t extract_ore(World& world, brevane_protocol::Asteroid& asteroid, brevane_protocol::PilotView& pilot,
                          std::uint64_t most);

// The catalog gate with this identifier, or "gate not found".
brevane_protocol::Result<brevane_protocol::Stargate> gate(std::uint64_t gate_id);

// Distance from the pilot's ship to the asteroid's surface, never negative (NaN stays NaN).
// A pilot without a flight state has no position: an internal error.
brevane_protocol::Result<double> surface(const brevane_protocol::PilotView& pilot,
                                         const brevane_protocol::Asteroid& asteroid);

// Drops the locks that lost their conditions and confirms the pending ones that are due.
void advance_locks(World& world, std::uint64_t now_ms);

// The first broken lock invariant of any pilot, in ascending name order.
brevane_protocol::Status validate_locks(const World& world);

// `target_lock` and `locked_asteroid` become copies of the heads of their lists.
void refresh_lock_mirrors(brevane_protocol::PilotView& pilot);

// Forgets every pending and confirmed lock of the pilot.
void clear_locks(brevane_protocol::PilotView& pilot);

// Forgets every pending and confirmed lock on this asteroid; none is no error.
void unlock_asteroid(brevane_protocol::PilotView& pilot, std::uint64_t asteroid_id);

}  // namespace brevane_server::universe
