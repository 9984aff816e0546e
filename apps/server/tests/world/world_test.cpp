/*
 * Tests the stored world document and a few world helpers. write_world_json and read_world_json
 * must round-trip byte for byte and write members and map keys in a fixed order. They must take
 * reordered or unknown members, the positional array forms, absent members with their stored
 * defaults, and duplicate map keys, and refuse broken documents whole with a message and a JSON
 * path. fixture_world fills every optional record on pilot alpha and leaves it empty on the
 * others, so each writing rule is seen both set and unset. The remaining tests cover add_cargo,
 * token_hash, epoch_ms, now_ms and default_world.
 */
#include "world/world.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "first_difference.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::HangarShip;
using brevane_protocol::Location;
using brevane_protocol::PowerState;
using brevane_protocol::ShipClass;

// Gives a full capacitor, with charge and capacity equal and the hull's regeneration rate, all
// taken from the hull tables by class index and stamped at at_ms.
PowerState full_power(ShipClass ship_class, std::uint64_t at_ms) {
  const std::size_t i = brevane_protocol::ship_class_index(ship_class);
  return {HULL_CAPACITOR_J[i], HULL_CAPACITOR_J[i], HULL_REGEN_W[i], at_ms, 0};
}

// Builds a docked pioneer with two mining modules, only the second carrying an id and a stop
// reason. Its token hash comes from "token-" plus its name. warp, controls, walk_input and
// last_mine_ms stay empty, so these pilots write those as null.
Pilot make_pilot(const std::string& name, std::uint64_t credits, std::uint64_t ore) {
  Pilot pilot;
  pilot.view.name = name;
  pilot.view.credits = credits;
  pilot.view.ore = ore;
  pilot.view.location = Location::Docked{};
  pilot.view.power = full_power(ShipClass::pioneer, 1700000000000);
  pilot.view.mining_modules.resize(2);
  pilot.view.mining_modules[1].module_id = 1;
  pilot.view.mining_modules[1].stop_reason = "Server restarted";
  pilot.token_hash = token_hash("token-" + name);
  return pilot;
}

// Builds an account holding one hangar ship for every class except the active one, all in system
// 1. Only even class indexes get power, so the document carries both set and absent power.
Account make_account(ShipClass active) {
  Account account;
  account.hull_catalog_version = HULL_CATALOG_VERSION;
  for (std::size_t i = 0; i < brevane_protocol::SHIP_CLASS_COUNT; ++i) {
    const auto ship_class = static_cast<ShipClass>(i);
    if (ship_class == active) continue;
    HangarShip ship;
    ship.ship_class = ship_class;
    ship.system_id = 1;
    if (i % 2 == 0) ship.power = full_power(ship_class, 1700000000000 + i);
    account.ships.push_back(ship);
  }
  return account;
}

