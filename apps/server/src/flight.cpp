/*
 * Places ships in space and checks navigation requests. Each pilot gets a fixed berth lane, chosen
 * by hashing its name, near the station, the belt or a gate. ensure_flight gives a ship a resting
 * flight state at a spawn point chosen from its location, or realigns an orientation that never
 * matched its heading. begin_warp plans a warp from the current position to a berth and stops the
 * ship. validate_mode and validate_input check commands against the world and numeric ranges, and
 * controls trims input vectors and stamps an expiry. migrate_spatial moves worlds at spatial
 * version 1 or lower onto the current layout.
 */
#include "flight.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "catalog.hpp"
#include "geometry.hpp"
#include "saturating.hpp"
#include "universe.hpp"
#include "vec3.hpp"
#include "warp.hpp"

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

constexpr Vec3 ZERO = {0.0, 0.0, 0.0};
constexpr Vec3 FORWARD = {1.0, 0.0, 0.0};
constexpr Quat IDENTITY = {0.0, 0.0, 0.0, 1.0};

// Berth lanes: 7 x 7 lanes LANE_SPACING_M apart, centred on the anchor; berths stand
// BERTH_RISE_M above the anchor's plane, and the station berth keeps the hull STATION_CLEARANCE_M
// clear of the station point.
constexpr std::uint32_t LANES_PER_AXIS = 7;
constexpr double LANE_SPACING_M = 150.0;
// Three lane spacings, so lane indices 0..6 give offsets -450, -300, ..., 450, centred on the
// anchor.
constexpr double LANE_OFFSET_M = 450.0;
constexpr double BERTH_RISE_M = 1000.0;
constexpr double STATION_CLEARANCE_M = 550.0;

// A heading farther than this from +X means the stored orientation was never aligned to it.
constexpr double HEADING_MISMATCH = 1e-8;
// A vector shorter than this counts as zero length.
constexpr double TINY_AXIS = 1e-9;
constexpr double TINY_QUAT = 1e-12;
// Below this cosine the two directions are treated as opposite: no unique shortest turn.
constexpr double OPPOSITE_COSINE = -0.999999;

constexpr double NAV_RANGE_MIN_M = 100.0;
constexpr double NAV_RANGE_MAX_M = 10000.0;

// ---- vector and quaternion arithmetic ------------------------------------------------------

Vec3 cross(const Vec3& a, const Vec3& b) {
  // Right-handed cross product.
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A near-zero vector becomes +X instead of being divided by a tiny length.
Vec3 normalized_or_forward(const Vec3& v) {
  const double length = brevane_protocol::vec3_length(v);
  if (length <= TINY_AXIS) return FORWARD;
  return {v[0] / length, v[1] / length, v[2] / length};
}

double quat_length(const Quat& q) { return std::sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3]); }

Quat normalized_or_identity(const Quat& q) {
  const double length = quat_length(q);
  // The negated test also catches a NaN length, which becomes the identity.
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
  // 32-bit FNV-1a; the multiply wraps modulo 2^32 as unsigned arithmetic does.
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

// The hash's lowest base-7 digit picks the x lane and the next digit the y lane. Example: h = 10
// gives i = 3 and j = 1, so dx = 0 and dy = -300. A name always gets the same lane, and different
// names may share one.
LaneOffset lane_of(std::string_view pilot_name) {
  const std::uint32_t h = fnv1a(pilot_name);
  const std::uint32_t i = h % LANES_PER_AXIS;
  const std::uint32_t j = (h / LANES_PER_AXIS) % LANES_PER_AXIS;
  return {LANE_SPACING_M * i - LANE_OFFSET_M, LANE_SPACING_M * j - LANE_OFFSET_M};
}

// Linear scan of the gate catalog, returning a copy of the match.
std::optional<brevane_protocol::Stargate> catalog_gate(std::uint64_t id) {
  for (const auto& gate : brevane_protocol::gates()) {
    if (gate.id == id) return gate;
  }
  return std::nullopt;
}

// Docked ships appear at the station point and belt ships at the belt berth. Ships in transit to
// the station start at the belt berth, and every other case gets the station berth.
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
  // Reports the acting pilot's system through the out parameter; check_target calls it only after
  // finding the target, so "not found" errors come first.
  const auto it = world.pilots.find(std::string(acting_pilot));
  if (it == world.pilots.end()) return Error("acting pilot is missing from the world");
  system_id = it->second.view.system_id;
  return brevane_protocol::ok_status();
}

// For each target kind it checks existence first, then that the target is in the acting pilot's
// system. A pilot target must also be someone else and be in normal space. Any other target kind
// passes.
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

// Finite and within -1..1.
bool within_unit(double c) { return std::isfinite(c) && std::fabs(c) <= 1.0; }

// Vectors of length at most 1 are returned unchanged, and longer ones are scaled to length 1.
// Example: (1, 1, 0), of length about 1.414, becomes about (0.707, 0.707, 0).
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
  // Fixed old coordinates per listed gate id; any other id gets the last position.
  if (gate_id == 101) return {12000.0, 0.0, -8000.0};
  if (gate_id == 201) return {-12000.0, 0.0, -8000.0};
  if (gate_id == 202) return {12000.0, 0.0, 8000.0};
  return {-12000.0, 0.0, 8000.0};
}

