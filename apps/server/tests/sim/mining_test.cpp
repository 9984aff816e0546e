/*
 * Tests the mining rules. These cover how module lists are filled and validated, how start, stop
 * and stop_all set module state, and how advance pays a due cycle or stops a module with a reason.
 * Most tests build mining_world, apply one change per table row, and then call start, invalidate
 * or advance. Refusal checks copy the world first and compare it with == afterwards, which proves
 * nothing was written. Each parameterized table has a PrintTo and a name generator, so gtest
 * reports a row by its name rather than by its bytes.
 */
#include "sim/mining.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "printers.hpp"
#include "saturating.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::EconomicEvent;
using brevane_protocol::Location;
using brevane_protocol::MiningModule;
using brevane_protocol::OreMined;
using brevane_protocol::PilotView;
using brevane_protocol::PowerState;
using brevane_protocol::U64_MAX;

// Builds an idle module: only the identifier and an optional stop reason are set, so the target
// and both cycle times stay at their defaults, which is what ensure_modules produces.
MiningModule idle(std::uint8_t id, std::optional<std::string> reason = std::nullopt) {
  MiningModule m;
  m.module_id = id;
  m.stop_reason = std::move(reason);
  return m;
}

// Builds a mining module with a target and both cycle times and no stop reason, the shape validate
// accepts for an active module when completes is after started.
MiningModule active(std::uint8_t id, std::uint64_t target, std::uint64_t started, std::uint64_t completes) {
  MiningModule m;
  m.module_id = id;
  m.target_id = target;
  m.cycle_started_at_ms = started;
  m.cycle_completes_at_ms = completes;
  return m;
}

// ensure_modules only fills a list that is empty (with modules 0 and 1, idle); a non-empty list,
// even one of the wrong length, is kept as it is.
TEST(MiningEnsureModules, FillsOnlyEmptyModuleLists) {
  World world;
  world.pilots.emplace("new", fixtures::docked_pilot("new"));
  Pilot odd = fixtures::docked_pilot("odd");
  odd.view.mining_modules = {active(1, 4, 10, 20)};
  world.pilots.emplace("odd", odd);

  mining::ensure_modules(world);

  EXPECT_EQ(world.pilots.at("new").view.mining_modules, (std::vector<MiningModule>{idle(0), idle(1)}));
  EXPECT_EQ(world.pilots.at("odd").view.mining_modules, std::vector<MiningModule>{active(1, 4, 10, 20)});
  EXPECT_FALSE(mining::validate(world).ok());  // the odd list is left for validation to refuse
}

TEST(MiningStopAll, StopsActiveModulesAndKeepsIdleReasons) {
  PilotView pilot = fixtures::docked_pilot("p").view;
  pilot.mining_modules = {idle(0, "Cargo full"), active(1, 9, 100, 6100)};
  // Only the active module takes the new reason; the idle one keeps "Cargo full", so stop_all
  // never overwrites an earlier stop.
  mining::stop_all(pilot, "Server restarted");
  EXPECT_EQ(pilot.mining_modules, (std::vector<MiningModule>{idle(0, "Cargo full"), idle(1, "Server restarted")}));
  // Stopping again changes nothing: no module is active any more.
  mining::stop_all(pilot, "Pilot disconnected");
  EXPECT_EQ(pilot.mining_modules[1].stop_reason, "Server restarted");
}

