/*
 * Tests how ShipClass reads from and writes to JSON. A directly read document accepts a bare
 * lowercase name or a one-key map whose value is null, and it always writes back the bare quoted
 * name. read_buffered works on an already parsed JsonValue; it also accepts an empty object as the
 * map value and has its own messages for wrong types and key counts.
 */
#include <gtest/gtest.h>

#include "ship_class.hpp"

namespace brevane_protocol {
namespace {

TEST(ShipClassTest, ReadsEachNameAndWritesItBack) {
  // Every entry of SHIP_CLASS_NAMES must read, map back to the same index through
  // ship_class_index, and write out as the same quoted text. So the names table and the enum order
  // must agree.
  for (std::size_t i = 0; i < SHIP_CLASS_COUNT; ++i) {
    const std::string text = "\"" + std::string(SHIP_CLASS_NAMES[i]) + "\"";
    auto read = read_document<ShipClass>(text);
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(ship_class_index(*read), i);
    EXPECT_EQ(to_json(*read), text);
  }
  EXPECT_EQ(*read_document<ShipClass>(R"("prospector")"), ShipClass::prospector);
}

TEST(ShipClassTest, DirectAndBufferedShapes) {
  // Read directly (a stored pilot view): {"name":null} only.
  EXPECT_EQ(*read_document<ShipClass>(R"({"hauler":null})"), ShipClass::hauler);
  EXPECT_EQ(to_json(*read_document<ShipClass>(R"({"hauler":null})")), R"("hauler")");
  // Names match exactly: a different case, a trailing space or a truncated name is refused, as are
  // numbers, null, arrays, booleans, and a map whose value is an empty object.
  for (const char* text : {R"({"hauler":{}})", "2", "null", "[\"hauler\"]", "true", R"("Prospector")",
                           R"("prospector ")", R"("prospecto")"}) {
    EXPECT_FALSE(read_document<ShipClass>(text).ok()) << text;
  }
  auto unknown = read_document<ShipClass>(R"("Pioneer")");
  // The message lists the names in table order, so adding or reordering a class changes this
  // expected text.
  EXPECT_EQ(unknown.error().message(),
            "unknown variant `Pioneer`, expected one of `pioneer`, `prospector`, `hauler`, `vanguard`, "
            "`borealis`, `stratum`, `monolith` at line 1 column 1");

  // Read from a buffered tagged object (a command request): an empty object also stands for null.
  auto buffered = [](const char* text) { return read_buffered<ShipClass>(*read_document<JsonValue>(text)); };
  // Unlike a direct read, the buffered path takes {} as the unit value, but a non-empty object is
  // still refused.
  EXPECT_EQ(*buffered(R"({"vanguard":{}})"), ShipClass::vanguard);
  EXPECT_EQ(*buffered(R"({"vanguard":null})"), ShipClass::vanguard);
  EXPECT_EQ(buffered("3").error().message(), "invalid type: integer `3`, expected string or map");
  // Zero keys and two keys give the same message.
  EXPECT_EQ(buffered(R"({})").error().message(), "invalid value: map, expected map with a single key");
  EXPECT_EQ(buffered(R"({"vanguard":null,"hauler":null})").error().message(),
            "invalid value: map, expected map with a single key");
  EXPECT_FALSE(buffered(R"({"vanguard":{"x":1}})").ok());
}

}  // namespace
}  // namespace brevane_protocol
