/*
 * Manages each pilot's drone fleet, where the single drone field mirrors the first entry of the
 * drones list. ensure_fleets moves a lone drone field into an empty list, giving it the next world
 * id if its id is 0, and then re-syncs the field. validate checks fleet caps and ids that are
 * unique across all pilots and below next_drone_id. It also checks hit points, finite motion,
 * signal range, speed and mode.
 */
#include "drones.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "flight.hpp"
#include "vec3.hpp"

namespace brevane_server::drones {

namespace {

using brevane_protocol::DroneMode;
using brevane_protocol::DroneView;
using brevane_protocol::Error;
using brevane_protocol::PilotView;
using brevane_protocol::Status;
using brevane_protocol::Vec3;

bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Indexes the speed table by the class's enum value; the class cap counting also takes its array
// size from this table.
double max_speed(brevane_protocol::DroneClass drone_class) {
  return DRONE_MAX_SPEED[static_cast<std::size_t>(drone_class)];
}

// The total cap is checked first. The per-class count uses pre-increment, so the first drone over
// the cap triggers the error.
Status validate_fleet_caps(const PilotView& pilot) {
  if (pilot.drones.size() > MAX_DRONES_PER_PILOT) return Error("drone fleet exceeds total cap");
  std::array<std::size_t, DRONE_MAX_SPEED.size()> per_class{};
  for (const DroneView& drone : pilot.drones) {
    if (++per_class[static_cast<std::size_t>(drone.drone_class)] > MAX_DRONES_PER_CLASS) {
      return Error("drone fleet exceeds class cap");
    }
  }
  return brevane_protocol::ok_status();
}

// Only a mining drone may have a cycle, and only a forward one; a drone flying to a point
// must aim inside the sector.
Status validate_mode(const DroneView& drone) {
  if (const auto* fly_to = drone.mode.get_if<DroneMode::FlyTo>()) {
    if (!flight::within_sector(fly_to->position)) return Error("invalid durable drone destination");
    if (drone.mining_cycle.has_value()) return Error("invalid drone mining phase");
    return brevane_protocol::ok_status();
  }
  // Outside FlyTo, a cycle is allowed only in Mining mode and must start strictly before it
  // completes, so a zero-length cycle is rejected.
  if (drone.mining_cycle.has_value() &&
      (!drone.mode.is<DroneMode::Mining>() || drone.mining_cycle->started_at_ms >= drone.mining_cycle->completes_at_ms)) {
    return Error("invalid drone mining phase");
  }
  return brevane_protocol::ok_status();
}

// seen_ids is shared across every pilot, so ids must be unique world-wide. Id 0 is rejected
// because ensure_fleets treats it as unassigned. Hit points must be 1 to 100.
Status validate_drone(const DroneView& drone, std::uint64_t next_drone_id, std::set<std::uint64_t>& seen_ids) {
  if (drone.id == 0 || drone.id >= next_drone_id || !seen_ids.insert(drone.id).second) {
    return Error("invalid drone identity");
  }
  if (drone.hit_points == 0 || drone.hit_points > 100) return Error("invalid drone hit points");
  if (!finite(drone.position) || !finite(drone.velocity) || !finite(drone.heading)) {
    return Error("nonfinite drone state");
  }
  if (!std::isfinite(drone.signal_strength) || drone.signal_strength < 0.0 || drone.signal_strength > 1.0) {
    return Error("invalid drone signal");
  }
  if (brevane_protocol::vec3_length(drone.velocity) > max_speed(drone.drone_class) + SPEED_TOLERANCE) {
    return Error("drone speed exceeds limit");
  }
  return validate_mode(drone);
}

}  // namespace

// Leaves the drone field empty when the fleet is empty; otherwise it becomes a copy of the front
// drone.
void sync(PilotView& pilot) {
  pilot.drone.reset();
  if (!pilot.drones.empty()) pilot.drone = pilot.drones.front();
}

void clear(PilotView& pilot) {
  pilot.drones.clear();
  sync(pilot);
}

// Only an empty list takes over the drone field; otherwise sync overwrites that field. For
// example, next_drone_id 7 and id 0 give the drone id 7 and leave next_drone_id at 8. The overflow
// check keeps the counter from wrapping.
Status ensure_fleets(World& world) {
  for (auto& [name, pilot] : world.pilots) {
    PilotView& view = pilot.view;
    if (view.drones.empty() && view.drone.has_value()) {
      if (view.drone->id == 0) {
        if (world.next_drone_id == std::numeric_limits<std::uint64_t>::max()) {
          return Error("drone identity overflow");
        }
        view.drone->id = world.next_drone_id++;
      }
      view.drones.push_back(std::move(*view.drone));
      view.drone.reset();
    }
    sync(view);
  }
  return brevane_protocol::ok_status();
}

Status validate(const World& world) {
  std::set<std::uint64_t> seen_ids;
  for (const auto& [name, pilot] : world.pilots) {
    BREVANE_TRY(validate_fleet_caps(pilot.view));
    for (const DroneView& drone : pilot.view.drones) {
      BREVANE_TRY(validate_drone(drone, world.next_drone_id, seen_ids));
    }
  }
  return brevane_protocol::ok_status();
}

}  // namespace brevane_server::drones