// The errors show the check order: count first, then identities over the whole list, then each
// module's state and interval in list order. Identifiers must be exactly 0 and 1 in any order, and
// two modules may share one asteroid.
TEST(MiningValidate, RefusesBrokenModuleLists) {
  struct Case {
    std::string name;
    std::vector<MiningModule> modules;
    // Field order of each row: case label, module list, expected validate error.
    std::string error;  // empty: valid
  };
  // An active module with a start time but no completion time.
  auto only_start = [] {
    MiningModule m = active(1, 3, 10, 20);
    m.cycle_completes_at_ms.reset();
    return m;
  };
  // An idle module that still carries a completion time.
  auto idle_with_time = [] {
    MiningModule m = idle(1, "Cargo full");
    m.cycle_completes_at_ms = 20;
    return m;
  };
  // A module with a target but neither cycle time, as an idle module given a target.
  auto target_only = [] {
    MiningModule m = idle(0);
    m.target_id = 3;
    return m;
  };
  const std::vector<Case> cases = {
      {"two idle", {idle(0), idle(1, "Stopped by pilot")}, ""},
      {"swapped order, one active", {active(1, 3, 10, 20), idle(0)}, ""},
      {"both mining one rock", {active(0, 3, 10, 20), active(1, 3, 15, 16)}, ""},
      {"none", {}, "invalid mining module count"},
      {"one", {idle(0)}, "invalid mining module count"},
      {"three", {idle(0), idle(1), idle(1)}, "invalid mining module count"},
      {"same id twice", {idle(0), idle(0)}, "invalid mining module identity"},
      {"id out of range", {idle(1), idle(2)}, "invalid mining module identity"},
      {"active without completion", {idle(0), only_start()}, "incomplete mining module state"},
      {"active without times", {target_only(), idle(1)}, "incomplete mining module state"},
      {"idle with a time", {idle(0), idle_with_time()}, "incomplete mining module state"},
      {"empty cycle", {active(0, 3, 20, 20), idle(1)}, "invalid mining cycle interval"},
      {"cycle backwards", {active(0, 3, 21, 20), idle(1)}, "invalid mining cycle interval"},
      {"first module reported first", {active(0, 3, 21, 20), only_start()}, "invalid mining cycle interval"},
      {"identity before state", {target_only(), target_only()}, "invalid mining module identity"},
  };
  // Each case sits beside a valid pilot "a", so any error must come from pilot "b"'s list.
  for (const Case& c : cases) {
    World world;
    world.pilots.emplace("a", fixtures::docked_pilot("a"));
    Pilot pilot = fixtures::docked_pilot("b");
    pilot.view.mining_modules = c.modules;
    world.pilots.emplace("b", pilot);
    mining::ensure_modules(world);  // gives "a" its modules; "b" keeps the case's list unless empty
    // ensure_modules would have filled an empty list, so the "none" case clears it again
    // afterwards to give validate a truly empty list.
    if (c.modules.empty()) world.pilots.at("b").view.mining_modules.clear();
    auto status = mining::validate(world);
    fixtures::expect_validation(status, c.error, c.name);
  }
}

// ---- Mining on a small world ------------------------------------------------------------------

// A pioneer's cycle: 6000 ms, at most 25 units, 4000 J.
constexpr std::uint64_t kCycle = 6000;
// Units one cycle pays at most; a cycle pays less when the asteroid or the hold has less room.
constexpr std::uint64_t kYield = 25;
// Energy a paid cycle draws from the capacitor; an unpaid cycle draws none.
constexpr std::uint64_t kEnergy = 4000;
// A large start time, well past the capacitor stamp mining_world sets.
constexpr std::uint64_t kStart = 1'000'000'000;
// When a cycle started at kStart completes: kStart + 6000.
constexpr std::uint64_t kDue = kStart + kCycle;
// Capacitor size used for pilot "p", so the capacitor can be set to full.
const std::uint64_t kCapacitor = HULL_CAPACITOR_J[0];

// Asteroid 1 sits at (belt x + 500, -400, 0) with radius 80; a ship straight above it is
// `gap` metres from its surface, exactly.
brevane_protocol::Vec3 above_asteroid_one(const World& world, double gap) {
  // The first entry of world.asteroids is asteroid 1; the others follow, so index 2 is asteroid 3.
  const auto& rock = world.asteroids[0];
  // Offsetting y by radius + gap puts the ship radius + gap from the centre: with radius 80 and
  // gap 100, it is 180 m from the centre and 100 m from the surface.
  return {rock.position[0], rock.position[1] + rock.radius + gap, rock.position[2]};
}

// Pilot "p" 100 m above asteroid 1 with a confirmed lock on it, idle modules and a capacitor
// that is full but last stamped long ago.
World mining_world() {
  World world = default_world();
  // belt_pilot places the ship in the belt at the given position, so range checks see a real
  // flight position.
  Pilot pilot = fixtures::belt_pilot("p", above_asteroid_one(world, 100.0));
  pilot.view.locked_asteroids = {1};
  // Charge equals capacity, with the stamp at 5 ms and no remainder; the capacitor test relies on
  // this old stamp to show that a draw from full moves it.
  pilot.view.power = PowerState{kCapacitor, kCapacitor, HULL_REGEN_W[0], 5, 0};
  world.pilots.emplace("p", std::move(pilot));
  // Gives "p" its two idle modules, 0 and 1.
  mining::ensure_modules(world);
  return world;
}

