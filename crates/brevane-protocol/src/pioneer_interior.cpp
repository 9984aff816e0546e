/*
 * Builds the obstacle boxes of the pioneer deck. The list starts with four hull walls around the
 * deck. Then come four walls for each room in PIONEER_ROOMS, in that array's order, and last six
 * fixed furniture boxes. Each box is a lower corner, an upper corner and a one-byte tag, WALL or
 * FURNITURE.
 */
#include "pioneer_interior.hpp"

namespace brevane_protocol {

namespace {

constexpr double WALL_HEIGHT_M = 3.2;
constexpr double WALL_THICKNESS_M = 0.15;
constexpr double ROOM_WIDTH_M = 8.9333333333;
constexpr double ROOM_HALF_WIDTH_M = 4.46666666665;
constexpr double ROOM_DEPTH_M = 5.4;
constexpr double DOOR_HALF_GAP_M = 0.7;
constexpr std::uint8_t WALL = 0;
constexpr std::uint8_t FURNITURE = 5;

// The expressions keep the exact operand order of the deck's layout, so the boxes' edges are
// the same doubles everywhere the deck is built.
void add_room_walls(const InteriorRoom& room, std::vector<ObstacleBox>& boxes) {
  const double x = room.x;
  const double z = room.z;
  const double h = WALL_HEIGHT_M;
  // Rooms on the near row open towards +z, those on the far row towards -z.
  const double zc = z < 7.0 ? 5.65 : 8.2;
  // Worked case: a near-row room such as z 0.2 gets its door wall from z 5.65 to 5.8, and a
  // far-row room such as z 8.4 gets it from 8.2 to 8.35.
  const double zc_end = zc + WALL_THICKNESS_M;
  // d is the room's middle in x. For the room at x 4.2 it is 8.66666666665, so the door gap runs
  // from 7.96666666665 to 9.36666666665.
  const double d = x + ROOM_HALF_WIDTH_M;
  const double e = x + ROOM_WIDTH_M;
  const double door_right = d + DOOR_HALF_GAP_M;
  const double side_left = x + (-WALL_THICKNESS_M);
  // The door wall is two boxes around the gap: the left one spans x to d - 0.7, and the right one
  // spans d + 0.7 to d + 0.7 + (e - d) - 0.7, which is e.
  boxes.push_back({{x, 0.0, zc}, {((d + (-DOOR_HALF_GAP_M)) - x) + x, h, zc_end}, WALL});
  boxes.push_back(
      {{door_right, 0.0, zc}, {((e - d) + (-DOOR_HALF_GAP_M)) + door_right, h, zc_end}, WALL});
  // Side walls stand outside the room in x, one from x - 0.15 to x and one from e to e + 0.15,
  // each ROOM_DEPTH_M deep from the room's z.
  boxes.push_back({{side_left, 0.0, z}, {side_left + WALL_THICKNESS_M, h, z + ROOM_DEPTH_M}, WALL});
  boxes.push_back({{e, 0.0, z}, {e + WALL_THICKNESS_M, h, z + ROOM_DEPTH_M}, WALL});
}

}  // namespace

std::vector<ObstacleBox> pioneer_interior_obstacles() {
  const double h = WALL_HEIGHT_M;
  std::vector<ObstacleBox> boxes = {
      {{0.0, 0.0, 0.0}, {32.0, h, 0.15}, WALL},
      {{0.0, 0.0, 13.85}, {32.0, h, 14.0}, WALL},
      {{0.0, 0.0, 0.0}, {0.15, h, 14.0}, WALL},
      {{31.85, 0.0, 0.0}, {32.0, h, 14.0}, WALL},
  };
  // Adds four boxes per room, 24 for the six rooms; with the four hull walls and six furniture
  // boxes the list ends at 34.
  for (const InteriorRoom& room : PIONEER_ROOMS) add_room_walls(room, boxes);
  // Far-row furniture spans z 9.4 to 10.2, near-row pieces z 1.2 to 2.0, each 1.4 high; the last
  // box stands apart at 1.3 high.
  const double far_row_furniture_end = 9.4 + 0.8;
  boxes.push_back({{5.2, 0.0, 9.4}, {7.0, 1.4, far_row_furniture_end}, FURNITURE});
  boxes.push_back({{14.5333333333, 0.0, 1.2}, {16.3333333333, 1.4, 2.0}, FURNITURE});
  boxes.push_back({{14.5333333333, 0.0, 9.4}, {16.3333333333, 1.4, far_row_furniture_end}, FURNITURE});
  boxes.push_back({{23.8666666667, 0.0, 1.2}, {25.6666666667, 1.4, 2.0}, FURNITURE});
  boxes.push_back({{23.8666666667, 0.0, 9.4}, {25.6666666667, 1.4, far_row_furniture_end}, FURNITURE});
  boxes.push_back({{0.7, 0.0, 6.45}, {1.0, 1.3, 7.55}, FURNITURE});
  return boxes;
}

}  // namespace brevane_protocol
