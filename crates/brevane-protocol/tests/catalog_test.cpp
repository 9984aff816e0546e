/*
 * Tests the fixed catalog: three star systems, four stargates linked in pairs, and the asteroid
 * belt that asteroid_catalog builds from a total ore amount. The belt holds 108 asteroids, 36 per
 * system. Each asteroid's layout depends only on its index k within its block of 36. Ore is the
 * total split evenly, with the remainder going to the lowest ids.
 */
#include "catalog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace brevane_protocol {
namespace {

TEST(CatalogTest, SystemsAreTheThreeRowsInIdOrder) {
  const std::vector<StarSystem> expected = {{1, "Junction"}, {2, "Ember Reach"}, {3, "Glassway"}};
  EXPECT_EQ(systems(), expected);
}

TEST(CatalogTest, GatesAreTheFourRowsInIdOrder) {
  const std::vector<Stargate> expected = {
      {101, "Ember Gate", 1, 2, 201, {1196782965600.0, 0.0, -598391482800.0}, 400.0},
      {201, "Junction Gate", 2, 1, 101, {-1196782965600.0, 0.0, -598391482800.0}, 400.0},
      {202, "Glassway Gate", 2, 3, 301, {1196782965600.0, 0.0, 598391482800.0}, 400.0},
      {301, "Ember Gate", 3, 2, 202, {-1196782965600.0, 0.0, 598391482800.0}, 400.0},
  };
  EXPECT_EQ(gates(), expected);
  // The two gates sharing a name are still distinct rows.
  EXPECT_NE(gates()[0], gates()[3]);
}

// For each gate, exactly one gate must carry its destination_gate_id, sit in its destination
// system and lead back to it. For example, 101 leads to 201 in system 2, and 201 leads back to 101
// in system 1.
TEST(CatalogTest, EveryGateIsPairedWithTheGateItLeadsTo) {
  const std::vector<Stargate> all = gates();
  for (const Stargate& gate : all) {
    SCOPED_TRACE(gate.id);
    int matches = 0;
    for (const Stargate& other : all) {
      if (other.id != gate.destination_gate_id) continue;
      ++matches;
      EXPECT_EQ(other.system_id, gate.destination_system_id);
      EXPECT_EQ(other.destination_gate_id, gate.id);
      EXPECT_EQ(other.destination_system_id, gate.system_id);
    }
    EXPECT_EQ(matches, 1);
  }
}

TEST(CatalogTest, FirstAsteroidHasExactFigures) {
  const std::vector<Asteroid> belt = asteroid_catalog(100000);
  ASSERT_EQ(belt.size(), 108u);
  // With k = 0, the radius is 80 and the height is 100*0-400 = -400. The point lies 500 m along x
  // from the centre 299195741400, giving x = 299195741900 and z = 0. 100000 ore over 108 is 925
  // remainder 100, so id 1 gets 926.
  const Asteroid expected{1, 1, "Ore asteroid 1", {299195741900.0, -400.0, 0.0}, 80.0, 926};
  EXPECT_EQ(belt[0], expected);
}

TEST(CatalogTest, SecondAsteroidSitsOnTheNextCircle) {
  // Here k = 1: the radius is 80+25 = 105, the height is 100*7-400 = 300 and the circle is 500+300
  // = 800 m.
  const Asteroid a = asteroid_catalog(100000)[1];
  EXPECT_EQ(a.id, 2u);
  EXPECT_EQ(a.name, "Ore asteroid 2");
  EXPECT_EQ(a.radius, 105.0);
  EXPECT_EQ(a.position[1], 300.0);
  EXPECT_NEAR(a.position[0], 299195740810.105, 1e-3);
  EXPECT_NEAR(a.position[2], 540.392, 1e-3);
  // 800 m from the belt centre, in the x-z plane.
  const double dx = a.position[0] - 299195741400.0;
  EXPECT_NEAR(std::sqrt(dx * dx + a.position[2] * a.position[2]), 800.0, 1e-3);
}

TEST(CatalogTest, IdsNamesAndSystemsRunInBlocksOfThirtySix) {
  const std::vector<Asteroid> belt = asteroid_catalog(100000);
  for (std::size_t i = 0; i < belt.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(belt[i].id, i + 1);
    EXPECT_EQ(belt[i].name, "Ore asteroid " + std::to_string(i + 1));
    EXPECT_EQ(belt[i].system_id, i / 36 + 1);
  }
  EXPECT_EQ(belt.back().name, "Ore asteroid 108");
}

TEST(CatalogTest, TheThreeSystemsHaveIdenticalFields) {
  // A total of 108*50 gives each asteroid 50 ore, so copies in the other blocks may differ only in
  // id, name and system.
  const std::vector<Asteroid> belt = asteroid_catalog(108 * 50);
  for (std::size_t n = 0; n < 36; ++n) {
    SCOPED_TRACE(n);
    for (std::size_t copy : {n + 36, n + 72}) {
      Asteroid shifted = belt[copy];
      shifted.id = belt[n].id;
      shifted.name = belt[n].name;
      shifted.system_id = belt[n].system_id;
      EXPECT_EQ(shifted, belt[n]);
    }
  }
}

TEST(CatalogTest, LayoutStaysWithinTheBeltShape) {
  // A zero total still builds all 108 asteroids with zero ore, so the layout can be checked for
  // every one.
  for (const Asteroid& a : asteroid_catalog(0)) {
    SCOPED_TRACE(a.id);
    // k is the index within the block of 36: the radius cycles through five sizes, the height
    // through nine levels and the circle through six radii.
    const std::uint64_t k = (a.id - 1) % 36;
    EXPECT_EQ(a.radius, 80.0 + 25.0 * static_cast<double>(k % 5));
    EXPECT_EQ(a.position[1], 100.0 * static_cast<double>((7 * k) % 9) - 400.0);
    const double dx = a.position[0] - 299195741400.0;
    const double circle = 500.0 + 300.0 * static_cast<double>(k % 6);
    EXPECT_NEAR(std::sqrt(dx * dx + a.position[2] * a.position[2]), circle, 1e-3);
  }
}

struct OreSplitCase {
  std::uint64_t total;
  std::uint64_t high;    // ore of the lowest ids
  std::uint64_t low;     // ore of the rest
  std::size_t high_ids;  // how many ids get `high`
};

void PrintTo(const OreSplitCase& c, std::ostream* os) { *os << "total " << c.total; }

class AsteroidOreSplitTest : public ::testing::TestWithParam<OreSplitCase> {};

// For 100000, 100000 = 108*925 + 100, so the first 100 ids get 926 and the last 8 get 925; at
// UINT64_MAX the remainder is 51.
TEST_P(AsteroidOreSplitTest, SplitsEvenlyWithTheRemainderToTheLowestIds) {
  const OreSplitCase& c = GetParam();
  const std::vector<Asteroid> belt = asteroid_catalog(c.total);
  ASSERT_EQ(belt.size(), 108u);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < belt.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(belt[i].ore, i < c.high_ids ? c.high : c.low);
    // Each share is checked against what is left before it is added, so the running sum cannot
    // overflow at the UINT64_MAX total.
    ASSERT_LE(belt[i].ore, c.total - sum);
    sum += belt[i].ore;
  }
  EXPECT_EQ(sum, c.total);
}

constexpr std::uint64_t U64_LARGEST = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Totals, AsteroidOreSplitTest,
    ::testing::Values(OreSplitCase{100000, 926, 925, 100}, OreSplitCase{0, 0, 0, 0},
                      OreSplitCase{107, 1, 0, 107}, OreSplitCase{108, 1, 1, 108},
                      OreSplitCase{U64_LARGEST, 170803185867681034u, 170803185867681033u, 51}),
    [](const auto& param_info) { return "total_" + std::to_string(param_info.param.total); });

}  // namespace
}  // namespace brevane_protocol
