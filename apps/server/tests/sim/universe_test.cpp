/*
 * Tests the universe helpers for the asteroid belt, gates and target locks. A pilot keeps
 * confirmed locks in locked_asteroids and pending ones in target_locks. locked_asteroid and
 * target_lock mirror the first entry of each list. ensure_asteroids moves legacy single locks into
 * the lists and refills an empty belt. advance_locks drops locks that no longer hold and promotes
 * pending locks that are due. validate_locks refuses broken lock sets. The tests build worlds by
 * hand around belt pilots and compare whole lists.
 */
#include "sim/universe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "catalog.hpp"
#include "first_difference.hpp"
#include "fixtures.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Asteroid;
using brevane_protocol::Location;
using brevane_protocol::PilotView;
using brevane_protocol::TargetLock;
using brevane_protocol::Vec3;

// Every rock has radius 100 m; ore defaults to 50 and the system to 1.
Asteroid asteroid(std::uint64_t id, Vec3 position, std::uint64_t ore = 50, std::uint32_t system_id = 1) {
  Asteroid a;
  a.id = id;
  a.system_id = system_id;
  a.name = "Rock " + std::to_string(id);
  a.position = position;
  a.radius = 100.0;
  a.ore = ore;
  return a;
}

// Asteroids 1, 2 and 3 near (1000, 0, 0) in system 1, each of radius 100 m.
World small_belt() {
  World world;
  world.asteroids = {asteroid(1, {1000, 0, 0}), asteroid(2, {1000, 300, 0}), asteroid(3, {1000, -300, 0})};
  // 150 equals three rocks of 50 ore.
  world.belt_ore = 150;
  return world;
}

PilotView& add_pilot(World& world, const std::string& name, Vec3 position) {
  // Returns a reference to the stored pilot's view, so later changes made through it reach the
  // world.
  return world.pilots.emplace(name, fixtures::belt_pilot(name, position)).first->second.view;
}

TEST(UniverseEnsureAsteroids, MovesLegacySingleLocksIntoTheLists) {
  World world = small_belt();
  PilotView& legacy = add_pilot(world, "legacy", {0, 0, 0});
  // The legacy pilot has only the single mirror fields set; they become one-entry lists.
  legacy.locked_asteroid = 2;
  legacy.target_lock = TargetLock{3, 10, 20};
  // Lists win over stale mirrors, which are rebuilt from them.
  PilotView& current = add_pilot(world, "current", {0, 0, 0});
  current.locked_asteroids = {1, 3};
  current.locked_asteroid = 2;
  current.target_locks = {TargetLock{2, 5, 6}};
  current.target_lock.reset();

  // current's mirrors are rebuilt from its lists. locked_asteroid becomes 1, the first confirmed
  // lock, and target_lock the first pending lock.
  universe::ensure_asteroids(world);

  EXPECT_EQ(legacy.locked_asteroids, std::vector<std::uint64_t>{2});
  EXPECT_EQ(legacy.locked_asteroid, 2u);
  EXPECT_EQ(legacy.target_locks, (std::vector<TargetLock>{TargetLock{3, 10, 20}}));
  EXPECT_EQ(legacy.target_lock, (TargetLock{3, 10, 20}));
  EXPECT_EQ(current.locked_asteroids, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(current.locked_asteroid, 1u);
  EXPECT_EQ(current.target_lock, (TargetLock{2, 5, 6}));
  EXPECT_EQ(world.asteroids.size(), 3u);  // a present belt is left alone
}

TEST(UniverseEnsureAsteroids, RefillsAnEmptiedBeltWithTheRemainingOre) {
  World world;
  world.asteroids.clear();
  world.belt_ore = 12345;
  // The refill comes from the catalog for the remaining ore, and its rocks' ore adds up to exactly
  // belt_ore.
  universe::ensure_asteroids(world);
  ASSERT_TRUE(world.asteroids == brevane_protocol::asteroid_catalog(12345)) << "the belt is not the catalog's";
  std::uint64_t total = 0;
  for (const Asteroid& a : world.asteroids) total += a.ore;
  EXPECT_EQ(total, 12345u);
}

TEST(UniverseGate, FindsCatalogGatesOnly) {
  auto found = universe::gate(202);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->system_id, 2u);
  EXPECT_EQ(found->destination_gate_id, 301u);
  // 0, 102 and 999 name no catalog gate and give the same error.
  for (std::uint64_t id : {0ull, 102ull, 999ull}) {
    auto missing = universe::gate(id);
    ASSERT_FALSE(missing.ok()) << id;
    EXPECT_EQ(missing.error().message(), "gate not found");
  }
}

