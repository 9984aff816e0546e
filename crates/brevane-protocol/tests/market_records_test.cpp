/*
 * Checks how sell orders, surface props and prop kinds are written to JSON and read back from
 * text. Each record has a canonical object form from `to_json` or the matching `write_*_json` into
 * a `CappedBuffer`, and both must produce the same bytes. On reading, the object form or a
 * positional array is accepted, and unknown members are ignored. Refused inputs are matched
 * against their error messages through `expect_refusals`. Round trips must give back an equal
 * value and identical text, and equality follows IEEE comparison of the coordinates.
 */
#include "market_records.hpp"

#include <gtest/gtest.h>

#include "refusals.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brevane_protocol {
namespace {

// The string form and the buffer writer are checked against each other, so the two write paths
// cannot drift apart.
TEST(SellOrderTest, WritesTheCanonicalObject) {
  // The fields are positional, in the order id, seller, units, unit_price, which is also the order
  // of the written members.
  const SellOrder order{7, "ore_baron", 250, 12};
  EXPECT_EQ(to_json(order), R"({"id":7,"seller":"ore_baron","units":250,"unit_price":12})");

  CappedBuffer sink;
  ASSERT_TRUE(write_sell_order_json(sink, order).ok());
  EXPECT_EQ(sink.data(), to_json(order));
}

// Unknown members are skipped whatever they hold, even when repeated like `note`. Only known
// fields are checked for duplicates. The array form takes the fields in declaration order, and
// surrounding whitespace is allowed.
TEST(SellOrderTest, AcceptedShapes) {
  const struct {
    const char* text;
    SellOrder expected;
  } cases[] = {
      {R"({"id":1,"seller":"a","units":1,"unit_price":2,"note":[1,{"x":null}]})", {1, "a", 1, 2}},
      {R"({"unit_price":2,"units":1,"note":1,"seller":"a","note":2,"id":1})", {1, "a", 1, 2}},
      {R"([5,"ore_baron",10,3])", {5, "ore_baron", 10, 3}},
      // The market never stores an empty or free order, but the reader leaves that to validation.
      {R"({"id":1,"seller":"a","units":0,"unit_price":0})", {1, "a", 0, 0}},
      {R"( {"id":18446744073709551615,"seller":"","units":0,"unit_price":18446744073709551615} )",
       {UINT64_MAX, "", 0, UINT64_MAX}},
  };
  // ASSERT stops at the first failing case, so the error message is printed only while `r` holds
  // one.
  for (const auto& c : cases) {
    auto r = read_document<SellOrder>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// Integer fields refuse negatives and any float spelling, even `1.0`. The array form must have
// exactly four elements: three gives a length error, while a fifth is reported as trailing
// characters.
TEST(SellOrderTest, RefusedShapes) {
  expect_refusals<SellOrder>({
      {R"({"seller":"ore_baron","units":1,"unit_price":2})", "missing field `id`"},
      {R"({"id":1,"seller":"ore_baron","units":1})", "missing field `unit_price`"},
      {R"({"units":1})", "missing field `id`"},
      {R"({"id":1,"id":2,"seller":"a","units":1,"unit_price":2})", "duplicate field `id`"},
      {R"([5,"ore_baron",10])", "invalid length 3, expected struct SellOrder with 4 elements"},
      {R"([])", "invalid length 0, expected struct SellOrder with 4 elements"},
      {R"([5,"ore_baron",10,3,1])", "trailing characters"},
      {R"("order")", "invalid type: string \"order\", expected struct SellOrder"},
      {R"(null)", "invalid type: null, expected struct SellOrder"},
      {R"({"id":-1,"seller":"a","units":1,"unit_price":2})", "invalid value: integer `-1`"},
      {R"({"id":1.0,"seller":"a","units":1,"unit_price":2})", "invalid type: floating point `1.0`"},
      {R"({"id":1,"seller":7,"units":1,"unit_price":2})", "invalid type: integer `7`, expected a string"},
  });
}

// The kind is written as its bare lower-case name, and the position as a three-element array of
// doubles, e.g. `-64.25`.
TEST(SurfacePropTest, WritesTheCanonicalObject) {
  const SurfaceProp prop{3, "ore_baron", 1, SurfacePropKind::pylon, {120.5, -64.25, 35.75}};
  EXPECT_EQ(to_json(prop),
            R"({"id":3,"owner":"ore_baron","system_id":1,"kind":"pylon","position":[120.5,-64.25,35.75]})");
  CappedBuffer sink;
  ASSERT_TRUE(write_surface_prop_json(sink, prop).ok());
  EXPECT_EQ(sink.data(), to_json(prop));
}

// Every text here must read as the same `crate` prop. Kind may be a bare string or a single-key
// map whose value is null, with spaces allowed inside it. `2e0` and `0.3e1` read as the doubles
// 2.0 and 3.0.
TEST(SurfacePropTest, AcceptedShapes) {
  const SurfaceProp crate{9, "p", 1, SurfacePropKind::crate, {1, 2, 3}};
  const char* cases[] = {
      R"({"id":9,"owner":"p","system_id":1,"kind":"crate","position":[1,2,3]})",
      R"({"position":[1.0,2e0,0.3e1],"kind":{"crate":null},"system_id":1,"owner":"p","id":9,"x":{}})",
      R"({"id":9,"owner":"p","system_id":1,"kind": { "crate" : null },"position":[1,2,3]})",
      R"([9,"p",1,"crate",[1,2,3]])",
  };
  for (const char* text : cases) {
    auto r = read_document<SurfaceProp>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, crate) << text;
  }
}

// The kind cases show that reading from text needs an exact lower-case name or `{"name":null}`.
// `{"crate":{}}` is refused here, although the buffered rule below accepts `{"pylon":{}}`.
TEST(SurfacePropTest, RefusedShapes) {
  const std::string head = R"({"id":1,"owner":"p","system_id":1,)";
  const std::string kind_cases[] = {R"("Crate")", R"("crates")", R"("crat")", "0", "{}", R"({"crate":{}})",
                                    R"({"crate":1})", R"({"crate":null,"pylon":null})", "null", "true",
                                    R"(["crate"])"};
  for (const auto& kind : kind_cases) {
    // For example, the case `"crat"` builds
    // `{"id":1,"owner":"p","system_id":1,"kind":"crat","position":[0,0,0]}`.
    const std::string text = head + R"("kind":)" + kind + R"(,"position":[0,0,0]})";
    EXPECT_FALSE(read_document<SurfaceProp>(text).ok()) << text;
  }
  // `system_id` is 32-bit: 4294967296 is one past `UINT32_MAX`. A fourth position element is
  // reported as trailing characters, not as a length error.
  expect_refusals<SurfaceProp>({
      {R"({"id":1,"owner":"p","system_id":4294967296,"kind":"crate","position":[0,0,0]})",
       "invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {R"({"id":1,"owner":"p","system_id":1,"kind":"crate","position":[0,0]})",
       "invalid length 2, expected an array of length 3"},
      {R"({"id":1,"owner":"p","system_id":1,"kind":"crate","position":[0,0,0,0]})", "trailing characters"},
      {R"({"id":1,"owner":"p","system_id":1,"kind":"crate","position":[0,null,0]})", "invalid type: null"},
      {R"({"id":1,"owner":"p","system_id":1,"kind":"Crate","position":[0,0,0]})",
       "unknown variant `Crate`, expected one of `crate`, `pylon`, `platform`"},
      {R"({"owner":"p","kind":"crate"})", "missing field `id`"},
      {R"({"id":1,"owner":"p","system_id":1,"kind":"crate"})", "missing field `position`"},
      {R"({"id":1,"owner":"p","kind":"crate","kind":"crate","system_id":1,"position":[0,0,0]})",
       "duplicate field `kind`"},
      {R"([1,"p",1,"crate"])", "invalid length 4, expected struct SurfaceProp with 5 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct SurfaceProp"},
  });
}

// The prop-placing command buffers its members before the command is known.
TEST(SurfacePropKindTest, BufferedRule) {
  // The whole text is first parsed into a `JsonValue`, the way the command reader sees it, and
  // only then is the kind read from that value.
  auto buffered = [](const char* text) { return read_surface_prop_kind_buffered(*read_document<JsonValue>(text)); };
  const struct {
    const char* text;
    SurfacePropKind kind;
  } accepted[] = {
      {R"("platform")", SurfacePropKind::platform},
      {R"({"pylon":{}})", SurfacePropKind::pylon},
      {R"({"pylon":null})", SurfacePropKind::pylon},
      {R"({"crate":null})", SurfacePropKind::crate},
  };
  for (const auto& c : accepted) {
    auto r = buffered(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.kind) << c.text;
  }
  // An empty map and a two-key map give the same message, so the rule needs exactly one key.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {R"({"pylon":null,"crate":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(["pylon"])", "invalid type: sequence, expected string or map"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"("Pylon")", "unknown variant `Pylon`, expected one of `crate`, `pylon`, `platform`"},
      {R"({"pylon":{"x":1}})", "invalid type: map, expected unit variant"},
      {R"({"pylon":1})", "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& c : refused) {
    auto r = buffered(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// The loop casts each index below `SURFACE_PROP_KIND_COUNT` to the enum. Enumerator values must
// therefore run from 0 without gaps, in the same order as `SURFACE_PROP_KIND_NAMES`.
TEST(SurfacePropKindTest, DirectRuleAndHeights) {
  for (std::size_t i = 0; i < SURFACE_PROP_KIND_COUNT; ++i) {
    const auto kind = static_cast<SurfacePropKind>(i);
    const std::string name = "\"" + std::string(SURFACE_PROP_KIND_NAMES[i]) + "\"";
    EXPECT_EQ(to_json(kind), name);
    JsonReader r(name);
    auto read = read_surface_prop_kind_json(r);
    ASSERT_TRUE(read.ok()) << name;
    EXPECT_EQ(*read, kind);
  }
  // The direct reader refuses an empty map, just as the buffered one does.
  JsonReader empty_object("{}");
  EXPECT_FALSE(read_surface_prop_kind_json(empty_object).ok());
  EXPECT_EQ(surface_prop_height_m(SurfacePropKind::crate), 4.0);
  EXPECT_EQ(surface_prop_height_m(SurfacePropKind::pylon), 10.0);
  EXPECT_EQ(surface_prop_height_m(SurfacePropKind::platform), 1.0);
}

TEST(MarketRecordsTest, RoundTripsByteForByteAndCompareAsIeee) {
  // The second seller holds a quote, a backslash, a control byte and non-ASCII bytes, which must
  // be escaped and decoded without change.
  const std::vector<SellOrder> orders = {{1, "a", 1, 1}, {UINT64_MAX, "quote\"back\\slash\x01\xc3\xa9", 0, 99}};
  for (const auto& order : orders) {
    const std::string text = to_json(order);
    JsonReader r(text);
    auto back = read_sell_order_json(r);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, order);
    EXPECT_EQ(to_json(*back), text);
  }
  // Signed zero, a value near the largest double, `0.1 + 0.2` and the smallest subnormal must all
  // survive the text round trip exactly.
  const std::vector<SurfaceProp> props = {
      {1, "a", 1, SurfacePropKind::platform, {-0.0, 1e-7, 1.7976931348623157e308}},
      {UINT64_MAX, "b", UINT32_MAX, SurfacePropKind::crate, {0.1 + 0.2, -6119996.0, 5e-324}},
  };
  for (const auto& prop : props) {
    const std::string text = to_json(prop);
    JsonReader r(text);
    auto back = read_surface_prop_json(r);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, prop);
    EXPECT_EQ(to_json(*back), text);
  }

  // Equality compares coordinates as IEEE doubles: 0.0 equals -0.0, and a NaN makes a prop unequal
  // even to itself.
  SurfaceProp zero{1, "a", 1, SurfacePropKind::crate, {0.0, 0.0, 0.0}};
  SurfaceProp negative_zero = zero;
  negative_zero.position[1] = -0.0;
  EXPECT_EQ(zero, negative_zero);
  SurfaceProp nan = zero;
  nan.position[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(nan, nan);
  // A non-finite position is written as null and does not read back.
  EXPECT_EQ(to_json(nan), R"({"id":1,"owner":"a","system_id":1,"kind":"crate","position":[0.0,0.0,null]})");
  EXPECT_FALSE(read_document<SurfaceProp>(to_json(nan)).ok());
  // Props that differ only in kind, or orders that differ only in price, compare unequal.
  EXPECT_NE(zero, (SurfaceProp{1, "a", 1, SurfacePropKind::pylon, {0.0, 0.0, 0.0}}));
  EXPECT_NE((SellOrder{1, "a", 1, 1}), (SellOrder{1, "a", 1, 2}));
}

}  // namespace
}  // namespace brevane_protocol
