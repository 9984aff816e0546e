// How every ship moves: where ships park and spawn, how a warp starts, the checks on navigation
// and piloting input, the two orientation operations, the advance of every ship to the current
// time, and the one-time move of an old world to the current layout.
#pragma once

#include <cstdint>
#include <string_view>

#include "flight_state.hpp"
#include "json_writer.hpp"
#include "navigation.hpp"
#include "pilot_view.hpp"
#include "result.hpp"
#include "ship_class.hpp"
#include "world/world.hpp"

namespace brevane_server::flight {

// The docking anchor of every star system.
inline constexpr brevane_protocol::Vec3 STATION_POINT = {-4500.0, 0.0, 0.0};
// The belt centre of every star system: 2 astronomical units along +X.
inline constexpr brevane_protocol::Vec3 BELT_CENTER = {299195741400.0, 0.0, 0.0};
// No coordinate of a ship position or flight destination may exceed this, in metres.
inline constexpr double SECTOR_BOUND_M = 1.495978707e13;

// Every coordinate finite and within SECTOR_BOUND_M.
bool within_sector(const brevane_protocol::Vec3& position);
// Manual input drives the ship for this long after it is accepted.
inline constexpr std::uint64_t CONTROL_INPUT_LIFETIME_MS = 500;

// Where a pilot's ship parks at a destination. The name picks one of 49 lanes 150 m apart, so
// one name always gets the same lane; a gate the catalog lacks gives the station point's lane.
brevane_protocol::Vec3 berth(std::string_view pilot_name, const brevane_protocol::Destination& destination,
                             brevane_protocol::ShipClass ship_class);

// Gives a pilot without a flight state one at rest where its location puts it, and turns an
// identity orientation toward a stored heading that disagrees with it. Never fails.
void ensure_flight(brevane_protocol::PilotView& pilot, std::uint64_t now_ms);
inline void ensure_flight(Pilot& pilot, std::uint64_t now_ms) { ensure_flight(pilot.view, now_ms); }

// Starts a warp from the ship's position to its berth at `destination`: records the leg,
// plans the trajectory, drops manual control and stops the ship. The location is left to the
// caller. A pilot without a flight state is an internal error.
brevane_protocol::Status begin_warp(Pilot& pilot, const brevane_protocol::Destination& destination,
                                    std::uint64_t now_ms);

// Refuses a navigation mode that cannot be flown by `acting_pilot`; reads only.
brevane_protocol::Status validate_mode(const brevane_protocol::NavigationMode& mode, std::string_view acting_pilot,
                                       const World& world);

// Each of the six components must be finite within -1..1.
brevane_protocol::Status validate_input(const brevane_protocol::Vec3& translation,
                                        const brevane_protocol::Vec3& rotation);

// Accepted input with each vector cut to length 1, driving the ship until now + 500 ms.
ControlInput controls(const brevane_protocol::Vec3& translation, const brevane_protocol::Vec3& rotation,
                      std::uint64_t now_ms);

// `v` turned by the unit quaternion `q` (x, y, z, w).
brevane_protocol::Vec3 rotate(const brevane_protocol::Quat& q, const brevane_protocol::Vec3& v);

// `q` turned by the shortest rotation that brings its forward axis (+X) onto `heading`.
brevane_protocol::Quat align(const brevane_protocol::Quat& q, const brevane_protocol::Vec3& heading);

// Moves every ship from its last update to `now_ms`: warps and gate jumps arrive, manual input
// and the autopilot modes are flown, hulls are kept out of the planet and inside the sector, and
// ships in open space are counted as at the station or at the belt by the nearer of the two.
// Steering toward another ship reads that ship as it was before this call moved anything.
// Never fails.
void advance(World& world, std::uint64_t now_ms);

// Moves a world of the old compact layout (version 0 or 1) to the current one: asteroids and
// ships re-anchored, warps re-planned from the wall clock. Does nothing at version 2.
void migrate_spatial(World& world);

}  // namespace brevane_server::flight
