#include "sim/flight.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog.hpp"
#include "geometry.hpp"
#include "saturating.hpp"
#include "vec3.hpp"
#include "warp.hpp"
#include "sim/surface.hpp"
#include "sim/universe.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server::flight {

namespace {

using brevane_protocol::Destination;
using brevane_protocol::Error;
using brevane_protocol::FlightState;
using brevane_protocol::Location;
using brevane_protocol::NavigationMode;
using brevane_protocol::NavigationTarget;
using brevane_protocol::PilotView;
using brevane_protocol::Quat;
using brevane_protocol::Status;
using brevane_protocol::Vec3;
using brevane_protocol::vec3_add;
using brevane_protocol::vec3_dot;
using brevane_protocol::vec3_scale;

constexpr Vec3 ZERO = {0.0, 0.0, 0.0};
constexpr Vec3 FORWARD = {1.0, 0.0, 0.0};
constexpr Quat IDENTITY = {0.0, 0.0, 0.0, 1.0};

// Berth lanes: 7 x 7 lanes LANE_SPACING_M apart, centred on the anchor; berths stand
// BERTH_RISE_M above the anchor's plane, and the station berth keeps the hull STATION_CLEARANCE_M
// clear of the station point.
constexpr std::uint32_t LANES_PER_AXIS = 7;
constexpr double LANE_SPACING_M = 150.0;
constexpr double LANE_OFFSET_M = 450.0;
constexpr double BERTH_RISE_M = 1000.0;
constexpr double STATION_CLEARANCE_M = 550.0;

// A heading farther than this from +X means the stored orientation was never aligned to it.
constexpr double HEADING_MISMATCH = 1e-8;
constexpr double TINY_AXIS = 1e-9;
constexpr double TINY_QUAT = 1e-12;
// Below this cosine the two directions are treated as opposite: no unique shortest turn.
constexpr double OPPOSITE_COSINE = -0.999999;

constexpr double NAV_RANGE_MIN_M = 100.0;
constexpr double NAV_RANGE_MAX_M = 10000.0;

// ---- vector and quaternion arithmetic ------------------------------------------------------

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}


Vec3 normalized_or_forward(const Vec3& v) {
  const double length = brevane_protocol::vec3_length(v);
  if (length <= TINY_AXIS) return FORWARD;
  return {v[0] / length, v[1] / length, v[2] / length};
}

double quat_length(const Quat& q) { return std::sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3]); }

Quat normalized_or_identity(const Quat& q) {
  const double length = quat_length(q);
  if (!(length >= TINY_QUAT)) return IDENTITY;
  return {q[0] / length, q[1] / length, q[2] / length, q[3] / length};
}

// a times b: the rotation b first, then a.
Quat multiply(const Quat& a, const Quat& b) {
  return {
      a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
      a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
      a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
      a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2],
  };
}

// ---- placement -----------------------------------------------------------------------------

std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char byte : bytes) {
    h ^= byte;
    h *= 16777619u;
  }
  return h;
}

struct LaneOffset {
  double dx;
  double dy;
};

LaneOffset lane_of(std::string_view pilot_name) {
  const std::uint32_t h = fnv1a(pilot_name);
  const std::uint32_t i = h % LANES_PER_AXIS;
  const std::uint32_t j = (h / LANES_PER_AXIS) % LANES_PER_AXIS;
  return {LANE_SPACING_M * i - LANE_OFFSET_M, LANE_SPACING_M * j - LANE_OFFSET_M};
}

std::optional<brevane_protocol::Stargate> catalog_gate(std::uint64_t id) {
  for (const auto& gate : brevane_protocol::gates()) {
    if (gate.id == id) return gate;
  }
  return std::nullopt;
}

Vec3 spawn_point(const PilotView& pilot) {
  const Location& location = pilot.location;
  if (location.is<Location::Docked>()) return STATION_POINT;
  if (location.is<Location::Belt>()) return berth(pilot.name, Destination::Belt{}, pilot.ship_class);
  const auto* transit = location.get_if<Location::InTransit>();
  if (transit != nullptr && transit->destination.is<Destination::Station>()) {
    return berth(pilot.name, Destination::Belt{}, pilot.ship_class);
  }
  return berth(pilot.name, Destination::Station{}, pilot.ship_class);
}

// ---- navigation checks ---------------------------------------------------------------------

Status acting_system(const World& world, std::string_view acting_pilot, std::uint32_t& system_id) {
  const auto it = world.pilots.find(std::string(acting_pilot));
  if (it == world.pilots.end()) return Error("acting pilot is missing from the world");
  system_id = it->second.view.system_id;
  return brevane_protocol::ok_status();
}

