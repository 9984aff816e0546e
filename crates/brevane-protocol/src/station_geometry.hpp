// The station hangar around a docked hull and the quarters room at its side, in one frame
// with y up, the floor at y = 0, the ship's length along x and the quarters towards +z.
#pragma once

#include <cstdint>
#include <vector>

#include "ship_class.hpp"
#include "vec3.hpp"

namespace brevane_protocol {

struct HangarLayout {
  double half_length = 0.0;  // half the floor along x
  double half_width = 0.0;   // half the floor along z
  double height = 0.0;
  Vec3 ship_center{};
  Vec3 boarding_marker{};

  friend bool operator==(const HangarLayout&, const HangarLayout&) = default;
};

struct QuartersLayout {
  Vec3 room_min{};
  Vec3 room_max{};
  Vec3 door_center{};
  double door_width = 0.0;
  Vec3 sofa_seat{};

  friend bool operator==(const QuartersLayout&, const QuartersLayout&) = default;
};

// An axis-aligned box; kind 0 is a wall, kinds 1 to 5 are pieces of furniture.
struct ObstacleBox {
  Vec3 min{};
  Vec3 max{};
  std::uint8_t kind = 0;

  friend bool operator==(const ObstacleBox&, const ObstacleBox&) = default;
};

HangarLayout hangar_layout(ShipClass ship_class);

QuartersLayout quarters_layout(ShipClass ship_class);

// The ten walls and furniture pieces of the quarters room.
std::vector<ObstacleBox> station_obstacles(ShipClass ship_class);

}  // namespace brevane_protocol
