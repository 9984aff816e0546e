// The warp model: a warp is planned once as a `WarpTrajectory`, and the ship's position,
// velocity and heading at any millisecond are pure functions of that plan.
#pragma once

#include <cstdint>
#include <optional>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "vec3.hpp"

namespace brevane_protocol {

struct WarpTrajectory {
  Vec3 source{};
  Vec3 target{};
  std::uint64_t started_at_ms = 0;
  std::uint64_t warmup_ms = 0;
  // Length of the acceleration ramp and equally of the deceleration ramp.
  std::uint64_t acceleration_ms = 0;
  std::uint64_t cruise_ms = 0;
  std::uint64_t arrives_at_ms = 0;
  std::uint64_t arrival_ms = 0;
  double arrival_distance_m = 0.0;
  std::uint64_t launch_ms = 0;
  double launch_distance_m = 0.0;
  // Absent when the turn towards the target is not modelled.
  std::optional<Vec3> initial_heading;

  friend bool operator==(const WarpTrajectory&, const WarpTrajectory&) = default;
};

// All twelve members; an absent "initial_heading" as null.
inline void write_json(JsonWriter& w, const WarpTrajectory& v) {
  w.begin_object();
  w.member("source", v.source);
  w.member("target", v.target);
  w.member("started_at_ms", v.started_at_ms);
  w.member("warmup_ms", v.warmup_ms);
  w.member("acceleration_ms", v.acceleration_ms);
  w.member("cruise_ms", v.cruise_ms);
  w.member("arrives_at_ms", v.arrives_at_ms);
  w.member("arrival_ms", v.arrival_ms);
  w.member("arrival_distance_m", v.arrival_distance_m);
  w.member("launch_ms", v.launch_ms);
  w.member("launch_distance_m", v.launch_distance_m);
  w.member("initial_heading", v.initial_heading);
  w.end_object();
}

// The phases and the initial heading may be missing from older plans: no phases, no turn.
template <class R>
Status read_json(R& r, WarpTrajectory& v);

struct WarpSample {
  Vec3 position{};
  Vec3 velocity{};

  friend bool operator==(const WarpSample&, const WarpSample&) = default;
};

// Plans a warp from `source` to `target` starting at `now_ms`, without an initial heading.
WarpTrajectory plan_warp(const Vec3& source, const Vec3& target, std::uint64_t now_ms);

// Position (m) and velocity (m/s) at `now_ms`; the target at rest from the arrival on.
WarpSample sample_warp(const WarpTrajectory& warp, std::uint64_t now_ms);

// Unit heading at `now_ms`: turning from the initial heading, if any, during the warmup.
Vec3 sample_warp_heading(const WarpTrajectory& warp, std::uint64_t now_ms);

}  // namespace brevane_protocol
