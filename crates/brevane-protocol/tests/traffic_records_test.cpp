/*
 * Tests TrafficActor's JSON form and its equality. Writing emits members in declaration order,
 * enums as bare lowercase names and vectors as arrays of three doubles. Each actor must read back
 * equal and write out the same text again. Reading also takes any member order, unknown keys,
 * one-key-map enums and a positional array. Refusals are matched by the start of their message,
 * and equality follows IEEE comparison of the doubles.
 */
#include "traffic_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace brevane_protocol {
namespace {

// The exact canonical text of shuttle(); the negative zero in velocity is written with its sign.
const char kShuttle[] =
    R"({"id":201,"system_id":2,"role":"station_shuttle","ship_class":"pioneer","position":[-4500.0,0.0,120.5],)"
    R"("velocity":[0.0,-0.0,12.25],"heading":[1.0,0.0,0.0],"phase":"arriving"})";

// Values in member order: id, system_id, role, ship_class, position, velocity, heading, phase.
TrafficActor shuttle() {
  return {201,         2, TrafficRole::station_shuttle, ShipClass::pioneer, {-4500.0, 0.0, 120.5},
          {0.0, -0.0, 12.25}, {1.0, 0.0, 0.0}, TrafficPhase::arriving};
}

TEST(TrafficActorTest, WritesAndReadsBack) {
  EXPECT_EQ(to_json(shuttle()), kShuttle);
  // 1e16, 1e-6 and 0.1 + 0.2 (which is not exactly 0.3) must all survive the text round trip and
  // compare equal.
  const TrafficActor tender{302, 3, TrafficRole::freight_tender, ShipClass::hauler, {1e16, 1e-6, 0.1 + 0.2},
                            {0, 0, 0}, {0, 0, -1}, TrafficPhase::holding};
  const TrafficActor patrol{103, 1, TrafficRole::patrol, ShipClass::prospector, {0, 0, 0},
                            {0, 0, 0}, {0, 1, 0}, TrafficPhase::departing};
  for (const TrafficActor& actor : {shuttle(), tender, patrol}) {
    const std::string text = to_json(actor);
    auto back = read_document<TrafficActor>(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, actor);
    // Writing again after a read must give identical text.
    EXPECT_EQ(to_json(*back), text);
  }
  EXPECT_EQ(to_json(patrol),
            R"({"id":103,"system_id":1,"role":"patrol","ship_class":"prospector","position":[0.0,0.0,0.0],)"
            R"("velocity":[0.0,0.0,0.0],"heading":[0.0,1.0,0.0],"phase":"departing"})");
}

TEST(TrafficActorTest, AcceptedShapes) {
  // The first case has members reversed, enums as {"name":null} and an unknown "x". The second
  // writes velocity with 0 instead of -0.0 and still equals shuttle(), because -0.0 == 0.0.
  const char* cases[] = {
      R"({"phase":{"arriving":null},"heading":[1,0,0],"velocity":[0,-0.0,12.25],"position":[-4500,0,120.5],)"
      R"("ship_class":{"pioneer":null},"role":{"station_shuttle":null},"system_id":2,"id":201,"x":[]})",
      R"([201,2,"station_shuttle","pioneer",[-4500,0,120.5],[0,0,12.25],[1,0,0],"arriving"])",
  };
  for (const char* text : cases) {
    auto r = read_document<TrafficActor>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, shuttle()) << text;
  }
}

TEST(TrafficActorTest, RefusedShapes) {
  // Cuts kShuttle just before ,"phase" and closes the object again.
  const std::string without_phase = std::string(kShuttle).substr(0, std::string(kShuttle).find(",\"phase\"")) + "}";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {without_phase, "missing field `phase`"},
      {R"({"phase":"arriving"})", "missing field `id`"},
      {R"([201,2,"station_shuttle","pioneer",[0,0,0],[0,0,0],[0,0,0]])",
       "invalid length 7, expected struct TrafficActor with 8 elements"},
      {R"({"id":201,"system_id":2,"role":"shuttle","ship_class":"pioneer","position":[0,0,0],)"
       R"("velocity":[0,0,0],"heading":[0,0,0],"phase":"arriving"})",
       "unknown variant `shuttle`, expected one of `station_shuttle`, `freight_tender`, `patrol`"},
      {R"({"id":201,"system_id":2,"role":"patrol","ship_class":"pioneer","position":[0,0,0],)"
       R"("velocity":[0,0,0],"heading":[0,0,0],"phase":"Holding"})",
       "unknown variant `Holding`, expected one of `arriving`, `departing`, `holding`"},
      {R"({"id":201,"system_id":2,"role":2,"ship_class":"pioneer","position":[0,0,0],)"
       R"("velocity":[0,0,0],"heading":[0,0,0],"phase":"holding"})",
       "invalid type: integer `2`, expected enum"},
      {R"({"id":201,"system_id":2,"role":"patrol","ship_class":"pioneer","position":[0,0,0],)"
       R"("velocity":[0,0,0],"heading":[0,0],"phase":"holding"})",
       "invalid length 2, expected an array of length 3"},
      {R"({"id":201,"system_id":2,"role":"patrol","ship_class":"pioneer","position":[0,0,0],)"
       R"("velocity":[0,0,0],"heading":[0,0,0],"phase":{"holding":{}}})",
       "invalid type: map, expected unit variant"},
      {R"({"id":1,"id":1})", "duplicate field `id`"},
      {"[]", "invalid length 0, expected struct TrafficActor with 8 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_document<TrafficActor>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the start of each message is compared, so any text after it does not matter. Unlike
    // ShipClass's buffered read, a phase given as {"holding":{}} is refused here.
    EXPECT_EQ(r.error().message().substr(0, std::string(c.message).size()), c.message) << c.text;
  }
}

TEST(TrafficActorTest, EqualityIsIeee) {
  // Negative zero equals positive zero, and a NaN member makes an actor unequal even to itself.
  // Any other member difference, such as phase, also breaks equality.
  TrafficActor negative_zero = shuttle();
  negative_zero.velocity = {-0.0, 0.0, 12.25};
  EXPECT_EQ(negative_zero, shuttle());
  TrafficActor nan = shuttle();
  nan.heading[0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(nan, nan);
  TrafficActor other_phase = shuttle();
  other_phase.phase = TrafficPhase::holding;
  EXPECT_NE(other_phase, shuttle());
}

}  // namespace
}  // namespace brevane_protocol
