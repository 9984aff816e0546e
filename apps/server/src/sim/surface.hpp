// The planet surface of star system 1: where a ship stands relative to the planet, each
// pilot's altitude state, the props that pilots build on the ground, and the props' invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "flight_state.hpp"
#include "market_records.hpp"
#include "request.hpp"
#include "result.hpp"
#include "ship_class.hpp"
#include "world/world.hpp"

namespace brevane_server::surface {

// The planet and the props stand only in this star system.
inline constexpr std::uint32_t PLANET_SYSTEM_ID = 1;
inline constexpr std::uint64_t PLANET_ID = 1;

inline constexpr std::size_t MAX_PROPS = 256;
inline constexpr std::size_t MAX_PROPS_PER_OWNER = 32;
// How far a stored prop's height over the ground may stray from its kind's half height.
inline constexpr double PROP_HEIGHT_TOLERANCE_M = 0.01;
// Props are placed, moved and removed only this close to the hull's bounding sphere.
inline constexpr double EDIT_RANGE_M = 500.0;
// Building needs the hull at most this far above the ground.
inline constexpr double BUILD_CLEARANCE_M = 100.0;
// A hull this close to the ground, or closer, counts as grounded.
inline constexpr double GROUNDED_CLEARANCE_M = 0.1;
// Above this altitude a ship has no surface state.
inline constexpr double SURFACE_CEILING_M = 60000.0;

// A ship relative to the planet.
struct Geometry {
  brevane_protocol::Vec3 up{};  // unit vector from the planet centre toward the ship
  double altitude_m = 0.0;      // of the ship's centre over the planet sphere
  double reach_m = 0.0;         // half-height of the hull box measured along `up`
};

// Pure; a ship at the planet's very centre takes +Y as its up.
Geometry geometry(const brevane_protocol::FlightState& flight, brevane_protocol::ShipClass ship_class);

// Recomputes every pilot's surface state: present only for a flying ship in normal space of
// the planet's system, up to SURFACE_CEILING_M. Never fails.
void update(World& world);

// Where a prop of `kind` requested at `requested` comes to rest: projected along the planet's
// radius onto the ground and lifted by its half height. Both the requested point and the
// resting point must lie within EDIT_RANGE_M of the hull at `ship_position`.
brevane_protocol::Result<brevane_protocol::Vec3> placement(const brevane_protocol::Vec3& requested,
                                                           brevane_protocol::SurfacePropKind kind,
                                                           const brevane_protocol::Vec3& ship_position,
                                                           brevane_protocol::ShipClass ship_class);

// Places, moves or removes a prop for `pilot_name`; a refusal changes nothing.
brevane_protocol::Status execute(World& world, std::string_view pilot_name, const brevane_protocol::Request& request);

// The first broken prop invariant: count, identity, owner and system, resting height, and
// props per owner.
brevane_protocol::Status validate(const World& world);

}  // namespace brevane_server::surface
