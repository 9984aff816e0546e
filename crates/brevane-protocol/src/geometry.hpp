// Per-class hull sizes and lock times, and the shared proximity formulas: lock duration,
// hull radius, distance to a hull, drone link strength and altitude over the planet.
#pragma once

#include <array>
#include <cstdint>

#include "ship_class.hpp"
#include "vec3.hpp"

namespace brevane_protocol {

using ShipClassTable = std::array<double, SHIP_CLASS_COUNT>;

// Full edge lengths of each hull's box in metres: X height, Y width, Z length.
inline constexpr ShipClassTable HULL_EXTENT_X = {18, 64, 140, 260, 180, 480, 1400};
inline constexpr ShipClassTable HULL_EXTENT_Y = {38, 92, 180, 380, 260, 800, 2200};
inline constexpr ShipClassTable HULL_EXTENT_Z = {72, 180, 420, 1100, 640, 1800, 5200};
// Time a lock on an asteroid of radius 100 m takes, in milliseconds.
inline constexpr ShipClassTable LOCK_BASE_MS = {4000, 3200, 5600, 6400, 3600, 4200, 5000};

// The planet of star system 1: a sphere of this radius about this centre, in metres.
inline constexpr Vec3 PLANET_CENTER = {0.0, -6120000.0, 0.0};
inline constexpr double PLANET_RADIUS_M = 6000000.0;

// Larger asteroids lock faster, by the inverse square root of their radius; always 2 to 8 s.
std::uint64_t lock_duration_ms(ShipClass ship_class, double radius_m);

// Radius of the sphere enclosing the hull's box.
double hull_radius_m(ShipClass ship_class);

// Distance from `b` to the bounding sphere of a hull centred at `a`; never negative.
double hull_surface_distance(ShipClass ship_class, const Vec3& a, const Vec3& b);

// 1 at zero distance, falling linearly to 0 at 10000 m; NaN for a NaN distance.
double drone_signal_strength(const Vec3& a, const Vec3& b);

// Height above the planet of system 1; negative below its surface.
double planet_altitude(const Vec3& p);

}  // namespace brevane_protocol