// at() throws if "p" is absent, so these helpers are only for worlds built by mining_world.
PilotView& pilot_p(World& world) { return world.pilots.at("p").view; }
MiningModule& module_of(World& world, std::size_t index) { return pilot_p(world).mining_modules[index]; }

// Moves all but `keep` units of asteroid 1 onto asteroid 2, so the belt keeps its total.
void leave_on_asteroid_one(World& world, std::uint64_t keep) {
  // Adding to asteroid 2 before overwriting asteroid 1 keeps belt_ore valid. Example: with 1000
  // units and keep 7, asteroid 2 gains 993. keep must not exceed the current ore, or the unsigned
  // subtraction wraps.
  world.asteroids[1].ore += world.asteroids[0].ore - keep;
  world.asteroids[0].ore = keep;
}

// One row per start condition: a change to mining_world and the stop text it must produce.
struct TargetCase {
  const char* name;
  std::function<void(World&)> change;
  const char* text;  // empty: the asteroid can be mined
};

// Lets gtest print a row by its name instead of dumping the std::function bytes.
void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

// Each single-failure row names one stop reason. Together with the combined rows below, they fix
// the order: location, target present, same system, ore left, lock, range, cargo. Range is
// measured from the surface: 4500 m is still in range and 4500.5 m is not.
const TargetCase kTargetCases[] = {
    {"Minable", [](World&) {}, ""},
    {"ShipDocked", [](World& w) { pilot_p(w).location = Location::Docked{}; }, "Ship left normal space"},
    {"ShipJumping", [](World& w) { pilot_p(w).location = Location::Jumping{101, kStart}; }, "Ship left normal space"},
    {"AsteroidGone", [](World& w) { w.asteroids.erase(w.asteroids.begin()); }, "Target missing"},
    {"AsteroidInAnotherSystem", [](World& w) { w.asteroids[0].system_id = 2; }, "Target in another system"},
    {"AsteroidEmpty", [](World& w) { leave_on_asteroid_one(w, 0); }, "Asteroid depleted"},
    {"LockGone", [](World& w) { pilot_p(w).locked_asteroids.clear(); }, "Target lock lost"},
    {"LockOnAnotherAsteroid", [](World& w) { pilot_p(w).locked_asteroids = {2}; }, "Target lock lost"},
    {"ShipAtTheEdgeOfRange", [](World& w) { pilot_p(w).flight->position = above_asteroid_one(w, 4500.0); }, ""},
    {"ShipJustOutOfRange", [](World& w) { pilot_p(w).flight->position = above_asteroid_one(w, 4500.5); },
     "Target outside mining range"},
    {"ShipWithoutPosition", [](World& w) { pilot_p(w).flight.reset(); }, "Target outside mining range"},
    {"HoldFull", [](World& w) { pilot_p(w).ore = HULL_CARGO_CAPACITY[0]; }, "Cargo full"},
    {"RoomForMoreThanACycle", [](World& w) { pilot_p(w).ore = HULL_CARGO_CAPACITY[0] - kYield - 1; }, ""},
    // Several failing tests: the first in order names the stop.
    {"DockedBeforeEverything",
     [](World& w) {
       pilot_p(w).location = Location::Docked{};
       pilot_p(w).locked_asteroids.clear();
       leave_on_asteroid_one(w, 0);
     },
     "Ship left normal space"},
    {"OtherSystemBeforeEmpty",
     [](World& w) {
       w.asteroids[0].system_id = 3;
       leave_on_asteroid_one(w, 0);
     },
     "Target in another system"},
    {"EmptyBeforeLockLost",
     [](World& w) {
       leave_on_asteroid_one(w, 0);
       pilot_p(w).locked_asteroids.clear();
     },
     "Asteroid depleted"},
    {"LockLostBeforeRange",
     [](World& w) {
       pilot_p(w).locked_asteroids.clear();
       // 9000 m is out of range, so the expected lock message proves the lock check comes before
       // range.
       pilot_p(w).flight->position = above_asteroid_one(w, 9000.0);
     },
     "Target lock lost"},
    {"RangeBeforeCargo",
     [](World& w) {
       pilot_p(w).ore = HULL_CARGO_CAPACITY[0];
       pilot_p(w).flight->position = above_asteroid_one(w, 9000.0);
     },
     "Target outside mining range"},
};

