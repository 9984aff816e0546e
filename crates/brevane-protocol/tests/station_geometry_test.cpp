/*
 * Pins the station and ship-interior layouts that serve as movement obstacles. Hangar and quarters
 * layouts are checked by exact value for the smallest and largest hulls, and the pioneer station
 * obstacles are checked box by box. Every other class must reuse the same boxes, shifted along z
 * by its hangar half width. The pioneer interior is checked for box count, kind split, bounds,
 * exact edges and door gaps. Exact EXPECT_EQ on doubles means any change in how these values are
 * computed, down to the last bit, fails here.
 */
#include "station_geometry.hpp"

#include <gtest/gtest.h>

#include "geometry.hpp"
#include "pioneer_interior.hpp"

namespace brevane_protocol {
namespace {

// Every ShipClass must appear here; the array's size is SHIP_CLASS_COUNT.
constexpr std::array<ShipClass, SHIP_CLASS_COUNT> ALL_CLASSES = {
    ShipClass::pioneer,  ShipClass::prospector, ShipClass::hauler,  ShipClass::vanguard,
    ShipClass::borealis, ShipClass::stratum,    ShipClass::monolith};

TEST(StationGeometryTest, HangarLayoutsOfTheSmallestAndLargestHull) {
  // The second value is half_width; the sweep below relies on the pioneer's being 39.
  EXPECT_EQ(hangar_layout(ShipClass::pioneer),
            (HangarLayout{56.0, 39.0, 38.0, {0.0, 9.0, 0.0}, {0.0, 0.0, 22.0}}));
  EXPECT_EQ(hangar_layout(ShipClass::monolith),
            (HangarLayout{2620.0, 1120.0, 1420.0, {0.0, 700.0, 0.0}, {0.0, 0.0, 1103.0}}));
}

TEST(StationGeometryTest, PioneerQuarters) {
  EXPECT_EQ(quarters_layout(ShipClass::pioneer),
            (QuartersLayout{{-9.0, 0.0, 26.0}, {9.0, 3.2, 38.0}, {0.0, 0.0, 26.0}, 4.0,
                            {6.0, 0.0, 29.6}}));
}

TEST(StationGeometryTest, PioneerQuartersObstacles) {
  // Boxes 0 to 4 are kind-0 walls: the two halves of the door wall, two side walls and the back
  // wall, all 3.2 high like the room. Boxes 5 to 9 are furniture of kinds 1 to 5.
  const std::vector<ObstacleBox> boxes = station_obstacles(ShipClass::pioneer);
  ASSERT_EQ(boxes.size(), 10u);
  // The wall towards the ship leaves the door open from x -2 to 2.
  EXPECT_EQ(boxes[0], (ObstacleBox{{-9.0, 0.0, 26.0}, {-2.0, 3.2, 26.3}, 0}));
  EXPECT_EQ(boxes[1], (ObstacleBox{{2.0, 0.0, 26.0}, {9.0, 3.2, 26.3}, 0}));
  EXPECT_EQ(boxes[2], (ObstacleBox{{-9.0, 0.0, 26.0}, {-8.7, 3.2, 38.0}, 0}));
  EXPECT_EQ(boxes[3], (ObstacleBox{{8.7, 0.0, 26.0}, {9.0, 3.2, 38.0}, 0}));
  EXPECT_EQ(boxes[4], (ObstacleBox{{-9.0, 0.0, 37.7}, {9.0, 3.2, 38.0}, 0}));
  EXPECT_EQ(boxes[5], (ObstacleBox{{-8.0, 0.0, 33.0}, {-5.0, 0.65, 37.0}, 1}));
  EXPECT_EQ(boxes[6], (ObstacleBox{{-7.0, 0.0, 27.5}, {-3.0, 0.9, 28.4}, 2}));
  EXPECT_EQ(boxes[7], (ObstacleBox{{4.0, 0.0, 28.0}, {8.0, 1.1, 29.2}, 3}));
  EXPECT_EQ(boxes[8], (ObstacleBox{{4.5, 0.0, 30.0}, {7.5, 0.6, 31.4}, 4}));
  EXPECT_EQ(boxes[9], (ObstacleBox{{6.5, 0.0, 35.0}, {8.2, 2.2, 37.6}, 5}));
}

// Every hull gets the same room, moved along z with the hangar's half width; the sofa stays
// reachable through the door.
TEST(StationGeometryTest, QuartersFollowTheHangarEdgeForEveryClass) {
  // Worked case: the pioneer door wall starts at z 26, which is 13 below its half width of 39. A
  // class with half width 1120 must put that box at z 1120 - 13 = 1107.
  const std::vector<ObstacleBox> pioneer = station_obstacles(ShipClass::pioneer);
  for (ShipClass ship_class : ALL_CLASSES) {
    SCOPED_TRACE(ship_class_index(ship_class));
    const double q = hangar_layout(ship_class).half_width;
    const std::vector<ObstacleBox> boxes = station_obstacles(ship_class);
    ASSERT_EQ(boxes.size(), pioneer.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(boxes[i].kind, pioneer[i].kind);
      // Only z moves between classes; x and the wall height stay the same.
      EXPECT_EQ(boxes[i].min[0], pioneer[i].min[0]);
      EXPECT_EQ(boxes[i].max[1], pioneer[i].max[1]);
      EXPECT_NEAR(boxes[i].min[2] - q, pioneer[i].min[2] - 39.0, 1e-9);
      EXPECT_NEAR(boxes[i].max[2] - q, pioneer[i].max[2] - 39.0, 1e-9);
    }
    const QuartersLayout quarters = quarters_layout(ship_class);
    // The room's far edge is the back wall's outer face, and the door sits at the door wall's near
    // face. The sofa is 3.6 in from room_min, which for the pioneer is 26 + 3.6 = 29.6.
    EXPECT_EQ(quarters.room_max[2], boxes[4].max[2]);
    EXPECT_EQ(quarters.door_center[2], boxes[0].min[2]);
    EXPECT_EQ(quarters.sofa_seat[2], 3.6 + quarters.room_min[2]);
    // The room lies beside the docked hull, inside the hangar.
    EXPECT_GT(quarters.room_min[2], hangar_layout(ship_class).boarding_marker[2] - 3.0);
  }
}

TEST(PioneerInteriorTest, HasHullWallsRoomWallsAndFurniture) {
  // There are 34 boxes, all within x 0 to 32 and z 0 to 14, each with a positive extent on every
  // axis. Boxes 0 to 27 are kind-0 walls: the hull first, then four walls per room from index 4.
  // Boxes 28 to 33 are kind-5 furniture.
  const std::vector<ObstacleBox> boxes = pioneer_interior_obstacles();
  ASSERT_EQ(boxes.size(), 34u);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(boxes[i].kind, i < 28 ? 0 : 5);
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_LT(boxes[i].min[axis], boxes[i].max[axis]);
      EXPECT_GE(boxes[i].min[axis], 0.0);
    }
    EXPECT_LE(boxes[i].max[0], 32.0);
    EXPECT_LE(boxes[i].max[2], 14.0);
  }
  EXPECT_EQ(boxes[0], (ObstacleBox{{0.0, 0.0, 0.0}, {32.0, 3.2, 0.15}, 0}));
  EXPECT_EQ(boxes[3], (ObstacleBox{{31.85, 0.0, 0.0}, {32.0, 3.2, 14.0}, 0}));
}

