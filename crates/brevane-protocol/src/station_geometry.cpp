/*
 * Derives, from a ship class's hull extents, the hangar floor around a docked hull and the
 * quarters room along the hangar's +z edge, with the room's walls and furniture as boxes. The
 * hull's Z extent sets the floor length along x, its Y extent the width along z and its X extent
 * the height, each widened by the 20 m margin. The room's front and back z are both measured from
 * the hangar's half width. So the room, door, sofa seat and obstacle boxes all move together when
 * that width changes.
 */
#include "station_geometry.hpp"

#include "geometry.hpp"

namespace brevane_protocol {

namespace {

constexpr double HANGAR_MARGIN_M = 20.0;
constexpr double BOARDING_OFFSET_M = 3.0;
constexpr double ROOM_DEPTH_M = 13.0;
constexpr double ROOM_HALF_WIDTH_M = 9.0;
constexpr double ROOM_HEIGHT_M = 3.2;
constexpr double DOOR_WIDTH_M = 4.0;

double half_extent_y(ShipClass ship_class) {
  return HULL_EXTENT_Y[ship_class_index(ship_class)] / 2.0;
}

// The quarters room's far wall sits 1 m inside the hangar's +z edge.
double quarters_back(ShipClass ship_class) {
  return (half_extent_y(ship_class) + HANGAR_MARGIN_M) + (-1.0);
}

// The front wall, towards the ship, is 13 m in from the hangar edge. For a hull with a 20 m Y
// extent, back is z 29 and front z 17, and the boarding marker sits at z 13, between the hull and
// the room.
double quarters_front(ShipClass ship_class) {
  return (half_extent_y(ship_class) + HANGAR_MARGIN_M) + (-ROOM_DEPTH_M);
}

}  // namespace

HangarLayout hangar_layout(ShipClass ship_class) {
  const std::size_t i = ship_class_index(ship_class);
  HangarLayout layout;
  layout.half_length = HULL_EXTENT_Z[i] / 2.0 + HANGAR_MARGIN_M;
  layout.half_width = half_extent_y(ship_class) + HANGAR_MARGIN_M;
  layout.height = HULL_EXTENT_X[i] + HANGAR_MARGIN_M;
  layout.ship_center = {0.0, HULL_EXTENT_X[i] / 2.0, 0.0};
  layout.boarding_marker = {0.0, 0.0, BOARDING_OFFSET_M + half_extent_y(ship_class)};
  return layout;
}

QuartersLayout quarters_layout(ShipClass ship_class) {
  const double c = quarters_front(ship_class);
  QuartersLayout layout;
  layout.room_min = {-ROOM_HALF_WIDTH_M, 0.0, c};
  layout.room_max = {ROOM_HALF_WIDTH_M, ROOM_HEIGHT_M, quarters_back(ship_class)};
  layout.door_center = {0.0, 0.0, c};
  layout.door_width = DOOR_WIDTH_M;
  layout.sofa_seat = {6.0, 0.0, 3.6 + c};
  return layout;
}

std::vector<ObstacleBox> station_obstacles(ShipClass ship_class) {
  const double c = quarters_front(ship_class);
  const double b = quarters_back(ship_class);
  const double h = ROOM_HEIGHT_M;
  return {
      // The wall towards the ship, with the door gap from x -2 to 2.
      {{-9.0, 0.0, c}, {-2.0, h, 0.3 + c}, 0},
      {{2.0, 0.0, c}, {9.0, h, 0.3 + c}, 0},
      // Side walls and back wall.
      {{-9.0, 0.0, c}, {-8.7, h, b}, 0},
      {{8.7, 0.0, c}, {9.0, h, b}, 0},
      {{-9.0, 0.0, -0.3 + b}, {9.0, h, b}, 0},
      // Furniture.
      {{-8.0, 0.0, -5.0 + b}, {-5.0, 0.65, -1.0 + b}, 1},
      {{-7.0, 0.0, 1.5 + c}, {-3.0, 0.9, 2.4 + c}, 2},
      {{4.0, 0.0, 2.0 + c}, {8.0, 1.1, 3.2 + c}, 3},
      {{4.5, 0.0, 4.0 + c}, {7.5, 0.6, 5.4 + c}, 4},
      {{6.5, 0.0, -3.0 + b}, {8.2, 2.2, -0.4 + b}, 5},
  };
}

}  // namespace brevane_protocol