// The station stays where it is, the old belt point maps to BELT_CENTER, and each gate in the
// system maps to its catalog position. The station comes first, so it wins ties.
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
  // Example: a ship at (6300, 0, 0) is nearest the old belt point, so it ends at BELT_CENTER plus
  // (100, 0, 0). Any warp is dropped, so replan_transit must rebuild it.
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

// Only ships in transit are replanned. The warp to the same destination starts over from the
// re-anchored position.
void replan_transit(Pilot& pilot, std::uint64_t wall_ms) {
  auto* transit = pilot.view.location.get_if<Location::InTransit>();
  if (transit == nullptr) return;
  const Destination destination = transit->destination;
  ensure_flight(pilot, wall_ms);
  // ensure_flight has just given the ship a flight state, the only precondition.
  if (!begin_warp(pilot, destination, wall_ms).ok()) return;
  // The location's arrival time becomes the new warp's, matching the replanned path from the moved
  // position.
  pilot.view.location = Location::InTransit{destination, pilot.view.flight->warp->arrives_at_ms};
}

}  // namespace

// A station berth is pushed out along x by the hull radius plus the clearance, so larger hulls
// berth farther from the station point. Station and belt berths use only the anchor's x, with dy
// on y and the rise on z. A gate berth offsets all three of the gate's coordinates.
Vec3 berth(std::string_view pilot_name, const Destination& destination, brevane_protocol::ShipClass ship_class) {
  const LaneOffset lane = lane_of(pilot_name);
  if (destination.is<Destination::Station>()) {
    return {STATION_POINT[0] + brevane_protocol::hull_radius_m(ship_class) + STATION_CLEARANCE_M + lane.dx,
            lane.dy, BERTH_RISE_M};
  }
  if (destination.is<Destination::Belt>()) return {BELT_CENTER[0] + lane.dx, lane.dy, BERTH_RISE_M};
  // Reached only when the destination is neither station nor belt, so it is taken to be a gate. An
  // id missing from the catalog falls back to the station point without the hull clearance.
  const auto gate = catalog_gate(destination.get_if<Destination::Gate>()->id);
  if (!gate) return {STATION_POINT[0] + lane.dx, lane.dy, BERTH_RISE_M};
  return {gate->position[0] + lane.dx, gate->position[1] + lane.dy, gate->position[2] + BERTH_RISE_M};
}

// An existing state is kept, except that an identity orientation whose heading differs from +X is
// rotated to face that heading. A new state starts at rest at the spawn point, facing +X.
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

// Refuses, changing nothing, when the ship has no flight state. Otherwise the pilot's WarpPath and
// the flight's planned warp both run from the current position to the destination berth. The warp
// keeps the heading at departure, while controls, spin and motion are cleared and the mode is set
// to Stop.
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

// Manual mode is refused here. Orbit and KeepRange check their distance before the target, and
// FlyTo checks only its position. Any other mode passes.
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

// Each component must be finite and within -1..1. The vector's length may still exceed 1, for
// example (1, 1, 1) at about 1.73, which controls then trims.
Status validate_input(const Vec3& translation, const Vec3& rotation) {
  for (const Vec3* v : {&translation, &rotation}) {
    for (double c : *v) {
      if (!within_unit(c)) return Error("piloting input components must be finite within -1..1");
    }
  }
  return brevane_protocol::ok_status();
}

// The expiry saturates instead of wrapping when now_ms is near the 64-bit maximum.
ControlInput controls(const Vec3& translation, const Vec3& rotation, std::uint64_t now_ms) {
  return ControlInput{cut_to_unit_length(translation), cut_to_unit_length(rotation),
                      brevane_protocol::saturating_add(now_ms, CONTROL_INPUT_LIFETIME_MS)};
}

// Rotates v by a unit quaternion as v + w t + (axis x t), where t = 2 (axis x v).
Vec3 rotate(const Quat& q, const Vec3& v) {
  const Vec3 axis = {q[0], q[1], q[2]};
  const Vec3 c = cross(axis, v);
  const Vec3 t = {2.0 * c[0], 2.0 * c[1], 2.0 * c[2]};
  const Vec3 u = cross(axis, t);
  const double w = q[3];
  return {v[0] + w * t[0] + u[0], v[1] + w * t[1] + u[1], v[2] + w * t[2] + u[2]};
}

// Prepends to q the shortest turn that carries q's forward direction onto heading. In the general
// case, (f x d, 1 + c), once normalized, is that turn. Example: f = +X and d = +Y give c = 0 and r
// = (0, 0, 1, 1)/sqrt(2), a 90-degree turn about z. For nearly opposite directions, the turn is
// 180 degrees about an axis perpendicular to f.
Quat align(const Quat& q, const Vec3& heading) {
  const Vec3 f = normalized_or_forward(rotate(q, FORWARD));
  const Vec3 d = normalized_or_forward(heading);
  const double c = dot(f, d);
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

void migrate_spatial(World& world) {
  // Runs only at spatial version 1 or lower and sets the current version at the end, so a second
  // call does nothing.
  if (world.spatial_version > 1) return;
  for (auto& asteroid : world.asteroids) {
    // Asteroids keep their offset from the belt as the belt centre moves along x.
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

// Every coordinate must be finite and within SECTOR_BOUND_M; the negated test also refuses NaN.
bool within_sector(const Vec3& position) {
  for (double c : position) {
    if (!(std::isfinite(c) && std::fabs(c) <= SECTOR_BOUND_M)) return false;
  }
  return true;
}

}  // namespace brevane_server::flight
