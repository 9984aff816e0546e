/*
 * Pins the JSON form of flight states and warp trajectories: the exact bytes written, the object
 * and array shapes the reader accepts, and the messages for the shapes it refuses. Each round trip
 * writes a value, reads it back through read_document or the dedicated read and write functions,
 * then writes again, so the text must stay stable as well as the value equal. new_flight() and
 * NEW_FLIGHT are one state in two forms: the value and its canonical text. Refused texts and their
 * expected messages are handed to expect_refusals.
 */
#include "flight_state.hpp"

#include <gtest/gtest.h>

#include "refusals.hpp"

#include <string>
#include <vector>

namespace brevane_protocol {
namespace {

// Canonical text of new_flight(), with members in write order. The unset vectors are zeros,
// heading points along +x, orientation is the identity with w last, the stop mode is an internally
// tagged object, and the absent warp is written as null.
const char* const NEW_FLIGHT =
    R"({"acceleration":[0.0,0.0,0.0],"position":[-4500.0,0.0,0.0],"velocity":[0.0,0.0,0.0],)"
    R"("heading":[1.0,0.0,0.0],"orientation":[0.0,0.0,0.0,1.0],"angular_velocity":[0.0,0.0,0.0],)"
    R"("mode":{"mode":"stop"},"updated_at_ms":42,"warp":null})";

// Only position and updated_at_ms differ from a default FlightState, so every other member in
// NEW_FLIGHT is the type's own default.
FlightState new_flight() {
  FlightState flight;
  flight.position = {-4500, 0, 0};
  flight.updated_at_ms = 42;
  return flight;
}

// ---- WarpTrajectory -----------------------------------------------------------------------

TEST(WarpTrajectoryJsonTest, PlannedWarpsReadBackByteForByte) {
  // The timings plan_warp derives for a hop of 100000 along x, starting at 1000 ms, are pinned
  // byte for byte, with zero cruise and zero arrival and launch phases.
  const WarpTrajectory short_hop = plan_warp({0, 0, 0}, {100000, 0, 0}, 1000);
  EXPECT_EQ(to_json(short_hop),
            R"({"source":[0.0,0.0,0.0],"target":[100000.0,0.0,0.0],"started_at_ms":1000,"warmup_ms":2000,)"
            R"("acceleration_ms":2,"cruise_ms":0,"arrives_at_ms":3004,"arrival_ms":0,"arrival_distance_m":0.0,)"
            R"("launch_ms":0,"launch_distance_m":0.0,"initial_heading":null})");
  WarpTrajectory turning = plan_warp({-4500, 0, 0}, {299195741400, 0, 0}, 7);
  // initial_heading is set by hand so the round trip also covers a present optional triple;
  // plan_warp left it null in short_hop.
  turning.initial_heading = Vec3{0, 0, -1};
  for (const WarpTrajectory& warp : {short_hop, turning}) {
    const std::string text = to_json(warp);
    auto back = read_document<WarpTrajectory>(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, warp);
    // Rewriting what was read must give the same bytes, not just an equal value.
    EXPECT_EQ(to_json(*back), text);
  }
}

TEST(WarpTrajectoryJsonTest, PhasesAndTurnDefaultWhenMissing) {
  WarpTrajectory expected;
  expected.source = {1, 2, 3};
  expected.target = {4, 5, 6};
  expected.started_at_ms = 10;
  expected.warmup_ms = 2000;
  expected.acceleration_ms = 3;
  expected.cruise_ms = 4;
  expected.arrives_at_ms = 2020;
  // Three texts must all read to the same value: the object with only the seven required members,
  // the seven-element array, and the twelve-element array with explicit zeros and null. So the
  // five trailing members default to zero and to no heading.
  for (const char* text : {R"({"source":[1,2,3],"target":[4,5,6],"started_at_ms":10,"warmup_ms":2000,)"
                           R"("acceleration_ms":3,"cruise_ms":4,"arrives_at_ms":2020})",
                           R"([[1,2,3],[4,5,6],10,2000,3,4,2020])",
                           R"([[1,2,3],[4,5,6],10,2000,3,4,2020,0,0,0,0,null])"}) {
    auto r = read_document<WarpTrajectory>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << text;
  }
  // The first text lacks two required members, and warmup_ms, the earlier in declaration order, is
  // the one named. A six-element array stops short of arrives_at_ms, the seventh and last required
  // position, and a thirteenth element is reported as trailing characters.
  expect_refusals<WarpTrajectory>({
      {R"({"source":[1,2,3],"target":[4,5,6],"started_at_ms":10,"acceleration_ms":3,"arrives_at_ms":2020})",
       "missing field `warmup_ms`"},
      {R"({"target":[4,5,6]})", "missing field `source`"},
      {R"([[1,2,3],[4,5,6],10,2000,3,4])", "invalid length 6, expected struct WarpTrajectory with 12 elements"},
      {R"([[1,2,3],[4,5,6],10,2000,3,4,2020,0,0,0,0,null,1])", "trailing characters"},
      {R"({"source":[1,2,3],"target":[4,5,6],"started_at_ms":10,"warmup_ms":2000,"acceleration_ms":3,)"
       R"("cruise_ms":4,"arrives_at_ms":2020,"initial_heading":[1,0]})",
       "invalid length 2, expected an array of length 3"},
      {R"({"source":[1,2,3],"source":[1,2,3]})", "duplicate field `source`"},
      {R"("warp")", "invalid type: string \"warp\", expected struct WarpTrajectory"},
  });
}

// ---- FlightState --------------------------------------------------------------------------

TEST(FlightStateTest, NewFlightReadsBackByteForByte) {
  EXPECT_EQ(to_json(new_flight()), NEW_FLIGHT);
  // The generic to_json and the dedicated read and write pair are checked against the same text,
  // with the writer going through a CappedBuffer sink.
  JsonReader reader(NEW_FLIGHT);
  auto back = read_flight_state_json(reader);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, new_flight());
  CappedBuffer sink;
  ASSERT_TRUE(write_flight_state_json(sink, *back).ok());
  EXPECT_EQ(sink.data(), NEW_FLIGHT);
}

TEST(FlightStateTest, WarpAndModeRoundTrip) {
  FlightState flight = new_flight();
  flight.acceleration = {0.5, -0.25, 0};
  flight.angular_velocity = {0, 0.1, 0};
  // Non-zero vectors and a quaternion with long decimal expansions check that floats that are not
  // whole numbers survive the round trip.
  flight.orientation = {0, 0.7071067811865476, 0, 0.7071067811865476};
  // A mode with members and a nested target, plus a planned warp, exercise the tagged and optional
  // members that new_flight leaves at their defaults.
  flight.mode = NavigationMode::Orbit{NavigationTarget::Asteroid{7}, 750};
  flight.warp = plan_warp(flight.position, {299195741400, 0, 0}, 42);
  const std::string text = to_json(flight);
  auto back = read_document<FlightState>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, flight);
  EXPECT_EQ(to_json(*back), text);
}