Status check_target(const NavigationTarget& target, std::string_view acting_pilot, const World& world) {
  std::uint32_t system_id = 0;
  if (const auto* gate_target = target.get_if<NavigationTarget::Gate>()) {
    BREVANE_ASSIGN_OR_RETURN(const auto gate, universe::gate(gate_target->id));
    BREVANE_TRY(acting_system(world, acting_pilot, system_id));
    if (gate.system_id != system_id) return Error("gate is in another system");
  } else if (const auto* asteroid_target = target.get_if<NavigationTarget::Asteroid>()) {
    const brevane_protocol::Asteroid* asteroid = nullptr;
    for (const auto& candidate : world.asteroids) {
      if (candidate.id == asteroid_target->id) {
        asteroid = &candidate;
        break;
      }
    }
    if (asteroid == nullptr) return Error("asteroid not found");
    BREVANE_TRY(acting_system(world, acting_pilot, system_id));
    if (asteroid->system_id != system_id) return Error("asteroid is in another system");
  } else if (const auto* pilot_target = target.get_if<NavigationTarget::Pilot>()) {
    if (pilot_target->pilot == acting_pilot) return Error("cannot navigate relative to yourself");
    const auto it = world.pilots.find(pilot_target->pilot);
    if (it == world.pilots.end()) return Error("target pilot not found");
    BREVANE_TRY(acting_system(world, acting_pilot, system_id));
    const PilotView& other = it->second.view;
    if (other.system_id != system_id) return Error("target pilot is in another system");
    if (!other.location.in_normal_space()) return Error("target ship is not in normal space");
  }
  return brevane_protocol::ok_status();
}

// NaN and infinities fail the comparisons, so they are refused too.
bool within_nav_range(double metres) { return metres >= NAV_RANGE_MIN_M && metres <= NAV_RANGE_MAX_M; }

bool within_unit(double c) { return std::isfinite(c) && std::fabs(c) <= 1.0; }

Vec3 cut_to_unit_length(const Vec3& v) {
  const double length = brevane_protocol::vec3_length(v);
  if (!(length > 1.0)) return v;
  return {v[0] / length, v[1] / length, v[2] / length};
}

// ---- spatial migration ---------------------------------------------------------------------

constexpr double OLD_BELT_X = 6200.0;

struct Landmark {
  Vec3 old_position;
  Vec3 new_position;
};

Vec3 old_gate_position(std::uint64_t gate_id) {
  if (gate_id == 101) return {12000.0, 0.0, -8000.0};
  if (gate_id == 201) return {-12000.0, 0.0, -8000.0};
  if (gate_id == 202) return {12000.0, 0.0, 8000.0};
  return {-12000.0, 0.0, 8000.0};
}

std::vector<Landmark> landmarks_of(std::uint32_t system_id) {
  std::vector<Landmark> landmarks = {
      {STATION_POINT, STATION_POINT},
      {{OLD_BELT_X, 0.0, 0.0}, BELT_CENTER},
  };
  for (const auto& gate : brevane_protocol::gates()) {
    if (gate.system_id == system_id) landmarks.push_back({old_gate_position(gate.id), gate.position});
  }
  return landmarks;
}

