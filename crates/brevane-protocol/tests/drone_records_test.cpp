/*
 * Tests the JSON forms of the drone records: DroneClass, the internally tagged DroneMode,
 * DroneMiningCycle and DroneView. Each type is written and read back through to_json and
 * read_document and through the dedicated read and write functions over JsonReader and
 * CappedBuffer. The tests pin the accepted shapes and the exact refusal messages. Two read paths
 * are covered: reading directly from text, and reading from an already parsed JsonValue (the
 * buffered path), which accepts some shapes the direct path refuses. drone_with builds DroneView
 * documents from the five required members plus any leading extras.
 */
#include "drone_records.hpp"

#include <gtest/gtest.h>

#include "refusals.hpp"

#include <limits>
#include <string>
#include <vector>

namespace brevane_protocol {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Parses the text into a JsonValue first and then reads T from that tree, so the buffered path can
// be compared with the direct one. A parse failure is passed on as the result's error.
template <class T>
Result<T> buffered(std::string_view text) {
  auto value = read_document<JsonValue>(text);
  if (!value.ok()) return std::move(value).error();
  return read_buffered<T>(*value);
}

// A drone object with the five required members and `extra` members placed before them.
std::string drone_with(const std::string& extra) {
  // The extra text is inserted verbatim, so when it is not empty it must end with a comma.
  return "{" + extra + R"("position":[10,0,-5.5],"velocity":[0,0,0],"heading":[1,0,0],)" +
         R"("mode":{"kind":"hold"},"updated_at_ms":5000})";
}

// ---- DroneClass ---------------------------------------------------------------------------

TEST(DroneClassTest, DirectAndBufferedShapes) {
  // Each class must read back both directly from text and from a parsed tree.
  for (DroneClass c : {DroneClass::recon, DroneClass::mining, DroneClass::attack}) {
    const std::string text = to_json(c);
    EXPECT_EQ(*read_document<DroneClass>(text), c) << text;
    EXPECT_EQ(*buffered<DroneClass>(text), c) << text;
  }
  EXPECT_EQ(to_json(DroneClass::mining), R"("mining")");
  // A map with the variant name as its single key and null as its value is also accepted when
  // reading directly.
  EXPECT_EQ(*read_document<DroneClass>(R"({"attack":null})"), DroneClass::attack);
  expect_refusals<DroneClass>({
      {R"("Mining")", "unknown variant `Mining`, expected one of `recon`, `mining`, `attack`"},
      {R"("mining ")", "unknown variant `mining `"},
      // Read directly, only null stands for the unit value.
      {R"({"attack":{}})", "invalid type: map, expected unit variant"},
      {"2", "invalid type: integer `2`"},
  });

  // The launch command's class comes from a buffered request: {} stands for null there.
  auto value = read_document<JsonValue>(R"({"attack":{}})");
  ASSERT_TRUE(value.ok());
  auto from_value = read_drone_class_buffered(*value);
  ASSERT_TRUE(from_value.ok()) << from_value.error().message();
  EXPECT_EQ(*from_value, DroneClass::attack);
  EXPECT_EQ(*buffered<DroneClass>(R"({"recon":null})"), DroneClass::recon);
  // In the buffered path a map must have exactly one key, and neither an integer nor null names a
  // class; these messages are compared in full.
  const Refusal refused[] = {
      {"2", "invalid type: integer `2`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"recon":null,"attack":null})", "invalid value: map, expected map with a single key"},
      {R"("Attack")", "unknown variant `Attack`, expected one of `recon`, `mining`, `attack`"},
  };
  for (const auto& c : refused) {
    auto r = buffered<DroneClass>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// ---- DroneMode ----------------------------------------------------------------------------

TEST(DroneModeTest, WritesEachVariantAndReadsItBack) {
  using M = DroneMode;
  // Each mode writes its kind first and then the variant's members in order. The reader must
  // return an equal mode, including for a pilot name that needs escapes.
  const struct {
    DroneMode mode;
    const char* text;
  } cases[] = {
      {M::Orbit{NavigationTarget::Asteroid{7}}, R"({"kind":"orbit","target":{"kind":"asteroid","id":7}})"},
      {M::Mining{7}, R"({"kind":"mining","target_id":7})"},
      {M::Attacking{"vega", 12}, R"({"kind":"attacking","target_pilot":"vega","target_drone_id":12})"},
      {M::Hold{}, R"({"kind":"hold"})"},
      {M::FlyTo{{120, 0, -40.5}}, R"({"kind":"fly_to","position":[120.0,0.0,-40.5]})"},
      {M::Returning{}, R"({"kind":"returning"})"},
      {M::Attacking{"q\"\\", 1}, R"({"kind":"attacking","target_pilot":"q\"\\","target_drone_id":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.mode), c.text);
    JsonReader reader(c.text);
    auto back = read_drone_mode_json(reader);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.mode) << c.text;
  }
  // The writer over a CappedBuffer must produce the same text as to_json.
  CappedBuffer sink;
  ASSERT_TRUE(write_drone_mode_json(sink, M::Hold{}).ok());
  EXPECT_EQ(sink.data(), R"({"kind":"hold"})");
}

TEST(DroneModeTest, AcceptedShapes) {
  using M = DroneMode;
  // The array form puts the kind first and the variant's members after it. In the object form
  // members may come in any order, and members the variant lacks are skipped, even 1e400, which
  // exceeds the range of a double.
  const struct {
    const char* text;
    DroneMode expected;
  } cases[] = {
      {R"(["hold"])", M::Hold{}},
      {R"({"kind":"returning","target_id":3,"x":[1,2]})", M::Returning{}},
      {R"({"kind":"hold","target_id":1e400})", M::Hold{}},
      {R"({"kind":"mining","target_id":7,"x":1e400})", M::Mining{7}},
      {R"({"target_drone_id":4,"target_pilot":"vega","kind":"attacking"})", M::Attacking{"vega", 4}},
      {R"(["attacking","vega",4])", M::Attacking{"vega", 4}},
      {R"({"kind":"fly_to","position":[1,2,3]})", M::FlyTo{{1, 2, 3}}},
      {R"(["mining",7])", M::Mining{7}},
      {R"({"kind":"mining","target_id":18446744073709551615})", M::Mining{UINT64_MAX}},
      // The target is buffered with the mode, so its own tag may be an index.
      {R"({"kind":"orbit","target":{"kind":3,"id":7}})", M::Orbit{NavigationTarget::Asteroid{7}}},
      {R"(["orbit",["pilot","vega"]])", M::Orbit{NavigationTarget::Pilot{"vega"}}},
  };
  for (const auto& c : cases) {
    auto r = read_document<DroneMode>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(DroneModeTest, RefusedShapes) {
  // In the array form the reported length counts only the elements after the kind:
  // ["attacking","vega"] is one short of two. An integer kind is refused for the mode itself,
  // while a target index past the allowed range is refused with that range.
  expect_refusals<DroneMode>({
      {R"(["hold",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["returning",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["attacking","vega"])", "invalid length 1, expected struct variant DroneMode::Attacking with 2 elements"},
      {R"(["attacking","vega",4,5])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["orbit"])", "invalid length 0, expected struct variant DroneMode::Orbit with 1 element"},
      {R"(["mining"])", "invalid length 0, expected struct variant DroneMode::Mining with 1 element"},
      {R"(["fly_to"])", "invalid length 0, expected struct variant DroneMode::FlyTo with 1 element"},
      {R"(["mining",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"attacking","target_drone_id":4})", "missing field `target_pilot`"},
      {R"({"kind":"attacking","target_pilot":"vega"})", "missing field `target_drone_id`"},
      {R"({"kind":"mining","target_id":1,"target_id":1})", "duplicate field `target_id`"},
      {R"({"kind":"hold","kind":"hold"})", "duplicate field `kind`"},
      {R"({"kind":"mining","target_id":-1})", "invalid value: integer `-1`, expected a 64-bit unsigned integer"},
      {R"({"kind":"mining","target_id":1.0})", "invalid type: floating point `1.0`, expected a 64-bit unsigned integer"},
      {R"({"kind":"attacking","target_pilot":4,"target_drone_id":4})", "invalid type: integer `4`, expected a string"},
      {R"({"kind":"fly_to","position":[1,2]})", "invalid length 2, expected an array of length 3"},
      {R"({"kind":"fly_to","position":[1,2,3,4]})", "invalid length 4"},
      {R"({"kind":"fly_to","position":[null,0,0]})", "invalid type: null, expected f64"},
      // The mode's own tag is read from text: a string only.
      {R"({"kind":0,"target":{"kind":"station"}})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"kind":"Hold"})",
       "unknown variant `Hold`, expected one of `orbit`, `mining`, `attacking`, `hold`, `fly_to`, `returning`"},
      {R"({"kind":"hold "})", "unknown variant `hold `"},
      {R"({"kind":"fly-to","position":[1,2,3]})", "unknown variant `fly-to`"},
      {R"({})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"("hold")", "invalid type: string \"hold\", expected internally tagged enum DroneMode"},
      {R"(null)", "invalid type: null, expected internally tagged enum DroneMode"},
      {R"({"kind":"orbit","target":{"kind":5}})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
  });
}

TEST(DroneModeTest, NonFinitePointDoesNotReadBack) {
  // NaN is written as null, and null is refused where a float is needed, so a non-finite point
  // cannot be read back.
  const std::string text = to_json(DroneMode(DroneMode::FlyTo{{NaN, 0, 0}}));
  EXPECT_EQ(text, R"({"kind":"fly_to","position":[null,0.0,0.0]})");
  EXPECT_FALSE(read_document<DroneMode>(text).ok());
}

TEST(DroneModeTest, EqualityIsPerVariantWithFloatComparison) {
  using M = DroneMode;
  using T = NavigationTarget;
  // Each pair is compared both ways to check that equality is symmetric. Coordinates compare as
  // doubles, so 0 equals -0.0 and NaN never equals itself. Different variants are unequal even
  // when they carry the same id.
  const struct {
    DroneMode a;
    DroneMode b;
    bool equal;
  } cases[] = {
      {M::FlyTo{{0, 0, 0}}, M::FlyTo{{-0.0, 0, 0}}, true},
      {M::FlyTo{{NaN, 0, 0}}, M::FlyTo{{NaN, 0, 0}}, false},
      {M::FlyTo{{1, 2, 3}}, M::FlyTo{{1, 2, 4}}, false},
      {M::Attacking{"vega", 4}, M::Attacking{"altair", 4}, false},
      {M::Attacking{"vega", 4}, M::Attacking{"vega", 5}, false},
      {M::Attacking{"vega", 4}, M::Attacking{"vega", 4}, true},
      {M::Orbit{T::Station{}}, M::Orbit{T::Station{}}, true},
      {M::Orbit{T::Asteroid{7}}, M::Orbit{T::Gate{7}}, false},
      {M::Orbit{T::Pilot{"vega"}}, M::Orbit{T::Pilot{"vega"}}, true},
      {M::Mining{7}, M::Mining{8}, false},
      {M::Mining{7}, M::Mining{7}, true},
      {M::Hold{}, M::Hold{}, true},
      {M::Returning{}, M::Returning{}, true},
      {M::Hold{}, M::Returning{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << to_json(c.a) << " vs " << to_json(c.b);
    EXPECT_EQ(c.b == c.a, c.equal) << to_json(c.b) << " vs " << to_json(c.a);
  }
}

// ---- DroneMiningCycle ---------------------------------------------------------------------

TEST(DroneMiningCycleTest, Shapes) {
  // Read from an object, the two members may come in either order; the array form takes
  // started_at_ms then completes_at_ms.
  const DroneMiningCycle cycle{5000, 13000};
  EXPECT_EQ(to_json(cycle), R"({"started_at_ms":5000,"completes_at_ms":13000})");
  CappedBuffer sink;
  ASSERT_TRUE(write_drone_mining_cycle_json(sink, cycle).ok());
  EXPECT_EQ(sink.data(), to_json(cycle));
  JsonReader reader(R"([5,8005])");
  auto from_array = read_drone_mining_cycle_json(reader);
  ASSERT_TRUE(from_array.ok());
  EXPECT_EQ(*from_array, (DroneMiningCycle{5, 8005}));
  // The reader leaves the order of the two instants to the server's validation.
  EXPECT_EQ(*read_document<DroneMiningCycle>(R"({"completes_at_ms":1,"started_at_ms":9})"),
            (DroneMiningCycle{9, 1}));
  expect_refusals<DroneMiningCycle>({
      {R"({"started_at_ms":5})", "missing field `completes_at_ms`"},
      {R"({"completes_at_ms":5})", "missing field `started_at_ms`"},
      {R"([])", "invalid length 0, expected struct DroneMiningCycle with 2 elements"},
      {R"([5])", "invalid length 1, expected struct DroneMiningCycle with 2 elements"},
      {R"([5,6,7])", "trailing characters"},
      {R"("5")", "invalid type: string \"5\", expected struct DroneMiningCycle"},
  });
}

// ---- DroneView ----------------------------------------------------------------------------

TEST(DroneViewTest, WrittenFormsReadBackByteForByte) {
  // Each text spells every member in the writer's own number forms (1.0, -5.5), so it must come
  // out byte for byte through both to_json and the CappedBuffer writer.
  const std::string texts[] = {
      R"({"id":3,"class":"recon","hit_points":100,"signal_strength":1.0,"mining_cycle":null,)"
      R"("attack_ready_at_ms":null,"position":[10.0,0.0,-5.5],"velocity":[0.0,0.0,0.0],)"
      R"("heading":[1.0,0.0,0.0],"mode":{"kind":"hold"},"updated_at_ms":5000})",
      R"({"id":4,"class":"mining","hit_points":90,"signal_strength":0.75,)"
      R"("mining_cycle":{"started_at_ms":5000,"completes_at_ms":13000},"attack_ready_at_ms":null,)"
      R"("position":[1.0,2.0,3.0],"velocity":[0.5,0.0,-0.5],"heading":[0.0,0.0,1.0],)"
      R"("mode":{"kind":"mining","target_id":17},"updated_at_ms":5000})",
      R"({"id":5,"class":"attack","hit_points":100,"signal_strength":0.5,"mining_cycle":null,)"
      R"("attack_ready_at_ms":6000,"position":[1.0,2.0,3.0],"velocity":[0.0,0.0,0.0],)"
      R"("heading":[1.0,0.0,0.0],"mode":{"kind":"attacking","target_pilot":"vega","target_drone_id":12},)"
      R"("updated_at_ms":5000})",
  };
  for (const auto& text : texts) {
    JsonReader reader(text);
    auto drone = read_drone_view_json(reader);
    ASSERT_TRUE(drone.ok()) << text << ": " << drone.error().message();
    EXPECT_EQ(to_json(*drone), text);
    CappedBuffer sink;
    ASSERT_TRUE(write_drone_view_json(sink, *drone).ok());
    EXPECT_EQ(sink.data(), text);
  }
}

TEST(DroneViewTest, MissingLeadingMembersTakeTheirDefaults) {
  // With only the five required members, the six leading members take defaults: id 0, class recon,
  // hit_points 100, signal_strength 0.0 and both optionals empty.
  auto drone = read_document<DroneView>(drone_with(""));
  ASSERT_TRUE(drone.ok()) << drone.error().message();
  EXPECT_EQ(drone->id, 0u);
  EXPECT_EQ(drone->drone_class, DroneClass::recon);
  EXPECT_EQ(drone->hit_points, 100u);
  EXPECT_EQ(drone->signal_strength, 0.0);
  EXPECT_FALSE(drone->mining_cycle.has_value());
  EXPECT_FALSE(drone->attack_ready_at_ms.has_value());
  EXPECT_EQ(to_json(*drone),
            R"({"id":0,"class":"recon","hit_points":100,"signal_strength":0.0,"mining_cycle":null,)"
            R"("attack_ready_at_ms":null,"position":[10.0,0.0,-5.5],"velocity":[0.0,0.0,0.0],)"
            R"("heading":[1.0,0.0,0.0],"mode":{"kind":"hold"},"updated_at_ms":5000})");
}

TEST(DroneViewTest, AcceptedMemberValues) {
  // Each case puts its members before the required ones and checks one field. hit_points is
  // 32-bit, so 4294967295 is its maximum. The integer 1 is accepted as the double 1.0, and unknown
  // members are skipped.
  const struct {
    std::string extra;
    void (*check)(const DroneView&);
  } cases[] = {
      {R"("class":{"attack":null},)", [](const DroneView& d) { EXPECT_EQ(d.drone_class, DroneClass::attack); }},
      {R"("hit_points":4294967295,)", [](const DroneView& d) { EXPECT_EQ(d.hit_points, UINT32_MAX); }},
      // Ranges are the server's validation's to check.
      {R"("hit_points":0,)", [](const DroneView& d) { EXPECT_EQ(d.hit_points, 0u); }},
      {R"("signal_strength":2.5,)", [](const DroneView& d) { EXPECT_EQ(d.signal_strength, 2.5); }},
      {R"("signal_strength":1,)", [](const DroneView& d) { EXPECT_EQ(d.signal_strength, 1.0); }},
      {R"("mining_cycle":null,"attack_ready_at_ms":null,)",
       [](const DroneView& d) {
         EXPECT_FALSE(d.mining_cycle.has_value());
         EXPECT_FALSE(d.attack_ready_at_ms.has_value());
       }},
      {R"("mining_cycle":[5,8005],)",
       [](const DroneView& d) { EXPECT_EQ(d.mining_cycle, (DroneMiningCycle{5, 8005})); }},
      {R"("attack_ready_at_ms":6000,"unknown":[{"deep":null}],)",
       [](const DroneView& d) { EXPECT_EQ(d.attack_ready_at_ms, 6000u); }},
  };
  for (const auto& c : cases) {
    const std::string text = drone_with(c.extra);
    auto drone = read_document<DroneView>(text);
    ASSERT_TRUE(drone.ok()) << text << ": " << drone.error().message();
    c.check(*drone);
  }
  // The array form lists all eleven members in order, with the mode itself in array form, and must
  // equal the object that carries the same values.
  auto from_array = read_document<DroneView>(
      R"([3,"recon",100,1,null,null,[10,0,-5.5],[0,0,0],[1,0,0],["hold"],5000])");
  ASSERT_TRUE(from_array.ok()) << from_array.error().message();
  EXPECT_EQ(*from_array, *read_document<DroneView>(drone_with(R"("id":3,"signal_strength":1.0,)")));
}

TEST(DroneViewTest, RefusedDocuments) {
  // Hit points must be an integer in 32-bit range, and a nested class, cycle or mode is checked by
  // its own rules. An array that ends within the six defaulted leading members is reported as
  // length 6, as the [] and three-element cases show.
  expect_refusals<DroneView>({
      {R"({"position":[0,0,0],"velocity":[0,0,0],"updated_at_ms":1})", "missing field `heading`"},
      {R"({})", "missing field `position`"},
      {R"({"position":[0,0,0],"velocity":[0,0,0],"heading":[1,0,0],"mode":{"kind":"hold"}})",
       "missing field `updated_at_ms`"},
      {drone_with(R"("class":"Mining",)"),
       "unknown variant `Mining`, expected one of `recon`, `mining`, `attack`"},
      {drone_with(R"("class":"mining ",)"), "unknown variant `mining `"},
      {drone_with(R"("class":{"attack":{}},)"), "invalid type: map, expected unit variant"},
      {drone_with(R"("hit_points":4294967296,)"), "invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {drone_with(R"("hit_points":-1,)"), "invalid value: integer `-1`"},
      {drone_with(R"("hit_points":100.0,)"), "invalid type: floating point `100.0`"},
      {drone_with(R"("signal_strength":null,)"), "invalid type: null, expected f64"},
      {drone_with(R"("mining_cycle":{"started_at_ms":5},)"), "missing field `completes_at_ms`"},
      {drone_with(R"("id":1,"id":1,)"), "duplicate field `id`"},
      {drone_with(R"("heading":null,)"), "invalid type: null, expected an array of length 3"},
      {R"([3,"recon",100,1,null,null,[0,0,0],[0,0,0],[1,0,0],["hold"]])",
       "invalid length 10, expected struct DroneView with 11 elements"},
      {R"([3,"recon",100,1,null,null,[0,0,0]])", "invalid length 7, expected struct DroneView with 11 elements"},
      {R"([])", "invalid length 6, expected struct DroneView with 11 elements"},
      {R"([1,"recon",100])", "invalid length 6, expected struct DroneView with 11 elements"},
      {R"([3,"recon",100,1,null,null,[0,0,0],[0,0,0],[1,0,0],["hold"],5000,1])", "trailing characters"},
      {R"("drone")", "invalid type: string \"drone\", expected struct DroneView"},
      {(R"({"position":[0,0,0],"velocity":[0,0,0],"heading":[1,0,0],"mode":"hold","updated_at_ms":1})"),
       "invalid type: string \"hold\", expected internally tagged enum DroneMode"},
  });
}

TEST(DroneViewTest, NonFiniteSignalIsWrittenAsNullAndDoesNotReadBack) {
  // NaN is written as null, and null is refused for an f64 member, so the written document does
  // not read back.
  DroneView drone;
  drone.signal_strength = NaN;
  const std::string text = to_json(drone);
  EXPECT_NE(text.find(R"("signal_strength":null)"), std::string::npos) << text;
  EXPECT_FALSE(read_document<DroneView>(text).ok());
}

}  // namespace
}  // namespace brevane_protocol
