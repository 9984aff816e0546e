// The walkable interior deck of the pioneer hull: its six rooms and its obstacle boxes, in a
// frame of its own with the deck spanning x 0 to 32 and z 0 to 14.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "station_geometry.hpp"

namespace brevane_protocol {

// A room of the deck by its label and its lower corner in x and z.
struct InteriorRoom {
  std::string_view label;
  double x = 0.0;
  double z = 0.0;
};

inline constexpr std::array<InteriorRoom, 6> PIONEER_ROOMS = {{
    {"AIRLOCK / EVA", 4.2, 0.2},
    {"POWER CONTROL", 4.2, 8.4},
    {"DRONE WORKSHOP", 13.5333333333, 0.2},
    {"CARGO ACCESS", 13.5333333333, 8.4},
    {"STORES / SERVICE", 22.8666666667, 0.2},
    {"WORKSHOP", 22.8666666667, 8.4},
}};

// Four hull walls, four walls per room, then six furniture boxes: 34 in all.
std::vector<ObstacleBox> pioneer_interior_obstacles();

}  // namespace brevane_protocol