TEST(UniverseSurface, MeasuresToTheAsteroidSurface) {
  PilotView pilot = fixtures::belt_pilot("p", {1500, 0, 0}).view;
  // The distance to the surface is the distance to the centre minus the radius: 1500 − 1000 − 100
  // = 400. Inside the rock it is clamped to 0, NaN carries through, and a pilot with no flight
  // gets an error.
  EXPECT_EQ(*universe::surface(pilot, asteroid(1, {1000, 0, 0})), 400.0);
  pilot.flight->position = {1050, 0, 0};  // inside the rock
  EXPECT_EQ(*universe::surface(pilot, asteroid(1, {1000, 0, 0})), 0.0);
  pilot.flight->position = {std::nan(""), 0, 0};
  EXPECT_TRUE(std::isnan(*universe::surface(pilot, asteroid(1, {1000, 0, 0}))));
  pilot.flight.reset();
  EXPECT_FALSE(universe::surface(pilot, asteroid(1, {1000, 0, 0})).ok());
}

// One confirmed lock and one due pending lock, both on asteroid 1, under a broken condition:
// both survive exactly when the lock still holds.
TEST(UniverseAdvanceLocks, KeepsLocksOnlyWhileTheyHold) {
  struct Case {
    std::string name;
    std::function<void(World&, PilotView&)> change;
    bool holds;
  };
  // The range is 12000 m to the rock's surface. The pilot at x 13100 is exactly 13100 − 1000 − 100
  // = 12000 m away, so the lock holds; 0.001 m further breaks it.
  const std::vector<Case> cases = {
      {"at the belt, surface 12000 m away", [](World&, PilotView&) {}, true},
      {"at the station", [](World&, PilotView& p) { p.location = Location::Station{}; }, true},
      {"inside the rock", [](World&, PilotView& p) { p.flight->position = {1000, 0, 0}; }, true},
      {"surface 12000.001 m away", [](World&, PilotView& p) { p.flight->position = {13100.001, 0, 0}; }, false},
      {"docked", [](World&, PilotView& p) { p.location = Location::Docked{}; }, false},
      {"jumping", [](World&, PilotView& p) { p.location = Location::Jumping{101, 5000}; }, false},
      {"warping",
       [](World&, PilotView& p) { p.location = Location::InTransit{brevane_protocol::Destination::Station{}, 9}; },
       false},
      {"asteroid depleted", [](World& w, PilotView&) { w.asteroids[0].ore = 0; }, false},
      {"asteroid gone", [](World& w, PilotView&) { w.asteroids.erase(w.asteroids.begin()); }, false},
      {"pilot in another system", [](World&, PilotView& p) { p.system_id = 2; }, false},
      {"asteroid in another system", [](World& w, PilotView&) { w.asteroids[0].system_id = 3; }, false},
      {"no flight state", [](World&, PilotView& p) { p.flight.reset(); }, false},
      {"position not a number", [](World&, PilotView& p) { p.flight->position[1] = std::nan(""); }, false},
  };
  for (const Case& c : cases) {
    // Each case runs once with a confirmed lock and once with a pending lock due at now 100. Both
    // paths must follow the same rules.
    for (bool pending : {false, true}) {
      World world = small_belt();
      PilotView& pilot = add_pilot(world, "p", {13100, 0, 0});
      if (pending) {
        pilot.target_locks = {TargetLock{1, 0, 100}};
      } else {
        pilot.locked_asteroids = {1};
      }
      c.change(world, pilot);
      universe::advance_locks(world, 100);
      const std::vector<std::uint64_t> expected = c.holds ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{};
      EXPECT_EQ(pilot.locked_asteroids, expected) << c.name << (pending ? " (pending)" : " (confirmed)");
      // The pending list ends empty either way, whether the lock is promoted or dropped.
      EXPECT_TRUE(pilot.target_locks.empty()) << c.name;
      EXPECT_EQ(pilot.locked_asteroid.has_value(), c.holds) << c.name;
    }
  }
}

TEST(UniverseAdvanceLocks, PromotesDueLocksAfterTheKeptOnesInRequestOrder) {
  World world = small_belt();
  world.asteroids.push_back(asteroid(4, {1000, 0, 300}));
  // Asteroid 5 has no ore, so its due lock is dropped and not promoted.
  world.asteroids.push_back(asteroid(5, {1000, 0, -300}, 0));  // depleted
  PilotView& pilot = add_pilot(world, "p", {2000, 0, 0});
  pilot.locked_asteroids = {3};
  pilot.target_locks = {TargetLock{4, 0, 1000}, TargetLock{2, 0, 1001}, TargetLock{5, 0, 10},
                        TargetLock{1, 0, 999}};
  universe::advance_locks(world, 1000);
  // Kept lock 3 comes first, then 4 and 1 in pending-list order, even though 1 came due earlier
  // (999 against 1000). Lock 2, due at 1001, stays pending.
  EXPECT_EQ(pilot.locked_asteroids, (std::vector<std::uint64_t>{3, 4, 1}));
  EXPECT_EQ(pilot.target_locks, std::vector<TargetLock>{TargetLock(2, 0, 1001)});
  EXPECT_EQ(pilot.locked_asteroid, 3u);
  EXPECT_EQ(pilot.target_lock, TargetLock(2, 0, 1001));

  // At 1001 lock 2 is promoted and added after the locks already confirmed.
  universe::advance_locks(world, 1001);
  EXPECT_EQ(pilot.locked_asteroids, (std::vector<std::uint64_t>{3, 4, 1, 2}));
  EXPECT_FALSE(pilot.target_lock.has_value());
}

