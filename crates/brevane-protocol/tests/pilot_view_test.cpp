/*
 * Checks how PilotView is read from JSON, written back, cloned and compared. A document may be an
 * object keyed by member name or an array in member order. A document giving just name, credits,
 * ore and location reads with every other member at its default. RefusedShapes pins the start of
 * each refusal message. full_view builds one value with every member set; the round-trip test
 * writes it, reads it back and writes it again, expecting identical bytes from both to_json and
 * write_json_to. The last test shows that clone yields an equal value and that equality compares
 * floats numerically.
 */
#include "pilot_view.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace brevane_protocol {
namespace {

// Just the four members the minimal test supplies; every other member has to come from its
// default.
const char kMinimal[] = R"({"name":"a","credits":1000,"ore":0,"location":{"kind":"docked"}})";

// The exact text to_json produces for the minimal view: empty lists as [], absent optionals as
// null, ship_class "pioneer" and system_id 1. Keys come in member declaration order, so location
// sits between ore and flight.
const char kMinimalWritten[] =
    R"({"station_avatar":null,"surface":null,"power":null,"drones":[],"target_locks":[],"locked_asteroids":[],)"
    R"("drone":null,"mining_modules":[],"target_lock":null,"ship_class":"pioneer","name":"a","credits":1000,)"
    R"("ore":0,"location":{"kind":"docked"},"flight":null,"system_id":1,"locked_asteroid":null})";

// Every member set, the mirrors in step with their lists; floats chosen to read back exactly.
PilotView full_view() {
  PilotView v;
  v.station_avatar = StationAvatar{true, 2, 77, false, {1.5, 0.0, -2.25}, 0.5, true, 1000};
  v.surface = SurfaceState{1, 120.5, 3.25, false};
  v.power = PowerState{5, 10, 3, 7, 0};
  DroneView drone;
  drone.id = 3;
  drone.drone_class = DroneClass::mining;
  drone.signal_strength = 0.75;
  drone.mining_cycle = DroneMiningCycle{10, 20};
  // The -0.0 here is turned into 0.0 on a clone by CloneAndIeeeEquality, which still expects the
  // views to compare equal.
  drone.position = {299195741400.0, -0.0, 64.0};
  drone.velocity = {0.0, 1.0, 0.0};
  drone.heading = {0.0, 0.0, 1.0};
  drone.mode = DroneMode::Mining{37};
  drone.updated_at_ms = 20;
  v.drones = {drone};
  v.drone = drone;
  v.target_locks = {TargetLock{12, 100, 2100}};
  v.target_lock = v.target_locks.front();
  v.locked_asteroids = {37, 40};
  v.locked_asteroid = 37;
  // The second module leaves every optional empty but carries a stop reason, the member
  // CloneAndIeeeEquality changes to make two views differ.
  v.mining_modules = {MiningModule{0, 37, 10, 5010, std::nullopt},
                      MiningModule{1, std::nullopt, std::nullopt, std::nullopt, "Cargo full"}};
  v.ship_class = ShipClass::hauler;
  v.name = "ore_baron";
  // The largest 64-bit value must be written as 18446744073709551615 and read back unchanged.
  v.credits = UINT64_MAX;
  v.ore = 50;
  // Written as {"kind":"in_transit","destination":{"gate":{"id":101}},"arrives_at_ms":9000}, the
  // text the round-trip test pins.
  v.location = Location::InTransit{Destination::Gate{101}, 9000};
  FlightState flight;
  flight.position = {-4500.0, 0.0, 0.0};
  // CloneAndIeeeEquality puts a NaN into the first component of this velocity on a copy.
  flight.velocity = {12.5, 0.0, -0.0};
  flight.mode = NavigationMode::Orbit{NavigationTarget::Asteroid{37}, 500.0};
  flight.updated_at_ms = 9000;
  WarpTrajectory warp;
  warp.source = {-4500.0, 0.0, 0.0};
  warp.target = {299195741400.0, 0.0, 0.0};
  warp.started_at_ms = 7000;
  warp.arrives_at_ms = 9000;
  warp.initial_heading = Vec3{1.0, 0.0, 0.0};
  flight.warp = warp;
  v.flight = flight;
  // Not the default 1, so the round-trip test can see it written as "system_id":2.
  v.system_id = 2;
  return v;
}

// Reading kMinimal must give a default view with only name and credits changed. Comparing the
// whole struct covers every default at once, and the written text must then read back to the same
// value.
TEST(PilotViewTest, MinimalStoredViewTakesTheDefaults) {
  auto r = read_document<PilotView>(kMinimal);
  ASSERT_TRUE(r.ok()) << r.error().message();
  PilotView expected;
  expected.name = "a";
  expected.credits = 1000;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(r->ship_class, ShipClass::pioneer);
  EXPECT_EQ(r->system_id, 1u);
  EXPECT_TRUE(r->location.is<Location::Docked>());
  EXPECT_EQ(to_json(*r), kMinimalWritten);
  EXPECT_EQ(*read_document<PilotView>(kMinimalWritten), expected);
}

// Whatever the shape, each case must read with name "a", credits 1000, no flight and no locked
// asteroid.
TEST(PilotViewTest, AcceptedShapes) {
  // The second case is a full 17-element array with location in its array form ["docked"]. The
  // third is an object in any key order, whose ship_class is a one-key map, whose location carries
  // an extra member and whose unknown key appears twice. All three are accepted, the last with
  // system_id at the 32-bit maximum.
  const struct {
    const char* text;
    ShipClass ship_class;
    std::uint32_t system_id;
  } cases[] = {
      // Fourteen elements, through `location`: the last three take their defaults.
      {R"([null,null,null,[],[],[],null,[],null,"stratum","a",1000,0,{"kind":"docked"}])", ShipClass::stratum, 1},
      {R"([null,null,null,[],[],[],null,[],null,"pioneer","a",1000,0,["docked"],null,3,null])",
       ShipClass::pioneer, 3},
      {R"({"location":{"kind":"docked","x":1},"ore":0,"credits":1000,"name":"a","system_id":4294967295,)"
       R"("ship_class":{"vanguard":null},"unknown":[{"deep":null}],"unknown":2})",
       ShipClass::vanguard, UINT32_MAX},
  };
  for (const auto& c : cases) {
    auto r = read_document<PilotView>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->name, "a") << c.text;
    EXPECT_EQ(r->credits, 1000u) << c.text;
    EXPECT_EQ(r->ship_class, c.ship_class) << c.text;
    EXPECT_EQ(r->system_id, c.system_id) << c.text;
    EXPECT_FALSE(r->flight.has_value()) << c.text;
    EXPECT_FALSE(r->locked_asteroid.has_value()) << c.text;
  }
}