// Several pilots in every state the world keeps, with ids and names that sort differently
// as text than as numbers.
World fixture_world() {
  // After the asteroid list is cut to 3, belt_ore is recomputed as their sum so the two totals
  // stay consistent.
  World world = default_world();
  world.asteroids.resize(3);
  world.belt_ore = 0;
  for (const auto& asteroid : world.asteroids) world.belt_ore += asteroid.ore;

  Pilot alpha = make_pilot("alpha", 900, 120);
  alpha.view.location = Location::Belt{};
  alpha.view.ship_class = ShipClass::prospector;
  alpha.view.power = full_power(ShipClass::prospector, 1700000000500);
  alpha.view.locked_asteroids = {2};
  alpha.view.mining_modules[0].target_id = 2;
  alpha.view.mining_modules[0].cycle_started_at_ms = 1700000001000;
  alpha.view.mining_modules[0].cycle_completes_at_ms = 1700000006000;
  brevane_protocol::FlightState flight;
  flight.position = {299195741400.0, -450.0, 1000.0};
  // 0.1 + 0.2 is not exactly 0.3 as a double, and -1e-7 needs an exponent, so both check that
  // writing then reading keeps the exact value.
  flight.velocity = {0.1 + 0.2, -1e-7, 0.0};
  flight.updated_at_ms = 1700000001000;
  alpha.view.flight = flight;
  alpha.last_mine_ms = 1600000000000;
  alpha.warp = WarpPath{{-4500.0, 0.0, 0.0}, {299195741400.0, 150.0, 1000.0}, 1700000000000};
  alpha.controls = ControlInput{{0.5, -0.25, 0.0}, {0.0, 0.0, 1.0}, 1700000000500};
  alpha.walk_input = WalkInput{1.0, -0.5, 0.125, 1700000000100};
  world.pilots["alpha"] = alpha;
  // "Bravo" starts with a capital letter, which sorts before every lowercase name in byte order.
  world.pilots["Bravo"] = make_pilot("Bravo", 1100, 0);
  world.pilots["charlie-2"] = make_pilot("charlie-2", 1000, 999);

  world.accounts["alpha"] = make_account(ShipClass::prospector);
  // Storage keys 10, 2 and 3 sort as 2, 3, 10 numerically but as "10", "2", "3" as text.
  world.accounts["alpha"].storage = {{10, 5}, {2, 0}, {3, 17}};
  world.accounts["alpha"].corporation = "Miners_1";
  world.accounts["Bravo"] = make_account(ShipClass::pioneer);
  world.accounts["Bravo"].hull_catalog_version = 0;
  world.accounts["charlie-2"] = make_account(ShipClass::pioneer);

  Corporation corp;
  corp.owner = "alpha";
  corp.members = {"alpha"};
  corp.invitations = {"charlie-2", "Bravo"};
  corp.storage = {{2, 40}};
  world.corporations["Miners_1"] = corp;

  // Order ids 9, 10 and 100 sort as 9, 10, 100 numerically but as "10", "100", "9" as text.
  world.orders[10] = {10, "Bravo", 7, 3};
  world.orders[9] = {9, "alpha", 11, 20};
  world.orders[100] = {100, "alpha", 1, 1};
  world.next_order = 101;

  Job job;
  job.view.controller = "Bravo";
  job.view.id = 4;
  job.view.pilot = "alpha";
  job.view.target_units = 500;
  job.view.mined_units = 120;
  job.view.target_id = 2;
  job.view.phase = brevane_protocol::ResourceJobPhase::mining;
  job.view.message = "Mining";
  job.view.started_at_ms = 1700000000000;
  job.view.updated_at_ms = 1700000001000;
  job.home_system_id = 1;
  job.stage_started_ms = 1700000001000;
  job.drones_launched = 3;
  job.initial_cargo = 20;
  world.resource_jobs["alpha"] = job;
  // A second, cancelled job controlled by alpha with no target, so both present and absent
  // target_id are written.
  Job ended = job;
  ended.view.controller = "alpha";
  ended.view.id = 2;
  ended.view.pilot = "Bravo";
  ended.view.target_id.reset();
  ended.view.phase = brevane_protocol::ResourceJobPhase::cancelled;
  ended.view.message = "Controller disconnected";
  ended.drones_launched = 0;
  world.resource_jobs["Bravo"] = ended;
  world.next_job_id = 5;

  world.remote_controls["Bravo"] = "alpha";
  world.fleet_links["alpha"] = "Bravo";
  world.fleet_links["charlie-2"] = "alpha";
  // The prop belongs to charlie-2 with id 1, below next_prop_id 2.
  world.surface_props.push_back({1, "charlie-2", 1, brevane_protocol::SurfacePropKind::pylon, {10.5, -6.0, 3.0}});
  world.next_prop_id = 2;
  world.next_drone_id = 31;
  return world;
}

// Reports a failed read with its text and then returns an empty World, so the test can go on.
World read_ok(std::string_view text) {
  auto read = read_world_json(text);
  EXPECT_TRUE(read.ok()) << text << "\n" << (read.ok() ? "" : read.error().message());
  return read.ok() ? *read : World{};
}

// Returns npos after recording a failure when the text lacks part.
std::size_t position_of(const std::string& text, std::string_view part) {
  const std::size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  return at;
}