TEST(PioneerInteriorTest, AirlockRoomWallsHaveExactEdges) {
  const std::vector<ObstacleBox> boxes = pioneer_interior_obstacles();
  ASSERT_EQ(boxes.size(), 34u);
  // Values such as 5.6000000000000005 are compared exactly, so the order of the arithmetic that
  // produces them must be kept.
  EXPECT_EQ(boxes[4].min, (Vec3{4.2, 0.0, 5.65}));
  EXPECT_EQ(boxes[4].max[0], 7.96666666665);
  EXPECT_EQ(boxes[5].min[0], 9.36666666665);
  EXPECT_NEAR(boxes[5].max[0], 13.1333333333, 1e-9);
  EXPECT_EQ(boxes[6].min, (Vec3{4.05, 0.0, 0.2}));
  EXPECT_EQ(boxes[6].max, (Vec3{4.2, 3.2, 5.6000000000000005}));
  EXPECT_NEAR(boxes[7].min[0], 13.1333333333, 1e-9);
  EXPECT_NEAR(boxes[7].max[0], 13.2833333333, 1e-9);
  EXPECT_EQ(boxes[7].max[2], 5.6000000000000005);
  // Far-row furniture ends one unit in the last place above 10.2.
  EXPECT_EQ(boxes[28], (ObstacleBox{{5.2, 0.0, 9.4}, {7.0, 1.4, 10.200000000000001}, 5}));
  EXPECT_EQ(boxes[33], (ObstacleBox{{0.7, 0.0, 6.45}, {1.0, 1.3, 7.55}, 5}));
}

TEST(PioneerInteriorTest, CorridorIsOpenAndDoorsAreCentred) {
  const std::vector<ObstacleBox> boxes = pioneer_interior_obstacles();
  ASSERT_EQ(boxes.size(), 34u);
  for (std::size_t i = 4; i < 28; ++i) {
    SCOPED_TRACE(i);
    // Wall index i belongs to room (i - 4) / 4. Near-row walls stay at or below z 5.8 and far-row
    // walls start at 8.2 or beyond, so the corridor between them is free.
    const bool near_row = PIONEER_ROOMS[(i - 4) / 4].z < 7.0;
    if (near_row) {
      EXPECT_LE(boxes[i].max[2], 5.8 + 1e-9);
    } else {
      EXPECT_GE(boxes[i].min[2], 8.2);
    }
  }
  // Rooms come in pairs that share a door centre, so the room / 2 index picks the centre.
  constexpr double door_centres[] = {8.66666666665, 17.99999999995, 27.33333333335};
  for (std::size_t room = 0; room < PIONEER_ROOMS.size(); ++room) {
    SCOPED_TRACE(room);
    const ObstacleBox& left = boxes[4 + 4 * room];
    const ObstacleBox& right = boxes[5 + 4 * room];
    // Worked case: room 0's gap is 9.36666666665 - 7.96666666665 = 1.4, centred at 8.66666666665.
    EXPECT_NEAR(right.min[0] - left.max[0], 1.4, 1e-9);
    EXPECT_NEAR((right.min[0] + left.max[0]) / 2.0, door_centres[room / 2], 1e-9);
    EXPECT_EQ(left.min[2], right.min[2]);
    EXPECT_EQ(left.min[2], PIONEER_ROOMS[room].z < 7.0 ? 5.65 : 8.2);
  }
}

}  // namespace
}  // namespace brevane_protocol