TEST(FlightStateTest, AcceptedShapes) {
  const FlightState expected = new_flight();
  const std::vector<std::string> texts = {
      // Only the required members: zero vectors, the identity orientation, no warp.
      R"({"position":[-4500,0,0],"velocity":[0,0,0],"heading":[1,0,0],"mode":{"mode":"stop"},"updated_at_ms":42})",
      // Reverse order plus an unknown member.
      R"({"warp":null,"updated_at_ms":42,"mode":{"mode":"stop"},"angular_velocity":[0,0,0],)"
      R"("orientation":[0,0,0,1],"heading":[1,0,0],"speed":12.5,"velocity":[0,0,0],"position":[-4500,0,0],)"
      R"("acceleration":[0,0,0]})",
      // Extra members of a variant without members are ignored.
      R"({"position":[-4500,0,0],"velocity":[0,0,0],"heading":[1,0,0],)"
      R"("mode":{"mode":"stop","target":{"kind":"belt"}},"updated_at_ms":42})",
      R"([[0,0,0],[-4500,0,0],[0,0,0],[1,0,0],[0,0,0,1],[0,0,0],["stop"],42])",
      R"([[0,0,0],[-4500,0,0],[0,0,0],[1,0,0],[0,0,0,1],[0,0,0],{"mode":"stop"},42,null])",
  };
  // Each shape must give exactly new_flight(). The eight-element array leaves out warp, the last
  // and defaulted position, and the array form accepts the mode either as ["stop"] or as the
  // tagged object.
  for (const auto& text : texts) {
    auto r = read_document<FlightState>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << text;
  }
}

// Defaulted members refuse null: acceleration and orientation must be arrays when present, whereas
// warp may be null. A fourth element in a triple is reported as trailing characters, and an empty
// warp object must still carry every required WarpTrajectory member.
TEST(FlightStateTest, RefusedShapes) {
  // tail holds the other required members, so required is the minimal accepted document. with()
  // slips one extra member in after position, so each refusal comes from that member alone; the
  // final check confirms that required itself reads.
  const std::string tail = R"("velocity":[0,0,0],"heading":[1,0,0],"mode":{"mode":"stop"},"updated_at_ms":1})";
  const std::string required = R"({"position":[0,0,0],)" + tail;
  auto with = [&](const std::string& member) { return R"({"position":[0,0,0],)" + member + "," + tail; };
  // An empty array reports length 1 because acceleration, at position 0, is defaulted and position
  // 1 is the first required one. Likewise six elements report 6, the position of mode.
  expect_refusals<FlightState>({
      {with(R"("acceleration":null)"), "invalid type: null, expected an array of length 3"},
      {with(R"("orientation":null)"), "invalid type: null, expected an array of length 4"},
      {with(R"("orientation":[0,0,1])"), "invalid length 3, expected an array of length 4"},
      {with(R"("angular_velocity":[0,0,0,0])"), "trailing characters"},
      {with(R"("warp":null,"warp":null)"), "duplicate field `warp`"},
      {with(R"("warp":{})"), "missing field `source`"},
      {R"({"velocity":[0,0,0],"heading":[1,0,0],"updated_at_ms":1})", "missing field `position`"},
      {R"({"position":[0,0,0],"velocity":[0,0,0],"heading":[1,0,0],"mode":{"mode":"stop"}})",
       "missing field `updated_at_ms`"},
      {R"({"position":[0,0,0],"velocity":[0,0,0],"heading":[1,0,0],"updated_at_ms":1})", "missing field `mode`"},
      // The mode is read from text here, so its tag must be a string.
      {R"({"position":[0,0,0],"velocity":[0,0,0],"heading":[1,0,0],"mode":{"mode":0},"updated_at_ms":1})",
       "invalid type: integer `0`, expected variant identifier"},
      {R"([[0,0,0],[0,0,0],[0,0,0],[1,0,0],[0,0,0,1],[0,0,0]])",
       "invalid length 6, expected struct FlightState with 9 elements"},
      {R"([])", "invalid length 1, expected struct FlightState with 9 elements"},
      {R"([[0,0,0],[0,0,0],[0,0,0],[1,0,0],[0,0,0,1],[0,0,0],["stop"],1,null,1])", "trailing characters"},
      {R"(null)", "invalid type: null, expected struct FlightState"},
  });
  EXPECT_TRUE(read_document<FlightState>(required).ok());
}

}  // namespace
}  // namespace brevane_protocol