// Keeps the ship's offset from the nearest old landmark (the earlier one on a tie), now
// measured from that landmark's new place, and brings it to rest.
void reanchor(FlightState& flight, std::uint32_t system_id) {
  const std::vector<Landmark> landmarks = landmarks_of(system_id);
  const Landmark* nearest = &landmarks.front();
  double nearest_distance = brevane_protocol::vec3_distance(flight.position, nearest->old_position);
  for (const Landmark& landmark : landmarks) {
    const double distance = brevane_protocol::vec3_distance(flight.position, landmark.old_position);
    if (distance < nearest_distance) {
      nearest = &landmark;
      nearest_distance = distance;
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    flight.position[i] = (flight.position[i] - nearest->old_position[i]) + nearest->new_position[i];
  }
  flight.velocity = ZERO;
  flight.acceleration = ZERO;
  flight.mode = NavigationMode::Stop{};
  flight.warp.reset();
}

void replan_transit(Pilot& pilot, std::uint64_t wall_ms) {
  auto* transit = pilot.view.location.get_if<Location::InTransit>();
  if (transit == nullptr) return;
  const Destination destination = transit->destination;
  ensure_flight(pilot, wall_ms);
  // ensure_flight has just given the ship a flight state, the only precondition.
  if (!begin_warp(pilot, destination, wall_ms).ok()) return;
  pilot.view.location = Location::InTransit{destination, pilot.view.flight->warp->arrives_at_ms};
}

// ---- advance -------------------------------------------------------------------------------

// Flight constants: metres, seconds, metres per second and metres per second squared.
constexpr double BASE_THRUST = 150.0;
// A full hold makes the ship this much heavier.
constexpr double FULL_HOLD_MASS = 0.5;
// Time beyond this is dropped, so a ship left alone for long does not replay all of it.
constexpr double MAX_WINDOW_S = 10.0;
constexpr double MAX_WINDOW_MS = MAX_WINDOW_S * 1000.0;
constexpr double SUB_STEP_S = 0.05;
constexpr double MIN_REMAINING_S = 1e-6;
constexpr double TOP_SPEED = 600.0;
constexpr double STOP_BRAKING = 0.4;                       // of the thrust acceleration
constexpr double COAST_DECAY = 0.15;                       // of the thrust acceleration
constexpr double MANUAL_TURN_RATE = std::numbers::pi / 2;  // rad/s per unit of input
constexpr double APPROACH_STANDOFF = 150.0;
constexpr double ORBIT_RADIAL_GAIN = 0.9;
constexpr double ORBIT_TANGENTIAL = 0.55;
constexpr double ARRIVAL_DISTANCE = 0.6;
constexpr double ARRIVAL_SPEED = 12.0;
constexpr double REST_SPEED = 0.001;
// Slower than this, a ship keeps its heading: a direction from a vanishing velocity is noise.
constexpr double HEADING_SPEED = 0.01;
// A warp leg rebuilt for a ship in transit that lacks one is taken to have lasted this long.
constexpr std::uint64_t REBUILT_WARP_MS = 6000;


// `v` cut to length `limit` when it is longer.
Vec3 capped(const Vec3& v, double limit) {
  const double length = brevane_protocol::vec3_length(v);
  if (!(length > limit)) return v;
  return vec3_scale(v, limit / length);
}

double thrust_acceleration(const PilotView& pilot) {
  const std::size_t i = brevane_protocol::ship_class_index(pilot.ship_class);
  const double load = std::min(1.0, static_cast<double>(pilot.ore) / static_cast<double>(HULL_CARGO_CAPACITY[i]));
  return BASE_THRUST / ((load * FULL_HOLD_MASS + 1.0) * HULL_MASS_FACTOR[i]);
}

// What steering reads of another ship, as it was before any ship moved.
struct Steering {
  std::string_view name;  // the world's own key: the pilot map is not reshaped while ships move
  std::uint32_t system_id;
  bool in_normal_space;
  bool has_flight;
  Vec3 position;
  Vec3 velocity;
};

// In ascending name order, as the pilot map is.
std::vector<Steering> steering_copy(const World& world) {
  std::vector<Steering> copy;
  copy.reserve(world.pilots.size());
  for (const auto& [name, pilot] : world.pilots) {
    const PilotView& view = pilot.view;
    Steering entry{name, view.system_id, view.location.in_normal_space(), view.flight.has_value(), ZERO, ZERO};
    if (view.flight) {
      entry.position = view.flight->position;
      entry.velocity = view.flight->velocity;
    }
    copy.push_back(entry);
  }
  return copy;
}

const Steering* find_steering(const std::vector<Steering>& copy, std::string_view name) {
  const auto it = std::lower_bound(copy.begin(), copy.end(), name,
                                   [](const Steering& entry, std::string_view key) { return entry.name < key; });
  if (it == copy.end() || it->name != name) return nullptr;
  return &*it;
}

// What the autopilot steers by during one advance; the targets do not move within it.
struct Autopilot {
  enum class Kind { stop, fly_to, approach, keep_range, orbit };
  Kind kind = Kind::stop;
  Vec3 point{};           // the destination, or the target's position
  Vec3 point_velocity{};  // the target's velocity
  double standoff = 0.0;  // approach distance, kept range or orbit radius
};

struct Anchor {
  Vec3 position;
  Vec3 velocity;
};

std::optional<Anchor> resolve_target(const NavigationTarget& target, std::uint32_t system_id,
                                     const std::vector<brevane_protocol::Asteroid>& asteroids,
                                     const std::vector<Steering>& others) {
  if (target.is<NavigationTarget::Station>()) return Anchor{STATION_POINT, ZERO};
  if (target.is<NavigationTarget::Belt>()) return Anchor{BELT_CENTER, ZERO};
  if (const auto* asteroid = target.get_if<NavigationTarget::Asteroid>()) {
    for (const auto& candidate : asteroids) {
      if (candidate.id == asteroid->id && candidate.system_id == system_id) return Anchor{candidate.position, ZERO};
    }
    return std::nullopt;
  }
  if (const auto* gate_target = target.get_if<NavigationTarget::Gate>()) {
    const auto gate = universe::gate(gate_target->id);
    if (!gate.ok() || gate->system_id != system_id) return std::nullopt;
    return Anchor{gate->position, ZERO};
  }
  const auto* pilot_target = target.get_if<NavigationTarget::Pilot>();
  if (pilot_target == nullptr) return std::nullopt;
  const Steering* other = find_steering(others, pilot_target->pilot);
  if (other == nullptr || other->system_id != system_id || !other->in_normal_space || !other->has_flight) {
    return std::nullopt;
  }
  return Anchor{other->position, other->velocity};
}

// The autopilot for the ship's mode; a target that cannot be found stops the ship for good.
Autopilot autopilot_for(FlightState& flight, std::uint32_t system_id,
                        const std::vector<brevane_protocol::Asteroid>& asteroids, const std::vector<Steering>& others) {
  using Kind = Autopilot::Kind;
  if (const auto* fly_to = flight.mode.get_if<NavigationMode::FlyTo>()) {
    return Autopilot{Kind::fly_to, fly_to->position, ZERO, 0.0};
  }
  const NavigationTarget* target = nullptr;
  Autopilot autopilot;
  if (const auto* approach = flight.mode.get_if<NavigationMode::Approach>()) {
    target = &approach->target;
    autopilot = {Kind::approach, ZERO, ZERO, APPROACH_STANDOFF};
  } else if (const auto* keep = flight.mode.get_if<NavigationMode::KeepRange>()) {
    target = &keep->target;
    autopilot = {Kind::keep_range, ZERO, ZERO, keep->distance};
  } else if (const auto* orbit = flight.mode.get_if<NavigationMode::Orbit>()) {
    target = &orbit->target;
    autopilot = {Kind::orbit, ZERO, ZERO, orbit->radius};
  } else {
    return Autopilot{};
  }
  const std::optional<Anchor> anchor = resolve_target(*target, system_id, asteroids, others);
  if (!anchor) {
    flight.mode = NavigationMode::Stop{};
    return Autopilot{};
  }
  autopilot.point = anchor->position;
  autopilot.point_velocity = anchor->velocity;
  return autopilot;
}

// The velocity that the autopilot wants at `position`.
Vec3 desired_velocity(const Autopilot& autopilot, const Vec3& position, double a) {
  using Kind = Autopilot::Kind;
  if (autopilot.kind == Kind::stop) return ZERO;
  if (autopilot.kind == Kind::fly_to) {
    const Vec3 to_go = brevane_protocol::vec3_sub(autopilot.point, position);
    const double d = brevane_protocol::vec3_length(to_go);
    return vec3_scale(normalized_or_forward(to_go), std::min(std::sqrt(2.0 * a * d), TOP_SPEED));
  }
  const Vec3 offset = brevane_protocol::vec3_sub(position, autopilot.point);
  const Vec3 n = normalized_or_forward(offset);
  const double error = brevane_protocol::vec3_length(offset) - autopilot.standoff;
  Vec3 w{};
  if (autopilot.kind == Kind::orbit) {
    const double radial = std::clamp(ORBIT_RADIAL_GAIN * error, -TOP_SPEED, TOP_SPEED);
    const double horizontal = std::sqrt(n[0] * n[0] + n[2] * n[2]);
    const Vec3 tangent = horizontal > TINY_AXIS ? Vec3{-n[2] / horizontal, 0.0, n[0] / horizontal} : FORWARD;
    const double tangential = ORBIT_TANGENTIAL * std::min(std::sqrt(autopilot.standoff * a), TOP_SPEED);
    w = vec3_add(brevane_protocol::vec3_sub(autopilot.point_velocity, vec3_scale(n, radial)), vec3_scale(tangent, tangential));
  } else {
    const double sign = static_cast<double>((error > 0.0) - (error < 0.0));
    const double closing = sign * std::min(std::sqrt(2.0 * a * std::fabs(error)), TOP_SPEED);
    w = brevane_protocol::vec3_sub(autopilot.point_velocity, vec3_scale(n, closing));
  }
  return capped(w, TOP_SPEED);
}

// Moves the ship by one step at the mean of its old and new velocity.
void integrate(FlightState& flight, const Vec3& v_new, double step) {
  const Vec3 v = flight.velocity;
  for (std::size_t i = 0; i < 3; ++i) {
    flight.acceleration[i] = (v_new[i] - v[i]) / step;
    flight.position[i] += (v[i] + v_new[i]) / 2.0 * step;
  }
  flight.velocity = v_new;
}

// Lifts a hull that reaches into the planet back onto its surface and drops the part of its
// velocity that points into the ground.
void push_out_of_planet(FlightState& flight, brevane_protocol::ShipClass ship_class) {
  const surface::Geometry g = surface::geometry(flight, ship_class);
  if (!(g.reach_m > g.altitude_m)) return;
  flight.position = vec3_add(flight.position, vec3_scale(g.up, g.reach_m - g.altitude_m));
  const double inward = vec3_dot(flight.velocity, g.up);
  if (inward < 0.0) flight.velocity = brevane_protocol::vec3_sub(flight.velocity, vec3_scale(g.up, inward));
}

// Clamps each coordinate to the sector bound; true when one was outside.
bool clamp_to_sector(FlightState& flight) {
  bool clamped = false;
  for (double& c : flight.position) {
    if (std::fabs(c) > SECTOR_BOUND_M) {
      c = std::copysign(SECTOR_BOUND_M, c);
      flight.velocity = ZERO;
      flight.acceleration = ZERO;
      clamped = true;
    }
  }
  return clamped;
}

// Open space is counted as the station's or the belt's by the nearer anchor; a tie is the
// station's.
void update_location(PilotView& pilot) {
  const Vec3& position = pilot.flight->position;
  const bool belt =
      brevane_protocol::vec3_distance(position, BELT_CENTER) < brevane_protocol::vec3_distance(position, STATION_POINT);
  if (belt && !pilot.location.is<Location::Belt>()) pilot.location = Location::Belt{};
  if (!belt && !pilot.location.is<Location::Station>()) pilot.location = Location::Station{};
}

void set_stop(FlightState& flight, Autopilot& autopilot) {
  flight.mode = NavigationMode::Stop{};
  autopilot.kind = Autopilot::Kind::stop;
}

// One autopilot step of `step` seconds.
void autopilot_step(FlightState& flight, Autopilot& autopilot, const PilotView& pilot, double a, double step) {
  using Kind = Autopilot::Kind;
  const Vec3 w = desired_velocity(autopilot, flight.position, a);
  const double max_change = (autopilot.kind == Kind::stop ? STOP_BRAKING * a : a) * step;
  const Vec3 change = brevane_protocol::vec3_sub(w, flight.velocity);
  const double needed = brevane_protocol::vec3_length(change);
  Vec3 v_new = w;
  if (needed > max_change) {
    for (std::size_t i = 0; i < 3; ++i) v_new[i] = flight.velocity[i] + change[i] * max_change / needed;
  }
  integrate(flight, v_new, step);
  if (pilot.system_id == surface::PLANET_SYSTEM_ID) push_out_of_planet(flight, pilot.ship_class);
  if (autopilot.kind == Kind::fly_to &&
      brevane_protocol::vec3_distance(flight.position, autopilot.point) < ARRIVAL_DISTANCE &&
      brevane_protocol::vec3_length(flight.velocity) < ARRIVAL_SPEED) {
    flight.position = autopilot.point;
    flight.velocity = ZERO;
    flight.acceleration = ZERO;
    set_stop(flight, autopilot);
  }
  if (autopilot.kind == Kind::stop && brevane_protocol::vec3_length(flight.velocity) < REST_SPEED) {
    flight.velocity = ZERO;
    flight.acceleration = ZERO;
  }
  if (clamp_to_sector(flight)) set_stop(flight, autopilot);
  const double speed = brevane_protocol::vec3_length(flight.velocity);
  if (autopilot.kind != Kind::stop && speed > HEADING_SPEED) {
    flight.heading = normalized_or_forward(flight.velocity);
    flight.orientation = align(flight.orientation, flight.heading);
  }
}

// Every mode but manual, in open space: fixed steps over at most MAX_WINDOW_S.
void fly_autopilot(PilotView& pilot, const std::vector<brevane_protocol::Asteroid>& asteroids,
                   const std::vector<Steering>& others, std::uint64_t now_ms) {
  FlightState& flight = *pilot.flight;
  const double window = std::min(
      static_cast<double>(brevane_protocol::saturating_sub(now_ms, flight.updated_at_ms)) / 1000.0, MAX_WINDOW_S);
  if (window > MIN_REMAINING_S) {
    const double a = thrust_acceleration(pilot);
    Autopilot autopilot = autopilot_for(flight, pilot.system_id, asteroids, others);
    double remaining = window;
    do {
      const double step = std::min(remaining, SUB_STEP_S);
      remaining -= step;
      autopilot_step(flight, autopilot, pilot, a, step);
    } while (remaining > MIN_REMAINING_S);
  }
  flight.updated_at_ms = now_ms;
  update_location(pilot);
}

// Turns `q` about the ship's own axes at `angular_velocity` for `step` seconds.
Quat turned(const Quat& q, const Vec3& angular_velocity, double step) {
  const double rate = brevane_protocol::vec3_length(angular_velocity);
  const double angle = rate * step;
  if (!(angle > 0.0)) return q;
  const Vec3 axis = rate > TINY_AXIS ? vec3_scale(angular_velocity, 1.0 / rate) : FORWARD;
  const double s = std::sin(angle / 2.0);
  return normalized_or_identity(multiply(q, {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(angle / 2.0)}));
}

// One manual step of `step` seconds, driven by `input` or coasting when there is none.
void manual_step(FlightState& flight, const ControlInput* input, const PilotView& pilot, double a, double step) {
  flight.angular_velocity = input != nullptr ? vec3_scale(input->rotation, MANUAL_TURN_RATE) : ZERO;
  flight.orientation = turned(flight.orientation, flight.angular_velocity, step);
  Vec3 v_new = ZERO;
  if (input != nullptr && brevane_protocol::vec3_length(input->translation) > 0.0) {
    const Vec3 thrust = rotate(flight.orientation, input->translation);
    for (std::size_t i = 0; i < 3; ++i) v_new[i] = flight.velocity[i] + thrust[i] * a * step;
    v_new = capped(v_new, TOP_SPEED);
  } else {
    const double decay = COAST_DECAY * a * step;
    const double speed = brevane_protocol::vec3_length(flight.velocity);
    if (speed > decay) v_new = vec3_scale(flight.velocity, 1.0 - decay / speed);
  }
  integrate(flight, v_new, step);
  if (pilot.system_id == surface::PLANET_SYSTEM_ID) push_out_of_planet(flight, pilot.ship_class);
  clamp_to_sector(flight);  // a manual pilot keeps control at the bound
}

// Manual flight in open space: the input drives the ship until it expires, then it coasts;
// steps never cross the expiry. Times are milliseconds held as floats.
void fly_manually(Pilot& pilot, std::uint64_t now_ms) {
  PilotView& view = pilot.view;
  FlightState& flight = *view.flight;
  const double a = thrust_acceleration(view);
  const ControlInput* input = pilot.controls ? &*pilot.controls : nullptr;
  const double expiry = input != nullptr ? static_cast<double>(input->expires_at_ms) : 0.0;
  const double start = static_cast<double>(flight.updated_at_ms);
  const double end = std::min(start + MAX_WINDOW_MS, static_cast<double>(now_ms));
  for (double t = start; t < end;) {
    double step = std::min((end - t) / 1000.0, SUB_STEP_S);
    const bool driven = input != nullptr && expiry > t;
    if (driven) step = std::min(step, (expiry - t) / 1000.0);
    if (!(step > 0.0)) break;
    manual_step(flight, driven ? input : nullptr, view, a, step);
    const double next = t + step * 1000.0;
    if (!(next > t)) break;  // a step below the resolution of so late a time would never end
    t = next;
  }
  flight.heading = normalized_or_forward(rotate(flight.orientation, FORWARD));
  flight.updated_at_ms = now_ms;
  if (input == nullptr || now_ms >= input->expires_at_ms) {
    flight.angular_velocity = ZERO;
    flight.mode = NavigationMode::Stop{};
    pilot.controls.reset();
  }
  update_location(view);
}

// A gate jump completes at the destination gate's berth, at rest; a gate the catalog lacks
// leaves the ship jumping, to be tried again on the next advance.
void complete_jump(PilotView& pilot, Location::Jumping jump, std::uint64_t now_ms) {
  if (now_ms < jump.arrives_at_ms) return;
  const auto gate = universe::gate(jump.gate_id);
  if (!gate.ok()) return;
  FlightState& flight = *pilot.flight;
  pilot.system_id = gate->destination_system_id;
  flight.position = berth(pilot.name, Destination::Gate{gate->destination_gate_id}, pilot.ship_class);
  flight.velocity = ZERO;
  flight.acceleration = ZERO;
  flight.mode = NavigationMode::Stop{};
  flight.updated_at_ms = now_ms;
  pilot.location = Location::Station{};
  pilot.locked_asteroid.reset();
}

// A warp follows its planned trajectory and arrives at the leg's berth. Older data may lack
// the leg or the plan; they are rebuilt from the arrival time.
void fly_warp(Pilot& pilot, const Location::InTransit& transit, std::uint64_t now_ms) {
  PilotView& view = pilot.view;
  FlightState& flight = *view.flight;
  if (!pilot.warp) {
    pilot.warp = WarpPath{flight.position, berth(view.name, transit.destination, view.ship_class),
                          brevane_protocol::saturating_sub(transit.arrives_at_ms, REBUILT_WARP_MS)};
  }
  if (!flight.warp) {
    flight.warp = brevane_protocol::plan_warp(pilot.warp->source, pilot.warp->target, pilot.warp->started_ms);
  }
  const brevane_protocol::WarpSample sample = brevane_protocol::sample_warp(*flight.warp, now_ms);
  flight.position = sample.position;
  flight.velocity = sample.velocity;
  flight.acceleration = ZERO;
  flight.heading = brevane_protocol::sample_warp_heading(*flight.warp, now_ms);
  flight.orientation = align(flight.orientation, flight.heading);
  flight.angular_velocity = ZERO;
  flight.updated_at_ms = now_ms;
  if (now_ms < transit.arrives_at_ms) return;
  flight.position = pilot.warp->target;
  flight.velocity = ZERO;
  pilot.warp.reset();
  flight.warp.reset();
  // A gate's berth counts as the station until the ship is next advanced at rest.
  if (transit.destination.is<Destination::Belt>()) {
    view.location = Location::Belt{};
  } else {
    view.location = Location::Station{};
  }
}

void advance_pilot(Pilot& pilot, const std::vector<brevane_protocol::Asteroid>& asteroids,
                   const std::vector<Steering>& others, std::uint64_t now_ms) {
  PilotView& view = pilot.view;
  // ensure_flight has just given every ship a flight state; without one there is nothing to move.
  if (!view.flight) return;
  FlightState& flight = *view.flight;
  if (flight.mode.is<NavigationMode::Manual>() && view.location.in_normal_space()) {
    fly_manually(pilot, now_ms);
  } else if (const auto* jump = view.location.get_if<Location::Jumping>()) {
    complete_jump(view, *jump, now_ms);
  } else if (const auto* transit = view.location.get_if<Location::InTransit>()) {
    fly_warp(pilot, Location::InTransit(*transit), now_ms);
  } else if (view.location.is<Location::Docked>()) {
    flight.acceleration = ZERO;
  } else if (flight.mode.is<NavigationMode::Stop>() && brevane_protocol::vec3_length(flight.velocity) < REST_SPEED) {
    // At rest nothing moves and no time is integrated, but a ship that arrived at a gate is
    // counted by where it rests.
    flight.acceleration = ZERO;
    update_location(view);
  } else {
    fly_autopilot(view, asteroids, others, now_ms);
  }
}

}  // namespace

