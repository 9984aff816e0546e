/*
 * Repairs and checks the on-foot avatars of docked pilots. inside_obstacle tests a floor point (x,
 * z) against each obstacle box widened by OBSTACLE_MARGIN_M. obstacles_for chooses either the
 * pioneer interior's boxes or the hangar's boxes for the hull. migrate uses that test alone to
 * move a walker standing in an obstacle to a fixed spot at rest. validate applies valid_avatar,
 * which adds the docking, pose, height, bounds and deck rules.
 */
#include "station.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "pioneer_interior.hpp"
#include "station_geometry.hpp"

namespace brevane_server::station {

using brevane_protocol::Error;
using brevane_protocol::Location;
using brevane_protocol::ObstacleBox;
using brevane_protocol::ok_status;
using brevane_protocol::ShipClass;
using brevane_protocol::StationAvatar;
using brevane_protocol::Status;

namespace {

// The obstacles of the floor the avatar stands on; heights play no part.
std::vector<ObstacleBox> obstacles_for(const StationAvatar& avatar, ShipClass ship_class) {
  return avatar.onboard_interior ? brevane_protocol::pioneer_interior_obstacles()
                                 : brevane_protocol::station_obstacles(ship_class);
}

bool inside_obstacle(const std::vector<ObstacleBox>& obstacles, double x, double z) {
  for (const ObstacleBox& box : obstacles) {
    // Strict comparisons: with a box min x of 10, x = 9.7 is clear and 9.71 is inside.
    if (x > box.min[0] - OBSTACLE_MARGIN_M && x < box.max[0] + OBSTACLE_MARGIN_M &&
        z > box.min[2] - OBSTACLE_MARGIN_M && z < box.max[2] + OBSTACLE_MARGIN_M) {
      return true;
    }
  }
  return false;
}

bool finite_pose(const StationAvatar& avatar) {
  return std::isfinite(avatar.heading) && std::isfinite(avatar.position[0]) && std::isfinite(avatar.position[1]) &&
         std::isfinite(avatar.position[2]);
}

bool valid_avatar(const StationAvatar& avatar, const brevane_protocol::PilotView& view) {
  // An avatar is valid only while its pilot is docked and its heading and position are finite.
  if (!view.location.is<Location::Docked>() || !finite_pose(avatar)) return false;
  const double x = avatar.position[0];
  const double y = avatar.position[1];
  const double z = avatar.position[2];
  const bool jumping = avatar.jump_started_ms.has_value();
  if (y < 0.0 || y > JUMP_APEX_M) return false;
  // An avatar is off the floor only mid-jump, and a seated avatar may not be jumping.
  if ((y != 0.0 && !jumping) || (avatar.seated && jumping)) return false;
  const auto hangar = brevane_protocol::hangar_layout(view.ship_class);
  // The hangar bounds apply to interior walkers too, before the interior's own floor limits.
  if (std::abs(x) > hangar.half_length || std::abs(z) > hangar.half_width) return false;
  if (avatar.onboard_interior) {
    if (view.ship_class != ShipClass::pioneer) return false;
    if (avatar.interior_deck != 1 && avatar.interior_deck != 2) return false;
    if (x < INTERIOR_MIN_X || x > INTERIOR_MAX_X || z < INTERIOR_MIN_Z || z > INTERIOR_MAX_Z) return false;
  }
  return !inside_obstacle(obstacles_for(avatar, view.ship_class), x, z);
}

}  // namespace

void migrate(World& world) {
  for (auto& [name, pilot] : world.pilots) {
    auto& avatar = pilot.view.station_avatar;
    if (!avatar) continue;
    // Only walkers inside an obstacle move; an avatar failing other rules is left for validate to
    // reject.
    if (!inside_obstacle(obstacles_for(*avatar, pilot.view.ship_class), avatar->position[0], avatar->position[2])) {
      continue;
    }
    avatar->position = avatar->onboard_interior
                           ? INTERIOR_AIRLOCK
                           : brevane_protocol::hangar_layout(pilot.view.ship_class).boarding_marker;
    // Forced to floor height whatever the chosen point holds, and the jump is cleared, so the
    // moved walker meets the floor-unless-jumping rule.
    avatar->position[1] = 0.0;
    avatar->seated = false;
    avatar->moving = false;
    avatar->jump_started_ms.reset();
    pilot.walk_input.reset();
  }
}

Status validate(const World& world) {
  for (const auto& [name, pilot] : world.pilots) {
    const auto& avatar = pilot.view.station_avatar;
    if (avatar && !valid_avatar(*avatar, pilot.view)) return Error("invalid station avatar");
  }
  return ok_status();
}

}  // namespace brevane_server::station
