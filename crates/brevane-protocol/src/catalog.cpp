#include "catalog.hpp"

#include <cmath>
#include <utility>

namespace brevane_protocol {

namespace {

constexpr std::uint64_t BELT_SIZE = 108;
constexpr std::uint64_t ASTEROIDS_PER_SYSTEM = 36;
// Two astronomical units along x: the belt centre of every system.
constexpr double BELT_CENTER_X = 299195741400.0;
// The golden angle to six decimals; consecutive asteroids spiral out without lining up.
constexpr double GOLDEN_ANGLE = 2.399963;
constexpr double GATE_RADIUS_M = 400.0;
constexpr double GATE_X = 8.0 * ASTRONOMICAL_UNIT_M;
constexpr double GATE_Z = 4.0 * ASTRONOMICAL_UNIT_M;

}  // namespace

std::vector<StarSystem> systems() {
  return {{1, "Junction"}, {2, "Ember Reach"}, {3, "Glassway"}};
}

std::vector<Stargate> gates() {
  return {
      {101, "Ember Gate", 1, 2, 201, {GATE_X, 0.0, -GATE_Z}, GATE_RADIUS_M},
      {201, "Junction Gate", 2, 1, 101, {-GATE_X, 0.0, -GATE_Z}, GATE_RADIUS_M},
      {202, "Glassway Gate", 2, 3, 301, {GATE_X, 0.0, GATE_Z}, GATE_RADIUS_M},
      {301, "Ember Gate", 3, 2, 202, {-GATE_X, 0.0, GATE_Z}, GATE_RADIUS_M},
  };
}

std::vector<Asteroid> asteroid_catalog(std::uint64_t total_ore) {
  const std::uint64_t share = total_ore / BELT_SIZE;
  const std::uint64_t remainder = total_ore % BELT_SIZE;
  std::vector<Asteroid> asteroids;
  asteroids.reserve(BELT_SIZE);
  for (std::uint64_t i = 0; i < BELT_SIZE; ++i) {
    // The place within the system drives the layout, so all three fields are identical.
    const std::uint64_t k = i % ASTEROIDS_PER_SYSTEM;
    const std::uint64_t system = i / ASTEROIDS_PER_SYSTEM;
    const double circle = 500.0 + 300.0 * static_cast<double>(k % 6);
    const double angle = static_cast<double>(k) * GOLDEN_ANGLE;
    const double level = static_cast<double>((7 * k) % 9);
    Asteroid asteroid;
    asteroid.id = i + 1;
    asteroid.system_id = static_cast<std::uint32_t>(system + 1);
    asteroid.name = "Ore asteroid " + std::to_string(i + 1);
    asteroid.position = {std::cos(angle) * circle + BELT_CENTER_X, 100.0 * level - 400.0,
                         circle * std::sin(angle)};
    asteroid.radius = 80.0 + 25.0 * static_cast<double>(k % 5);
    asteroid.ore = share + (i < remainder ? 1 : 0);
    asteroids.push_back(std::move(asteroid));
  }
  return asteroids;
}

void write_json(JsonWriter& w, const Asteroid& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("system_id", v.system_id);
  w.member("name", v.name);
  w.member("position", v.position);
  w.member("radius", v.radius);
  w.member("ore", v.ore);
  w.end_object();
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, Asteroid& v) {
  v = Asteroid{};
  return read_record(r, "struct Asteroid", required("id", v.id), required("system_id", v.system_id),
                     required("name", v.name), required("position", v.position), required("radius", v.radius),
                     required("ore", v.ore));
}
template Status read_json(JsonReader&, Asteroid&);
template Status read_json(ValueReader&, Asteroid&);

}  // namespace brevane_protocol
