// Saturating integer arithmetic for millisecond times: a time that cannot be represented
// pins at the largest value instead of wrapping.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace brevane_protocol {

inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > U64_MAX - a ? U64_MAX : a + b;
}

// a + b, or none when the sum does not fit: for instants that must not be pinned.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (b > U64_MAX - a) return std::nullopt;
  return a + b;
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return b > a ? 0 : a - b;
}

// The fraction is cut off; below 0 or NaN gives 0, at or above 2^64 gives the largest value.
inline std::uint64_t saturating_u64(double value) {
  if (!(value >= 0.0)) return 0;
  if (value >= 18446744073709551616.0) return U64_MAX;
  return static_cast<std::uint64_t>(value);
}

// Whole-millisecond times round up, so a duration is never shorter than planned.
inline std::uint64_t ceil_to_u64(double value) { return saturating_u64(std::ceil(value)); }

}  // namespace brevane_protocol