// Replaces the only occurrence of `from`, so that a refused document differs from a valid one
// in exactly one place.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Searching again from at + 1 checks that no second occurrence exists. If the first search
  // fails, the text comes back unchanged.
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The fixture must read back equal to itself and write identical text again.
TEST(WorldDocumentTest, RoundTripIsByteForByte) {
  const World world = fixture_world();
  const std::string text = write_world_json(world);
  const World read = read_ok(text);
  EXPECT_TRUE(read == world) << brevane_testing::first_difference(write_world_json(read), write_world_json(world));
  EXPECT_TRUE(write_world_json(read) == text) << brevane_testing::first_difference(write_world_json(read), text);

  // Reading a float is not always correctly rounded, so a freshly computed value (the catalog's
  // asteroid positions) may move by one unit in the last place when first read. The text of a
  // world that was read is what the server compares, and that text comes back unchanged.
  const std::string stored = write_world_json(read_ok(write_world_json(default_world())));
  // A second round trip of stored text must be a fixed point.
  EXPECT_TRUE(write_world_json(read_ok(stored)) == stored)
      << brevane_testing::first_difference(write_world_json(read_ok(stored)), stored);
}

TEST(WorldDocumentTest, MembersAndMapKeysInTheirOrder) {
  const std::string text = write_world_json(fixture_world());
  // The members of the world, in writing order.
  std::size_t last = 0;
  // Each member must appear at or after the one before it. spatial_version 2, followed by the
  // closing brace, ends the document. These are the same 15 positions that the array form uses.
  for (const char* key :
       {"{\"remote_controls\":", ",\"fleet_links\":", ",\"resource_jobs\":", ",\"next_job_id\":5,",
        ",\"surface_props\":", ",\"next_prop_id\":2,", ",\"next_drone_id\":31,", ",\"accounts\":",
        ",\"corporations\":", ",\"pilots\":", ",\"orders\":", ",\"belt_ore\":", ",\"next_order\":101,",
        ",\"asteroids\":", ",\"spatial_version\":2}"}) {
    const std::size_t at = position_of(text, key);
    EXPECT_GE(at, last) << key;
    last = at;
  }
  // Names in byte order, order ids and system ids in numeric order.
  EXPECT_LT(position_of(text, "\"pilots\":{\"Bravo\":"),
            position_of(text, "},\"alpha\":{\"view\":{\"station_avatar\""));
  EXPECT_NE(text.find("\"orders\":{\"9\":{\"id\":9,"), std::string::npos);
  EXPECT_LT(position_of(text, "\"10\":{\"id\":10,"), position_of(text, "\"100\":{\"id\":100,"));
  // alpha's storage in numeric key order, followed by its corporation.
  EXPECT_NE(text.find("\"storage\":{\"2\":0,\"3\":17,\"10\":5},\"corporation\":\"Miners_1\""), std::string::npos);
  EXPECT_NE(text.find("\"resource_jobs\":{\"Bravo\":{\"view\":{\"controller\":\"alpha\""), std::string::npos);
  // The server-only records, and every absent option written as null.
  EXPECT_NE(text.find("\"last_mine_ms\":1600000000000,\"warp\":{\"source\":[-4500.0,0.0,0.0],"
                      "\"target\":[299195741400.0,150.0,1000.0],\"started_ms\":1700000000000},"
                      "\"controls\":{\"translation\":[0.5,-0.25,0.0],\"rotation\":[0.0,0.0,1.0],"
                      "\"expires_at_ms\":1700000000500},\"walk_input\":{\"forward\":1.0,\"strafe\":-0.5,"
                      "\"turn\":0.125,\"accepted_ms\":1700000000100}}"),
            std::string::npos);
  // The pilots without server-only records write each of those records as null.
  EXPECT_NE(text.find("\"last_mine_ms\":null,\"warp\":null,\"controls\":null,\"walk_input\":null}"),
            std::string::npos);
  // The job's server-only fields, written after its view.
  EXPECT_NE(text.find("\"home_system_id\":1,\"stage_started_ms\":1700000001000,\"drones_launched\":3,"
                      "\"initial_cargo\":20}"),
            std::string::npos);
}

