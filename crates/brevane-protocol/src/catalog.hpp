// The fixed universe: three star systems, the four gates that chain them and the generated
// asteroid belt. Every call builds its rows anew from constants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "vec3.hpp"

namespace brevane_protocol {

// The catalog's length unit, in metres.
inline constexpr double ASTRONOMICAL_UNIT_M = 149597870700.0;

struct StarSystem {
  std::uint32_t id = 0;
  std::string name;

  friend bool operator==(const StarSystem&, const StarSystem&) = default;
};

struct Stargate {
  std::uint64_t id = 0;
  std::string name;
  std::uint32_t system_id = 0;
  std::uint32_t destination_system_id = 0;
  std::uint64_t destination_gate_id = 0;
  Vec3 position{};
  double radius = 0.0;

  friend bool operator==(const Stargate&, const Stargate&) = default;
};

struct Asteroid {
  std::uint64_t id = 0;
  std::uint32_t system_id = 0;
  std::string name;
  Vec3 position{};
  double radius = 0.0;
  std::uint64_t ore = 0;

  friend bool operator==(const Asteroid&, const Asteroid&) = default;
};

void write_json(JsonWriter& w, const Asteroid& v);

// Every member is required; the system id is not restricted to catalog systems.
template <class R>
Status read_json(R& r, Asteroid& v);

// Ids 1, 2, 3.
std::vector<StarSystem> systems();

// Ids 101, 201, 202, 301.
std::vector<Stargate> gates();

// The 108 belt asteroids in id order, 36 per system, with `total_ore` split evenly and the
// remainder going one unit each to the lowest ids.
std::vector<Asteroid> asteroid_catalog(std::uint64_t total_ore);

}  // namespace brevane_protocol
