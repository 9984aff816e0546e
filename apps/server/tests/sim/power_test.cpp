/*
 * Tests the capacitor model. A PowerState is charge, capacity, recharge watts, stamp and
 * millijoule remainder. advance_state adds elapsed ms × W as millijoules, keeps whole joules in
 * the charge and carries the rest, and refuses states that do not fit the ship class.
 * power::advance applies this to every flown ship and stored hull, and stops at the first error.
 * draw takes energy and restamps only a capacitor that was full.
 */
#include "sim/power.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "fixtures.hpp"
#include "world/hull_tables.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::HangarShip;
using brevane_protocol::PowerState;
using brevane_protocol::ShipClass;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// A pioneer capacitor: 240000 J, 1200 W.
PowerState pioneer(std::uint64_t charge, std::uint64_t updated, std::uint64_t remainder) {
  return {charge, 240000, 1200, updated, remainder};
}

TEST(PowerTest, AdvanceStateRechargesCreatesAndRefuses) {
  struct Case {
    const char* name;
    ShipClass ship_class;
    std::optional<PowerState> before;
    std::uint64_t now;
    std::optional<PowerState> after;  // none: the error below
    const char* error;
  };
  // Worked remainder case: 1 ms × 1200 W = 1200 mJ, plus the carried 999 makes 2199, so the charge
  // gains 2 J and 199 mJ carries. A full capacitor keeps its old stamp; the same or an earlier
  // time changes nothing; a missing state becomes full and is stamped now.
  const Case cases[] = {
      // 1000 ms x 1200 W = 1200000 mJ; only 1 J fits, and a full capacitor keeps no remainder.
      {"one joule short", ShipClass::pioneer, pioneer(239999, 1000, 0), 2000, pioneer(240000, 2000, 0), ""},
      {"remainder carries", ShipClass::pioneer, pioneer(100000, 5000, 999), 5001, pioneer(100002, 5001, 199), ""},
      {"below a joule", ShipClass::pioneer, pioneer(0, 5000, 0), 5000 + 1, pioneer(1, 5001, 200), ""},
      {"full keeps its stamp", ShipClass::pioneer, pioneer(240000, 10, 0), 99999999, pioneer(240000, 10, 0), ""},
      {"same instant", ShipClass::pioneer, pioneer(5, 5000, 7), 5000, pioneer(5, 5000, 7), ""},
      {"clock went back", ShipClass::pioneer, pioneer(5, 5000, 7), 4000, pioneer(5, 5000, 7), ""},
      {"missing becomes full", ShipClass::hauler, std::nullopt, 777, PowerState{600000, 600000, 2200, 777, 0}, ""},
      // Elapsed time times power needs more than 64 bits here (2^60 x 16000 wraps to 0).
      {"long outage", ShipClass::monolith, PowerState{0, 8000000, 16000, 0, 999}, std::uint64_t{1} << 60,
       PowerState{8000000, 8000000, 16000, std::uint64_t{1} << 60, 0}, ""},
      {"longest outage", ShipClass::monolith, PowerState{0, 8000000, 16000, 0, 999}, U64_MAX,
       PowerState{8000000, 8000000, 16000, U64_MAX, 0}, ""},
      {"capacity of another class", ShipClass::prospector, PowerState{0, 240000, 1600, 0, 0}, 1, std::nullopt,
       "power configuration mismatch"},
      {"recharge of another class", ShipClass::pioneer, PowerState{0, 240000, 1600, 0, 0}, 1, std::nullopt,
       "power configuration mismatch"},
      {"overcharged", ShipClass::pioneer, pioneer(240001, 0, 0), 1, std::nullopt, "invalid capacitor state"},
      {"remainder of a joule", ShipClass::pioneer, pioneer(0, 0, 1000), 1, std::nullopt,
       "invalid capacitor state"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<PowerState> power = tc.before;
    const auto status = power::advance_state(power, tc.ship_class, tc.now);
    if (tc.after) {
      ASSERT_TRUE(status.ok()) << status.error().joined();
      EXPECT_EQ(power, tc.after);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), tc.error);
      // A refused state is left exactly as it came in.
      EXPECT_EQ(power, tc.before);
    }
  }
}

// Many small steps recharge exactly as much as one long one: the remainder loses nothing.
TEST(PowerTest, StepsAddUpToOneLongRecharge) {
  std::optional<PowerState> stepped = pioneer(1000, 0, 0);
  // 1000 steps of 7 ms, each adding 8400 mJ: 8 J with 400 mJ carried, and the carries add up to
  // the joules one long step gives.
  for (std::uint64_t now = 7; now <= 7 * 1000; now += 7) {
    ASSERT_TRUE(power::advance_state(stepped, ShipClass::pioneer, now).ok());
  }
  std::optional<PowerState> once = pioneer(1000, 0, 0);
  ASSERT_TRUE(power::advance_state(once, ShipClass::pioneer, 7000).ok());
  EXPECT_EQ(stepped, once);
  // 7000 ms × 1200 W = 8,400,000 mJ = 8400 J.
  EXPECT_EQ(once->charge_j, 1000u + 8400u);
}

