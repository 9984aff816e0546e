/*
 * Checks the mining rules on pilots' module lists. `ensure_modules` gives each pilot whose list is
 * empty two idle modules, 0 and 1, and leaves any other list alone. `stop_all` turns active
 * modules idle with a reason, and `validate` refuses a world whose lists break the count,
 * identity, state or interval rules. Each validation case puts its list on a second pilot, beside
 * one that `ensure_modules` makes valid, so only the case's list can fail.
 */
#include "mining.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::MiningModule;
using brevane_protocol::PilotView;

// An idle module: only its id and, if given, the reason it stopped are set; target and cycle times
// stay as a default-constructed module has them.
MiningModule idle(std::uint8_t id, std::optional<std::string> reason = std::nullopt) {
  MiningModule m;
  m.module_id = id;
  m.stop_reason = std::move(reason);
  return m;
}

// An active module on `target`, its cycle running from `started` to `completes`; the `validate`
// cases below refuse it unless `started` is before `completes`.
MiningModule active(std::uint8_t id, std::uint64_t target, std::uint64_t started, std::uint64_t completes) {
  MiningModule m;
  m.module_id = id;
  m.target_id = target;
  m.cycle_started_at_ms = started;
  m.cycle_completes_at_ms = completes;
  return m;
}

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
  mining::stop_all(pilot, "Server restarted");
  // Module 0 was already idle, so it keeps "Cargo full"; only the active module 1 takes the new
  // reason and loses its target and times.
  EXPECT_EQ(pilot.mining_modules, (std::vector<MiningModule>{idle(0, "Cargo full"), idle(1, "Server restarted")}));
  // Stopping again changes nothing: no module is active any more.
  mining::stop_all(pilot, "Pilot disconnected");
  EXPECT_EQ(pilot.mining_modules[1].stop_reason, "Server restarted");
}

TEST(MiningValidate, RefusesBrokenModuleLists) {
  struct Case {
    std::string name;
    std::vector<MiningModule> modules;
    std::string error;  // empty: valid
  };
  auto only_start = [] {
    MiningModule m = active(1, 3, 10, 20);
    m.cycle_completes_at_ms.reset();
    return m;
  };
  auto idle_with_time = [] {
    MiningModule m = idle(1, "Cargo full");
    m.cycle_completes_at_ms = 20;
    return m;
  };
  auto target_only = [] {
    MiningModule m = idle(0);
    m.target_id = 3;
    return m;
  };
  // The last cases show the order of checks. Count comes before identity ("three" repeats id 1 yet
  // gets the count error). Identity over the whole list comes before any module's state. State and
  // interval are then checked module by module in list order, so module 0's backwards cycle is
  // reported though module 1 is incomplete. Ids 0 and 1 may come in either order, and both modules
  // may mine one target at overlapping times.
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
  for (const Case& c : cases) {
    World world;
    world.pilots.emplace("a", fixtures::docked_pilot("a"));
    Pilot pilot = fixtures::docked_pilot("b");
    pilot.view.mining_modules = c.modules;
    world.pilots.emplace("b", pilot);
    mining::ensure_modules(world);  // gives "a" its modules; "b" keeps the case's list unless empty
    // `ensure_modules` has just filled b's empty list with two idle modules; clearing it again
    // restores the "none" case for `validate`.
    if (c.modules.empty()) world.pilots.at("b").view.mining_modules.clear();
    auto status = mining::validate(world);
    fixtures::expect_validation(status, c.error, c.name);
  }
}

}  // namespace
}  // namespace brevane_server
