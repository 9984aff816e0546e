/*
 * Checks JSON writing, direct text reading and buffered reading of locations, destinations,
 * navigation targets and navigation modes. Locations, targets and modes are objects tagged by a
 * `kind` or `mode` member. They also read from arrays whose first element is the tag, followed by
 * the fields in order. Destinations are written as a bare name, or as a single-key map for gates.
 * The `buffered` helper parses the whole text into a `JsonValue` and then calls `read_buffered`,
 * as a command reader does. Through that path a tag may also be a variant index, while direct text
 * reading accepts only a string tag. Each refusal is pinned to its error message.
 */
#include "navigation.hpp"

#include <gtest/gtest.h>

#include "refusals.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brevane_protocol {
namespace {

// A quiet NaN compares unequal to everything, itself included, which the equality and non-finite
// tests rely on.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Reads as a command request's reader does: the whole value is parsed first.
template <class T>
Result<T> buffered(std::string_view text) {
  // A parse failure is returned as it is, so malformed text never reaches the buffered reader.
  auto value = read_document<JsonValue>(text);
  if (!value.ok()) return std::move(value).error();
  return read_buffered<T>(*value);
}

// Buffered errors carry no position, so their messages are compared whole.
template <class T>
void expect_buffered_refusals(const std::vector<Refusal>& cases) {
  // Unlike `expect_refusals`, the message is compared with `EXPECT_EQ`, so any change in wording
  // breaks these cases.
  for (const auto& c : cases) {
    auto r = buffered<T>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// ---- Location -----------------------------------------------------------------------------

TEST(LocationTest, WritesEachVariant) {
  // Unit variants write only their tag. Variants with data write the tag first and then their
  // fields in declaration order. An in-transit destination is written in the bare-name or gate-map
  // form that Destination uses on its own.
  const struct {
    Location location;
    const char* text;
  } cases[] = {
      {Location::Docked{}, R"({"kind":"docked"})"},
      {Location::Jumping{201, 5000}, R"({"kind":"jumping","gate_id":201,"arrives_at_ms":5000})"},
      {Location::Station{}, R"({"kind":"station"})"},
      {Location::Belt{}, R"({"kind":"belt"})"},
      {Location::InTransit{Destination::Belt{}, 6000},
       R"({"kind":"in_transit","destination":"belt","arrives_at_ms":6000})"},
      // A gate destination is always the nested object, never a string.
      {Location::InTransit{Destination::Gate{202}, 6000},
       R"({"kind":"in_transit","destination":{"gate":{"id":202}},"arrives_at_ms":6000})"},
  };
  // Each written text must also read back to an equal location through `read_document`.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.location), c.text);
    auto back = read_document<Location>(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.location) << c.text;
  }
  // The buffer writer must give the same text as `to_json`, here for a jumping location.
  CappedBuffer sink;
  ASSERT_TRUE(write_location_json(sink, Location::Jumping{1, 2}).ok());
  EXPECT_EQ(sink.data(), R"({"kind":"jumping","gate_id":1,"arrives_at_ms":2})");
}

// Member order does not matter, and members that are not read are skipped unchecked. The array
// form puts the tag first: `["jumping",201,5000]` fills gate_id 201 and arrives_at_ms 5000. A
// nested gate destination may itself be positional, as `[202]`.
TEST(LocationTest, AcceptedShapes) {
  const struct {
    const char* text;
    Location expected;
  } cases[] = {
      {R"({"kind":"docked","gate_id":5,"x":[1,{}]})", Location::Docked{}},
      // Members that are not read are accepted whatever they hold, numbers beyond the float
      // range included.
      {R"({"kind":"docked","gate_id":1e400,"x":[-1e999]})", Location::Docked{}},
      {R"({"kind":"jumping","gate_id":201,"arrives_at_ms":5000,"x":{"y":1e400}})", Location::Jumping{201, 5000}},
      {R"({"kind":"in_transit","destination":{"gate":{"id":202,"note":1e400}},"arrives_at_ms":1})",
       Location::InTransit{Destination::Gate{202}, 1}},
      {R"(["docked"])", Location::Docked{}},
      {R"({"arrives_at_ms":5000,"gate_id":201,"kind":"jumping"})", Location::Jumping{201, 5000}},
      {R"({"gate_id":201,"note":null,"arrives_at_ms":5000,"kind":"jumping"})", Location::Jumping{201, 5000}},
      {R"(["jumping",201,5000])", Location::Jumping{201, 5000}},
      {R"(["in_transit","belt",6000])", Location::InTransit{Destination::Belt{}, 6000}},
      {R"(["in_transit",{"gate":[202]},6000])", Location::InTransit{Destination::Gate{202}, 6000}},
      {R"({"kind":"in_transit","arrives_at_ms":1,"destination":{"station":{}}})",
       Location::InTransit{Destination::Station{}, 1}},
      {R"( {"kind":"belt"} )", Location::Belt{}},
  };
  for (const auto& c : cases) {
    auto r = read_document<Location>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // The named station location is in normal space, while jumping is not, even with default-built
  // fields.
  JsonReader reader(R"({"kind":"station"})");
  auto named = read_location_json(reader);
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE(named->in_normal_space());
  EXPECT_FALSE(Location(Location::Jumping{}).in_normal_space());
}

// Array length errors count only the elements after the tag. So `["jumping",201]` reports length 1
// against the 2 fields, and `["docked",1]` reports length 1 against 0. Tags are matched exactly:
// `Docked` and `docked ` with a trailing space are both unknown. The error for `1e400` points at
// the number's first character. In the first such case, column 29 is where `1e400` starts, after
// the 28 characters of `{"kind":"jumping","gate_id":`.
TEST(LocationTest, RefusedShapes) {
  expect_refusals<Location>({
      {R"(["docked",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"jumping","gate_id":201})", "missing field `arrives_at_ms`"},
      {R"({"kind":"jumping","arrives_at_ms":5000})", "missing field `gate_id`"},
      {R"({"kind":"jumping"})", "missing field `gate_id`"},
      {R"({"kind":"jumping","gate_id":201,"gate_id":201,"arrives_at_ms":1})", "duplicate field `gate_id`"},
      {R"({"kind":"belt","kind":"belt"})", "duplicate field `kind`"},
      {R"(["jumping",201])", "invalid length 1, expected struct variant Location::Jumping with 2 elements"},
      {R"(["jumping",201,5000,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["in_transit","belt"])", "invalid length 1, expected struct variant Location::InTransit with 2 elements"},
      {R"({"kind":"Docked"})",
       "unknown variant `Docked`, expected one of `docked`, `jumping`, `station`, `belt`, `in_transit`"},
      {R"({"kind":"docked "})", "unknown variant `docked `"},
      // Read from text the tag is a string only.
      {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"(["jumping"])", "invalid length 0, expected struct variant Location::Jumping with 2 elements"},
      {R"({"Kind":"docked"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"("docked")", "invalid type: string \"docked\", expected internally tagged enum Location"},
      {R"(null)", "invalid type: null, expected internally tagged enum Location"},
      {R"({"kind":"jumping","gate_id":-1,"arrives_at_ms":1})", "invalid value: integer `-1`"},
      {R"({"kind":"jumping","gate_id":1.0,"arrives_at_ms":1})", "invalid type: floating point `1.0`"},
      {R"({"kind":"jumping","gate_id":18446744073709551616,"arrives_at_ms":1})", "invalid type: floating point"},
      {R"({"kind":"jumping","gate_id":"1","arrives_at_ms":1})", "invalid type: string \"1\""},
      {R"({"kind":"in_transit","destination":"gate","arrives_at_ms":1})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"kind":"in_transit","destination":"Belt","arrives_at_ms":1})",
       "unknown variant `Belt`, expected one of `station`, `belt`, `gate`"},
      {R"({"kind":"in_transit","arrives_at_ms":1})", "missing field `destination`"},
      {R"({"kind":"docked"} 1)", "trailing characters"},
      // A number beyond the float range is refused where it stands once a member reads it.
      {R"({"kind":"jumping","gate_id":1e400,"arrives_at_ms":1})", "number out of range at line 1 column 29"},
      {R"({"kind":"in_transit","destination":{"gate":{"id":1e400}},"arrives_at_ms":1})",
       "number out of range at line 1 column 50"},
      {R"({"kind":"in_transit","destination":{"station":1e400},"arrives_at_ms":1})",
       "number out of range at line 1 column 47"},
  });
}

// ---- Destination --------------------------------------------------------------------------

TEST(DestinationTest, WritesBareNamesAndTheGateObject) {
  // Unit destinations are written as bare strings, and only the gate is written as a map holding
  // its id.
  EXPECT_EQ(to_json(Destination(Destination::Station{})), R"("station")");
  EXPECT_EQ(to_json(Destination(Destination::Belt{})), R"("belt")");
  EXPECT_EQ(to_json(Destination(Destination::Gate{202})), R"({"gate":{"id":202}})");
  CappedBuffer sink;
  ASSERT_TRUE(write_destination_json(sink, Destination::Gate{7}).ok());
  EXPECT_EQ(sink.data(), R"({"gate":{"id":7}})");
}

// A unit destination may be a bare name, or a single-key map whose value is null or an empty
// object. A gate reads from an object or a one-element array, with extra members ignored and ids
// up to `UINT64_MAX`.
TEST(DestinationTest, AcceptedShapes) {
  const struct {
    const char* text;
    Destination expected;
  } cases[] = {
      {R"("station")", Destination::Station{}},
      {R"({"station":null})", Destination::Station{}},
      {R"({"station":{}})", Destination::Station{}},
      {R"("belt")", Destination::Belt{}},
      {R"({"belt":null})", Destination::Belt{}},
      {R"({"gate":{"id":202,"note":true}})", Destination::Gate{202}},
      {R"({"gate":[202]})", Destination::Gate{202}},
      {R"({"gate":{"id":18446744073709551615}})", Destination::Gate{UINT64_MAX}},
  };
  // Only the buffered reader is used, so each text is parsed into a value first.
  for (const auto& c : cases) {
    auto value = read_document<JsonValue>(c.text);
    ASSERT_TRUE(value.ok());
    auto r = read_destination_buffered(*value);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// A unit variant refuses any non-empty payload: a number, an array, a non-empty map or a boolean.
// `"gate"` is refused because a gate needs its id. A gate array must hold exactly one element.
TEST(DestinationTest, RefusedShapes) {
  expect_buffered_refusals<Destination>({
      {R"({"station":0})", "invalid type: integer `0`, expected unit"},
      {R"({"station":[]})", "invalid type: sequence, expected unit"},
      {R"({"station":{"a":1}})", "invalid type: map, expected unit"},
      {R"({"belt":false})", "invalid type: boolean `false`, expected unit"},
      {R"("gate")", "invalid type: unit variant, expected struct variant"},
      {R"({"gate":[]})", "invalid length 0, expected struct variant Destination::Gate with 1 element"},
      {R"({"gate":[1,2]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"gate":null})", "invalid type: null, expected struct variant"},
      {R"({"gate":"202"})", "invalid type: string \"202\", expected struct variant"},
      {R"({"gate":202})", "invalid type: integer `202`, expected struct variant"},
      {R"({"gate":{}})", "missing field `id`"},
      {R"({"gate":{"id":1,"id":1}})", "duplicate field `id`"},
      {R"({"gate":{"id":-1}})", "invalid value: integer `-1`, expected a 64-bit unsigned integer"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"station":null,"belt":null})", "invalid value: map, expected map with a single key"},
      {R"(2)", "invalid type: integer `2`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(["station"])", "invalid type: sequence, expected string or map"},
      {R"("Station")", "unknown variant `Station`, expected one of `station`, `belt`, `gate`"},
      {R"({"Gate":{"id":1}})", "unknown variant `Gate`, expected one of `station`, `belt`, `gate`"},
  });
}

// ---- NavigationTarget ---------------------------------------------------------------------

TEST(NavigationTargetTest, WritesEachVariantAndReadsItBack) {
  // Pilot targets carry a `pilot` name, while asteroid and gate targets carry an `id`. Station and
  // belt carry only the tag.
  const struct {
    NavigationTarget target;
    const char* text;
  } cases[] = {
      {NavigationTarget::Station{}, R"({"kind":"station"})"},
      {NavigationTarget::Belt{}, R"({"kind":"belt"})"},
      {NavigationTarget::Pilot{"ore_baron"}, R"({"kind":"pilot","pilot":"ore_baron"})"},
      {NavigationTarget::Asteroid{17}, R"({"kind":"asteroid","id":17})"},
      {NavigationTarget::Gate{101}, R"({"kind":"gate","id":101})"},
      // A name is escaped on the way out and decoded on the way back.
      {NavigationTarget::Pilot{"a\"b\nc"}, R"({"kind":"pilot","pilot":"a\"b\nc"})"},
  };
  // Each written text is read back through the buffered reader and must equal the original target.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.target), c.text);
    auto value = read_document<JsonValue>(c.text);
    ASSERT_TRUE(value.ok());
    auto back = read_navigation_target_buffered(*value);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.target) << c.text;
  }
}

// When buffered, the tag may be an index in variant order. The cases pin 0 as station, 2 as pilot,
// 3 as asteroid and 4 as gate, in both object and array form. A member that belongs to another
// variant, such as `pilot` on a belt, is ignored.
TEST(NavigationTargetTest, AcceptedBufferedShapes) {
  const struct {
    const char* text;
    NavigationTarget expected;
  } cases[] = {
      {R"({"kind":3,"id":17})", NavigationTarget::Asteroid{17}},
      {R"([2,"ore_baron"])", NavigationTarget::Pilot{"ore_baron"}},
      {R"([4,101])", NavigationTarget::Gate{101}},
      {R"([0])", NavigationTarget::Station{}},
      {R"({"id":9,"kind":"gate","x":[1]})", NavigationTarget::Gate{9}},
      {R"({"kind":"belt","pilot":7})", NavigationTarget::Belt{}},
      {R"({"kind":"asteroid","id":18446744073709551615})", NavigationTarget::Asteroid{UINT64_MAX}},
      {R"({"kind":"pilot","pilot":""})", NavigationTarget::Pilot{""}},
  };
  for (const auto& c : cases) {
    auto r = buffered<NavigationTarget>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// Index 5 is refused with `0 <= i < 5`, so there are exactly five target variants. A tag of any
// type other than string or integer, including null, is refused as no variant identifier.
TEST(NavigationTargetTest, RefusedBufferedShapes) {
  expect_buffered_refusals<NavigationTarget>({
      {R"({"kind":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":[]})", "invalid type: sequence, expected variant identifier"},
      {R"({"kind":{}})", "invalid type: map, expected variant identifier"},
      {R"({"kind":"gate","id":101,"id":102})", "duplicate field `id`"},
      {R"({"kind":"gate","kind":"gate","id":1})", "duplicate field `kind`"},
      {R"({"kind":"gate","id":-1})", "invalid value: integer `-1`, expected a 64-bit unsigned integer"},
      {R"({"kind":"gate","id":1.0})", "invalid type: floating point `1.0`, expected a 64-bit unsigned integer"},
      {R"({"kind":"gate"})", "missing field `id`"},
      {R"({"kind":"pilot","pilot":7})", "invalid type: integer `7`, expected a string"},
      {R"([2])", "invalid length 0, expected struct variant NavigationTarget::Pilot with 1 element"},
      {R"([3])", "invalid length 0, expected struct variant NavigationTarget::Asteroid with 1 element"},
      {R"(["gate"])", "invalid length 0, expected struct variant NavigationTarget::Gate with 1 element"},
      {R"(["gate",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["station",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"Station"})",
       "unknown variant `Station`, expected one of `station`, `belt`, `pilot`, `asteroid`, `gate`"},
      {R"("station")", "invalid type: string \"station\", expected internally tagged enum NavigationTarget"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum NavigationTarget"},
      {R"({})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
  });
  // A negative or fractional tag is no variant index.
  for (const char* text : {R"({"kind":-1})", R"({"kind":1.0})", R"({"kind":1e0})", R"({"kind":-0})"}) {
    // `-0` is refused along with the others, even though its value is zero.
    EXPECT_FALSE(buffered<NavigationTarget>(text).ok()) << text;
  }
}

// Two targets are equal only when they hold the same variant and equal members. Pilot names
// compare case-sensitively, and an asteroid and a gate with the same id differ.
TEST(NavigationTargetTest, EqualityComparesTheVariantThenItsMember) {
  using T = NavigationTarget;
  EXPECT_EQ(T(T::Station{}), T(T::Station{}));
  EXPECT_EQ(T(T::Belt{}), T(T::Belt{}));
  EXPECT_EQ(T(T::Pilot{"vega"}), T(T::Pilot{"vega"}));
  EXPECT_NE(T(T::Pilot{"vega"}), T(T::Pilot{"Vega"}));
  EXPECT_NE(T(T::Asteroid{7}), T(T::Gate{7}));
  EXPECT_NE(T(T::Asteroid{7}), T(T::Asteroid{8}));
  EXPECT_NE(T(T::Station{}), T(T::Belt{}));
}

// ---- NavigationMode -----------------------------------------------------------------------

TEST(NavigationModeTest, WritesEachVariantAndReadsItBack) {
  using M = NavigationMode;
  using T = NavigationTarget;
  // The `radius` and `distance` members are written as doubles, so 500 becomes `500.0`. A fly-to
  // position is written as three doubles.
  const struct {
    NavigationMode mode;
    const char* text;
  } cases[] = {
      {M::Stop{}, R"({"mode":"stop"})"},
      {M::Manual{}, R"({"mode":"manual"})"},
      {M::Approach{T::Asteroid{7}}, R"({"mode":"approach","target":{"kind":"asteroid","id":7}})"},
      {M::Orbit{T::Station{}, 500}, R"({"mode":"orbit","target":{"kind":"station"},"radius":500.0})"},
      {M::KeepRange{T::Pilot{"vega"}, 2500.5},
       R"({"mode":"keep_range","target":{"kind":"pilot","pilot":"vega"},"distance":2500.5})"},
      {M::FlyTo{{120, 0, -40.5}}, R"({"mode":"fly_to","position":[120.0,0.0,-40.5]})"},
  };
  // Each case is read back both directly from text and from a buffered value, and both results
  // must equal the mode.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.mode), c.text);
    auto text = read_document<NavigationMode>(c.text);
    ASSERT_TRUE(text.ok()) << c.text << ": " << text.error().message();
    EXPECT_EQ(*text, c.mode) << c.text;
    auto value = read_document<JsonValue>(c.text);
    ASSERT_TRUE(value.ok());
    auto from_value = read_navigation_mode_buffered(*value);
    ASSERT_TRUE(from_value.ok()) << c.text << ": " << from_value.error().message();
    EXPECT_EQ(*from_value, c.mode) << c.text;
  }
  // The buffer writer must match `to_json` for the stop mode.
  CappedBuffer sink;
  ASSERT_TRUE(write_navigation_mode_json(sink, M::Stop{}).ok());
  EXPECT_EQ(sink.data(), R"({"mode":"stop"})");
}

// Read directly, a mode may list its members in any order, or come as a tag-first array. Extra
// members are ignored, even `1e400` or a string radius on a mode that does not read them. `1e3` is
// read as the double 1000.
TEST(NavigationModeTest, AcceptedTextShapes) {
  using M = NavigationMode;
  using T = NavigationTarget;
  const struct {
    const char* text;
    NavigationMode expected;
  } cases[] = {
      {R"(["stop"])", M::Stop{}},
      {R"({"mode":"stop","target":{"kind":"belt"},"x":1})", M::Stop{}},
      {R"({"mode":"stop","radius":1e400})", M::Stop{}},
      {R"({"mode":"approach","target":{"kind":"belt","x":-1e400},"x":[1e999]})", M::Approach{NavigationTarget::Belt{}}},
      {R"({"radius":500,"target":{"kind":"station"},"mode":"orbit"})", M::Orbit{T::Station{}, 500}},
      {R"(["orbit",{"kind":"station"},500])", M::Orbit{T::Station{}, 500}},
      // The tag is compared after its escapes are decoded.
      {R"({"mode":"\u0073top"})", M::Stop{}},
      // The nested target is buffered, so its own tag may be an index.
      {R"({"mode":"approach","target":{"kind":3,"id":7}})", M::Approach{T::Asteroid{7}}},
      {R"(["keep_range",[2,"vega"],1e3])", M::KeepRange{T::Pilot{"vega"}, 1000}},
      {R"({"mode":"fly_to","position":[1,2,3],"radius":"ignored"})", M::FlyTo{{1, 2, 3}}},
  };
  for (const auto& c : cases) {
    auto r = read_document<NavigationMode>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// An integer mode tag is refused when reading from text, although the buffered path below accepts
// it. A target must be its tagged object, not a bare name. A null radius is refused rather than
// read as NaN.
TEST(NavigationModeTest, RefusedTextShapes) {
  expect_refusals<NavigationMode>({
      {R"(["stop",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["orbit",{"kind":"station"}])",
       "invalid length 1, expected struct variant NavigationMode::Orbit with 2 elements"},
      {R"(["orbit",{"kind":"station"},500,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["approach"])", "invalid length 0, expected struct variant NavigationMode::Approach with 1 element"},
      {R"(["keep_range",{"kind":"belt"}])",
       "invalid length 1, expected struct variant NavigationMode::KeepRange with 2 elements"},
      {R"(["fly_to"])", "invalid length 0, expected struct variant NavigationMode::FlyTo with 1 element"},
      {R"(["fly_to",[1,2,3],4])", "invalid length 2, expected 1 element in sequence"},
      {R"({"mode":"orbit","target":{"kind":"station"}})", "missing field `radius`"},
      {R"({"mode":"orbit","radius":1})", "missing field `target`"},
      {R"({"mode":"keep_range","target":{"kind":"belt"}})", "missing field `distance`"},
      {R"({"mode":"orbit","target":{"kind":"station"},"radius":1,"radius":1})", "duplicate field `radius`"},
      {R"({"mode":"stop","mode":"stop"})", "duplicate field `mode`"},
      {R"({"mode":"Orbit"})",
       "unknown variant `Orbit`, expected one of `stop`, `manual`, `approach`, `orbit`, `keep_range`, `fly_to`"},
      {R"({"mode":"orbit "})", "unknown variant `orbit `"},
      {R"({})", "missing field `mode`"},
      {R"([])", "missing field `mode`"},
      {R"("stop")", "invalid type: string \"stop\", expected internally tagged enum NavigationMode"},
      {R"(null)", "invalid type: null, expected internally tagged enum NavigationMode"},
      {R"({"mode":3,"target":{"kind":"station"},"radius":500})",
       "invalid type: integer `3`, expected variant identifier"},
      {R"({"mode":"orbit","target":{"kind":"station"},"radius":null})", "invalid type: null, expected f64"},
      {R"({"mode":"orbit","target":{"kind":"station"},"radius":"5"})", "invalid type: string \"5\", expected f64"},
      {R"({"mode":"orbit","target":"station","radius":1})",
       "invalid type: string \"station\", expected internally tagged enum NavigationTarget"},
      {R"({"mode":"fly_to","position":[1,2]})", "invalid length 2, expected an array of length 3"},
      {R"({"mode":"fly_to","position":null})", "invalid type: null, expected an array of length 3"},
  });
}

// Index order for modes: 0 stop, 1 manual, 2 approach, 3 orbit, 5 fly_to. The nested target
// `[3,7]` reads as asteroid 7 through the target's own index rule.
TEST(NavigationModeTest, BufferedTagMayBeAnIndex) {
  using M = NavigationMode;
  using T = NavigationTarget;
  const struct {
    const char* text;
    NavigationMode expected;
  } cases[] = {
      {R"({"mode":3,"target":{"kind":"station"},"radius":500})", M::Orbit{T::Station{}, 500}},
      {R"({"mode":2,"target":{"kind":"station"}})", M::Approach{T::Station{}}},
      {R"([5,[1,2,3]])", M::FlyTo{{1, 2, 3}}},
      {R"({"mode":1})", M::Manual{}},
      {R"({"target":[3,7],"mode":"approach"})", M::Approach{T::Asteroid{7}}},
  };
  for (const auto& c : cases) {
    auto r = buffered<NavigationMode>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // Index 6 is refused with `0 <= i < 6`, so there are exactly six mode variants. Other rules,
  // such as a missing radius, are the same as for direct reading.
  expect_buffered_refusals<NavigationMode>({
      {R"({"mode":6})", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"mode":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"mode":"orbit","target":{"kind":"station"},"radius":null})", "invalid type: null, expected f64"},
      {R"({"mode":"orbit","target":{"kind":"station"}})", "missing field `radius`"},
      {R"("stop")", "invalid type: string \"stop\", expected internally tagged enum NavigationMode"},
      {R"([0,1])", "invalid length 1, expected 0 elements in sequence"},
  });
  // A negative or fractional mode tag is refused like a target tag.
  for (const char* text : {R"({"mode":-1})", R"({"mode":2.0})"}) {
    EXPECT_FALSE(buffered<NavigationMode>(text).ok()) << text;
  }
}

// A NaN radius is written as null, and both readers refuse that null. A non-finite mode therefore
// cannot be read back.
TEST(NavigationModeTest, NonFiniteNumbersDoNotReadBack) {
  using M = NavigationMode;
  const std::string text = to_json(NavigationMode(M::Orbit{NavigationTarget::Station{}, NaN}));
  EXPECT_EQ(text, R"({"mode":"orbit","target":{"kind":"station"},"radius":null})");
  EXPECT_FALSE(read_document<NavigationMode>(text).ok());
  EXPECT_FALSE(buffered<NavigationMode>(text).ok());
}

TEST(NavigationModeTest, EqualityIsPerVariantWithFloatComparison) {
  using M = NavigationMode;
  using T = NavigationTarget;
  // Each case gives two modes and whether they must compare equal.
  const struct {
    NavigationMode a;
    NavigationMode b;
    bool equal;
  } cases[] = {
      {M::Stop{}, M::Stop{}, true},
      {M::Manual{}, M::Manual{}, true},
      {M::Stop{}, M::Manual{}, false},
      {M::Orbit{T::Pilot{"vega"}, 0.0}, M::Orbit{T::Pilot{"vega"}, -0.0}, true},
      {M::Orbit{T::Pilot{"vega"}, NaN}, M::Orbit{T::Pilot{"vega"}, NaN}, false},
      {M::Orbit{T::Pilot{"vega"}, 500}, M::Orbit{T::Pilot{"altair"}, 500}, false},
      {M::Approach{T::Station{}}, M::Approach{T::Belt{}}, false},
      {M::Approach{T::Asteroid{7}}, M::Approach{T::Asteroid{7}}, true},
      {M::Orbit{T::Station{}, 500}, M::KeepRange{T::Station{}, 500}, false},
      {M::KeepRange{T::Gate{1}, 100}, M::KeepRange{T::Gate{1}, 100}, true},
      {M::FlyTo{{1, 2, 3}}, M::FlyTo{{1, 2, 3.5}}, false},
      {M::FlyTo{{0, 0, 0}}, M::FlyTo{{-0.0, 0, 0}}, true},
      {M::FlyTo{{NaN, 0, 0}}, M::FlyTo{{NaN, 0, 0}}, false},
  };
  // Both operand orders are checked, so equality must be symmetric for every pair.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << to_json(c.a) << " vs " << to_json(c.b);
    EXPECT_EQ(c.b == c.a, c.equal) << to_json(c.b) << " vs " << to_json(c.a);
  }
  // A NaN radius makes a mode unequal even to itself.
  const NavigationMode nan_orbit = M::Orbit{T::Station{}, NaN};
  EXPECT_NE(nan_orbit, nan_orbit);
}

}  // namespace
}  // namespace brevane_protocol
