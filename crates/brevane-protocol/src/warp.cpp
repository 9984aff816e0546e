/*
 * Plans a straight warp from source to target and evaluates it at any time as position, velocity
 * and heading. plan_warp fixes the durations once: a 2 s warmup, two speed ramps of at most 2 s
 * around a cruise, and for warps over 300 km a 6 s launch and a 6 s arrival of 30 km each.
 * sample_warp rebuilds the timing from the stored trajectory alone and picks the simple or phased
 * profile. sample_warp_heading turns the initial heading onto the travel direction during the
 * warmup.
 */
#include "warp.hpp"

#include <cmath>
#include <numbers>

#include "catalog.hpp"
#include "saturating.hpp"

namespace brevane_protocol {

namespace {

constexpr std::uint64_t WARMUP_MS = 2000;
// Warps longer than this ease out of and into their end points.
constexpr double PHASED_WARP_MIN_M = 300000.0;
constexpr std::uint64_t PHASE_MS = 6000;
constexpr double PHASE_DISTANCE_M = 30000.0;
// The main phase accelerates at half an astronomical unit per second squared.
constexpr double MAIN_ACCELERATION_M_S2 = ASTRONOMICAL_UNIT_M / 2.0;
constexpr double MAX_RAMP_S = 2.0;
constexpr double TINY_LENGTH = 1e-12;
constexpr Vec3 FALLBACK_HEADING = {1.0, 0.0, 0.0};

// The orderings below are spelled out because their NaN results matter: the min and max
// pick the operand that is a number, and the clamp keeps a NaN as it is.
double min_or_number(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

double max_or_number(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

double clamp_unit(double value) {
  if (value < 0.0) return 0.0;
  if (value > 1.0) return 1.0;
  return value;
}

double to_seconds(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

Vec3 scaled(const Vec3& v, double k) { return {v[0] * k, v[1] * k, v[2] * k}; }

// origin + direction × distance, the product formed first.
Vec3 along(const Vec3& origin, const Vec3& direction, double distance) {
  return {origin[0] + direction[0] * distance, origin[1] + direction[1] * distance,
          origin[2] + direction[2] * distance};
}

Vec3 normalized_or_fallback(const Vec3& v) {
  const double length = vec3_length(v);
  if (length < TINY_LENGTH) return FALLBACK_HEADING;
  return {v[0] / length, v[1] / length, v[2] / length};
}

Vec3 blend(double a, const Vec3& u, double b, const Vec3& v) {
  return {a * u[0] + b * v[0], a * u[1] + b * v[1], a * u[2] + b * v[2]};
}

WarpSample at_rest(const Vec3& position) { return {position, {0.0, 0.0, 0.0}}; }

// Main-phase timing shared by both profiles, in seconds.
struct Timing {
  double h;  // elapsed time after the warmup
  double m;  // one ramp
  double c;  // cruise
  double o;  // end of the main phase
  double r;  // cruise plus one ramp
};

// A trapezoid speed profile over one unit of path: speed rises linearly to 1/r over m, holds
// through the cruise and falls to 0 at o, so its area is exactly 1. With m 1 and c 2 (r 3, o 4), h
// 0.5 gives f ≈ 0.042, h 2 gives 0.5 and h 3.5 gives ≈ 0.958.
WarpSample sample_simple(const WarpTrajectory& w, const Timing& t) {
  const Vec3 d = vec3_sub(w.target, w.source);
  const double h = t.h;
  const double m = t.m;
  const double r = t.r;
  double f;
  double k;
  if (h < m) {
    k = (h / m) / r;
    f = ((0.5 * h) * h / m) / r;
  } else if (h < r) {
    k = 1.0 / r;
    f = ((h + 0.5 * m) - m) / r;
  } else {
    // q is the time left in the main phase, held at 0 past its end so that f stays 1.
    const double q = max_or_number(t.o - h, 0.0);
    f = ((-0.5 * q) * q / m) / r + 1.0;
    k = (q / m) / r;
  }
  // Position is clamped but velocity is not; during the warmup h is 0, so the ship sits at source
  // with zero velocity.
  const double fc = clamp_unit(f);
  return {{fc * d[0] + w.source[0], fc * d[1] + w.source[1], fc * d[2] + w.source[2]},
          scaled(d, k)};
}

WarpSample sample_phased(const WarpTrajectory& w, const Timing& t) {
  const Vec3 d_vec = vec3_sub(w.target, w.source);
  const double squared = (d_vec[0] * d_vec[0] + d_vec[1] * d_vec[1]) + d_vec[2] * d_vec[2];
  if (squared == 0.0) return at_rest(w.target);
  const double d = vec3_length(d_vec);
  const Vec3 u = {d_vec[0] / d, d_vec[1] / d, d_vec[2] / d};

  const double m = t.m;
  const double o = t.o;
  const double r = t.r;
  // The arrival distance is capped at d, and the launch distance at what the arrival leaves, so
  // the two phases never overlap or exceed d.
  const double a_dist = min_or_number(w.arrival_distance_m, d);
  const double l_dist = min_or_number(w.launch_distance_m, max_or_number(d - a_dist, 0.0));
  const double e_s = to_seconds(w.launch_ms);
  // g is the speed at the end of launch, the slope 2l/e of l(2v³ − v⁴) at v 1; 30 km over 6 s
  // gives 10 km/s. With no launch phase, e_s is 0, so g is 0 and the launch branch never runs.
  const double g = e_s > 0.0 ? (l_dist + l_dist) / e_s : 0.0;
  const double f_s = to_seconds(w.arrival_ms);
  const double h_speed = (a_dist + a_dist) / f_s;
  const double main = (d - a_dist) - l_dist;
  // Cruise speed that makes the main phase cover exactly `main` between speeds g and h_speed.
  const double cruise = (((h_speed + g) * -0.5) * m + main) / r;

  if (t.h < e_s) {
    const double v = min_or_number(1.0, t.h / e_s);
    const double v2 = v * v;
    const double v3 = v * v2;
    const double v4 = v2 * v2;
    const double s = l_dist * ((v3 + v3) - v4);
    // This speed, g(3v² − 2v³), is the derivative of s, so it rises from 0 to g with no jump into
    // the main phase.
    const double k = g * ((3.0 * v) * v - (v3 + v3));
    return {along(w.source, u, s), scaled(u, k)};
  }

  const double tm = t.h - e_s;
  if (tm >= o) {
    const double x = clamp_unit((tm - o) / f_s);
    const double x2 = x * x;
    const double x3 = x * x2;
    const double x4 = x2 * x2;
    // Mirror of the launch: the distance left falls from a_dist to 0 and the speed from h_speed to
    // 0 as x goes from 0 to 1. x is clamped, so past the end the ship stays at the target.
    const double remaining = a_dist - a_dist * (((x + x) - (x3 + x3)) + x4);
    const double k = h_speed * (((-3.0 * x) * x + 1.0) + (x3 + x3));
    const Vec3 position = {w.target[0] - u[0] * remaining, w.target[1] - u[1] * remaining,
                           w.target[2] - u[2] * remaining};
    return {position, scaled(u, k)};
  }

  double j;
  double k;
  // Speed ramps linearly from g to cruise over m, holds, then ramps to h_speed. j is the distance
  // covered since the launch ended.
  if (tm < m) {
    j = (0.5 * (cruise - g)) * tm * tm / m + tm * g;
    k = (cruise - g) * tm / m + g;
  } else if (tm < r) {
    j = (tm - m) * cruise + ((g + cruise) * 0.5) * m;
    k = cruise;
  } else {
    const double q = o - tm;
    const double a = (cruise - h_speed) / m;
    j = ((-0.5 * a) * q) * q + (main - h_speed * q);
    k = a * q + h_speed;
  }
  return {along(w.source, u, l_dist + j), scaled(u, k)};
}

}  // namespace

WarpTrajectory plan_warp(const Vec3& source, const Vec3& target, std::uint64_t now_ms) {
  const double d = vec3_distance(target, source);
  // Only warps of strictly more than 300 km get launch and arrival phases; otherwise p and the
  // phase times are 0, and sampling uses the simple profile.
  const bool phased = d > PHASED_WARP_MIN_M;
  const std::uint64_t phase_ms = phased ? PHASE_MS : 0;
  const double p = phased ? PHASE_DISTANCE_M : 0.0;
  const double c = (d - p) - p;
  // ta is the ramp time that covers all of c with no cruise, capped at 2 s, by which speed reaches
  // one AU per second. For d 5 AU, ta is 2 and acceleration 2000 ms. Cruise is ceil((3 − 60
  // km/AU)·1000) = 3000 ms, and arrival comes 21000 ms after now.
  const double ta = min_or_number(std::sqrt(c / MAIN_ACCELERATION_M_S2), MAX_RAMP_S);

  WarpTrajectory w;
  w.source = source;
  w.target = target;
  w.started_at_ms = now_ms;
  w.warmup_ms = WARMUP_MS;
  w.acceleration_ms = saturating_u64(max_or_number(std::ceil(ta * 1000.0), 1.0));
  // Two full ramps cover 2 AU and cruise runs at one AU per second, so the cruise lasts c/AU − ta
  // seconds. It is 0 whenever the ramps alone cover c.
  w.cruise_ms = ceil_to_u64(max_or_number(c / ASTRONOMICAL_UNIT_M - ta, 0.0) * 1000.0);
  w.arrival_ms = phase_ms;
  w.arrival_distance_m = p;
  w.launch_ms = phase_ms;
  w.launch_distance_m = p;
  std::uint64_t arrives = saturating_add(now_ms, WARMUP_MS);
  arrives = saturating_add(arrives, saturating_add(w.acceleration_ms, w.acceleration_ms));
  arrives = saturating_add(arrives, w.cruise_ms);
  arrives = saturating_add(arrives, w.arrival_ms);
  w.arrives_at_ms = saturating_add(arrives, w.launch_ms);
  return w;
}

WarpSample sample_warp(const WarpTrajectory& w, std::uint64_t now_ms) {
  if (now_ms >= w.arrives_at_ms) return at_rest(w.target);
  const std::uint64_t elapsed =
      saturating_sub(saturating_sub(now_ms, w.started_at_ms), w.warmup_ms);
  Timing t;
  t.h = to_seconds(elapsed);
  t.m = to_seconds(w.acceleration_ms > 1 ? w.acceleration_ms : 1);
  t.c = to_seconds(w.cruise_ms);
  t.o = (t.m + t.m) + t.c;
  t.r = t.c + t.m;
  // `!(x > 0)` so that a NaN distance also falls back to the simple profile.
  if (w.arrival_ms == 0 || !(w.arrival_distance_m > 0.0)) return sample_simple(w, t);
  return sample_phased(w, t);
}

Vec3 sample_warp_heading(const WarpTrajectory& w, std::uint64_t now_ms) {
  const Vec3 dir = normalized_or_fallback(vec3_sub(w.target, w.source));
  if (!w.initial_heading) return dir;

  const Vec3& raw = *w.initial_heading;
  const double raw_length = vec3_length(raw);
  const bool degenerate = raw_length < TINY_LENGTH;
  const Vec3 init =
      degenerate ? FALLBACK_HEADING
                 : Vec3{raw[0] / raw_length, raw[1] / raw_length, raw[2] / raw_length};

  // The turn takes the warmup, eased by a smoothstep.
  const std::uint64_t elapsed = saturating_sub(now_ms, w.started_at_ms);
  // A floor of 1 avoids dividing by 0. v runs from 0 to 1 over the warmup, and s is the smoothstep
  // 3v² − 2v³, so v 0.5 gives s 0.5.
  const std::uint64_t turn_ms = w.warmup_ms > 1 ? w.warmup_ms : 1;
  const double v =
      min_or_number(1.0, static_cast<double>(elapsed) / static_cast<double>(turn_ms));
  const double s = (v * v) * (3.0 - (v + v));

  double dot = (init[0] * dir[0] + init[1] * dir[1]) + init[2] * dir[2];
  // Rounding can push the dot of two unit vectors just past ±1, which is outside acos's domain.
  if (dot < -1.0) dot = -1.0;
  if (dot > 1.0) dot = 1.0;

  // Nearly parallel: sin θ is close to 0, so a normalized linear blend replaces the spherical one.
  if (dot > 0.9995) return normalized_or_fallback(blend(1.0 - s, init, s, dir));
  if (dot >= -0.9995) {
    const double theta = std::acos(dot);
    const double sin_theta = std::sin(theta);
    const Vec3 b = blend(std::sin((1.0 - s) * theta), init, std::sin(s * theta), dir);
    return normalized_or_fallback({b[0] / sin_theta, b[1] / sin_theta, b[2] / sin_theta});
  }

  // Nearly opposite: turn half a circle about an axis perpendicular to the initial heading.
  const Vec3 axis = (std::fabs(init[1]) < 0.9 || degenerate) ? Vec3{0.0, 1.0, 0.0}
                                                              : Vec3{1.0, 0.0, 0.0};
  // The axis is y unless the heading is within about 26° of it, then x, so this cross product
  // stays well away from zero length; at s 1 the result is −init.
  const Vec3 cross = {init[1] * axis[2] - init[2] * axis[1],
                      init[2] * axis[0] - init[0] * axis[2],
                      init[0] * axis[1] - init[1] * axis[0]};
  const Vec3 perpendicular = normalized_or_fallback(cross);
  const double angle = s * std::numbers::pi;
  return normalized_or_fallback(blend(std::cos(angle), init, std::sin(angle), perpendicular));
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, WarpTrajectory& v) {
  // The first seven fields are required and the last five defaulted; resetting first makes an
  // absent one hold WarpTrajectory's default.
  v = WarpTrajectory{};
  return read_record(r, "struct WarpTrajectory", required("source", v.source), required("target", v.target),
                     required("started_at_ms", v.started_at_ms), required("warmup_ms", v.warmup_ms),
                     required("acceleration_ms", v.acceleration_ms), required("cruise_ms", v.cruise_ms),
                     required("arrives_at_ms", v.arrives_at_ms), defaulted("arrival_ms", v.arrival_ms),
                     defaulted("arrival_distance_m", v.arrival_distance_m), defaulted("launch_ms", v.launch_ms),
                     defaulted("launch_distance_m", v.launch_distance_m),
                     defaulted("initial_heading", v.initial_heading));
}
template Status read_json(JsonReader&, WarpTrajectory&);
template Status read_json(ValueReader&, WarpTrajectory&);

}  // namespace brevane_protocol
