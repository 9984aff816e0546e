/*
 * Tests the JSON form of catalog asteroids: the exact text written for catalog entries, the member
 * orders and number spellings the reader accepts, the refusal messages for bad documents, and IEEE
 * equality. asteroid_catalog supplies the reference values; with 100000 ore the first asteroid
 * holds 926.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "catalog.hpp"

namespace brevane_protocol {
namespace {

const char kAsteroidOne[] =
    R"({"id":1,"system_id":1,"name":"Ore asteroid 1","position":[299195741900.0,-400.0,0.0],"radius":80.0,"ore":926})";

TEST(AsteroidJsonTest, CatalogAsteroidWritesExactly) {
  const std::vector<Asteroid> belt = asteroid_catalog(100000);
  EXPECT_EQ(to_json(belt[0]), kAsteroidOne);
  // Plain values survive the trip bit for bit. The reader's float rule is not correctly
  // rounded, so a catalog position may come back one unit off in its last digit; a second trip
  // then changes nothing, which is what keeps a stored world from being rewritten for ever.
  const Asteroid plain = {UINT64_MAX, UINT32_MAX, "quote\"\\\x01\xc3\xa9", {-0.0, 1e16, 0.5}, 1e-6, UINT64_MAX};
  auto plain_back = read_document<Asteroid>(to_json(plain));
  ASSERT_TRUE(plain_back.ok());
  EXPECT_EQ(*plain_back, plain);
  EXPECT_EQ(*read_document<Asteroid>(kAsteroidOne), belt[0]);
  for (const Asteroid& asteroid : belt) {
    auto once = read_document<Asteroid>(to_json(asteroid));
    ASSERT_TRUE(once.ok());
    const std::string settled = to_json(*once);
    EXPECT_EQ(to_json(*read_document<Asteroid>(settled)), settled);
  }
  // Asteroid 37 opens the second block of 36, so it takes system 2 but repeats the first
  // asteroid's position, radius and ore.
  EXPECT_EQ(to_json(belt[36]),
            R"({"id":37,"system_id":2,"name":"Ore asteroid 37","position":[299195741900.0,-400.0,0.0],)"
            R"("radius":80.0,"ore":926})");
}

TEST(AsteroidJsonTest, AcceptedShapes) {
  const Asteroid one = asteroid_catalog(100000)[0];
  // Integer spellings such as 80 and -4e2 are accepted for float members. Members may come in any
  // order, and unknown members are skipped even when repeated. The array form lists members in
  // declaration order, and its -0.0 z still equals the reference 0.0.
  const char* cases[] = {
      kAsteroidOne,
      R"({"ore":926,"radius":80,"position":[299195741900,-4e2,0],"name":"Ore asteroid 1","system_id":1,"id":1,)"
      R"("skipped":{"a":[1,2,{"b":null}]},"skipped":true})",
      R"([1,1,"Ore asteroid 1",[299195741900,-400,-0.0],80,926])",
  };
  for (const char* text : cases) {
    auto r = read_document<Asteroid>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, one) << text;
  }
  // No range check applies to radius, so -1 is accepted; id and system_id take their full 64-bit
  // and 32-bit maxima.
  auto big = read_document<Asteroid>(
      R"({"id":18446744073709551615,"system_id":4294967295,"name":"","position":[0,0,0],"radius":-1,"ore":0})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->system_id, UINT32_MAX);
}

TEST(AsteroidJsonTest, RefusedShapes) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"system_id":1,"name":"a","position":[0,0,0],"radius":1,"ore":1})", "missing field `id`"},
      {R"({"id":1,"name":"a","position":[0,0,0],"ore":1})", "missing field `system_id`"},
      {R"({"id":1,"system_id":1,"name":"a","position":[0,0,0],"radius":1})", "missing field `ore`"},
      {R"({"id":1,"id":1,"system_id":1,"name":"a","position":[0,0,0],"radius":1,"ore":1})",
       "duplicate field `id`"},
      {R"({"id":1,"system_id":4294967296,"name":"a","position":[0,0,0],"radius":1,"ore":1})",
       "invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {R"({"id":1,"system_id":1,"name":"a","position":[0,0],"radius":1,"ore":1})",
       "invalid length 2, expected an array of length 3"},
      {R"({"id":1,"system_id":1,"name":"a","position":[0,0,0],"radius":null,"ore":1})", "invalid type: null"},
      {R"([1,1,"a",[0,0,0],1])", "invalid length 5, expected struct Asteroid with 6 elements"},
      {R"([])", "invalid length 0, expected struct Asteroid with 6 elements"},
      {R"([1,1,"a",[0,0,0],1,1,1])", "trailing characters"},
      {R"(true)", "invalid type: boolean `true`, expected struct Asteroid"},
  };
  for (const auto& c : cases) {
    auto r = read_document<Asteroid>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the start of the message is compared, so a refusal may add detail after the expected
    // prefix.
    EXPECT_EQ(r.error().message().substr(0, std::string(c.message).size()), c.message) << c.text;
  }
}

TEST(AsteroidJsonTest, EqualityIsIeee) {
  Asteroid a = asteroid_catalog(108)[0];
  Asteroid b = a;
  // -0.0 and 0.0 compare equal under IEEE rules, so the two asteroids stay equal.
  b.position[2] = -0.0;
  EXPECT_EQ(a, b);
  // A NaN radius makes the asteroid unequal even to itself.
  b.radius = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(b, b);
  // The first "radius" key found must be the one followed by null, which shows that NaN is written
  // as null.
  EXPECT_EQ(to_json(b).find("\"radius\":null"), to_json(b).find("\"radius\""));
}

}  // namespace
}  // namespace brevane_protocol