class MiningTargetCheck : public ::testing::TestWithParam<TargetCase> {};

// The same tests decide whether a module may start, keeps going and is paid.
TEST_P(MiningTargetCheck, DecidesStartInvalidateAndAdvanceAlike) {
  const TargetCase& c = GetParam();
  const std::string text = c.text;

  World refused = mining_world();
  c.change(refused);
  // Arguments: pilot name, module identifier, asteroid identifier, time.
  const auto started = mining::start(refused, "p", 0, 1, kStart);
  if (text.empty()) {
    EXPECT_TRUE(started.ok()) << started.error().message();
  } else {
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), text);
    // A refused start must leave module 0 without a target.
    EXPECT_FALSE(module_of(refused, 0).target_id.has_value()) << "a refused start changed the module";
  }

  // Each scenario also runs after a successful start, once through invalidate and once through
  // advance at kDue. Both must stop the module with the same text that start gave.
  for (const bool paying : {false, true}) {
    World world = mining_world();
    ASSERT_TRUE(mining::start(world, "p", 0, 1, kStart).ok());
    c.change(world);
    std::vector<EconomicEvent> events;
    if (paying) {
      mining::advance(world, kDue, events);
    } else {
      mining::invalidate(world);
    }
    const MiningModule& module = module_of(world, 0);
    if (text.empty()) {
      EXPECT_EQ(module.target_id, 1u) << (paying ? "advance" : "invalidate");
      // Only advance pays; invalidate rechecks the target without ever emitting an event.
      EXPECT_EQ(events.size(), paying ? 1u : 0u);
    } else {
      EXPECT_FALSE(module.target_id.has_value()) << (paying ? "advance" : "invalidate");
      EXPECT_EQ(module.stop_reason, text) << (paying ? "advance" : "invalidate");
      // A stopped module also loses its completion time, as validate requires of idle modules.
      EXPECT_FALSE(module.cycle_completes_at_ms.has_value());
      EXPECT_TRUE(events.empty()) << "a stopped module was paid";
    }
  }
}

