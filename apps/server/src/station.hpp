// Pilots on foot: the avatar that walks the station hangar beside a docked ship and, for the
// pioneer hull, the ship's interior decks; its repair on opening and its invariants.
#pragma once

#include "result.hpp"
#include "vec3.hpp"
#include "world.hpp"

namespace brevane_server::station {

// Where a walker stands on entering the pioneer interior, in interior coordinates.
inline constexpr brevane_protocol::Vec3 INTERIOR_AIRLOCK = {8.6666666667, 0.0, 3.0};
// The walkable interior floor, kept 0.3 m off its hull walls.
inline constexpr double INTERIOR_MIN_X = 0.3;
inline constexpr double INTERIOR_MAX_X = 31.7;
inline constexpr double INTERIOR_MIN_Z = 0.3;
inline constexpr double INTERIOR_MAX_Z = 13.7;
// Walkers keep this far from every wall and piece of furniture.
inline constexpr double OBSTACLE_MARGIN_M = 0.3;
// The top of a jump of 4.5 m/s against 9.81 m/s².
inline constexpr double JUMP_APEX_M = 1.0321100917431192;

// Moves walkers that stand inside a wall or piece of furniture back to the airlock (interior)
// or the boarding marker (hangar), at rest on the floor, their walking input dropped.
void migrate(World& world);

// Every walker is beside a docked ship, on the floor unless jumping, within its hangar or
// interior and clear of obstacles.
brevane_protocol::Status validate(const World& world);

}  // namespace brevane_server::station
