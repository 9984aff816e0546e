#include "geometry.hpp"

#include <cmath>

#include "saturating.hpp"

namespace brevane_protocol {

namespace {

constexpr double LOCK_REFERENCE_RADIUS_M = 100.0;
constexpr double LOCK_MIN_MS = 2000.0;
constexpr double LOCK_MAX_MS = 8000.0;
// Radii at or below 1 m, and non-finite ones, all lock at this multiple of the base time.
constexpr double SMALL_RADIUS_FACTOR = 10.0;
constexpr double DRONE_SIGNAL_RANGE_M = 10000.0;

// The enclosing sphere's diameter, with the Y and Z squares summed first.
double hull_diagonal(ShipClass ship_class) {
  const std::size_t i = ship_class_index(ship_class);
  const double x = HULL_EXTENT_X[i];
  const double y = HULL_EXTENT_Y[i];
  const double z = HULL_EXTENT_Z[i];
  return std::sqrt(x * x + (y * y + z * z));
}

}  // namespace

std::uint64_t lock_duration_ms(ShipClass ship_class, double radius_m) {
  double factor = SMALL_RADIUS_FACTOR;
  if (std::isfinite(radius_m)) {
    factor = std::sqrt(LOCK_REFERENCE_RADIUS_M / (radius_m > 1.0 ? radius_m : 1.0));
  }
  double ms = factor * LOCK_BASE_MS[ship_class_index(ship_class)];
  if (ms < LOCK_MIN_MS) ms = LOCK_MIN_MS;
  if (ms > LOCK_MAX_MS) ms = LOCK_MAX_MS;
  return ceil_to_u64(ms);
}

double hull_radius_m(ShipClass ship_class) { return 0.5 * hull_diagonal(ship_class); }

double hull_surface_distance(ShipClass ship_class, const Vec3& a, const Vec3& b) {
  const double distance = (-0.5 * hull_diagonal(ship_class)) + vec3_distance(a, b);
  // Also maps a NaN (from a non-finite position) to 0.
  return distance > 0.0 ? distance : 0.0;
}

double drone_signal_strength(const Vec3& a, const Vec3& b) {
  const double strength = vec3_distance(a, b) / -DRONE_SIGNAL_RANGE_M + 1.0;
  if (strength < 0.0) return 0.0;
  if (strength > 1.0) return 1.0;
  return strength;
}

double planet_altitude(const Vec3& p) {
  return vec3_distance(p, PLANET_CENTER) - PLANET_RADIUS_M;
}

}  // namespace brevane_protocol
