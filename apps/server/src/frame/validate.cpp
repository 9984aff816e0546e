/*
 * Checks a World before it is stored: each module's own validate runs in a fixed order, then the
 * cargo limit, the asteroid reserve and conservation. The first failing check returns its error
 * and no later check runs. The asteroid sum is computed once and used by both final checks.
 */
#include "frame/validate.hpp"

#include "economy/assets.hpp"
#include "sim/drones.hpp"
#include "sim/mining.hpp"
#include "sim/remote_control.hpp"
#include "sim/resource_jobs.hpp"
#include "sim/station.hpp"
#include "sim/surface.hpp"
#include "sim/universe.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {

using brevane_protocol::Error;
using brevane_protocol::Status;

namespace {

// Wide enough that no sum of 64-bit values can overflow.
using Sum = OreSum;

// Credits held by all pilots must total this times the pilot count, e.g. 3000 for three pilots.
inline constexpr std::uint64_t STARTING_CREDITS = 1000;

Status check_active_cargo(const World& world) {
  for (const auto& [name, pilot] : world.pilots) {
    const auto& view = pilot.view;
    // A pilot's ore is capped by the capacity of its current ship class.
    if (view.ore > HULL_CARGO_CAPACITY[brevane_protocol::ship_class_index(view.ship_class)]) {
      return Error("active cargo exceeds hull capacity");
    }
  }
  return brevane_protocol::ok_status();
}

Sum asteroid_ore(const World& world) {
  Sum total = 0;
  for (const auto& asteroid : world.asteroids) total += asteroid.ore;
  return total;
}

Status check_conservation(const World& world, Sum in_asteroids) {
  Sum credits = 0;
  // Asteroids, pilots' holds, open orders and stored ore must together equal WORLD_ORE_TOTAL
  // exactly.
  Sum ore = in_asteroids;
  for (const auto& [name, pilot] : world.pilots) {
    credits += pilot.view.credits;
    ore += pilot.view.ore;
  }
  for (const auto& [id, order] : world.orders) ore += order.units;
  ore += assets::stored_ore(world);
  const Sum expected_credits = Sum{STARTING_CREDITS} * world.pilots.size();
  if (credits != expected_credits || ore != WORLD_ORE_TOTAL) {
    return Error("economic conservation invariant failed");
  }
  return brevane_protocol::ok_status();
}

}  // namespace

Status validate(const World& world) {
  BREVANE_TRY(station::validate(world));
  BREVANE_TRY(remote_control::validate(world));
  BREVANE_TRY(resource_jobs::validate(world));
  BREVANE_TRY(surface::validate(world));
  BREVANE_TRY(check_active_cargo(world));
  BREVANE_TRY(assets::validate(world));
  BREVANE_TRY(mining::validate(world));
  BREVANE_TRY(universe::validate_locks(world));
  BREVANE_TRY(drones::validate(world));
  const Sum in_asteroids = asteroid_ore(world);
  if (in_asteroids != world.belt_ore) return Error("asteroid reserve mismatch");
  return check_conservation(world, in_asteroids);
}

}  // namespace brevane_server