// An array longer than 17 elements fails as trailing characters, while a known member named twice
// fails as a duplicate; unknown members may repeat.
TEST(PilotViewTest, RefusedShapes) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name":"a","credits":1,"ore":0,"location":{"kind":"docked"},"ship_class":null})",
       "invalid type: null, expected enum"},
      {R"({"name":"a","credits":1,"ore":0,"location":{"kind":"docked"},"system_id":null})",
       "invalid type: null, expected a 32-bit unsigned integer"},
      {R"({"credits":1,"location":{"kind":"docked"}})", "missing field `name`"},
      {R"({"name":"a","ore":0})", "missing field `credits`"},
      {R"({"name":"a","credits":1,"ore":0})", "missing field `location`"},
      {R"({"name":"a","name":"a","credits":1,"ore":0,"location":{"kind":"docked"}})", "duplicate field `name`"},
      {R"({"name":"a","credits":1,"ore":0,"location":{"kind":"docked"},"drones":[],"drones":[]})",
       "duplicate field `drones`"},
      {R"({"name":"a","credits":1,"ore":0,"location":{"kind":"docked"},"drones":null})",
       "invalid type: null, expected a sequence"},
      {R"({"name":"a","credits":1,"ore":0,"location":{"kind":"docked"},"ship_class":"Pioneer"})",
       "unknown variant `Pioneer`"},
      {R"({"name":"a","credits":1,"ore":0,"location":{"kind":"orbiting"}})", "unknown variant `orbiting`"},
      {R"({"name":"a","credits":1,"ore":0,"location":"docked"})",
       "invalid type: string \"docked\", expected internally tagged enum Location"},
      {R"({"name":"a","credits":-1,"ore":0,"location":{"kind":"docked"}})", "invalid value: integer `-1`"},
      {R"({"name":"a","credits":1,"ore":0,"location":{"kind":"docked"},"system_id":4294967296})",
       "invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {R"({"name":"a","credits":1,"ore":0,"location":{"kind":"docked"},"power":{"charge_j":1}})",
       "missing field `capacity_j`"},
      {"[]", "invalid length 10, expected struct PilotView with 17 elements"},
      {R"([null,null,null,[],[],[],null,[],null,"pioneer"])",
       "invalid length 10, expected struct PilotView with 17 elements"},
      {R"([null,null,null,[],[],[],null,[],null,"pioneer","a",1,0])",
       "invalid length 13, expected struct PilotView with 17 elements"},
      {R"([null,null,null,[],[],[],null,[],null,"pioneer","a",1,0,{"kind":"docked"},null,1,null,null])",
       "trailing characters"},
      {"null", "invalid type: null, expected struct PilotView"},
  };
  for (const auto& c : cases) {
    auto r = read_document<PilotView>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only a prefix is compared, because the reader appends the line and column after the message
    // text.
    EXPECT_EQ(r.error().message().substr(0, std::string(c.message).size()), c.message) << c.text;
  }
}