// The row name becomes the test name, so names must stay valid gtest identifiers and unique.
INSTANTIATE_TEST_SUITE_P(Table, MiningTargetCheck, ::testing::ValuesIn(kTargetCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct CycleCase {
  const char* name;
  // Row fields: case label, then this change.
  std::function<void(World&)> change;  // after module 0 started on asteroid 1 at kStart
  // Time passed to advance.
  std::uint64_t now;
  std::uint64_t units;                      // paid into the hold
  std::optional<std::string> stop_reason;   // none: still mining
  std::optional<std::uint64_t> next_due;    // while still mining
};

void PrintTo(const CycleCase& c, std::ostream* out) { *out << c.name; }

// A late cycle is still paid until a whole cycle has passed since it was due. At kDue + 5999 it
// pays 25 and the next cycle starts at now, due at kDue + 2*6000 - 1. At kDue + 6000 it expires
// unpaid. 4000 J pays and 3999 J stops the module. A partial yield pays the rest and stops; when
// the asteroid and the hold both run out, the depletion reason wins.
const CycleCase kCycleCases[] = {
    {"NotYetDue", [](World&) {}, kDue - 1, 0, std::nullopt, kDue},
    {"PaidWhenDue", [](World&) {}, kDue, kYield, std::nullopt, kDue + kCycle},
    {"PaidLateCountsTheNextCycleFromNow", [](World&) {}, kDue + kCycle - 1, kYield, std::nullopt,
     kDue + 2 * kCycle - 1},
    {"ExpiredAfterAWholeCycle", [](World&) {}, kDue + kCycle, 0, "Cycle expired", std::nullopt},
    {"CapacitorOneJouleShort", [](World& w) { pilot_p(w).power->charge_j = kEnergy - 1; }, kDue, 0,
     "Insufficient capacitor energy", std::nullopt},
    {"CapacitorExactlyEnough", [](World& w) { pilot_p(w).power->charge_j = kEnergy; }, kDue, kYield, std::nullopt,
     kDue + kCycle},
    {"NoCapacitor", [](World& w) { pilot_p(w).power.reset(); }, kDue, 0, "Insufficient capacitor energy",
     std::nullopt},
    {"FillsTheLastRoomInTheHold", [](World& w) { pilot_p(w).ore = HULL_CARGO_CAPACITY[0] - 3; }, kDue, 3,
     "Cargo full", std::nullopt},
    {"EmptiesTheAsteroid", [](World& w) { leave_on_asteroid_one(w, 7); }, kDue, 7, "Asteroid depleted",
     std::nullopt},
    {"EmptiesTheAsteroidAndFillsTheHold",
     [](World& w) {
       leave_on_asteroid_one(w, 7);
       pilot_p(w).ore = HULL_CARGO_CAPACITY[0] - 7;
     },
     kDue, 7, "Asteroid depleted", std::nullopt},
    {"CycleWithoutDueTime", [](World& w) { module_of(w, 0).cycle_completes_at_ms.reset(); }, kDue, 0,
     "Invalid cycle state", std::nullopt},
    {"NextCycleBeyondTheClock",
     [](World& w) {
       // A 6000 ms cycle due 1000 ms before the clock maximum. At now = U64_MAX - 500 it still
       // pays, but the next cycle would end past U64_MAX, so the module stops after payment.
       module_of(w, 0).cycle_started_at_ms = U64_MAX - 7000;
       module_of(w, 0).cycle_completes_at_ms = U64_MAX - 1000;
     },
     U64_MAX - 500, kYield, "Clock limit reached", std::nullopt},
};

class MiningCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(MiningCycle, PaysAtMostOneCycleOrStopsWithItsReason) {
  const CycleCase& c = GetParam();
  World world = mining_world();
  ASSERT_TRUE(mining::start(world, "p", 0, 1, kStart).ok());
  c.change(world);
  // Copied after the change, so the expectations below measure only what advance did.
  const World before = world;

  std::vector<EconomicEvent> events;
  mining::advance(world, c.now, events);

  const PilotView& pilot = pilot_p(world);
  // The ore paid leaves the asteroid and the belt total in the same amount as it enters the hold.
  EXPECT_EQ(pilot.ore, before.pilots.at("p").view.ore + c.units);
  EXPECT_EQ(world.asteroids[0].ore, before.asteroids[0].ore - c.units);
  EXPECT_EQ(world.belt_ore, before.belt_ore - c.units);
  if (c.units > 0) {
    EXPECT_EQ(events, (std::vector<EconomicEvent>{OreMined{"p", c.units}}));
    // A paid cycle draws exactly kEnergy, even when fewer than kYield units were paid.
    EXPECT_EQ(pilot.power->charge_j, before.pilots.at("p").view.power->charge_j - kEnergy);
  } else {
    EXPECT_TRUE(events.empty());
    // An unpaid cycle leaves the whole PowerState alone, stamp and remainder included.
    EXPECT_EQ(pilot.power, before.pilots.at("p").view.power) << "an unpaid cycle drew energy";
  }
  const MiningModule& module = pilot.mining_modules[0];
  EXPECT_EQ(module.stop_reason, c.stop_reason);
  // A module has a target exactly when it has no stop reason.
  EXPECT_EQ(module.target_id.has_value(), !c.stop_reason.has_value());
  EXPECT_EQ(module.cycle_completes_at_ms, c.next_due);
  // A cycle that was paid and goes on restarts at the time of payment, not at its old due time.
  if (c.next_due && c.units > 0) {
    EXPECT_EQ(module.cycle_started_at_ms, c.now);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MiningCycle, ::testing::ValuesIn(kCycleCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(MiningCapacitor, AFullCapacitorRestartsItsClockAtTheDrawAndOthersOnlyLoseEnergy) {
  World world = mining_world();
  ASSERT_TRUE(mining::start(world, "p", 0, 1, kStart).ok());
  std::vector<EconomicEvent> events;
  // The first draw empties kEnergy from a full capacitor and moves its stamp from 5 to kDue, with
  // the remainder zeroed.
  mining::advance(world, kDue, events);
  EXPECT_EQ(pilot_p(world).power, (PowerState{kCapacitor - kEnergy, kCapacitor, HULL_REGEN_W[0], kDue, 0}));

  // Not full: the recharge keeps counting from its own stamp and remainder.
  pilot_p(world).power = PowerState{100000, kCapacitor, HULL_REGEN_W[0], kDue + 10, 999};
  // The second cycle falls due at kDue + kCycle and draws from a capacitor that is not full.
  mining::advance(world, kDue + kCycle, events);
  EXPECT_EQ(pilot_p(world).power, (PowerState{100000 - kEnergy, kCapacitor, HULL_REGEN_W[0], kDue + 10, 999}));
  // events accumulates across both calls, one OreMined per paid cycle.
  EXPECT_EQ(events.size(), 2u);
}

TEST(MiningAdvance, PaysPilotsByNameThenModulesInListOrder) {
  World world = mining_world();
  // Asteroid 1 keeps 25 units, enough for one cycle only; asteroid 3 keeps 7.
  leave_on_asteroid_one(world, 25);
  // Asteroid 3's ore above 7 goes to asteroid 2, done in the same order as leave_on_asteroid_one
  // so belt_ore still matches.
  world.asteroids[1].ore += world.asteroids[2].ore - 7;
  world.asteroids[2].ore = 7;
  // "a" is a copy of "p": same position, capacitor and modules.
  Pilot other = world.pilots.at("p");
  other.view.name = "a";
  other.view.locked_asteroids = {1, 3};
  // Listed module 1 first: list order decides, not the identifier.
  std::swap(other.view.mining_modules[0], other.view.mining_modules[1]);
  world.pilots.emplace("a", std::move(other));
  pilot_p(world).locked_asteroids = {1};

  // Both of p's modules share asteroid 1; a's module 1 mines asteroid 3.
  ASSERT_TRUE(mining::start(world, "p", 0, 1, kStart).ok());
  ASSERT_TRUE(mining::start(world, "p", 1, 1, kStart).ok());
  ASSERT_TRUE(mining::start(world, "a", 1, 3, kStart).ok());
  ASSERT_TRUE(mining::start(world, "a", 0, 1, kStart).ok());
  std::vector<EconomicEvent> events;
  mining::advance(world, kDue, events);

  // "a" before "p"; a's module 1 (asteroid 3) before its module 0 (asteroid 1), which takes
  // asteroid 1's last 25 units and leaves both of p's modules without ore.
  EXPECT_EQ(events, (std::vector<EconomicEvent>{OreMined{"a", 7}, OreMined{"a", 25}}));
  // 7 from asteroid 3 plus 25 from asteroid 1.
  EXPECT_EQ(world.pilots.at("a").view.ore, 32u);
  EXPECT_EQ(module_of(world, 0).stop_reason, "Asteroid depleted");
  EXPECT_EQ(module_of(world, 1).stop_reason, "Asteroid depleted");
  // Only the 32 units "a" mined leave the belt.
  EXPECT_EQ(world.belt_ore, WORLD_ORE_TOTAL - 32);
}

TEST(MiningAdvance, BothModulesOnOneAsteroidArePaidInTurn) {
  World world = mining_world();
  leave_on_asteroid_one(world, 30);
  ASSERT_TRUE(mining::start(world, "p", 0, 1, kStart).ok());
  // Started 1 ms later, module 1 falls due at kDue + 1, so both modules are due in this one call.
  ASSERT_TRUE(mining::start(world, "p", 1, 1, kStart + 1).ok());
  std::vector<EconomicEvent> events;
  mining::advance(world, kDue + 1, events);
  // Module 0 takes 25 of the 30 units, and module 1 gets the 5 that are left.
  EXPECT_EQ(events, (std::vector<EconomicEvent>{OreMined{"p", 25}, OreMined{"p", 5}}));
  EXPECT_EQ(module_of(world, 1).stop_reason, "Asteroid depleted");
  // The first module had started its next cycle; it stops before the call ends, its asteroid
  // being empty now.
  EXPECT_EQ(module_of(world, 0).target_id, std::nullopt);
  EXPECT_EQ(module_of(world, 0).stop_reason, "Asteroid depleted");
}

TEST(MiningStart, AgainOnTheSameAsteroidKeepsTheRunningCycle) {
  World world = mining_world();
  ASSERT_TRUE(mining::start(world, "p", 1, 1, kStart).ok());
  module_of(world, 1).stop_reason = "left over";  // cannot coexist with a target; shows nothing is rewritten
  const World before = world;
  // A second start on the asteroid already being mined is a no-op: same times, and even the stop
  // reason stays.
  ASSERT_TRUE(mining::start(world, "p", 1, 1, kStart + 100).ok());
  EXPECT_TRUE(world == before) << "starting the running asteroid again changed the world";
}

TEST(MiningStart, ANewTargetClearsTheLastStopReason) {
  World world = mining_world();
  // Stopping an idle module still succeeds and records "Stopped by pilot".
  ASSERT_TRUE(mining::stop(world, "p", 0).ok());
  EXPECT_EQ(module_of(world, 0).stop_reason, "Stopped by pilot");
  ASSERT_TRUE(mining::start(world, "p", 0, 1, kStart).ok());
  // Fields in order: identifier, target, start, completion and stop reason, which start clears.
  EXPECT_EQ(module_of(world, 0),
            (MiningModule{0, 1, kStart, kStart + kCycle, std::nullopt}));
}

TEST(MiningStop, StopsActiveAndIdleModulesAlike) {
  World world = mining_world();
  ASSERT_TRUE(mining::start(world, "p", 0, 1, kStart).ok());
  ASSERT_TRUE(mining::stop(world, "p", 0).ok());
  // Module 1 was never started, yet stop writes the reason to it too.
  ASSERT_TRUE(mining::stop(world, "p", 1).ok());
  EXPECT_EQ(pilot_p(world).mining_modules, (std::vector<MiningModule>{idle(0, "Stopped by pilot"),
                                                                       idle(1, "Stopped by pilot")}));
}

// A failing command and its message; the test checks that the world is unchanged after it.
struct ModuleRefusal {
  const char* name;
  std::function<void(World&)> change;
  std::function<brevane_protocol::Status(World&)> command;
  const char* message;
};

void PrintTo(const ModuleRefusal& c, std::ostream* out) { *out << c.name; }

// The module identifier is checked before the pilot, since module 2 of "nobody" gives the module
// error. Modules are found by identifier, not list position: with module 0 erased, the list's
// first entry is module 1 and start on 0 is refused. In "StartAtTheEndOfTime", now + kCycle is
// U64_MAX + 1.
const ModuleRefusal kModuleRefusals[] = {
    {"StartModuleTwo", [](World&) {}, [](World& w) { return mining::start(w, "p", 2, 1, kStart); },
     "unknown mining module"},
    {"StartModuleTwoOfNobody", [](World&) {}, [](World& w) { return mining::start(w, "nobody", 2, 1, kStart); },
     "unknown mining module"},
    {"StartForNobody", [](World&) {}, [](World& w) { return mining::start(w, "nobody", 0, 1, kStart); },
     "pilot missing"},
    {"StartOnUnlockedAsteroid", [](World&) {}, [](World& w) { return mining::start(w, "p", 0, 2, kStart); },
     "Target lock lost"},
    {"StartAModuleTheShipLacks", [](World& w) { pilot_p(w).mining_modules.erase(pilot_p(w).mining_modules.begin()); },
     [](World& w) { return mining::start(w, "p", 0, 1, kStart); }, "module missing"},
    {"StartAtTheEndOfTime", [](World&) {}, [](World& w) { return mining::start(w, "p", 0, 1, U64_MAX - kCycle + 1); },
     "clock overflow"},
    {"StopForNobody", [](World&) {}, [](World& w) { return mining::stop(w, "nobody", 0); }, "pilot missing"},
    {"StopModuleTwo", [](World&) {}, [](World& w) { return mining::stop(w, "p", 2); }, "unknown mining module"},
};

class MiningModuleRefusal : public ::testing::TestWithParam<ModuleRefusal> {};

TEST_P(MiningModuleRefusal, ChangesNothing) {
  const ModuleRefusal& c = GetParam();
  World world = mining_world();
  c.change(world);
  // Copied after setup, so == below covers only what the command did.
  const World before = world;
  const auto status = c.command(world);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), c.message);
  // Every refusal must leave the world exactly as it was.
  EXPECT_TRUE(world == before) << "a refused command changed the world";
}

INSTANTIATE_TEST_SUITE_P(Table, MiningModuleRefusal, ::testing::ValuesIn(kModuleRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace brevane_server
