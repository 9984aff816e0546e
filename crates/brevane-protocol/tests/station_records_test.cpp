/*
 * Tests the JSON shapes of StationAvatar and SurfaceState. StationAvatar's first four members have
 * defaults and may be left out of an object. position, heading, moving and updated_at_ms are
 * required, and the positional array still needs all eight values. SurfaceState has no defaults,
 * so each of its four members is required. Writing always emits every member, in declaration
 * order.
 */
#include "station_records.hpp"

#include <gtest/gtest.h>

#include "refusals.hpp"

#include <string>
#include <vector>

namespace brevane_protocol {
namespace {

TEST(StationAvatarTest, WritesEveryMemberInOrder) {
  // From the text below, the defaults are: not onboard, deck 1, no jump, not seated, heading 0 and
  // not moving.
  StationAvatar avatar;
  avatar.position = {1.5, 0, -2};
  avatar.updated_at_ms = 7;
  // Doubles are written with a decimal point, so the position 0 and -2 come out as 0.0 and -2.0.
  const std::string text = R"({"onboard_interior":false,"interior_deck":1,"jump_started_ms":null,"seated":false,)"
                           R"("position":[1.5,0.0,-2.0],"heading":0.0,"moving":false,"updated_at_ms":7})";
  EXPECT_EQ(to_json(avatar), text);
  EXPECT_EQ(*read_document<StationAvatar>(text), avatar);

  // Values in member order: onboard_interior, interior_deck, jump_started_ms, seated, position,
  // heading, moving, updated_at_ms.
  StationAvatar jumping{true, 2, 1000, false, {3, 0.5, 4}, 6.25, true, 1200};
  const std::string jumping_text =
      R"({"onboard_interior":true,"interior_deck":2,"jump_started_ms":1000,"seated":false,)"
      R"("position":[3.0,0.5,4.0],"heading":6.25,"moving":true,"updated_at_ms":1200})";
  EXPECT_EQ(to_json(jumping), jumping_text);
  EXPECT_EQ(*read_document<StationAvatar>(jumping_text), jumping);
  // The array form accepts integer literals for the double members.
  EXPECT_EQ(*read_document<StationAvatar>(R"([true,2,1000,false,[3,0.5,4],6.25,true,1200])"), jumping);
}

TEST(StationAvatarTest, LeadingMembersTakeTheirDefaults) {
  StationAvatar expected;
  expected.position = {1, 0, 2};
  expected.heading = 3;
  expected.moving = true;
  expected.updated_at_ms = 9;
  // An explicit null for jump_started_ms reads the same as leaving it out.
  for (const char* text : {R"({"position":[1,0,2],"heading":3,"moving":true,"updated_at_ms":9})",
                           R"({"updated_at_ms":9,"jump_started_ms":null,"moving":true,"heading":3,"position":[1,0,2]})",
                           R"([false,1,null,false,[1,0,2],3,true,9])"}) {
    auto r = read_document<StationAvatar>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << text;
    // The deck default is 1, not 0.
    EXPECT_EQ(r->interior_deck, 1);
  }
  // A null heading is refused because a required double takes no null. jump_started_ms must be an
  // integer or null.
  expect_refusals<StationAvatar>({
      {R"({"position":[1,0,2],"updated_at_ms":9})", "missing field `heading`"},
      {R"({"heading":0,"moving":true,"updated_at_ms":9})", "missing field `position`"},
      {R"({"position":[1,0,2],"heading":0,"moving":true,"updated_at_ms":9,"interior_deck":256})",
       "invalid value: integer `256`, expected an 8-bit unsigned integer"},
      // An array that ends early passes over the defaulted first four and fails at "position".
      {R"([false,1,null,false])", "invalid length 4, expected struct StationAvatar with 8 elements"},
      {R"([])", "invalid length 4, expected struct StationAvatar with 8 elements"},
      {R"([false,1,null,false,[1,0,2],3,true])", "invalid length 7, expected struct StationAvatar with 8 elements"},
      // The four required values alone stand in the places of the first four members.
      {R"([[1,0,2],3,true,9])", "invalid type: sequence, expected a boolean"},
      {R"([false,1,null,false,[1,0,2],3,true,9,0])", "trailing characters"},
      {R"({"position":[1,0,2],"heading":null,"moving":true,"updated_at_ms":9})", "invalid type: null, expected f64"},
      {R"({"position":[1,0],"heading":0,"moving":true,"updated_at_ms":9})",
       "invalid length 2, expected an array of length 3"},
      {R"({"position":[1,0,2],"heading":0,"moving":1,"updated_at_ms":9})", "invalid type: integer `1`"},
      {R"({"position":[1,0,2],"heading":0,"moving":true,"updated_at_ms":9,"jump_started_ms":1.5})",
       "invalid type: floating point `1.5`"},
      {R"(true)", "invalid type: boolean `true`, expected struct StationAvatar"},
  });
}

TEST(SurfaceStateTest, Shapes) {
  // Members in order: planet_id, altitude_m, ground_clearance_m, grounded.
  const SurfaceState surface{1, 120.5, 0, true};
  const char* text = R"({"planet_id":1,"altitude_m":120.5,"ground_clearance_m":0.0,"grounded":true})";
  EXPECT_EQ(to_json(surface), text);
  EXPECT_EQ(*read_document<SurfaceState>(text), surface);
  EXPECT_EQ(*read_document<SurfaceState>(R"([1,120.5,0,true])"), surface);
  // An integer literal reads into a double member.
  EXPECT_EQ(read_document<SurfaceState>(R"({"planet_id":1,"altitude_m":120,"ground_clearance_m":0,"grounded":true})")
                ->altitude_m,
            120.0);
  // Each member left out is reported by name, and null is refused for a double.
  expect_refusals<SurfaceState>({
      {R"({"altitude_m":1,"ground_clearance_m":0,"grounded":true})", "missing field `planet_id`"},
      {R"({"planet_id":1,"ground_clearance_m":0,"grounded":true})", "missing field `altitude_m`"},
      {R"({"planet_id":1,"altitude_m":1,"grounded":true})", "missing field `ground_clearance_m`"},
      {R"({"planet_id":1,"altitude_m":1,"ground_clearance_m":0})", "missing field `grounded`"},
      {R"({"planet_id":1,"altitude_m":null,"ground_clearance_m":0,"grounded":true})", "invalid type: null"},
      {R"([1,120.5,0])", "invalid length 3, expected struct SurfaceState with 4 elements"},
      {R"([1,120.5,0,true,1])", "trailing characters"},
      {R"("surface")", "invalid type: string \"surface\", expected struct SurfaceState"},
  });
}

}  // namespace
}  // namespace brevane_protocol
