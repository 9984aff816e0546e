// The pilots' drone fleets: the fleet list and its single-drone mirror, and the fleet
// invariants (caps, identities, hit points, finite state, speeds, destinations, mining phases).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "drone_records.hpp"
#include "pilot_view.hpp"
#include "result.hpp"
#include "world.hpp"

namespace brevane_server::drones {

inline constexpr std::size_t MAX_DRONES_PER_CLASS = 5;
inline constexpr std::size_t MAX_DRONES_PER_PILOT = 15;
// Drone destinations and orbit centres must lie within this distance of the ship, in metres.
inline constexpr double CONTROL_RANGE_M = 10000.0;
// Top speed by drone class (recon, mining, attack), in metres per second.
inline constexpr std::array<double, 3> DRONE_MAX_SPEED = {150.0, 100.0, 200.0};
// Rounding slack allowed above a class's top speed.
inline constexpr double SPEED_TOLERANCE = 1e-6;

// `drone` becomes a copy of the first fleet drone, or none.
void sync(brevane_protocol::PilotView& pilot);

// Empties the fleet, mirror included.
void clear(brevane_protocol::PilotView& pilot);

// Moves a legacy single drone into an empty fleet (numbering it when it has no id yet) and
// syncs every pilot. Fails with "drone identity overflow" when no identifier is left.
brevane_protocol::Status ensure_fleets(World& world);

// The first broken fleet invariant, pilots in ascending name order.
brevane_protocol::Status validate(const World& world);

}  // namespace brevane_server::drones