Vec3 berth(std::string_view pilot_name, const Destination& destination, brevane_protocol::ShipClass ship_class) {
  const LaneOffset lane = lane_of(pilot_name);
  if (destination.is<Destination::Station>()) {
    return {STATION_POINT[0] + brevane_protocol::hull_radius_m(ship_class) + STATION_CLEARANCE_M + lane.dx,
            lane.dy, BERTH_RISE_M};
  }
  if (destination.is<Destination::Belt>()) return {BELT_CENTER[0] + lane.dx, lane.dy, BERTH_RISE_M};
  const auto gate = catalog_gate(destination.get_if<Destination::Gate>()->id);
  if (!gate) return {STATION_POINT[0] + lane.dx, lane.dy, BERTH_RISE_M};
  return {gate->position[0] + lane.dx, gate->position[1] + lane.dy, gate->position[2] + BERTH_RISE_M};
}

void ensure_flight(PilotView& pilot, std::uint64_t now_ms) {
  if (pilot.flight) {
    FlightState& flight = *pilot.flight;
    if (flight.orientation == IDENTITY &&
        brevane_protocol::vec3_distance(flight.heading, FORWARD) > HEADING_MISMATCH) {
      flight.orientation = align(flight.orientation, flight.heading);
    }
    return;
  }
  FlightState flight;
  flight.position = spawn_point(pilot);
  flight.acceleration = ZERO;
  flight.velocity = ZERO;
  flight.angular_velocity = ZERO;
  flight.heading = FORWARD;
  flight.orientation = IDENTITY;
  flight.mode = NavigationMode::Stop{};
  flight.updated_at_ms = now_ms;
  flight.warp.reset();
  pilot.flight = std::move(flight);
}

