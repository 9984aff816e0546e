/*
 * Tests the drone rules of the simulation: keeping each pilot's fleet in step with its first-drone
 * mirror, validating stored fleets, refusing or carrying out drone commands, and moving drones
 * through flight, return, mining and attack as time passes. Most tests build scene(), a belt with
 * two resting pilots and four drones, change one thing, then call drones::execute,
 * drones::advance, drones::invalidate or drones::orbit. Each call takes an explicit instant, and a
 * drone's updated_at_ms marks the time it was last moved, so tests control how far a drone travels
 * by stamping that field. Refusals and mining outcomes are tables run as parameterised suites
 * named after their rows.
 */
#include "sim/drones.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "geometry.hpp"
#include "printers.hpp"
#include "saturating.hpp"
#include "vec3.hpp"
#include "sim/flight.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::DroneClass;
using brevane_protocol::DroneMiningCycle;
using brevane_protocol::DroneMode;
using brevane_protocol::DroneView;
using brevane_protocol::EconomicEvent;
using brevane_protocol::Location;
using brevane_protocol::NavigationTarget;
using brevane_protocol::OreMined;
using brevane_protocol::PilotView;
using brevane_protocol::PowerState;
using brevane_protocol::Request;
using brevane_protocol::Vec3;
using brevane_protocol::vec3_add;
using brevane_protocol::vec3_distance;

// The largest uint64 value, used to leave no drone identifier to hand out.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A recon-class drone by default, holding at full 100 hit points with full signal, at a fixed
// position and facing +x.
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
  // sync copies the first fleet drone into the single-drone mirror field; clear then empties both.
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
  // b is added before a, so the ids handed out show numbering follows name order, not insertion
  // order.
  add("b-unnumbered", {}, drone(0, DroneClass::mining));
  add("a-unnumbered", {}, drone(0));
  add("c-numbered", {}, drone(42));
  // A pilot whose fleet already has drones keeps it; its mirror drone 9 is dropped and replaced by
  // the fleet's first drone.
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
  // Only the two unnumbered drones took identifiers: 7 and 8, leaving 9; drone 42 keeps its own id
  // and takes none.
  EXPECT_EQ(world.next_drone_id, 9u);
  // After ensure_fleets every pilot's mirror equals the first drone of its fleet, or is empty when
  // the fleet is.
  for (const auto& [name, pilot] : world.pilots) {
    const std::optional<DroneView> first =
        pilot.view.drones.empty() ? std::nullopt : std::optional<DroneView>(pilot.view.drones.front());
    EXPECT_EQ(pilot.view.drone, first) << name;
  }
}

TEST(DronesEnsureFleets, RefusesToNumberPastTheLastIdentifier) {
  World world;
  // With the counter at the largest value, handing out an id would leave nothing to advance to.
  world.next_drone_id = kMax;
  Pilot pilot = fixtures::belt_pilot("p", {0, 0, 0});
  pilot.view.drone = drone(5);
  world.pilots.emplace("p", pilot);
  ASSERT_TRUE(drones::ensure_fleets(world).ok());  // a numbered drone needs no identifier

  // An id-0 drone in the mirror needs a new identifier, which the exhausted counter cannot give.
  world.pilots.at("p").view.drones.clear();
  world.pilots.at("p").view.drone = drone(0);
  auto status = drones::ensure_fleets(world);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "drone identity overflow");
}

TEST(DronesValidate, RefusesBrokenFleets) {
  struct Case {
    std::string name;
    // Each change is applied to b's fleet holding drone 10, while a owns drone 5 and the world's
    // next id is 100, so valid ids lie in 1..99 and must not repeat across pilots.
    std::function<void(std::vector<DroneView>&)> change;  // on a valid one-recon fleet of drone 10
    std::string error;                                     // empty: valid
  };
  auto fleet_of = [](std::vector<DroneClass> classes) {
    std::vector<DroneView> fleet;
    // Fleets built here start at id 20 to stay clear of drones 5 and 10.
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
  // Limits shown by the cases: 15 drones in all and 5 per class; 1 to 100 hit points; signal from
  // 0 to 1; recon at most 150 m/s (with about 1e-6 m/s allowed over), attack 200 m/s, and mining
  // refused at about 127 m/s; destinations within ±1.495978707e13 m on every axis, bound included;
  // a mining cycle only in Mining mode and only if it ends after it starts.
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
    world.next_drone_id = 100;
    Pilot first = fixtures::belt_pilot("a", {0, 0, 0});
    first.view.drones = {drone(5)};
    world.pilots.emplace("a", first);
    Pilot second = fixtures::belt_pilot("b", {0, 0, 0});
    second.view.drones = {drone(10)};
    c.change(second.view.drones);
    world.pilots.emplace("b", second);
    auto status = drones::validate(world);
    // An empty expected error means the world must validate.
    fixtures::expect_validation(status, c.error, c.name);
  }
}

// ---- A small belt scene -----------------------------------------------------------------------

constexpr std::uint64_t kNow = 2'000'000'000;
// Capacitor size of hull 0, given to both pilots in the scene.
const std::uint64_t kCapacitor = HULL_CAPACITOR_J[0];

Vec3 plus(const Vec3& a, const Vec3& b) { return vec3_add(a, b); }

// Asteroid 1 is at (belt x + 500, -400, 0) with radius 80; offsets along y stay exact.
Vec3 above_asteroid_one(const World& world, double height) {
  const auto& rock = world.asteroids[0];
  // Belt coordinates are large, so only y is offset; x and z are copied exactly and distances
  // along y stay exact.
  return {rock.position[0], rock.position[1] + height, rock.position[2]};
}

