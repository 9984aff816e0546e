/*
 * Tests the drone bookkeeping kept on pilots: emptying a fleet, moving older single-drone records
 * into numbered fleets, and checking every fleet in a world. Each test builds pilots with
 * fixtures::belt_pilot and drones with drone(), a recon drone that the checks accept as it stands.
 * ensure_fleets is tested for the order in which it numbers drones and for running out of
 * identifiers. validate is tested case by case on a two-pilot world; each case changes one fleet
 * and names the error it expects, or none.
 */
#include "drones.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::DroneClass;
using brevane_protocol::DroneMiningCycle;
using brevane_protocol::DroneMode;
using brevane_protocol::DroneView;
using brevane_protocol::PilotView;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Every field is set so the drone passes validate: 100 hit points is the top of the accepted 1 to
// 100, a signal of 1.0 is the top of 0 to 1, and Hold mode carries no mining cycle. Tests compare
// drones with ==, so two calls with the same id and class give equal drones.
DroneView drone(std::uint64_t id, DroneClass drone_class = DroneClass::recon) {
  DroneView d;
  d.id = id;
  d.drone_class = drone_class;
  d.hit_points = 100;
  d.signal_strength = 1.0;
  d.position = {10, 20, 30};
  d.heading = {1, 0, 0};
  d.mode = DroneMode::Hold{};
  return d;
}

TEST(DronesClear, EmptiesFleetAndMirror) {
  PilotView pilot = fixtures::belt_pilot("p", {0, 0, 0}).view;
  pilot.drones = {drone(1), drone(2)};
  // sync makes the single `drone` field mirror the first fleet entry, so clear is shown emptying
  // both the fleet and its mirror.
  drones::sync(pilot);
  EXPECT_EQ(pilot.drone, drone(1));
  drones::clear(pilot);
  EXPECT_TRUE(pilot.drones.empty());
  EXPECT_FALSE(pilot.drone.has_value());
}

TEST(DronesEnsureFleets, MovesLegacyMirrorDronesIntoEmptyFleets) {
  World world;
  world.next_drone_id = 7;
  auto add = [&](const std::string& name, std::vector<DroneView> fleet, std::optional<DroneView> mirror) {
    Pilot pilot = fixtures::belt_pilot(name, {0, 0, 0});
    pilot.view.drones = std::move(fleet);
    pilot.view.drone = std::move(mirror);
    world.pilots.emplace(name, std::move(pilot));
  };
  // Pilots are added out of name order, so the result shows that numbering follows the map's
  // ascending names rather than insertion order; a mirror id of 0 marks an unnumbered drone.
  add("b-unnumbered", {}, drone(0, DroneClass::mining));
  add("a-unnumbered", {}, drone(0));
  add("c-numbered", {}, drone(42));
  // A pilot that already has a fleet keeps it as it is: the stale mirror drone 9 is dropped rather
  // than added.
  add("d-stale-mirror", {drone(3), drone(4)}, drone(9));
  add("e-nothing", {}, std::nullopt);

  ASSERT_TRUE(drones::ensure_fleets(world).ok());

  auto fleet = [&](const std::string& name) { return world.pilots.at(name).view.drones; };
  // Unnumbered drones are numbered in ascending name order.
  EXPECT_EQ(fleet("a-unnumbered"), std::vector<DroneView>{drone(7)});
  EXPECT_EQ(fleet("b-unnumbered"), std::vector<DroneView>{drone(8, DroneClass::mining)});
  EXPECT_EQ(fleet("c-numbered"), std::vector<DroneView>{drone(42)});
  EXPECT_EQ(fleet("d-stale-mirror"), (std::vector<DroneView>{drone(3), drone(4)}));
  EXPECT_TRUE(fleet("e-nothing").empty());
  // Two drones were numbered, 7 and 8, so the counter moves from 7 to 9; the already numbered
  // drone 42 does not advance it.
  EXPECT_EQ(world.next_drone_id, 9u);
  // After ensure_fleets, each pilot's mirror is its first fleet drone, or empty when the fleet is
  // empty.
  for (const auto& [name, pilot] : world.pilots) {
    const std::optional<DroneView> first =
        pilot.view.drones.empty() ? std::nullopt : std::optional<DroneView>(pilot.view.drones.front());
    EXPECT_EQ(pilot.view.drone, first) << name;
  }
}