Status begin_warp(Pilot& pilot, const Destination& destination, std::uint64_t now_ms) {
  if (!pilot.view.flight) return Error("warp started for a ship without flight state");
  FlightState& flight = *pilot.view.flight;
  const Vec3 target = berth(pilot.view.name, destination, pilot.view.ship_class);
  pilot.warp = WarpPath{flight.position, target, now_ms};
  flight.warp = brevane_protocol::plan_warp(flight.position, target, now_ms);
  flight.warp->initial_heading = flight.heading;
  pilot.controls.reset();
  flight.angular_velocity = ZERO;
  flight.mode = NavigationMode::Stop{};
  flight.velocity = ZERO;
  flight.acceleration = ZERO;
  flight.updated_at_ms = now_ms;
  return brevane_protocol::ok_status();
}

Status validate_mode(const NavigationMode& mode, std::string_view acting_pilot, const World& world) {
  if (mode.is<NavigationMode::Manual>()) return Error("use PilotInput for manual flight");
  if (const auto* approach = mode.get_if<NavigationMode::Approach>()) {
    return check_target(approach->target, acting_pilot, world);
  }
  if (const auto* orbit = mode.get_if<NavigationMode::Orbit>()) {
    if (!within_nav_range(orbit->radius)) return Error("orbit radius must be 100-10000 meters");
    return check_target(orbit->target, acting_pilot, world);
  }
  if (const auto* keep = mode.get_if<NavigationMode::KeepRange>()) {
    if (!within_nav_range(keep->distance)) return Error("range must be 100-10000 meters");
    return check_target(keep->target, acting_pilot, world);
  }
  if (const auto* fly_to = mode.get_if<NavigationMode::FlyTo>()) {
    if (!within_sector(fly_to->position)) {
      return Error("flight destination must be finite and within sector bounds");
    }
  }
  return brevane_protocol::ok_status();
}