DroneView launched(std::uint64_t id, DroneClass drone_class, const Vec3& position) {
  DroneView d = drone(id, drone_class);
  d.position = position;
  // Stamped with kNow, so advancing at kNow gives a launched drone no time to move.
  d.updated_at_ms = kNow;
  return d;
}

// "ace" rests 500 m above asteroid 1's surface with a confirmed lock on it and three drones
// beside it: recon 1, mining 2 and attack 3. "bob" rests 2 km away with attack drone 4.
// Both capacitors are full.
World scene() {
  World world = default_world();
  // The asteroid's radius is 80 m, so 580 m from its centre places the ship 500 m above its
  // surface.
  const Vec3 ship = above_asteroid_one(world, 80.0 + 500.0);
  Pilot ace = fixtures::belt_pilot("ace", ship);
  ace.view.locked_asteroids = {1};
  // The fields are charge, capacity, regeneration, a time stamp and a last value left at 0, which
  // the mining test shows being reset to the draw time.
  ace.view.power = PowerState{kCapacitor, kCapacitor, HULL_REGEN_W[0], 5, 0};
  // These offsets are formation slots 0, 1 and 2 of an unturned ship, matching where launches
  // would put them.
  ace.view.drones = {launched(1, DroneClass::recon, plus(ship, {136, 59, 0})),
                     launched(2, DroneClass::mining, plus(ship, {136, 59, 24})),
                     launched(3, DroneClass::attack, plus(ship, {136, 59, -24}))};
  const Vec3 bob_ship = plus(ship, {0, 0, 2000});
  Pilot bob = fixtures::belt_pilot("bob", bob_ship);
  bob.view.power = ace.view.power;
  bob.view.drones = {launched(4, DroneClass::attack, plus(bob_ship, {136, 59, 0}))};
  world.pilots.emplace("ace", std::move(ace));
  world.pilots.emplace("bob", std::move(bob));
  // The next launch receives id 5; ensure_fleets also fills both mirrors from the fleets.
  world.next_drone_id = 5;
  EXPECT_TRUE(drones::ensure_fleets(world).ok());
  return world;
}

PilotView& pilot_of(World& world, const std::string& name) { return world.pilots.at(name).view; }
const Vec3& ship_of(World& world, const std::string& name) { return pilot_of(world, name).flight->position; }

DroneView& drone_of(World& world, const std::string& name, std::uint64_t id) {
  for (DroneView& d : pilot_of(world, name).drones) {
    if (d.id == id) return d;
  }
  ADD_FAILURE() << name << " has no drone " << id;
  static DroneView missing;
  return missing;
}

void fill_fleet(PilotView& pilot, std::uint64_t first_id, std::vector<DroneClass> classes) {
  pilot.drones.clear();
  std::uint64_t id = first_id;
  for (DroneClass c : classes) {
    // Each drone sits 10 m per id along z from the others, so their positions differ.
    pilot.drones.push_back(launched(id, c, plus(pilot.flight->position, {136, 59, 10.0 * static_cast<double>(id)})));
    ++id;
  }
  drones::sync(pilot);
}

Request navigate_to(std::uint64_t id, const Vec3& position) { return Request::DroneNavigateById{id, position}; }
Request attack(std::uint64_t id, const std::string& pilot, std::uint64_t target) {
  return Request::AssignAttackDrone{id, pilot, target};
}
Request orbit(std::uint64_t id, NavigationTarget target) {
  Request::OrbitDrone command;
  command.id = id;
  command.target = std::move(target);
  return command;
}
Request orbit_asteroid(std::uint64_t id, std::uint64_t asteroid) {
  return orbit(id, NavigationTarget::Asteroid{asteroid});
}

// Renders events as "pilot units;" for ore mined and "other;" otherwise, so one string comparison
// checks kind, amount and order.
std::string mined(const std::vector<EconomicEvent>& events) {
  std::string text;
  for (const EconomicEvent& event : events) {
    const auto* ore = std::get_if<OreMined>(&event);
    text += ore != nullptr ? ore->pilot + " " + std::to_string(ore->units) + ";" : "other;";
  }
  return text;
}

// ---- Refusals ---------------------------------------------------------------------------------

struct DroneRefusal {
  const char* name;
  std::function<void(World&)> change;
  std::function<Request(World&)> request;
  const char* message;
  // Defaults to ace, the pilot whose drones scene() sets up.
  std::string pilot = "ace";
};

// Lets googletest print a row by its name instead of its bytes.
void PrintTo(const DroneRefusal& c, std::ostream* out) { *out << c.name; }

const auto kNoChange = [](World&) {};
const auto kHold = [](World&) -> Request { return Request::DroneHoldById{1}; };
const auto kLaunchRecon = [](World&) -> Request { return Request::LaunchDrone{}; };