TEST(WorldDocumentTest, ReorderedAndUnknownMembersAreWrittenBackCanonically) {
  const World world = fixture_world();
  const std::string canonical = write_world_json(world);
  // An order key out of numeric order, an undeclared member and white space.
  const std::string order_100 = "\"100\":{\"id\":100,\"seller\":\"alpha\",\"units\":1,\"unit_price\":1}";
  // Moves order 100 ahead of order 9. The second call removes its old place, which is the only
  // copy still followed by the closing brace of the map.
  std::string shuffled = replaced(canonical, "\"orders\":{\"9\":", "\"orders\":{" + order_100 + ",\"9\":");
  shuffled = replaced(shuffled, "," + order_100 + "}", "}");
  // Adds a leading space, a newline, a tab and an unknown member with nested arrays, objects and
  // null, all of which the reader must skip.
  shuffled = replaced(shuffled, "{\"remote_controls\":",
                      " {\n\"legacy\": {\"x\": [1, {\"y\": null}]},\t\"remote_controls\": ");
  const World read = read_ok(shuffled);
  EXPECT_TRUE(read == world) << brevane_testing::first_difference(write_world_json(read), write_world_json(world));
  EXPECT_TRUE(write_world_json(read) == canonical)
      << brevane_testing::first_difference(write_world_json(read), canonical);
}

TEST(WorldDocumentTest, AbsentMembersTakeTheirStoredDefaults) {
  // Counters missing from the document take their stored defaults, which differ from
  // default_world: next_job_id 0, next_prop_id 0, next_drone_id 1 and spatial_version 0.
  const World empty = read_ok(R"({"pilots":{},"orders":{},"belt_ore":100000,"next_order":1})");
  World expected;
  expected.next_job_id = 0;
  expected.next_prop_id = 0;
  expected.next_drone_id = 1;
  expected.spatial_version = 0;
  EXPECT_EQ(empty, expected);
  // The array form may stop after `next_order` (13 values) or after `asteroids` (14).
  EXPECT_EQ(read_ok(R"([{},{},{},0,[],0,1,{},{},{},{},100000,1])"), expected);
  EXPECT_EQ(read_ok(R"([{},{},{},0,[],0,1,{},{},{},{},100000,1,[]])"), expected);

  World one = fixture_world();
  std::string text = write_world_json(one);
  // Bravo's hull_catalog_version is 0, so leaving it out must read back the same.
  text = replaced(text, "\"hull_catalog_version\":0,", "");
  text = replaced(text, "\"corporation\":\"Miners_1\"", "\"corporation\":null");
  text = replaced(text, "\"drones_launched\":3,\"initial_cargo\":20}", "\"drones_launched\":3}");
  // Removes all four of alpha's server-only records, including the comma in front of them.
  text = replaced(text,
                  ",\"last_mine_ms\":1600000000000,\"warp\":{\"source\":[-4500.0,0.0,0.0],"
                  "\"target\":[299195741400.0,150.0,1000.0],\"started_ms\":1700000000000},"
                  "\"controls\":{\"translation\":[0.5,-0.25,0.0],\"rotation\":[0.0,0.0,1.0],"
                  "\"expires_at_ms\":1700000000500},\"walk_input\":{\"forward\":1.0,\"strafe\":-0.5,"
                  "\"turn\":0.125,\"accepted_ms\":1700000000100}",
                  "");
  const World read = read_ok(text);
  EXPECT_EQ(read.accounts.at("Bravo").hull_catalog_version, 0u);
  EXPECT_EQ(read.accounts.at("alpha").corporation, std::nullopt);
  EXPECT_EQ(read.resource_jobs.at("alpha").initial_cargo, 0u);
  const Pilot& alpha = read.pilots.at("alpha");
  EXPECT_FALSE(alpha.last_mine_ms || alpha.warp || alpha.controls || alpha.walk_input);
  // The expected world holds the same defaults as the members left out of the text.
  one.accounts["alpha"].corporation.reset();
  one.resource_jobs["alpha"].initial_cargo = 0;
  one.pilots["alpha"].last_mine_ms.reset();
  one.pilots["alpha"].warp.reset();
  one.pilots["alpha"].controls.reset();
  one.pilots["alpha"].walk_input.reset();
  EXPECT_EQ(read, one);

  // Each record's array form, trailing defaults left off.
  const std::string pilot = brevane_protocol::to_json(make_pilot("Bravo", 1100, 0));
  // The pilot's text starts with {"view": (8 characters), so this takes the view object up to the
  // token_hash member.
  const std::string view = pilot.substr(8, pilot.find(",\"token_hash\"") - 8);
  const std::string hash = token_hash("token-Bravo");
  // Array forms with their trailing values left off. The pilot has view, hash and null, of six
  // elements. The account has catalog version, ships, storage and corporation. The corporation has
  // owner, members, invitations and storage. The job has view, home system 3, stage start 7 and 0
  // drones, with initial_cargo left off.
  const World arrays = read_ok(R"({"pilots":{"Bravo":[)" + view + ",\"" + hash + R"(",null]},"orders":{},)"
                               R"("accounts":{"Bravo":[1,[[null,"hauler",2,5]],{"3":4},"C"]},)"
                               R"("corporations":{"C":["Bravo",["Bravo"],[],{}]},)"
                               R"("resource_jobs":{"Bravo":[)" +
                               brevane_protocol::to_json(fixture_world().resource_jobs.at("alpha").view) +
                               R"(,3,7,0]},"belt_ore":0,"next_order":1})");
  // The pilot read from three values equals make_pilot, so the values left off come back as empty
  // records.
  EXPECT_EQ(arrays.pilots.at("Bravo"), make_pilot("Bravo", 1100, 0));
  EXPECT_EQ(arrays.accounts.at("Bravo").ships.at(0).ship_class, ShipClass::hauler);
  EXPECT_EQ(arrays.accounts.at("Bravo").storage, (StationOre{{3, 4}}));
  EXPECT_EQ(arrays.corporations.at("C").owner, "Bravo");
  EXPECT_EQ(arrays.resource_jobs.at("Bravo").stage_started_ms, 7u);
  EXPECT_EQ(arrays.resource_jobs.at("Bravo").initial_cargo, 0u);
}

