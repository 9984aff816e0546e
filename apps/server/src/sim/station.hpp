// Pilots on foot: the avatar that walks the station hangar beside a docked ship and, for the
// pioneer hull, the ship's interior decks; its commands, its walking and jumping, its repair on
// opening and its invariants.
#pragma once

#include <cstdint>
#include <string>

#include "request.hpp"
#include "result.hpp"
#include "vec3.hpp"
#include "world/world.hpp"

namespace brevane_server::station {

// Where a walker stands on entering the pioneer interior, in interior coordinates.
inline constexpr brevane_protocol::Vec3 INTERIOR_AIRLOCK = {8.6666666667, 0.0, 3.0};
// Where the lift between the interior's two decks sets a walker down.
inline constexpr brevane_protocol::Vec3 INTERIOR_LIFT_LANDING = {2.0, 0.0, 7.0};
// The walkable interior floor, kept 0.3 m off its hull walls.
inline constexpr double INTERIOR_MIN_X = 0.3;
inline constexpr double INTERIOR_MAX_X = 31.7;
inline constexpr double INTERIOR_MIN_Z = 0.3;
inline constexpr double INTERIOR_MAX_Z = 13.7;
// Walkers keep this far from every wall and piece of furniture.
inline constexpr double OBSTACLE_MARGIN_M = 0.3;
// The top of a jump of 4.5 m/s against 9.81 m/s².
inline constexpr double JUMP_APEX_M = 1.0321100917431192;

// Applies one on-foot command of a docked pilot: sitting, leaving and boarding the ship,
// entering and leaving the interior, the lift, jumping and walking. A refusal changes nothing.
brevane_protocol::Status execute(World& world, const std::string& pilot_name,
                                 const brevane_protocol::Request& request, std::uint64_t now_ms);

// Brings every walker to `now_ms`: jumps rise and land, fresh walking input moves and turns the
// walker, one axis at a time so that it slides along what it runs into. Walkers whose ship left
// the station are back aboard. Never fails.
void advance(World& world, std::uint64_t now_ms);

// Moves walkers that stand inside a wall or piece of furniture back to the airlock (interior)
// or the boarding marker (hangar), at rest on the floor, their walking input dropped.
void migrate(World& world);

// Every walker is beside a docked ship, on the floor unless jumping, within its hangar or
// interior and clear of obstacles.
brevane_protocol::Status validate(const World& world);

}  // namespace brevane_server::station