Status validate_input(const Vec3& translation, const Vec3& rotation) {
  for (const Vec3* v : {&translation, &rotation}) {
    for (double c : *v) {
      if (!within_unit(c)) return Error("piloting input components must be finite within -1..1");
    }
  }
  return brevane_protocol::ok_status();
}

ControlInput controls(const Vec3& translation, const Vec3& rotation, std::uint64_t now_ms) {
  return ControlInput{cut_to_unit_length(translation), cut_to_unit_length(rotation),
                      brevane_protocol::saturating_add(now_ms, CONTROL_INPUT_LIFETIME_MS)};
}

Vec3 rotate(const Quat& q, const Vec3& v) {
  const Vec3 axis = {q[0], q[1], q[2]};
  const Vec3 c = cross(axis, v);
  const Vec3 t = {2.0 * c[0], 2.0 * c[1], 2.0 * c[2]};
  const Vec3 u = cross(axis, t);
  const double w = q[3];
  return {v[0] + w * t[0] + u[0], v[1] + w * t[1] + u[1], v[2] + w * t[2] + u[2]};
}

Quat align(const Quat& q, const Vec3& heading) {
  const Vec3 f = normalized_or_forward(rotate(q, FORWARD));
  const Vec3 d = normalized_or_forward(heading);
  const double c = vec3_dot(f, d);
  Quat r;
  if (c < OPPOSITE_COSINE) {
    // Any axis square to f turns it onto -f; pick one well away from f.
    const Vec3 helper = std::fabs(f[1]) < 0.9 ? Vec3{0.0, 1.0, 0.0} : Vec3{0.0, 0.0, 1.0};
    const Vec3 axis = cross(f, helper);
    const double length = brevane_protocol::vec3_length(axis);
    if (length <= TINY_AXIS) {
      r = {1.0, 0.0, 0.0, 0.0};
    } else {
      r = {axis[0] / length, axis[1] / length, axis[2] / length, 0.0};
    }
  } else {
    const Vec3 axis = cross(f, d);
    r = {axis[0], axis[1], axis[2], 1.0 + c};
  }
  r = normalized_or_identity(r);
  return normalized_or_identity(multiply(r, q));
}

void advance(World& world, std::uint64_t now_ms) {
  for (auto& [name, pilot] : world.pilots) ensure_flight(pilot, now_ms);
  const std::vector<Steering> others = steering_copy(world);
  for (auto& [name, pilot] : world.pilots) advance_pilot(pilot, world.asteroids, others, now_ms);
}

void migrate_spatial(World& world) {
  if (world.spatial_version > 1) return;
  for (auto& asteroid : world.asteroids) {
    asteroid.position[0] = (asteroid.position[0] - OLD_BELT_X) + BELT_CENTER[0];
  }
  // The migration is not part of any request's timeline, so its warps start at the wall clock.
  const std::uint64_t wall_ms = now_ms();
  for (auto& [name, pilot] : world.pilots) {
    if (pilot.view.flight) reanchor(*pilot.view.flight, pilot.view.system_id);
    replan_transit(pilot, wall_ms);
  }
  world.spatial_version = SPATIAL_VERSION;
}

bool within_sector(const Vec3& position) {
  for (double c : position) {
    if (!(std::isfinite(c) && std::fabs(c) <= SECTOR_BOUND_M)) return false;
  }
  return true;
}

}  // namespace brevane_server::flight