// The single-value members are kept exactly as stored even when they contradict their lists:
// target_lock stays empty beside one lock, and locked_asteroid stays 9 beside an empty list.
TEST(PilotViewTest, MirrorsAreCarriedNotRestored) {
  auto r = read_document<PilotView>(
      R"({"name":"a","credits":1,"ore":0,"location":{"kind":"station"},)"
      R"("target_locks":[{"asteroid_id":4,"started_at_ms":1,"completes_at_ms":2}],"target_lock":null,)"
      R"("locked_asteroids":[],"locked_asteroid":9})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->target_locks.size(), 1u);
  EXPECT_FALSE(r->target_lock.has_value());
  EXPECT_TRUE(r->locked_asteroids.empty());
  EXPECT_EQ(r->locked_asteroid, 9u);
}

TEST(PilotViewTest, FullViewRoundTripsByteForByte) {
  const PilotView view = full_view();
  const std::string text = to_json(view);
  // Members in declaration order, none left out.
  const char* keys[] = {"station_avatar", "surface", "power",     "drones", "target_locks", "locked_asteroids",
                        "drone",          "mining_modules", "target_lock", "ship_class", "name", "credits",
                        "ore",            "location", "flight",    "system_id", "locked_asteroid"};
  // Each key must occur at or after the previous one, so the text keeps declaration order.
  // Searching for the quoted key plus a colon keeps a name such as ore from matching inside the
  // value "ore_baron".
  std::size_t last = 0;
  for (const char* key : keys) {
    const std::size_t at = text.find("\"" + std::string(key) + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  // The segment from ship_class up to flight is fixed text; the flight part is spliced in from the
  // output itself, so only the members before it are pinned here.
  EXPECT_EQ(text.substr(text.find("\"ship_class\"")),
            R"("ship_class":"hauler","name":"ore_baron","credits":18446744073709551615,"ore":50,)"
            R"("location":{"kind":"in_transit","destination":{"gate":{"id":101}},"arrives_at_ms":9000},)" +
                text.substr(text.find("\"flight\"")));
  EXPECT_EQ(text.substr(text.find("\"system_id\":2,")), R"("system_id":2,"locked_asteroid":37})");

  // Reading the text back must restore an equal view, and writing that again must give the same
  // bytes.
  auto back = read_document<PilotView>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, view);
  EXPECT_EQ(to_json(*back), text);

  // Writing through a CappedBuffer must produce the same text as to_json.
  CappedBuffer sink;
  ASSERT_TRUE(write_json_to(sink, view).ok());
  EXPECT_EQ(sink.data(), text);
}

// A clone compares equal, and equality follows IEEE rules: -0.0 equals 0.0, and a NaN makes a view
// unequal to itself. Changing a string or clearing an optional breaks equality.
TEST(PilotViewTest, CloneAndIeeeEquality) {
  const PilotView view = full_view();
  PilotView copy = view.clone();
  EXPECT_EQ(copy, view);
  copy.drones.front().position[1] = 0.0;  // was -0.0
  EXPECT_EQ(copy, view);
  copy.flight->velocity[0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(copy, copy);
  PilotView other = view.clone();
  other.mining_modules[1].stop_reason = "Stopped by pilot";
  EXPECT_NE(other, view);
  other = view.clone();
  other.locked_asteroid.reset();
  EXPECT_NE(other, view);
}

}  // namespace
}  // namespace brevane_protocol
