// The pilots' drone fleets: the fleet list and its single-drone mirror, the drone commands,
// how drones fly, orbit, mine and fight between commands, and the fleet invariants (caps,
// identities, hit points, finite state, speeds, destinations, mining phases).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drone_records.hpp"
#include "ledger.hpp"
#include "navigation.hpp"
#include "pilot_view.hpp"
#include "request.hpp"
#include "result.hpp"
#include "vec3.hpp"
#include "world/world.hpp"

namespace brevane_server::drones {

inline constexpr std::size_t MAX_DRONES_PER_CLASS = 5;
inline constexpr std::size_t MAX_DRONES_PER_PILOT = 15;
// Drone destinations and orbit centres must lie within this distance of the ship, in metres.
inline constexpr double CONTROL_RANGE_M = 10000.0;
// Top speed by drone class (recon, mining, attack), in metres per second.
inline constexpr std::array<double, 3> DRONE_MAX_SPEED = {150.0, 100.0, 200.0};
// Rounding slack allowed above a class's top speed.
inline constexpr double SPEED_TOLERANCE = 1e-6;
// Drones orbit an asteroid or a ship this far outside its radius, in metres.
inline constexpr double ORBIT_CLEARANCE_M = 300.0;

// Something a drone can circle: a point in one star system and the orbit's radius.
struct OrbitCentre {
  brevane_protocol::Vec3 position{};
  std::uint32_t system_id = 0;
  double radius = 0.0;
};

// `drone` becomes a copy of the first fleet drone, or none.
void sync(brevane_protocol::PilotView& pilot);

// Empties the fleet, mirror included.
void clear(brevane_protocol::PilotView& pilot);

// Moves a legacy single drone into an empty fleet (numbering it when it has no id yet) and
// syncs every pilot. Fails with "drone identity overflow" when no identifier is left.
brevane_protocol::Status ensure_fleets(World& world);

// Where a drone would orbit the target: any asteroid, or the ship of a pilot in normal space
// (its own pilot's included). None for the station, the belt, a gate or a target that is gone.
std::optional<OrbitCentre> orbit_target(const World& world, const brevane_protocol::NavigationTarget& target);

// One drone command of the pilot (launch, recall, hold, navigate, orbit, assign mining or
// attack); refusals carry the rule's message and change nothing the caller keeps.
brevane_protocol::Status execute(World& world, const std::string& pilot, const brevane_protocol::Request& request,
                                 std::uint64_t now_ms);

// Ends what lost its preconditions: fleets of ships that left normal space are gone, drones
// out of contact return home, drones whose target is gone hold.
void invalidate(World& world);

// Moves every drone to `now_ms` (at most 10 s at a time), pays due mining cycles into the
// owners' holds, appending one `ore_mined` event each, applies the hits of attack drones after
// every drone has moved, and takes back returned and destroyed drones. Never fails.
void advance(World& world, std::uint64_t now_ms, std::vector<brevane_protocol::EconomicEvent>& events);

// Steers the drone around `centre` at `radius` up to `now_ms`; true when it ends within 100 m
// of the orbit.
bool orbit(brevane_protocol::DroneView& drone, const brevane_protocol::Vec3& centre, std::uint64_t now_ms,
           double radius);

// The first broken fleet invariant, pilots in ascending name order.
brevane_protocol::Status validate(const World& world);

}  // namespace brevane_server::drones