// A repeated key inside a map keeps its last value, whereas a repeated field of a struct is
// refused in the next test.
TEST(WorldDocumentTest, MapKeyGivenTwiceKeepsTheLaterValue) {
  const World world = read_ok(R"({"pilots":{},"orders":{},"belt_ore":0,"next_order":1,)"
                              R"("fleet_links":{"a":"b","c":"d","a":"e"},)"
                              R"("accounts":{"a":{"ships":[],"storage":{"2":1,"2":9}}}})");
  EXPECT_EQ(world.fleet_links, (std::map<std::string, std::string>{{"a", "e"}, {"c", "d"}}));
  EXPECT_EQ(world.accounts.at("a").storage, (StationOre{{2, 9}}));
}

TEST(WorldDocumentTest, UnreadableDocumentsAreRefusedWhole) {
  const std::string valid = write_world_json(fixture_world());
  const std::string minimal = R"({"pilots":{},"orders":{},"belt_ore":0,"next_order":1})";
  const std::string job_view = brevane_protocol::to_json(fixture_world().resource_jobs.at("alpha").view);
  const std::string pilot_view = brevane_protocol::to_json(make_pilot("a", 1, 2).view);
  const struct {
    std::string text;
    std::string message;  // the start of the refusal
    // Empty when the failure lies at the top of the document, so no path follows the place text.
    std::string where = {};  // the JSON path that the operator's reading names
  } cases[] = {
      // Members of the world.
      {R"({"pilots":{},"belt_ore":0,"next_order":1})", "missing field `orders`"},
      {R"({"pilots":{},"orders":{},"pilots":{},"belt_ore":0,"next_order":1})", "duplicate field `pilots`"},
      {replaced(minimal, "\"belt_ore\":0", "\"belt_ore\":\"0\""),
       "invalid type: string \"0\", expected a 64-bit unsigned integer", "$.belt_ore"},
      {replaced(minimal, "\"belt_ore\":0", "\"belt_ore\":-1"),
       "invalid value: integer `-1`, expected a 64-bit unsigned integer", "$.belt_ore"},
      {replaced(minimal, "\"orders\":{}", "\"orders\":[]"), "invalid type: sequence, expected a map", "$.orders"},
      {replaced(minimal, "\"pilots\":{}", "\"pilots\":null"), "invalid type: null, expected a map", "$.pilots"},
      {minimal + " x", "trailing characters"},
      {minimal + minimal, "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"([{},{},{},0,[],0,1,{},{},{},{},0])", "invalid length 12, expected struct World with 15 elements"},
      {R"([{}])", "invalid length 9, expected struct World with 15 elements"},
      {R"([{},{},{},0,[],0,1,{},{},{},{},0,1,[],2,3])", "trailing characters"},
      {"\"world\"", "invalid type: string \"world\", expected struct World"},
      {replaced(minimal, "\"orders\":{}", R"("orders":{"09":{"id":9,"seller":"a","units":1,"unit_price":1}})"),
       "invalid value: string \"09\", expected a 64-bit unsigned integer key in decimal", "$.orders"},
      // Stored records inside it.
      {replaced(valid, "\"pilots\":{\"Bravo\":{\"view\":", "\"pilots\":{\"Bravo\":{\"token_hash\":\"\",\"view\":"),
       "duplicate field `token_hash`", "$.pilots.\"Bravo\""},
      {replaced(valid, "\"storage\":{\"2\":0,\"3\":17,\"10\":5},\"corporation\":\"Miners_1\"",
                "\"storage\":{},\"corporation\":null,\"corporation\":\"Miners_1\""),
       "duplicate field `corporation`", "$.accounts.\"alpha\""},
      {replaced(valid, "\"storage\":{\"2\":0,\"3\":17,\"10\":5}", "\"storage\":{\"4294967296\":0}"),
       "invalid value: string \"4294967296\", expected a 32-bit unsigned integer key in decimal",
       "$.accounts.\"alpha\""},
      {replaced(valid, "\"members\":[\"alpha\"],", ""), "missing field `members`",
       "$.corporations.\"Miners_1\""},
      {replaced(minimal, "\"orders\":{}", R"("orders":{},"corporations":{"C":["a",[],[]]})"),
       "invalid length 3, expected struct Corporation with 4 elements", "$.corporations.\"C\""},
      {replaced(minimal, "\"orders\":{}", R"("orders":{},"accounts":{"a":[1,[]]})"),
       "invalid length 2, expected struct Account with 4 elements", "$.accounts.\"a\""},
      {replaced(minimal, "\"orders\":{}", R"("orders":{},"accounts":{"a":[1,[],{}]})"),
       "invalid length 3, expected struct Account with 4 elements", "$.accounts.\"a\""},
      {replaced(minimal, "\"orders\":{}", R"("orders":{},"accounts":{"a":true})"),
       "invalid type: boolean `true`, expected struct Account", "$.accounts.\"a\""},
      {replaced(minimal, "\"orders\":{}", "\"orders\":{},\"resource_jobs\":{\"a\":[" + job_view + ",1,2]}"),
       "invalid length 3, expected struct Job with 5 elements", "$.resource_jobs.\"a\""},
      {replaced(valid, ",\"drones_launched\":3", ",\"drones_launched\":256"),
       "invalid value: integer `256`, expected an 8-bit unsigned integer", "$.resource_jobs.\"alpha\""},
      {replaced(minimal, "\"pilots\":{}", "\"pilots\":{\"a\":[" + pilot_view + ",\"h\"]}"),
       "invalid length 2, expected struct Pilot with 6 elements", "$.pilots.\"a\""},
      {replaced(valid, "\"started_ms\":1700000000000}", "\"started_ms\":1700000000000,\"started_ms\":1}"),
       "duplicate field `started_ms`", "$.pilots.\"alpha\""},
      {replaced(valid, ",\"started_ms\":1700000000000}", "}"), "missing field `started_ms`", "$.pilots.\"alpha\""},
      {replaced(valid, "\"rotation\":[0.0,0.0,1.0],", "\"rotation\":[0.0,0.0,1.0],\"rotation\":[0.0,0.0,1.0],"),
       "duplicate field `rotation`", "$.pilots.\"alpha\""},
      {replaced(valid, ",\"expires_at_ms\":1700000000500}", "}"), "missing field `expires_at_ms`",
       "$.pilots.\"alpha\""},
      {replaced(valid, "\"translation\":[0.5,-0.25,0.0]", "\"translation\":[0.5,-0.25]"),
       "invalid length 2, expected an array of length 3", "$.pilots.\"alpha\""},
      {replaced(valid, "\"strafe\":-0.5", "\"strafe\":null"), "invalid type: null, expected f64", "$.pilots.\"alpha\""},
      {replaced(valid, "\"strafe\":-0.5", "\"strafe\":\"-0.5\""), "invalid type: string \"-0.5\", expected f64",
       "$.pilots.\"alpha\""},
      {replaced(minimal, "\"pilots\":{}",
                "\"pilots\":{\"a\":{\"view\":" + pilot_view + ",\"token_hash\":\"h\",\"walk_input\":{}}}"),
       "missing field `forward`", "$.pilots.\"a\""},
      {replaced(valid, "\"credits\":1100,", ""), "missing field `credits`", "$.pilots.\"Bravo\""},
      {replaced(valid, "\"seller\":\"Bravo\"", "\"seller\":7"), "invalid type: integer `7`, expected a string",
       "$.orders.\"10\""},
  };
  // Each case must be refused as a whole. Only the start of the message is compared. The located
  // reader must add exactly one entry above the same message, naming the failing record's path
  // when there is one.
  for (const auto& c : cases) {
    auto read = read_world_json(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().message().substr(0, c.message.size()), c.message) << c.text;
    // The same message beneath the place where it failed.
    auto located = read_world_json_located(c.text);
    ASSERT_FALSE(located.ok()) << c.text;
    const std::string place = "stored world cannot be read" + (c.where.empty() ? "" : " at " + c.where);
    EXPECT_EQ(located.error().chain(), (std::vector<std::string>{place, read.error().message()})) << c.text;
  }
}

TEST(MotionRecordsTest, ObjectAndArrayForms) {
  using brevane_protocol::read_document;
  // Both the object form, with any member order and an unknown member, and the array form must
  // read back the same value. The array form also accepts floats such as 2e0 and 30e-1 for whole
  // coordinates.
  const WarpPath expected{{0, 0, 0}, {1, 2, 3}, 5};
  for (const char* text : {R"({"target":[1,2,3],"started_ms":5,"source":[0,0,0],"x":{"y":[{}]}})",
                           R"([[0,0,0],[1,2,3],5])", R"([[0.0,0.0,0.0],[1.0,2e0,30e-1],5])"}) {
    auto read = read_document<WarpPath>(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().message();
    EXPECT_EQ(*read, expected) << text;
  }
  // The message is compared to its first 51 characters only.
  EXPECT_EQ(read_document<WarpPath>("[[0,0,0],[1,2,3]]").error().message().substr(0, 51),
            "invalid length 2, expected struct WarpPath with 3 e");
  EXPECT_FALSE(read_document<WarpPath>("[[0,0,0],[1,2,3],5,6]").ok());
  // started_ms is an integer, so the number 5.0 is refused even though it is whole.
  EXPECT_FALSE(read_document<WarpPath>(R"({"source":[0,0,0],"target":[1,2,3],"started_ms":5.0})").ok());
  EXPECT_FALSE(read_document<ControlInput>("[[0,0,0],[0,0,0]]").ok());
  // WalkInput's array form needs exactly four values; three and five are both refused.
  EXPECT_FALSE(read_document<WalkInput>("[1,0,0]").ok());
  EXPECT_FALSE(read_document<WalkInput>("[1,0,0,5,6]").ok());
  EXPECT_EQ(*read_document<WalkInput>("[1,0,-1,5]"), (WalkInput{1.0, 0.0, -1.0, 5}));

  // Leading white space before null is accepted and reads as an absent record.
  auto none = read_document<std::optional<WalkInput>>(" null");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  // The largest 64-bit expiry is written exactly, and floats always carry a decimal part.
  EXPECT_EQ(brevane_protocol::to_json(ControlInput{{1, 0, -0.5}, {0, 0, 0}, 18446744073709551615u}),
            R"({"translation":[1.0,0.0,-0.5],"rotation":[0.0,0.0,0.0],"expires_at_ms":18446744073709551615})");
}

// Accepts a sum that reaches capacity exactly; 900 + 100 fits 1000, while 900 + 101 is refused.
// Overflow is reported rather than capacity even when both apply, as with 1 + kMax.
TEST(WorldHelpersTest, AddCargo) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t current, units, capacity;
    std::uint64_t sum;       // when accepted
    const char* refusal;     // when refused
  } cases[] = {
      {900, 100, 1000, 1000, nullptr},
      {900, 101, 1000, 0, "cargo capacity exceeded"},
      {0, 0, 0, 0, nullptr},
      {kMax, 0, kMax, kMax, nullptr},
      {kMax, 1, kMax, 0, "cargo overflow"},
      {1, kMax, kMax, 0, "cargo overflow"},
      {kMax - 1, 1, kMax, kMax, nullptr},
  };
  for (const auto& c : cases) {
    auto sum = add_cargo(c.current, c.units, c.capacity);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(sum.ok()) << c.current << "+" << c.units;
      EXPECT_EQ(*sum, c.sum);
    } else {
      ASSERT_FALSE(sum.ok()) << c.current << "+" << c.units;
      EXPECT_EQ(sum.error().message(), c.refusal);
    }
  }
}

