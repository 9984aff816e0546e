// Three-component vectors (positions, velocities, headings) and the one summation order of
// their lengths, which every module shares so that results agree to the bit.
#pragma once

#include <array>
#include <cmath>

namespace brevane_protocol {

using Vec3 = std::array<double, 3>;

inline Vec3 vec3_add(const Vec3& a, const Vec3& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

inline Vec3 vec3_scale(const Vec3& v, double k) {
  return {v[0] * k, v[1] * k, v[2] * k};
}

inline Vec3 vec3_sub(const Vec3& a, const Vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// (ax·bx + ay·by) + az·bz, summed in that order.
inline double vec3_dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// sqrt((x² + y²) + z²), summed in that order.
inline double vec3_length(const Vec3& v) {
  return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
}

inline double vec3_distance(const Vec3& a, const Vec3& b) {
  return vec3_length(vec3_sub(a, b));
}

}  // namespace brevane_protocol