const DroneRefusal kDroneRefusals[] = {
    {"UnknownPilot", kNoChange, kHold, "pilot missing", "nobody"},
    {"Docked", [](World& w) { pilot_of(w, "ace").location = Location::Docked{}; }, kLaunchRecon,
     "drone operations require undocked normal space"},
    {"InWarp", [](World& w) { pilot_of(w, "ace").location = Location::InTransit{{}, kNow + 1000}; }, kHold,
     "drone operations require undocked normal space"},
    {"NoShipPosition", [](World& w) { pilot_of(w, "ace").flight.reset(); }, kHold, "ship position unavailable"},
    {"SecondSingleRecon", kNoChange, kLaunchRecon,
     "recon drone already deployed; use fleet launch for additional drones"},
    {"SixthRecon",
     [](World& w) {
       using enum DroneClass;
       fill_fleet(pilot_of(w, "ace"), 10, {recon, recon, recon, recon, recon});
     },
     [](World&) -> Request { return Request::LaunchDroneClass{DroneClass::recon}; }, "five drones per class maximum"},
    {"FifteenDronesAlready",
     [](World& w) {
       using enum DroneClass;
       fill_fleet(pilot_of(w, "ace"), 10,
                  {recon, recon, recon, recon, mining, mining, mining, mining, mining, attack, attack, attack, attack,
                   attack, attack});
     },
     [](World&) -> Request { return Request::LaunchDroneClass{DroneClass::recon}; }, "five drones per class maximum"},
    {"NoIdentifierLeft", [](World& w) { w.next_drone_id = brevane_protocol::U64_MAX; },
     [](World&) -> Request { return Request::LaunchDroneClass{DroneClass::mining}; }, "drone identity overflow"},
    {"RecallFromAnEmptyFleet", [](World& w) { drones::clear(pilot_of(w, "ace")); },
     [](World&) -> Request { return Request::RecallDrone{}; }, "no deployed drone"},
    {"HoldAnEmptyFleet", [](World& w) { drones::clear(pilot_of(w, "ace")); },
     [](World&) -> Request { return Request::DroneHold{}; }, "no deployed drone"},
    {"RecallAnotherPilotsDrone", kNoChange, [](World&) -> Request { return Request::RecallDroneById{4}; },
     "drone is not owned by this pilot"},
    {"OrbitWithAnUnknownDrone", kNoChange, [](World&) -> Request { return orbit_asteroid(77, 1); },
     "drone is not owned by this pilot"},
    {"HoldOutOfContact",
     [](World& w) { drone_of(w, "ace", 1).position = plus(ship_of(w, "ace"), {0, 10000, 0}); }, kHold,
     "drone control signal lost; autonomous return active"},
    {"FirstDroneOutOfContact",
     [](World& w) { drone_of(w, "ace", 1).position = plus(ship_of(w, "ace"), {0, -12000, 0}); },
     [](World& w) -> Request { return Request::DroneNavigate{ship_of(w, "ace")}; },
     "drone control signal lost; autonomous return active"},
    {"DestinationOutsideTheSector", kNoChange, [](World&) -> Request { return navigate_to(1, {0, 1.5e13, 0}); },
     "invalid drone destination"},
    {"DestinationNotANumber", kNoChange,
     [](World&) -> Request { return navigate_to(1, {std::nan(""), 0, 0}); }, "invalid drone destination"},
    {"DestinationBeyondControl", kNoChange,
     [](World& w) -> Request { return navigate_to(1, plus(ship_of(w, "ace"), {0, 10000.5, 0})); },
     "drone destination outside control range"},
    {"ReconMining", kNoChange, [](World&) -> Request { return Request::AssignMiningDrone{1, 1}; },
     "only mining drones can extract ore"},
    {"MiningWithoutLock", kNoChange, [](World&) -> Request { return Request::AssignMiningDrone{2, 2}; },
     "confirmed target lock required"},
    {"MiningLockStillPending",
     [](World& w) { pilot_of(w, "ace").target_locks = {{2, kNow, kNow + 4000}}; },
     [](World&) -> Request { return Request::AssignMiningDrone{2, 2}; }, "confirmed target lock required"},
    {"MiningAMissingAsteroid", [](World& w) { pilot_of(w, "ace").locked_asteroids = {999}; },
     [](World&) -> Request { return Request::AssignMiningDrone{2, 999}; }, "asteroid missing"},
    {"MiningInAnotherSystem", [](World& w) { pilot_of(w, "ace").locked_asteroids = {37}; },
     [](World&) -> Request { return Request::AssignMiningDrone{2, 37}; }, "asteroid unavailable"},
    {"MiningAnEmptyAsteroid",
     [](World& w) {
       // The ore moves to another asteroid rather than disappearing, so the world still balances;
       // only asteroid 1, stored at index 0, is empty.
       w.asteroids[1].ore += w.asteroids[0].ore;
       w.asteroids[0].ore = 0;
     },
     [](World&) -> Request { return Request::AssignMiningDrone{2, 1}; }, "asteroid unavailable"},
    {"MiningIntoAFullHold", [](World& w) { pilot_of(w, "ace").ore = HULL_CARGO_CAPACITY[0]; },
     [](World&) -> Request { return Request::AssignMiningDrone{2, 1}; }, "cargo full"},
    {"MiningDroneAttacking", kNoChange, [](World&) -> Request { return attack(2, "bob", 4); },
     "only attack drones can engage"},
    {"AttackingOwnDroneIsRefusedBeforeLookingItUp", kNoChange,
     [](World&) -> Request { return attack(3, "ace", 999); }, "cannot attack own drone"},
    {"AttackingAnUnknownPilot", kNoChange, [](World&) -> Request { return attack(3, "nobody", 4); },
     "target pilot missing"},
    {"AttackingADockedPilot", [](World& w) { pilot_of(w, "bob").location = Location::Docked{}; },
     [](World&) -> Request { return attack(3, "bob", 4); }, "target not in this system's normal space"},
    {"AttackingIntoAnotherSystem", [](World& w) { pilot_of(w, "bob").system_id = 2; },
     [](World&) -> Request { return attack(3, "bob", 4); }, "target not in this system's normal space"},
    {"AttackingAnUnknownDrone", kNoChange, [](World&) -> Request { return attack(3, "bob", 1); },
     "target drone missing"},
    {"AttackingADestroyedDrone", [](World& w) { drone_of(w, "bob", 4).hit_points = 0; },
     [](World&) -> Request { return attack(3, "bob", 4); }, "target drone missing"},
    {"OrbitingTheStation", kNoChange,
     [](World&) -> Request { return orbit(1, NavigationTarget::Station{}); },
     "orbit requires an available asteroid or pilot"},
    {"OrbitingAGate", kNoChange,
     [](World&) -> Request { return orbit(1, NavigationTarget::Gate{101}); },
     "orbit requires an available asteroid or pilot"},
    {"OrbitingAnUnknownAsteroid", kNoChange, [](World&) -> Request { return orbit_asteroid(1, 999); },
     "orbit requires an available asteroid or pilot"},
    {"OrbitingADockedPilot", [](World& w) { pilot_of(w, "bob").location = Location::Docked{}; },
     [](World&) -> Request { return orbit(1, NavigationTarget::Pilot{"bob"}); },
     "orbit requires an available asteroid or pilot"},
    {"OrbitingAnAsteroidOfAnotherSystem", kNoChange, [](World&) -> Request { return orbit_asteroid(1, 37); },
     "orbit target is in another system"},
    {"OrbitingACentreExactlyAtTheControlRange",
     [](World& w) { pilot_of(w, "ace").flight->position = above_asteroid_one(w, 10000.0); },
     [](World&) -> Request { return orbit_asteroid(1, 1); }, "orbit target outside control range"},
};