TEST(WorldHelpersTest, TokenHashIsHexSha256OfTheBytes) {
  // The digests are lowercase hex. Adding a trailing space changes the hash, so the input is not
  // trimmed.
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(token_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(token_hash("abc"), token_hash("abc "));
}

TEST(WorldHelpersTest, Clock) {
  using std::chrono::system_clock;
  // Times before the epoch clamp to 0, and 1999 µs truncates to 1 ms.
  EXPECT_EQ(epoch_ms(system_clock::time_point{} - std::chrono::hours(1)), 0u);
  EXPECT_EQ(epoch_ms(system_clock::time_point{} - std::chrono::microseconds(1)), 0u);
  EXPECT_EQ(epoch_ms(system_clock::time_point{} + std::chrono::microseconds(1999)), 1u);
  // The wall clock in whole milliseconds since the epoch, read around the call.
  const auto realtime_ms = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
  };
  const std::uint64_t before = realtime_ms();
  const std::uint64_t now = now_ms();
  const std::uint64_t after = realtime_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(WorldHelpersTest, DefaultWorld) {
  const World world = default_world();
  // The default world holds 108 asteroids whose ore adds up to WORLD_ORE_TOTAL. Its counters start
  // at 1, spatial_version is 2, and it has no pilots, orders or accounts.
  EXPECT_EQ(world.asteroids.size(), 108u);
  std::uint64_t ore = 0;
  for (const auto& asteroid : world.asteroids) ore += asteroid.ore;
  EXPECT_EQ(ore, WORLD_ORE_TOTAL);
  EXPECT_EQ(world.belt_ore, WORLD_ORE_TOTAL);
  EXPECT_EQ(world.next_job_id, 1u);
  EXPECT_EQ(world.next_prop_id, 1u);
  EXPECT_EQ(world.next_drone_id, 1u);
  EXPECT_EQ(world.next_order, 1u);
  EXPECT_EQ(world.spatial_version, 2u);
  EXPECT_TRUE(world.pilots.empty() && world.orders.empty() && world.accounts.empty());
}

}  // namespace
}  // namespace brevane_server
