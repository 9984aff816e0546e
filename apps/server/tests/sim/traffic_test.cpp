/*
 * Tests traffic::actors, which gives nine scripted ships, three per system, from the clock value
 * alone. On its lane each shuttle takes 180 s to arrive from A to B with smoothstep easing. It
 * then holds for 30 s while its heading swings through a half turn, departs back to A, and holds
 * again. The tests sample chosen loop times and regular steps to check phases, positions, speeds,
 * headings and continuity. They also check that the systems run the same loop 31 s apart.
 */
#include "sim/traffic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "vec3.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::ShipClass;
using brevane_protocol::TrafficActor;
using brevane_protocol::TrafficPhase;
using brevane_protocol::TrafficRole;
using brevane_protocol::Vec3;

constexpr Vec3 A = {12000, 0, 12500};  // outer end of the station shuttle's lane
constexpr Vec3 B = {-2000, -1800, 4500};
// D is the unit vector from A to B. B − A = (−14000, −1800, −8000), whose length is about 16224.7,
// and −14000 / 16224.7 ≈ −0.8629.
constexpr Vec3 D = {-0.8628833611092508, -0.11094214642833225, -0.4930762063481433};
// P is level, with zero Y, and square to D: the dot product is about 0.4281 − 0.4281 = 0.
constexpr Vec3 P = {-0.4961389383568338, 0, 0.8682431421244592};

Vec3 neg(const Vec3& v) { return {-v[0], -v[1], -v[2]}; }
Vec3 mid(const Vec3& a, const Vec3& b) { return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2}; }

void expect_near(const Vec3& actual, const Vec3& expected, double tolerance) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// Actor 101 sits at loop time c when now = c - 31000 (mod the loop).
TrafficActor shuttle_at(std::uint64_t c) {
  // LOOP_MS is added before 31000 is subtracted, so the unsigned sum never wraps when c is below
  // 31000. For example, c = 0 gives now = LOOP_MS − 31000. front() is actor 101.
  const std::uint64_t now = (c + traffic::LOOP_MS - 31000) % traffic::LOOP_MS;
  return traffic::actors(now).front();
}

TEST(TrafficTest, NineActorsInCatalogOrderWithTheirRoles) {
  const std::vector<TrafficActor> actors = traffic::actors(0);
  ASSERT_EQ(actors.size(), 9u);
  const std::uint64_t ids[] = {101, 102, 103, 201, 202, 203, 301, 302, 303};
  const TrafficRole roles[] = {TrafficRole::station_shuttle, TrafficRole::freight_tender, TrafficRole::patrol};
  const ShipClass classes[] = {ShipClass::pioneer, ShipClass::hauler, ShipClass::prospector};
  for (std::size_t i = 0; i < actors.size(); ++i) {
    EXPECT_EQ(actors[i].id, ids[i]);
    // Systems 1 to 3 come in blocks of three. Role and class cycle in the same order inside each
    // block.
    EXPECT_EQ(actors[i].system_id, i / 3 + 1);
    EXPECT_EQ(actors[i].role, roles[i % 3]);
    EXPECT_EQ(actors[i].ship_class, classes[i % 3]);
  }
}

TEST(TrafficTest, PhasesAtTheEpochFollowTheOffsets) {
  const std::vector<TrafficActor> actors = traffic::actors(0);
  EXPECT_EQ(actors[0].phase, TrafficPhase::arriving);   // c = 31000
  EXPECT_EQ(actors[1].phase, TrafficPhase::arriving);   // c = 148000
  EXPECT_EQ(actors[2].phase, TrafficPhase::departing);  // c = 265000
  // g is the fraction of the 180 s leg already flown, and e is the smoothstep of it.
  const double g = 31000.0 / 180000.0;
  const double e = g * g * (3 - 2 * g);
  expect_near(actors[0].position, {A[0] + e * (B[0] - A[0]), A[1] + e * (B[1] - A[1]), A[2] + e * (B[2] - A[2])},
              1e-9);
}

TEST(TrafficTest, ShuttleThroughOneLoop) {
  // The smoothstep's steepest slope is 1.5, reached at mid-leg. That gives 16224.7 m × 1.5 / 180 s
  // ≈ 135.2 m/s.
  const double top_speed = brevane_protocol::vec3_distance(A, B) * 1.5 / 180.0;  // about 135.2 m/s
  const Vec3 zero = {0, 0, 0};
  struct Case {
    std::uint64_t c;
    TrafficPhase phase;
    Vec3 position;
    double speed;
    Vec3 heading;
  };
  // Arrival runs from 0 to 180000 ms and the hold at B until 210000. Departure runs until 390000,
  // followed by the hold at A. Halfway through each hold the heading is P or −P.
  const Case cases[] = {
      {0, TrafficPhase::arriving, A, 0, D},
      {90000, TrafficPhase::arriving, mid(A, B), top_speed, D},
      {180000, TrafficPhase::holding, B, 0, D},
      {195000, TrafficPhase::holding, B, 0, P},
      {210000, TrafficPhase::departing, B, 0, neg(D)},
      {300000, TrafficPhase::departing, mid(A, B), top_speed, neg(D)},
      {390000, TrafficPhase::holding, A, 0, neg(D)},
      {405000, TrafficPhase::holding, A, 0, neg(P)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.c);
    const TrafficActor actor = shuttle_at(tc.c);
    EXPECT_EQ(actor.phase, tc.phase);
    expect_near(actor.position, tc.position, 1e-9);
    EXPECT_NEAR(brevane_protocol::vec3_length(actor.velocity), tc.speed, 1e-9);
    expect_near(actor.heading, tc.heading, 1e-12);
    if (tc.phase == TrafficPhase::holding) {
      EXPECT_EQ(actor.velocity, zero);
    }
  }
  EXPECT_NEAR(top_speed, 135.2, 0.05);
  // The last millisecond of a hold has nearly finished its half turn.
  const TrafficActor late = shuttle_at(209999);
  EXPECT_EQ(late.phase, TrafficPhase::holding);
  expect_near(late.heading, neg(D), 1e-6);
  expect_near(shuttle_at(419999).heading, D, 1e-6);
}