class DroneCommandRefusal : public ::testing::TestWithParam<DroneRefusal> {};

TEST_P(DroneCommandRefusal, IsRefusedWithItsMessageAndChangesNothing) {
  const DroneRefusal& c = GetParam();
  World world = scene();
  c.change(world);
  const Request request = c.request(world);
  // The world is copied after the case has changed it, so the comparison checks only what execute
  // did.
  const World before = world;
  const auto status = drones::execute(world, c.pilot, request, kNow + 10);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), c.message);
  EXPECT_TRUE(world == before) << "a refused drone command changed the world";
}

// Test names are taken from the row names so a failing row is reported by name.
INSTANTIATE_TEST_SUITE_P(Table, DroneCommandRefusal, ::testing::ValuesIn(kDroneRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Commands ---------------------------------------------------------------------------------

// Belt coordinates are near 3e11 m, where a double resolves about 6e-5 m.
void expect_near(const Vec3& actual, const Vec3& expected, const char* what) {
  // A tolerance of 1e-4 m sits just above the resolution of belt coordinates.
  for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(actual[axis], expected[axis], 1e-4) << what << " axis " << axis;
}

TEST(DronesLaunch, TakesTheFirstFreeFormationSlotTurnedWithTheShip) {
  World world = scene();
  PilotView& ace = pilot_of(world, "ace");
  drones::clear(ace);
  // A quarter turn about z: the ship's own x axis points along +y.
  const double half = std::numbers::pi / 4.0;
  // The quaternion is (x, y, z, w) for 90° about z; slot 0 at (136, 59, 0) in ship axes turns into
  // (-59, 136, 0) in the world.
  ace.flight->orientation = {0.0, 0.0, std::sin(half), std::cos(half)};
  ace.flight->heading = {0.0, 1.0, 0.0};
  const Vec3 ship = ace.flight->position;

  ASSERT_TRUE(drones::execute(world, "ace", Request::LaunchDrone{}, kNow).ok());
  ASSERT_EQ(ace.drones.size(), 1u);
  const DroneView& first = ace.drones[0];
  expect_near(first.position, plus(ship, {-59, 136, 0}), "slot 0");
  // The id comes from next_drone_id (5), which advances to 6.
  EXPECT_EQ(first.id, 5u);
  EXPECT_EQ(world.next_drone_id, 6u);
  EXPECT_EQ(first.drone_class, DroneClass::recon);
  EXPECT_EQ(first.hit_points, 100u);
  EXPECT_EQ(first.heading, (Vec3{0.0, 1.0, 0.0}));
  EXPECT_TRUE(first.mode.is<DroneMode::Hold>());
  EXPECT_EQ(first.updated_at_ms, kNow);
  // The launch stores the signal computed from the drone and ship positions.
  EXPECT_DOUBLE_EQ(first.signal_strength, brevane_protocol::drone_signal_strength(first.position, ship));
  EXPECT_EQ(ace.drone, first);
}

TEST(DronesLaunch, FillsTheRowOfFiveThenStartsTheNext) {
  World world = scene();
  PilotView& ace = pilot_of(world, "ace");
  drones::clear(ace);
  const Vec3 ship = ace.flight->position;
  // A single recon launch, then fleet launches of recon up to the class's five.
  ASSERT_TRUE(drones::execute(world, "ace", Request::LaunchDrone{}, kNow).ok());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(drones::execute(world, "ace", Request::LaunchDroneClass{DroneClass::recon}, kNow).ok()) << i;
  }
  // Slots of a row alternate along z at 24 m steps: 0, +24, -24, +48, -48.
  const Vec3 row[] = {{136, 59, 0}, {136, 59, 24}, {136, 59, -24}, {136, 59, 48}, {136, 59, -48}};
  for (int i = 0; i < 5; ++i) expect_near(ace.drones[i].position, plus(ship, row[i]), "first row");

  ASSERT_TRUE(drones::execute(world, "ace", Request::LaunchDroneClass{DroneClass::mining}, kNow).ok());
  // The sixth slot starts a new row 24 m further along y, at 59 + 24 = 83.
  expect_near(ace.drones[5].position, plus(ship, {136, 83, 0}), "slot 5");
  // A slot that a drone has left is free again.
  ace.drones[1].position = plus(ship, {0, -500, 0});
  ASSERT_TRUE(drones::execute(world, "ace", Request::LaunchDroneClass{DroneClass::attack}, kNow).ok());
  // Slots are judged by where drones are now, so the first free one is slot 1, not a new one.
  expect_near(ace.drones[6].position, plus(ship, {136, 59, 24}), "freed slot 1");
}

TEST(DronesCommands, SetTheModeAndStartItAfresh) {
  World world = scene();
  DroneView& mining = drone_of(world, "ace", 2);
  mining.mode = DroneMode::Mining{1};
  mining.mining_cycle = DroneMiningCycle{kNow - 10, kNow + 100};
  mining.velocity = {3, 0, 0};
  // A destination exactly at the 10000 m control range is accepted.
  const Vec3 edge = plus(ship_of(world, "ace"), {0, 10000, 0});
  ASSERT_TRUE(drones::execute(world, "ace", navigate_to(2, edge), kNow + 50).ok());
  const DroneView& flying = drone_of(world, "ace", 2);
  EXPECT_EQ(flying.mode, DroneMode{DroneMode::FlyTo{edge}}) << "a destination exactly at the control range";
  // A new mode drops the mining cycle, zeroes velocity and stamps the command time.
  EXPECT_FALSE(flying.mining_cycle.has_value());
  EXPECT_EQ(flying.velocity, (Vec3{0, 0, 0}));
  EXPECT_EQ(flying.updated_at_ms, kNow + 50);

  ASSERT_TRUE(drones::execute(world, "ace", attack(3, "bob", 4), kNow + 60).ok());
  EXPECT_EQ(drone_of(world, "ace", 3).mode, DroneMode{(DroneMode::Attacking{"bob", 4})});
  ASSERT_TRUE(drones::execute(world, "ace", orbit(1, NavigationTarget::Pilot{"ace"}), kNow).ok());
  ASSERT_TRUE(drones::execute(world, "ace", orbit_asteroid(2, 1), kNow).ok());
  ASSERT_TRUE(drones::execute(world, "ace", Request::AssignMiningDrone{2, 1}, kNow).ok());
  EXPECT_EQ(drone_of(world, "ace", 2).mode, DroneMode{DroneMode::Mining{1}});
  // The mirror follows the first drone.
  EXPECT_EQ(pilot_of(world, "ace").drone, drone_of(world, "ace", 1));
}

TEST(DronesCommands, RepeatingTheCurrentModeChangesNothing) {
  World world = scene();
  DroneView& attacker = drone_of(world, "ace", 3);
  attacker.mode = DroneMode::Attacking{"bob", 4};
  attacker.attack_ready_at_ms = kNow + 300;
  const World before = world;
  // Reissuing the mode a drone already has must keep its attack readiness and time stamp, so the
  // world copy stays equal.
  ASSERT_TRUE(drones::execute(world, "ace", attack(3, "bob", 4), kNow + 100).ok());
  ASSERT_TRUE(drones::execute(world, "ace", Request::DroneHoldById{1}, kNow + 100).ok());
  ASSERT_TRUE(drones::execute(world, "ace", Request::DroneHold{}, kNow + 100).ok());
  EXPECT_TRUE(world == before) << "a repeated order restarted the drone";
}

TEST(DronesCommands, ADroneOutOfContactCanStillBeRecalled) {
  World world = scene();
  drone_of(world, "ace", 1).position = plus(ship_of(world, "ace"), {0, 12000, 0});
  // At 12000 m drone 1 is out of contact, so hold is refused while recall is accepted.
  EXPECT_FALSE(drones::execute(world, "ace", Request::DroneHold{}, kNow).ok());
  ASSERT_TRUE(drones::execute(world, "ace", Request::RecallDrone{}, kNow).ok());
  EXPECT_TRUE(drone_of(world, "ace", 1).mode.is<DroneMode::Returning>());
  // The stored signal is not consulted: a drone back in reach takes orders at once.
  drone_of(world, "ace", 2).signal_strength = 0.0;
  EXPECT_TRUE(drones::execute(world, "ace", Request::DroneHoldById{2}, kNow).ok());
}

// ---- Simulation -------------------------------------------------------------------------------

TEST(DronesAdvance, AFlyingDroneMovesAtItsSpeedAndHoldsOnArrival) {
  World world = scene();
  DroneView& recon = drone_of(world, "ace", 1);
  const Vec3 destination = plus(recon.position, {0, 0, 300});
  recon.mode = DroneMode::FlyTo{destination};
  recon.updated_at_ms = kNow - 1000;
  std::vector<EconomicEvent> events;
  // Recon flies at 150 m/s: 1 s covers 150 m of the 300 m, leaving 150 m and velocity (0, 0, 150).
  drones::advance(world, kNow, events);
  const DroneView& halfway = drone_of(world, "ace", 1);
  EXPECT_NEAR(vec3_distance(halfway.position, destination), 150.0, 1e-9);
  expect_near(halfway.velocity, {0, 0, 150}, "velocity");
  EXPECT_TRUE(halfway.mode.is<DroneMode::FlyTo>());

  // Two more seconds would take it past the target, so it stops there, zeroes its velocity and
  // switches to Hold.
  drones::advance(world, kNow + 2000, events);
  const DroneView& arrived = drone_of(world, "ace", 1);
  EXPECT_LE(vec3_distance(arrived.position, destination), 0.001);
  EXPECT_EQ(arrived.velocity, (Vec3{0, 0, 0}));
  EXPECT_TRUE(arrived.mode.is<DroneMode::Hold>());
  EXPECT_TRUE(events.empty());
}

TEST(DronesAdvance, MovesAtMostTenSecondsAndNothingWhenStampedAhead) {
  World world = scene();
  DroneView& recon = drone_of(world, "ace", 1);
  const Vec3 start = recon.position;
  recon.mode = DroneMode::FlyTo{plus(start, {0, 5000, 0})};
  // 60 s have passed but only 10 s of flight is applied: 10 × 150 m/s = 1500 m.
  recon.updated_at_ms = kNow - 60000;
  DroneView& mining = drone_of(world, "ace", 2);
  mining.mode = DroneMode::FlyTo{plus(mining.position, {0, 5000, 0})};
  // A drone stamped after the advance instant is left where it is.
  mining.updated_at_ms = kNow + 5000;
  const Vec3 mining_start = mining.position;
  std::vector<EconomicEvent> events;
  drones::advance(world, kNow, events);
  EXPECT_NEAR(vec3_distance(drone_of(world, "ace", 1).position, start), 1500.0, 1e-9);
  EXPECT_EQ(drone_of(world, "ace", 2).position, mining_start);
}

TEST(DronesAdvance, AReturningDroneStopsShortOfItsShipAndIsRetrieved) {
  World world = scene();
  DroneView& attacker = drone_of(world, "ace", 3);
  // At 200 m/s the attacker covers its 150 m in the second given and is taken aboard, removed from
  // the fleet.
  attacker.position = plus(ship_of(world, "ace"), {0, 150, 0});
  attacker.mode = DroneMode::Returning{};
  attacker.updated_at_ms = kNow - 1000;
  DroneView& recon = drone_of(world, "ace", 1);
  recon.position = plus(ship_of(world, "ace"), {0, 1000, 0});
  recon.mode = DroneMode::Returning{};
  recon.updated_at_ms = kNow - 1000;
  std::vector<EconomicEvent> events;
  drones::advance(world, kNow, events);
  const PilotView& ace = pilot_of(world, "ace");
  ASSERT_EQ(ace.drones.size(), 2u) << "the attack drone is aboard";
  EXPECT_EQ(ace.drones[0].id, 1u);
  EXPECT_EQ(ace.drones[1].id, 2u);
  // The recon covers 150 of its 1000 m, leaving 850 m and velocity (0, -150, 0); the remaining
  // drones keep their order.
  EXPECT_NEAR(vec3_distance(ace.drones[0].position, ship_of(world, "ace")), 850.0, 1e-6);
  expect_near(ace.drones[0].velocity, {0, -150, 0}, "still returning");
}

TEST(DronesInvalidate, ADroneOutOfRangeHeadsHomeAndDropsItsWork) {
  World world = scene();
  DroneView& mining = drone_of(world, "ace", 2);
  mining.mode = DroneMode::Mining{1};
  mining.mining_cycle = DroneMiningCycle{kNow, kNow + 8000};
  mining.position = plus(ship_of(world, "ace"), {0, 10000, 0});
  DroneView& attacker = drone_of(world, "ace", 3);
  attacker.mode = DroneMode::Attacking{"bob", 4};
  attacker.attack_ready_at_ms = kNow;
  attacker.position = plus(ship_of(world, "ace"), {0, -10500, 0});
  // Drone 2 at exactly 10000 m and drone 3 at 10500 m both count as out of range: each turns to
  // Returning with signal 0 and drops its mining cycle or attack readiness.
  drones::invalidate(world);
  for (std::uint64_t id : {2, 3}) {
    const DroneView& d = drone_of(world, "ace", id);
    EXPECT_TRUE(d.mode.is<DroneMode::Returning>()) << id;
    EXPECT_EQ(d.signal_strength, 0.0);
    EXPECT_FALSE(d.mining_cycle.has_value());
    EXPECT_FALSE(d.attack_ready_at_ms.has_value());
  }
}

TEST(DronesInvalidate, DropsFleetsOutsideNormalSpaceAndHoldsDronesWithoutATarget) {
  World world = scene();
  pilot_of(world, "bob").location = Location::Docked{};
  drone_of(world, "ace", 3).mode = DroneMode::Attacking{"bob", 4};
  drone_of(world, "ace", 2).mode = DroneMode::Mining{1};
  pilot_of(world, "ace").locked_asteroids.clear();
  drone_of(world, "ace", 1).mode = DroneMode::Orbit{NavigationTarget::Pilot{"ace"}};
  // bob is docked, so his fleet is cleared; ace's drones lose a target that left normal space or a
  // lock that was removed and fall back to Hold.
  drones::invalidate(world);
  EXPECT_TRUE(pilot_of(world, "bob").drones.empty());
  EXPECT_FALSE(pilot_of(world, "bob").drone.has_value());
  EXPECT_TRUE(drone_of(world, "ace", 3).mode.is<DroneMode::Hold>()) << "its target left normal space";
  EXPECT_TRUE(drone_of(world, "ace", 2).mode.is<DroneMode::Hold>()) << "its lock is gone";
  EXPECT_TRUE(drone_of(world, "ace", 1).mode.is<DroneMode::Orbit>()) << "its own ship is still there";
}

// Mining drone 2 on asteroid 1's orbit (radius 80 + 300), straight above it.
World mining_scene() {
  World world = scene();
  DroneView& mining = drone_of(world, "ace", 2);
  // 380 m above the centre is the asteroid's radius 80 plus a 300 m orbit.
  mining.position = above_asteroid_one(world, 380.0);
  mining.mode = DroneMode::Mining{1};
  return world;
}

TEST(DronesMining, ACycleTakesEightSecondsAndPaysTenUnitsForFifteenHundredJoules) {
  World world = mining_scene();
  std::vector<EconomicEvent> events;
  // The first advance in Mining mode starts a cycle from now to now + 8000 without paying.
  drones::advance(world, kNow, events);
  EXPECT_EQ(drone_of(world, "ace", 2).mining_cycle, (DroneMiningCycle{kNow, kNow + 8000}));

  drones::advance(world, kNow + 7999, events);
  EXPECT_TRUE(events.empty());
  drones::advance(world, kNow + 8000, events);
  EXPECT_EQ(mined(events), "ace 10;");
  EXPECT_EQ(pilot_of(world, "ace").ore, 10u);
  // The 10 units leave asteroid 1 and the belt reserve and land in ace's hold, so totals stay
  // conserved.
  EXPECT_EQ(world.asteroids[0].ore, default_world().asteroids[0].ore - 10);
  EXPECT_EQ(world.belt_ore, WORLD_ORE_TOTAL - 10);
  // Drawn from a full capacitor: its recharge counts from the draw.
  EXPECT_EQ(pilot_of(world, "ace").power, (PowerState{kCapacitor - 1500, kCapacitor, HULL_REGEN_W[0], kNow + 8000, 0}));
  const DroneView& drone = drone_of(world, "ace", 2);
  // The next cycle starts at the completion time, not at the advance instant.
  EXPECT_EQ(drone.mining_cycle, (DroneMiningCycle{kNow + 8000, kNow + 16000}));
  EXPECT_TRUE(drone.mode.is<DroneMode::Mining>());
}

struct DroneCycleCase {
  const char* name;
  // Each row sets a condition and an advance instant; units is the ore expected, and holds_after
  // says the drone stops in Hold without a cycle.
  std::function<void(World&)> change;  // with the cycle due at kNow + 8000
  std::uint64_t now;
  std::uint64_t units;
  bool holds_after;
};

void PrintTo(const DroneCycleCase& c, std::ostream* out) { *out << c.name; }

const DroneCycleCase kDroneCycles[] = {
    {"Paid", [](World&) {}, kNow + 8000, 10, false},
    {"PaidLate", [](World&) {}, kNow + 8000 + 7999, 10, false},
    {"TooLate", [](World&) {}, kNow + 16000, 0, true},
    {"CapacitorShort", [](World& w) { pilot_of(w, "ace").power->charge_j = 1499; }, kNow + 8000, 0, true},
    {"NoCapacitor", [](World& w) { pilot_of(w, "ace").power.reset(); }, kNow + 8000, 0, true},
    {"LastRoomInTheHold", [](World& w) { pilot_of(w, "ace").ore = HULL_CARGO_CAPACITY[0] - 4; }, kNow + 8000, 4, true},
    {"LastOreOfTheAsteroid",
     [](World& w) {
       // All but 6 units move to another asteroid, so the cycle pays the last 6 and the drone
       // holds.
       w.asteroids[1].ore += w.asteroids[0].ore - 6;
       w.asteroids[0].ore = 6;
     },
     kNow + 8000, 6, true},
};

class DroneMiningOutcome : public ::testing::TestWithParam<DroneCycleCase> {};

TEST_P(DroneMiningOutcome, PaysOrHolds) {
  const DroneCycleCase& c = GetParam();
  World world = mining_scene();
  DroneView& drone = drone_of(world, "ace", 2);
  drone.mining_cycle = DroneMiningCycle{kNow, kNow + 8000};
  drone.updated_at_ms = c.now;  // no time to move: the drone stays on its orbit
  c.change(world);
  const std::uint64_t ore_before = pilot_of(world, "ace").ore;
  std::vector<EconomicEvent> events;
  drones::advance(world, c.now, events);
  EXPECT_EQ(pilot_of(world, "ace").ore, ore_before + c.units);
  EXPECT_EQ(mined(events), c.units > 0 ? "ace " + std::to_string(c.units) + ";" : "");
  const DroneView& after = drone_of(world, "ace", 2);
  EXPECT_EQ(after.mode.is<DroneMode::Hold>(), c.holds_after);
  EXPECT_EQ(after.mining_cycle.has_value(), !c.holds_after);
}

INSTANTIATE_TEST_SUITE_P(Table, DroneMiningOutcome, ::testing::ValuesIn(kDroneCycles),
                         [](const auto& row) { return std::string(row.param.name); });

// Attack drone 3 of ace and attack drone 4 of bob, 500 m apart, each on the other, both due.
World duel() {
  World world = scene();
  // The two drones sit 250 m either side of a point 1000 m from ace's ship, 500 m apart.
  const Vec3 middle = plus(ship_of(world, "ace"), {0, 0, 1000});
  DroneView& a = drone_of(world, "ace", 3);
  a.position = plus(middle, {0, 0, -250});
  a.mode = DroneMode::Attacking{"bob", 4};
  a.attack_ready_at_ms = kNow;
  DroneView& b = drone_of(world, "bob", 4);
  b.position = plus(middle, {0, 0, 250});
  b.mode = DroneMode::Attacking{"ace", 3};
  b.attack_ready_at_ms = kNow;
  return world;
}

TEST(DronesAttack, HitsLandAfterEveryDroneMovedSoADestroyedAttackerStillFires) {
  World world = duel();
  drone_of(world, "bob", 4).hit_points = 10;
  std::vector<EconomicEvent> events;
  // Both shots of 10 damage land after movement: bob's 10 hit points fall to 0 and his drone is
  // removed, yet its own shot still takes ace's drone to 90, and each ship pays 2000 J.
  drones::advance(world, kNow, events);
  EXPECT_TRUE(pilot_of(world, "bob").drones.empty()) << "bob's drone is destroyed and removed";
  const DroneView& survivor = drone_of(world, "ace", 3);
  EXPECT_EQ(survivor.hit_points, 90u);
  EXPECT_TRUE(survivor.mode.is<DroneMode::Hold>()) << "its target is gone";
  EXPECT_EQ(pilot_of(world, "ace").power->charge_j, kCapacitor - 2000);
  EXPECT_EQ(pilot_of(world, "bob").power->charge_j, kCapacitor - 2000);
  EXPECT_TRUE(events.empty());
}

TEST(DronesAttack, ADroneWithFiveHitPointsIsDestroyedByOneHit) {
  World world = duel();
  // A 10 damage hit destroys a 5 hit point drone; bob's drone, in Hold, fires nothing.
  drone_of(world, "bob", 4).hit_points = 5;
  drone_of(world, "bob", 4).mode = DroneMode::Hold{};
  std::vector<EconomicEvent> events;
  drones::advance(world, kNow, events);
  EXPECT_TRUE(pilot_of(world, "bob").drones.empty());
  EXPECT_EQ(drone_of(world, "ace", 3).hit_points, 100u);
}

TEST(DronesAttack, AnAttackerWhoseShipCannotPayHolds) {
  World world = duel();
  // 1999 J is one short of a shot's 2000 J, so ace's drone holds without firing or drawing charge.
  pilot_of(world, "ace").power->charge_j = 1999;
  std::vector<EconomicEvent> events;
  drones::advance(world, kNow, events);
  EXPECT_EQ(drone_of(world, "bob", 4).hit_points, 100u);
  EXPECT_TRUE(drone_of(world, "ace", 3).mode.is<DroneMode::Hold>());
  EXPECT_EQ(pilot_of(world, "ace").power->charge_j, 1999u);
  EXPECT_EQ(drone_of(world, "ace", 3).hit_points, 90u) << "bob's shot was paid";
}

TEST(DronesAttack, TheFirstShotComesOneIntervalAfterComingInRangeThenEverySecond) {
  World world = duel();
  drone_of(world, "bob", 4).mode = DroneMode::Hold{};
  drone_of(world, "ace", 3).attack_ready_at_ms.reset();
  std::vector<EconomicEvent> events;
  // Without a ready time, the first advance in range only sets it to now + 1000.
  drones::advance(world, kNow, events);
  EXPECT_EQ(drone_of(world, "ace", 3).attack_ready_at_ms, kNow + 1000);
  EXPECT_EQ(drone_of(world, "bob", 4).hit_points, 100u);
  drones::advance(world, kNow + 999, events);
  EXPECT_EQ(drone_of(world, "bob", 4).hit_points, 100u);
  drones::advance(world, kNow + 1000, events);
  EXPECT_EQ(drone_of(world, "bob", 4).hit_points, 90u);
  // After firing at kNow + 1000, the next shot is ready 1000 ms later.
  EXPECT_EQ(drone_of(world, "ace", 3).attack_ready_at_ms, kNow + 2000);
}

TEST(DronesOrbit, CirclesInTheHorizontalPlaneAndHoldsTheRadius) {
  DroneView d = drone(9, DroneClass::attack);
  const Vec3 centre = {1000, 50, -20};
  d.position = plus(centre, {600, 0, 0});
  d.velocity = {0, 0, 0};
  d.updated_at_ms = kNow;
  // Attack top speed is 200 m/s; 0.7 of it is 140 m/s tangent, and 50 ms of it moves 7 m along z.
  // The call returns true here, at the orbit radius.
  EXPECT_TRUE(drones::orbit(d, centre, kNow + 50, 600));
  // On the +x side the drone moves toward +z at 0.7 of its top speed.
  expect_near(d.velocity, {0, 0, 140}, "velocity");
  expect_near(d.position, plus(centre, {600, 0, 7}), "position");
  expect_near(d.heading, {0, 0, 1}, "heading");
  EXPECT_EQ(d.updated_at_ms, kNow + 50);

  // Far outside the band it only closes in, at its top speed.
  d.position = plus(centre, {5000, 0, 0});
  // Starting 5000 m out, 1 s at 200 m/s closes to 4800 m straight toward the centre, and the call
  // returns false.
  EXPECT_FALSE(drones::orbit(d, centre, kNow + 1050, 600));
  EXPECT_NEAR(vec3_distance(d.position, centre), 4800.0, 1e-6);
  expect_near(d.velocity, {-200, 0, 0}, "closing");
  // No time passed: nothing moves and the velocity stays.
  EXPECT_FALSE(drones::orbit(d, centre, kNow + 1050, 600));
  expect_near(d.velocity, {-200, 0, 0}, "unchanged");
}

}  // namespace
}  // namespace brevane_server