TEST(DronesEnsureFleets, RefusesToNumberPastTheLastIdentifier) {
  World world;
  // With the counter at its largest value, a drone that already has an id still passes, but
  // numbering a new one is refused.
  world.next_drone_id = kMax;
  Pilot pilot = fixtures::belt_pilot("p", {0, 0, 0});
  pilot.view.drone = drone(5);
  world.pilots.emplace("p", pilot);
  ASSERT_TRUE(drones::ensure_fleets(world).ok());  // a numbered drone needs no identifier

  // The first call moved drone 5 into the fleet, so the fleet is emptied here to make the
  // unnumbered mirror count again.
  world.pilots.at("p").view.drones.clear();
  world.pilots.at("p").view.drone = drone(0);
  auto status = drones::ensure_fleets(world);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "drone identity overflow");
}

// Pilot a holds drone 5 and the world has handed out ids below 100, so a drone may hold an id from
// 1 to 99, and each id only once across all pilots.
TEST(DronesValidate, RefusesBrokenFleets) {
  struct Case {
    std::string name;
    std::function<void(std::vector<DroneView>&)> change;  // on a valid one-recon fleet of drone 10
    std::string error;                                     // empty: valid
  };
  // Ids from 20 upward stay clear of drones 5 and 10 and below the counter of 100, so only the
  // fleet counts can fail.
  auto fleet_of = [](std::vector<DroneClass> classes) {
    std::vector<DroneView> fleet;
    std::uint64_t id = 20;
    for (DroneClass c : classes) fleet.push_back(drone(id++, c));
    return fleet;
  };
  auto mining_cycle = [](DroneView& d, std::uint64_t started, std::uint64_t completes) {
    d.mining_cycle = DroneMiningCycle{started, completes};
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const DroneClass R = DroneClass::recon, M = DroneClass::mining, A = DroneClass::attack;
  // The cases trace each limit. Fifteen drones with five per class pass, while a sixteenth drone
  // or a sixth of one class fails. A recon drone passes at 150.0000009 and fails at 150.0000011. A
  // mining drone at about 127.3 (90 on each of two axes) is refused. A destination exactly on the
  // sector bound passes, and one just past it fails. A mining cycle is accepted only in Mining
  // mode and only when it completes after it starts. An id of 0 is reported before bad hit points.
  const std::vector<Case> cases = {
      {"one recon", [](auto&) {}, ""},
      {"fifteen, five per class",
       [&](auto& f) { f = fleet_of({R, R, R, R, R, M, M, M, M, M, A, A, A, A, A}); }, ""},
      {"sixteen", [&](auto& f) { f = fleet_of({R, R, R, R, R, M, M, M, M, M, A, A, A, A, A, A}); },
       "drone fleet exceeds total cap"},
      {"six attack", [&](auto& f) { f = fleet_of({A, A, A, A, A, A}); }, "drone fleet exceeds class cap"},
      {"id 0", [](auto& f) { f[0].id = 0; }, "invalid drone identity"},
      {"id not yet handed out", [](auto& f) { f[0].id = 100; }, "invalid drone identity"},
      {"last handed-out id", [](auto& f) { f[0].id = 99; }, ""},
      {"id twice in a fleet", [](auto& f) { f.push_back(drone(10, DroneClass::attack)); }, "invalid drone identity"},
      {"id of another pilot's drone", [](auto& f) { f[0].id = 5; }, "invalid drone identity"},
      {"identity before hit points", [](auto& f) { f[0].id = 0; f[0].hit_points = 0; }, "invalid drone identity"},
      {"no hit points", [](auto& f) { f[0].hit_points = 0; }, "invalid drone hit points"},
      {"101 hit points", [](auto& f) { f[0].hit_points = 101; }, "invalid drone hit points"},
      {"one hit point", [](auto& f) { f[0].hit_points = 1; }, ""},
      {"position not a number", [&](auto& f) { f[0].position[2] = nan; }, "nonfinite drone state"},
      {"infinite velocity", [&](auto& f) { f[0].velocity[0] = inf; }, "nonfinite drone state"},
      {"heading not a number", [&](auto& f) { f[0].heading[1] = nan; }, "nonfinite drone state"},
      {"signal not a number", [&](auto& f) { f[0].signal_strength = nan; }, "invalid drone signal"},
      {"signal below 0", [](auto& f) { f[0].signal_strength = -0.01; }, "invalid drone signal"},
      {"signal above 1", [](auto& f) { f[0].signal_strength = 1.01; }, "invalid drone signal"},
      {"signal 0", [](auto& f) { f[0].signal_strength = 0.0; }, ""},
      {"recon just within its speed", [](auto& f) { f[0].velocity = {150.0000009, 0, 0}; }, ""},
      {"recon too fast", [](auto& f) { f[0].velocity = {150.0000011, 0, 0}; }, "drone speed exceeds limit"},
      {"mining drone at recon speed", [](auto& f) { f[0] = drone(10, DroneClass::mining); f[0].velocity = {0, 90, 90}; },
       "drone speed exceeds limit"},
      {"attack drone at full speed", [](auto& f) { f[0] = drone(10, DroneClass::attack); f[0].velocity = {0, 0, -200}; },
       ""},
      {"destination on the sector bound",
       [](auto& f) { f[0].mode = DroneMode::FlyTo{{-1.495978707e13, 0, 1.495978707e13}}; }, ""},
      {"destination beyond the sector", [](auto& f) { f[0].mode = DroneMode::FlyTo{{0, 1.4959787071e13, 0}}; },
       "invalid durable drone destination"},
      {"destination not a number", [&](auto& f) { f[0].mode = DroneMode::FlyTo{{nan, 0, 0}}; },
       "invalid durable drone destination"},
      {"flying with a mining cycle",
       [&](auto& f) { f[0].mode = DroneMode::FlyTo{{1, 2, 3}}; mining_cycle(f[0], 1, 2); },
       "invalid drone mining phase"},
      {"holding with a mining cycle", [&](auto& f) { mining_cycle(f[0], 1, 2); }, "invalid drone mining phase"},
      {"mining with a cycle", [&](auto& f) { f[0].mode = DroneMode::Mining{3}; mining_cycle(f[0], 1, 2); }, ""},
      {"mining without a cycle", [](auto& f) { f[0].mode = DroneMode::Mining{3}; }, ""},
      {"mining cycle of no length",
       [&](auto& f) { f[0].mode = DroneMode::Mining{3}; mining_cycle(f[0], 2, 2); }, "invalid drone mining phase"},
  };
  for (const Case& c : cases) {
    World world;
    // Each case gets a fresh world, so one case's change never reaches the next.
    world.next_drone_id = 100;
    Pilot first = fixtures::belt_pilot("a", {0, 0, 0});
    first.view.drones = {drone(5)};
    world.pilots.emplace("a", first);
    Pilot second = fixtures::belt_pilot("b", {0, 0, 0});
    second.view.drones = {drone(10)};
    // The change is made before b is emplaced, because the map stores its own copy of the pilot.
    c.change(second.view.drones);
    world.pilots.emplace("b", second);
    auto status = drones::validate(world);
    // The case's name labels any failure; an empty expected error means the fleet must pass.
    fixtures::expect_validation(status, c.error, c.name);
  }
}

}  // namespace
}  // namespace brevane_server