TEST(UniverseAdvanceLocks, ClockBehindTheAcquisitionKeepsItPending) {
  World world = small_belt();
  PilotView& pilot = add_pilot(world, "p", {2000, 0, 0});
  pilot.target_locks = {TargetLock{1, 500, 600}};
  // The clock is still before the acquisition, so nothing is promoted and the mirror keeps the
  // pending lock.
  universe::advance_locks(world, 0);
  EXPECT_TRUE(pilot.locked_asteroids.empty());
  EXPECT_EQ(pilot.target_lock, TargetLock(1, 500, 600));
}

TEST(UniverseValidateLocks, RefusesBrokenLockSets) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> locked;
    std::vector<TargetLock> pending;
    std::string error;  // empty: valid
  };
  // Confirmed and pending locks together may number five. Duplicates count across both lists. A
  // duplicate among seven locks reports the duplicate, not the limit, and too many locks win over
  // a backwards interval.
  const std::vector<Case> cases = {
      {"none", {}, {}, ""},
      {"five in total", {1, 2, 3}, {{4, 0, 1}, {5, 7, 7}}, ""},
      {"six in total", {1, 2, 3}, {{4, 0, 1}, {5, 0, 1}, {6, 0, 1}}, "target lock limit exceeded"},
      {"six confirmed", {1, 2, 3, 4, 5, 6}, {}, "target lock limit exceeded"},
      {"locked and pending", {1, 2}, {{2, 0, 1}}, "duplicate target lock"},
      {"locked twice", {3, 3}, {}, "duplicate target lock"},
      {"pending twice", {}, {{3, 0, 1}, {3, 0, 1}}, "duplicate target lock"},
      {"duplicate among seven", {1, 2, 3, 4, 5, 6, 1}, {}, "duplicate target lock"},
      {"interval backwards", {1}, {{2, 8, 7}}, "invalid acquisition interval"},
      {"too many and backwards", {1, 2, 3, 4, 5}, {{6, 8, 7}}, "target lock limit exceeded"},
  };
  for (const Case& c : cases) {
    World world;
    // An untouched valid pilot sits beside the one under test.
    world.pilots.emplace("a-first", fixtures::docked_pilot("a-first"));
    Pilot pilot = fixtures::docked_pilot("b-second");
    pilot.view.locked_asteroids = c.locked;
    pilot.view.target_locks = c.pending;
    world.pilots.emplace("b-second", pilot);
    auto status = universe::validate_locks(world);
    fixtures::expect_validation(status, c.error, c.name);
  }
}

TEST(UniverseLockHelpers, UnlockAndClearRefreshTheMirrors) {
  PilotView pilot = fixtures::belt_pilot("p", {0, 0, 0}).view;
  pilot.locked_asteroids = {7, 8};
  pilot.target_locks = {TargetLock{8, 0, 1}, TargetLock{9, 0, 1}};
  universe::refresh_lock_mirrors(pilot);

  // Unlocking 8 removes it from both the confirmed and pending lists; the target_lock mirror moves
  // on to 9.
  universe::unlock_asteroid(pilot, 8);
  EXPECT_EQ(pilot.locked_asteroids, std::vector<std::uint64_t>{7});
  EXPECT_EQ(pilot.target_lock, TargetLock(9, 0, 1));
  universe::unlock_asteroid(pilot, 7);
  // Asteroid 42 was never locked, so nothing changes and no error is raised.
  universe::unlock_asteroid(pilot, 42);  // never locked: no change, no error
  EXPECT_FALSE(pilot.locked_asteroid.has_value());
  // Unlocking confirmed locks left the pending lock on 9 in place.
  EXPECT_EQ(pilot.target_locks.size(), 1u);

  pilot.locked_asteroids = {3};
  universe::refresh_lock_mirrors(pilot);
  // clear_locks empties both lists and both mirrors.
  universe::clear_locks(pilot);
  EXPECT_TRUE(pilot.locked_asteroids.empty());
  EXPECT_TRUE(pilot.target_locks.empty());
  EXPECT_FALSE(pilot.locked_asteroid.has_value());
  EXPECT_FALSE(pilot.target_lock.has_value());
}

}  // namespace
}  // namespace brevane_server
