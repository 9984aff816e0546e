/*
 * Tests plan_warp, sample_warp and sample_warp_heading together: each test plans a warp, sometimes
 * edits fields of the returned WarpTrajectory by hand, then samples position, velocity or heading
 * at chosen times. The planning rows check how the timeline is built: a fixed 2000 ms warmup,
 * launch and arrival phases of 6000 ms and 30 km that these rows get only past 300 km, two equal
 * speed ramps and a cruise, with times that would overflow saturating at the uint64 maximum. The
 * sampling tests check the ramp profile, the phase boundaries and the fallback to the simple
 * profile when the arrival phase is unusable. The heading tests check the eased turn toward the
 * target across the warmup.
 */
#include "warp.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "catalog.hpp"

namespace brevane_protocol {
namespace {

// Serves both as a time far past any arrival and as the saturated value plan_warp is expected to
// give when an arrival time would overflow.
constexpr std::uint64_t U64_LARGEST = std::numeric_limits<std::uint64_t>::max();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr Vec3 ORIGIN = {0.0, 0.0, 0.0};
// Twice ASTRONOMICAL_UNIT_M, as SimpleFallbackTest bears out by finding the midpoint of a TWO_AU
// warp at exactly one astronomical unit.
constexpr double TWO_AU = 299195741400.0;

// Equal to the bit, so that a NaN stored in a plan compares equal to itself.
bool same_bits(const Vec3& a, const Vec3& b) {
  // EXPECT_EQ on doubles would fail the not_a_number row, since a NaN never equals itself;
  // comparing the bit patterns of all three components makes a carried NaN count as equal.
  for (int i = 0; i < 3; ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// target is an offset added to the test's source, and phase_ms and phase_m are expected for both
// the launch and the arrival phase.
struct PlanCase {
  const char* label;
  Vec3 target;
  std::uint64_t now;
  std::uint64_t phase_ms;
  double phase_m;
  std::uint64_t acceleration_ms;
  std::uint64_t cruise_ms;
  std::uint64_t arrives_at_ms;
};

// A failing case names its row, not the row's bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.label; }

class PlanWarpTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanWarpTest, PlansPhasesRampsAndArrival) {
  const PlanCase& c = GetParam();
  const Vec3 source = {10.0, -20.0, 30.0};
  // A source away from the origin shows that plan_warp stores source and target as given and does
  // not measure from zero.
  const Vec3 target = {source[0] + c.target[0], source[1] + c.target[1], source[2] + c.target[2]};
  const WarpTrajectory w = plan_warp(source, target, c.now);
  EXPECT_TRUE(same_bits(w.source, source));
  EXPECT_TRUE(same_bits(w.target, target));
  EXPECT_EQ(w.started_at_ms, c.now);
  // The warmup stays 2000 ms in every row, whether the warp has phases, stays in place or has an
  // infinite or NaN distance.
  EXPECT_EQ(w.warmup_ms, 2000u);
  EXPECT_EQ(w.launch_ms, c.phase_ms);
  EXPECT_EQ(w.arrival_ms, c.phase_ms);
  EXPECT_EQ(w.launch_distance_m, c.phase_m);
  EXPECT_EQ(w.arrival_distance_m, c.phase_m);
  EXPECT_EQ(w.acceleration_ms, c.acceleration_ms);
  EXPECT_EQ(w.cruise_ms, c.cruise_ms);
  EXPECT_EQ(w.arrives_at_ms, c.arrives_at_ms);
  EXPECT_FALSE(w.initial_heading.has_value());
}

// Arrival is the sum of the parts: two_au gives 2000 + 6000 + 2000 + 2000 + 0 + 6000 = 18000,
// short starting at 1000 gives 1000 + 2000 + 2 + 2 = 3004, past_phase_limit gives 2000 + 6000 + 2
// + 2 + 6000 = 14004. Exactly 300 km gets no phases, a millimetre more does. infinite and
// late_start must saturate at U64_LARGEST rather than wrap.
INSTANTIATE_TEST_SUITE_P(
    Distances, PlanWarpTest,
    ::testing::Values(
        PlanCase{"two_au", {TWO_AU, 0.0, 0.0}, 0, 6000, 30000.0, 2000, 0, 18000},
        PlanCase{"twenty_au", {2991957414000.0, 0.0, 0.0}, 0, 6000, 30000.0, 2000, 18000, 36000},
        PlanCase{"short", {0.0, 100000.0, 0.0}, 1000, 0, 0.0, 2, 0, 3004},
        PlanCase{"at_phase_limit", {0.0, 0.0, 300000.0}, 0, 0, 0.0, 3, 0, 2006},
        PlanCase{"past_phase_limit", {0.0, 0.0, 300000.001}, 0, 6000, 30000.0, 2, 0, 14004},
        PlanCase{"in_place", {0.0, 0.0, 0.0}, 500, 0, 0.0, 1, 0, 2502},
        PlanCase{"infinite", {INF, 0.0, 0.0}, 0, 6000, 30000.0, 2000, U64_LARGEST, U64_LARGEST},
        PlanCase{"not_a_number", {NaN, 0.0, 0.0}, 7, 0, 0.0, 2000, 0, 6007},
        PlanCase{"late_start", {TWO_AU, 0.0, 0.0}, U64_LARGEST - 100, 6000, 30000.0, 2000, 0,
                 U64_LARGEST}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

struct SampleCase {
  std::uint64_t now;
  double position;
  double velocity;
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << "at " << c.now << " ms"; }

// A 100 km warp at 1000 ms: no launch or arrival phase, 2 ms ramps, arrival at 3004.
class SimpleWarpSampleTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SimpleWarpSampleTest, FollowsTheRampProfile) {
  const SampleCase& c = GetParam();
  // A start at 1000 puts the end of the warmup at 3000, so the samples below fall on the two 2 ms
  // ramps.
  const WarpTrajectory w = plan_warp(ORIGIN, {100000.0, 0.0, 0.0}, 1000);
  ASSERT_EQ(w.arrives_at_ms, 3004u);
  const WarpSample s = sample_warp(w, c.now);
  EXPECT_EQ(s.position, (Vec3{c.position, 0.0, 0.0}));
  EXPECT_EQ(s.velocity, (Vec3{c.velocity, 0.0, 0.0}));
}

// The peak speed at 3002 is 100000 m over one 2 ms ramp, 50000000 m/s; one millisecond into the
// ramp the ship has covered 12500 m, an eighth of the way, and the mirrored second ramp puts 3003
// at 87500. Times before the start and through the warmup stay at the source; 3004 and later, up
// to U64_LARGEST, stay at the target at rest.
INSTANTIATE_TEST_SUITE_P(Times, SimpleWarpSampleTest,
                         ::testing::Values(SampleCase{0, 0.0, 0.0}, SampleCase{1000, 0.0, 0.0},
                                           SampleCase{2999, 0.0, 0.0}, SampleCase{3000, 0.0, 0.0},
                                           SampleCase{3001, 12500.0, 25000000.0},
                                           SampleCase{3002, 50000.0, 50000000.0},
                                           SampleCase{3003, 87500.0, 25000000.0},
                                           SampleCase{3004, 100000.0, 0.0},
                                           SampleCase{U64_LARGEST, 100000.0, 0.0}),
                         [](const auto& param_info) { return "at_" + std::to_string(param_info.param.now); });

// Walks a phased warp millisecond by millisecond: the ship only moves forward, never passes
// the target, and its speed matches the distance it covers.
TEST(PhasedWarpTest, MovesSmoothlyAndOnlyForward) {
  const Vec3 target = {TWO_AU, 0.0, 0.0};
  const WarpTrajectory w = plan_warp(ORIGIN, target, 0);
  double last = 0.0;
  // The bound includes arrives_at_ms, so the sample at arrival itself is part of the walk.
  for (std::uint64_t now = 0; now <= w.arrives_at_ms; ++now) {
    const WarpSample s = sample_warp(w, now);
    ASSERT_EQ(s.position[1], 0.0) << now;
    ASSERT_EQ(s.position[2], 0.0) << now;
    ASSERT_GE(s.position[0], last) << now;
    ASSERT_LE(s.position[0], TWO_AU) << now;
    ASSERT_GE(s.velocity[0], 0.0) << now;
    if (now > 0) {
      // The step covered is close to the average of the speeds around it.
      const double step = s.position[0] - last;
      // The speeds are in m/s and the step spans one millisecond, so the trapezoid step is their
      // sum divided by 2 and by 1000, with room for a rounding error proportional to the distance
      // plus one metre.
      const double speed = sample_warp(w, now - 1).velocity[0];
      ASSERT_NEAR(step, (speed + s.velocity[0]) / 2000.0, 1e-6 * TWO_AU / 1000.0 + 1.0) << now;
    }
    last = s.position[0];
  }
  // At arrival the position must equal the target exactly, not merely within the tolerance used
  // for each step.
  EXPECT_EQ(last, TWO_AU);
}

TEST(PhasedWarpTest, PhaseBoundariesMatchTheirDistancesAndSpeeds) {
  const WarpTrajectory w = plan_warp(ORIGIN, {TWO_AU, 0.0, 0.0}, 0);
  // End of the launch phase: 30 km out at 2 × 30 km / 6 s.
  const WarpSample launched = sample_warp(w, 8000);
  EXPECT_EQ(launched.position, (Vec3{30000.0, 0.0, 0.0}));
  EXPECT_EQ(launched.velocity, (Vec3{10000.0, 0.0, 0.0}));
  // Start of the arrival phase: 30 km short, at the same speed.
  const WarpSample arriving = sample_warp(w, 12000);
  EXPECT_EQ(arriving.position, (Vec3{TWO_AU - 30000.0, 0.0, 0.0}));
  EXPECT_EQ(arriving.velocity, (Vec3{10000.0, 0.0, 0.0}));
  // Halfway through the warmup the ship has not moved.
  EXPECT_EQ(sample_warp(w, 1000), (WarpSample{ORIGIN, ORIGIN}));
}

TEST(PhasedWarpTest, CruisesAtOneAstronomicalUnitPerSecond) {
  // The timeline is warmup to 2000, launch to 8000, ramp to 10000, cruise to 28000, so 20000 is
  // mid-cruise; heading along -z checks the sign of the speed and that x stays untouched.
  const WarpTrajectory w = plan_warp(ORIGIN, {0.0, 0.0, -2991957414000.0}, 0);
  const WarpSample s = sample_warp(w, 20000);
  EXPECT_EQ(s.position[0], 0.0);
  EXPECT_EQ(s.velocity[0], 0.0);
  EXPECT_NEAR(-s.velocity[2] / ASTRONOMICAL_UNIT_M, 1.0, 1e-6);
}

TEST(PhasedWarpTest, SourceEqualToTargetSamplesAtRest) {
  // An in-place plan has no phases; the fields are edited to add them and a later arrival, and the
  // ship must still rest at the source at every sampled time.
  WarpTrajectory w = plan_warp({5.0, 6.0, 7.0}, {5.0, 6.0, 7.0}, 0);
  w.arrival_ms = 6000;
  w.arrival_distance_m = 30000.0;
  w.launch_ms = 6000;
  w.launch_distance_m = 30000.0;
  w.arrives_at_ms = 20000;
  for (std::uint64_t now : {0u, 3000u, 9000u, 19999u}) {
    EXPECT_EQ(sample_warp(w, now), (WarpSample{{5.0, 6.0, 7.0}, ORIGIN})) << now;
  }
}

TEST(PhasedWarpTest, MissingLaunchDistanceTakesAllButTheArrival) {
  WarpTrajectory w = plan_warp(ORIGIN, {TWO_AU, 0.0, 0.0}, 0);
  // With a NaN launch distance the launch phase still ends at 8000, but it covers everything
  // except the 30 km arrival distance.
  w.launch_distance_m = NaN;
  // At the end of the launch phase the ship stands where the arrival phase begins.
  EXPECT_EQ(sample_warp(w, 8000).position, (Vec3{TWO_AU - 30000.0, 0.0, 0.0}));
}

// A plan without a usable arrival phase falls back to the simple profile, which passes the
// midpoint at one astronomical unit per second two seconds into a two-second-ramp warp.
struct FallbackCase {
  const char* label;
  // Takes the plan by value and returns the edited copy, so each row starts from the same fresh
  // plan.
  WarpTrajectory (*alter)(WarpTrajectory);
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.label; }

class SimpleFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(SimpleFallbackTest, SamplesTheSimpleProfile) {
  // At 4000 the 2000 ms warmup and one 2000 ms ramp have passed, so the simple profile sits at the
  // midpoint at peak speed; the phased plan would still be in its launch phase then.
  const WarpTrajectory w = GetParam().alter(plan_warp(ORIGIN, {TWO_AU, 0.0, 0.0}, 0));
  const WarpSample s = sample_warp(w, 4000);
  EXPECT_EQ(s.position, (Vec3{ASTRONOMICAL_UNIT_M, 0.0, 0.0}));
  EXPECT_EQ(s.velocity, (Vec3{ASTRONOMICAL_UNIT_M, 0.0, 0.0}));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SimpleFallbackTest,
    ::testing::Values(
        // As read from a document that predates the launch and arrival phases.
        FallbackCase{"no_phases",
                     [](WarpTrajectory w) {
                       w.arrival_ms = 0;
                       w.arrival_distance_m = 0.0;
                       w.launch_ms = 0;
                       w.launch_distance_m = 0.0;
                       return w;
                     }},
        FallbackCase{"no_arrival_time",
                     [](WarpTrajectory w) {
                       // Only arrival_ms is cleared and the launch fields stay set, yet the simple
                       // profile is expected, so an unusable arrival phase drops the launch phase
                       // too.
                       w.arrival_ms = 0;
                       return w;
                     }},
        FallbackCase{"arrival_distance_not_a_number",
                     [](WarpTrajectory w) {
                       w.arrival_distance_m = NaN;
                       return w;
                     }},
        FallbackCase{"negative_arrival_distance",
                     [](WarpTrajectory w) {
                       w.arrival_distance_m = -1.0;
                       return w;
                     }}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// now counts from the plan's start, initial replaces the plan's heading, and exact chooses a
// bit-for-bit comparison over a 1e-4 tolerance.
struct HeadingCase {
  const char* label;
  Vec3 target;
  std::optional<Vec3> initial;
  std::uint64_t now;
  Vec3 expected;
  bool exact;
};

void PrintTo(const HeadingCase& c, std::ostream* os) { *os << c.label; }

class WarpHeadingTest : public ::testing::TestWithParam<HeadingCase> {};

TEST_P(WarpHeadingTest, TurnsTowardsTheTargetDuringTheWarmup) {
  const HeadingCase& c = GetParam();
  WarpTrajectory w = plan_warp({1.0, 2.0, 3.0}, c.target, 1000);
  w.initial_heading = c.initial;
  const Vec3 heading = sample_warp_heading(w, 1000 + c.now);
  if (c.exact) {
    EXPECT_EQ(heading, c.expected);
  } else {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(heading[i], c.expected[i], 1e-4) << i;
  }
}

// PLUS_X lies 1000 m along +x from the test's source, DOWN 1000 m along -y.
constexpr Vec3 PLUS_X = {1001.0, 2.0, 3.0};
constexpr Vec3 DOWN = {1.0, -998.0, 3.0};

// Without an initial heading the result is the normalized direction to the target, (0,0,-400)
// giving (0,0,-1), or +x in place. The turn spans the 2000 ms warmup and is eased: a quarter
// through, a half turn has gone about 28 degrees (cosine 0.8819), at halfway exactly 90. Opposite
// headings pass through -z, except degenerate_opposite, where a zero initial heading, which starts
// along +x, passes through +z. Exact rows expect the rounding residue, such as -1.2e-16.
INSTANTIATE_TEST_SUITE_P(
    Cases, WarpHeadingTest,
    ::testing::Values(
        HeadingCase{"no_turn", {1.0, 2.0, -397.0}, std::nullopt, 0, {0.0, 0.0, -1.0}, true},
        HeadingCase{"no_turn_in_place", {1.0, 2.0, 3.0}, std::nullopt, 0, {1.0, 0.0, 0.0}, true},
        HeadingCase{"opposite_start", PLUS_X, Vec3{-2.0, 0.0, 0.0}, 0, {-1.0, 0.0, 0.0}, true},
        HeadingCase{"opposite_quarter", PLUS_X, Vec3{-1.0, 0.0, 0.0}, 500,
                    {-0.8819, 0.0, -0.4714}, false},
        HeadingCase{"opposite_half", PLUS_X, Vec3{-1.0, 0.0, 0.0}, 1000,
                    {-6.123233995736766e-17, 0.0, -1.0}, true},
        HeadingCase{"opposite_done", PLUS_X, Vec3{-1.0, 0.0, 0.0}, 2000,
                    {1.0, 0.0, -1.2246467991473532e-16}, true},
        HeadingCase{"opposite_later", PLUS_X, Vec3{-1.0, 0.0, 0.0}, 9000,
                    {1.0, 0.0, -1.2246467991473532e-16}, true},
        HeadingCase{"opposite_vertical", DOWN, Vec3{0.0, 1.0, 0.0}, 1000, {0.0, 0.0, -1.0},
                    false},
        HeadingCase{"degenerate_opposite", {-999.0, 2.0, 3.0}, Vec3{0.0, 0.0, 0.0}, 1000,
                    {0.0, 0.0, 1.0}, false},
        HeadingCase{"right_angle_half", PLUS_X, Vec3{0.0, 0.0, 1.0}, 1000,
                    {0.7071067811865476, 0.0, 0.7071067811865476}, true},
        HeadingCase{"right_angle_done", PLUS_X, Vec3{0.0, 0.0, 1.0}, 2000, {1.0, 0.0, 0.0}, true},
        HeadingCase{"nearly_aligned_done", PLUS_X, Vec3{1.0, 0.01, 0.0}, 2000, {1.0, 0.0, 0.0},
                    true},
        HeadingCase{"nearly_aligned_start", PLUS_X, Vec3{1.0, 0.01, 0.0}, 0,
                    {0.99995, 0.0099995, 0.0}, false},
        HeadingCase{"degenerate_aligned", PLUS_X, Vec3{0.0, 0.0, 0.0}, 0, {1.0, 0.0, 0.0},
                    true}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Time 0 is before the start at 5000, and the initial heading comes back normalized, (0,0,3)
// giving (0,0,1).
TEST(WarpHeadingTest, TimesBeforeTheStartHoldTheInitialHeading) {
  WarpTrajectory w = plan_warp(ORIGIN, {1000.0, 0.0, 0.0}, 5000);
  w.initial_heading = Vec3{0.0, 0.0, 3.0};
  EXPECT_EQ(sample_warp_heading(w, 0), (Vec3{0.0, 0.0, 1.0}));
}

}  // namespace
}  // namespace brevane_protocol