TEST(PowerTest, AdvanceRechargesActiveShipsAndStoredHulls) {
  World world;
  // This vanguard ends full, stamped at 3000.
  world.pilots["b"] = fixtures::docked_pilot("b", ShipClass::vanguard);
  world.pilots["a"] = fixtures::docked_pilot("a");
  // 2000 ms at 1200 W adds 2400 J.
  world.pilots["a"].view.power = pioneer(0, 1000, 0);
  Account account;
  // A stored hull without power ends full, like a missing state on a flown ship.
  account.ships.push_back(HangarShip{std::nullopt, ShipClass::stratum, 1, 0});
  // 2000 ms at 1600 W adds 3200 J.
  account.ships.push_back(HangarShip{PowerState{0, 360000, 1600, 1000, 0}, ShipClass::prospector, 2, 0});
  world.accounts["a"] = account;

  ASSERT_TRUE(power::advance(world, 3000).ok());
  EXPECT_EQ(world.pilots["a"].view.power, pioneer(2400, 3000, 0));
  EXPECT_EQ(world.pilots["b"].view.power, (PowerState{1200000, 1200000, 4000, 3000, 0}));
  EXPECT_EQ(world.accounts["a"].ships[0].power, (PowerState{2400000, 2400000, 7000, 3000, 0}));
  EXPECT_EQ(world.accounts["a"].ships[1].power, (PowerState{3200, 360000, 1600, 3000, 0}));
}

TEST(PowerTest, AdvanceStopsAtTheFirstBrokenCapacitor) {
  World world;
  world.pilots["a"] = fixtures::docked_pilot("a");
  // Overcharged by 1 J, so advance_state refuses "a".
  world.pilots["a"].view.power = pioneer(240001, 0, 0);
  world.pilots["b"] = fixtures::docked_pilot("b");
  const auto status = power::advance(world, 10);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "invalid capacitor state");
  // "b" never receives power, so advance stopped at "a" without reaching it.
  EXPECT_FALSE(world.pilots["b"].view.power.has_value());

  World stored;
  // A capacity of 1 J does not match the hauler's, so hangar hulls are checked too.
  stored.accounts["x"].ships.push_back(HangarShip{PowerState{0, 1, 1, 0, 0}, ShipClass::hauler, 1, 0});
  const auto mismatch = power::advance(stored, 10);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "power configuration mismatch");
}

TEST(PowerTest, DrawTakesEnergyAndRestartsAFullCapacitorsClock) {
  struct Case {
    const char* name;
    std::optional<PowerState> before;
    std::uint64_t energy;
    bool drawn;
    std::optional<PowerState> after;
  };
  // The third argument to draw is the time; only the full capacitor is restamped to 500, while a
  // partial one keeps its stamp and remainder. A failed draw returns false and changes nothing.
  const Case cases[] = {
      {"full", pioneer(240000, 10, 0), 30000, true, pioneer(210000, 500, 0)},
      {"partial keeps its clock", pioneer(100000, 10, 999), 4000, true, pioneer(96000, 10, 999)},
      {"exactly enough", pioneer(4000, 10, 3), 4000, true, pioneer(0, 10, 3)},
      {"short by a joule", pioneer(3999, 10, 3), 4000, false, pioneer(3999, 10, 3)},
      {"no capacitor", std::nullopt, 1, false, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<PowerState> power = tc.before;
    EXPECT_EQ(power::draw(power, tc.energy, 500), tc.drawn);
    EXPECT_EQ(power, tc.after);
  }
}

// Recharge after a draw from a full capacitor counts from the draw, not from the old stamp.
TEST(PowerTest, RechargeAfterDrawingFromFullCountsFromTheDraw) {
  std::optional<PowerState> power = pioneer(240000, 0, 0);
  // The test expects this to remove 30000 J and stamp the capacitor at 60000.
  ASSERT_TRUE(power::draw(power, WARP_RESERVATION_J[0], 60000));
  ASSERT_TRUE(power::advance_state(power, ShipClass::pioneer, 61000).ok());
  // Only the 1000 ms since the draw count: 1200 J, not a refill measured from stamp 0.
  EXPECT_EQ(power, pioneer(240000 - 30000 + 1200, 61000, 0));
}

}  // namespace
}  // namespace brevane_server