// Every ship flying a leg faces along it, forwards, whichever lane and system; halfway through
// each hold the shuttle faces square to its lane, level.
TEST(TrafficTest, LegDirectionIsTheLaneAndTheSwingIsSquareToIt) {
  const auto unit = [](const Vec3& v) {
    const double length = brevane_protocol::vec3_length(v);
    return Vec3{v[0] / length, v[1] / length, v[2] / length};
  };
  int flying = 0;
  // Samples every 7 s; actors at rest are skipped below.
  for (std::uint64_t now = 0; now < traffic::LOOP_MS; now += 7000) {
    for (const TrafficActor& actor : traffic::actors(now)) {
      // At rest (holding, or at the very end of a leg) a ship has no direction of travel.
      if (brevane_protocol::vec3_length(actor.velocity) < 1e-9) continue;
      SCOPED_TRACE(testing::Message() << "actor " << actor.id << " at " << now);
      ++flying;
      expect_near(actor.heading, unit(actor.velocity), 1e-12);
    }
  }
  EXPECT_GT(flying, 0);
  const Vec3 lane = unit(brevane_protocol::vec3_sub(B, A));
  for (const std::uint64_t mid_hold : {195000u, 405000u}) {
    SCOPED_TRACE(mid_hold);
    const TrafficActor actor = shuttle_at(mid_hold);
    ASSERT_EQ(actor.phase, TrafficPhase::holding);
    EXPECT_NEAR(brevane_protocol::vec3_dot(actor.heading, lane), 0.0, 1e-12);
    EXPECT_NEAR(actor.heading[1], 0.0, 1e-12);
    EXPECT_NEAR(brevane_protocol::vec3_length(actor.heading), 1.0, 1e-12);
  }
}

// Over a whole loop, sampled every 100 ms, no actor jumps in position or heading and every
// heading stays a unit vector; a wrong segment boundary or turn direction breaks this.
TEST(TrafficTest, MotionIsContinuousOverTheLoop) {
  constexpr std::uint64_t step_ms = 100;
  // Just above the top speed, times one 100 ms step.
  const double max_move = 135.3 * 0.1;
  // A half turn of π over 30 s with smoothstep peaks at π × 1.5 / 30 ≈ 0.157 rad/s. The chord
  // between unit headings never exceeds that arc.
  const double max_turn = std::numbers::pi * 1.5 / 30.0 * 0.1 + 1e-9;  // top turn rate of a hold
  std::vector<TrafficActor> before = traffic::actors(0);
  // The loop runs up to LOOP_MS inclusive, so the wrap back to the start of the loop is also
  // checked.
  for (std::uint64_t now = step_ms; now <= traffic::LOOP_MS; now += step_ms) {
    const std::vector<TrafficActor> after = traffic::actors(now);
    for (std::size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "actor " << after[i].id << " at " << now);
      ASSERT_LE(brevane_protocol::vec3_distance(before[i].position, after[i].position), max_move);
      ASSERT_NEAR(brevane_protocol::vec3_length(after[i].heading), 1.0, 1e-12);
      ASSERT_LE(brevane_protocol::vec3_distance(before[i].heading, after[i].heading), max_turn);
    }
    before = after;
  }
}

TEST(TrafficTest, SystemsRunTheSameLoop31SecondsApart) {
  const std::uint64_t now = 1700000123456;
  const std::vector<TrafficActor> here = traffic::actors(now);
  const std::vector<TrafficActor> later = traffic::actors(now + 31000);
  for (std::size_t k = 0; k < 3; ++k) {
    // System 2 now stands where system 1 will stand 31 s later, and system 3's headings lead
    // system 2's in the same way.
    EXPECT_EQ(here[3 + k].position, later[k].position);
    EXPECT_EQ(here[3 + k].phase, later[k].phase);
    EXPECT_EQ(here[6 + k].heading, later[3 + k].heading);
  }
  EXPECT_EQ(traffic::actors(now), traffic::actors(now + traffic::LOOP_MS));
  // At the largest uint64 clock value all nine actors are still returned.
  EXPECT_EQ(traffic::actors(std::numeric_limits<std::uint64_t>::max()).size(), 9u);
}

}  // namespace
}  // namespace brevane_server
