/*
 * Tests reading and writing of Request, a tagged union of 55 commands; the index-range message and
 * export_ledger at index 54 both show this count. read_request_json reads a line, with a trailing
 * line end allowed, and read_request_json_text reads text; table cases run through both, which
 * must agree. The "command" tag is matched by name, and by numeric index only in a request nested
 * under remote_control. Other tests cover canonical writing order, skipped and duplicate members,
 * integer widths, float range, array forms, depth limits, deep copies and non-finite floats.
 */
#include "request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brevane_protocol {

// Failed expectations show the request as its JSON text.
void PrintTo(const Request& request, std::ostream* os) { *os << to_json(request); }

namespace {

using R = Request;

// Every command once, in index order, with the exact text that every writer produces.
TEST(RequestTest, EveryCommandRoundTripsInIndexOrder) {
  // The writer puts "command" first and then the members in their declared order. Floats are
  // always written with a decimal point or an exponent (1.0, 1e+16, -0.0), absent optionals as
  // null, enum values as lowercase strings, and UTF-8 bytes unescaped.
  const struct {
    Request request;
    std::string text;
  } cases[] = {
      {R::StationSit{true}, R"({"command":"station_sit","seated":true})"},
      {R::DisembarkShip{}, R"({"command":"disembark_ship"})"},
      {R::EnterShip{}, R"({"command":"enter_ship"})"},
      {R::EnterInterior{}, R"({"command":"enter_interior"})"},
      {R::ExitInterior{}, R"({"command":"exit_interior"})"},
      {R::InteriorLift{255}, R"({"command":"interior_lift","deck":255})"},
      {R::StationJump{}, R"({"command":"station_jump"})"},
      {R::StationWalk{1.0, -0.5, 0.25}, R"({"command":"station_walk","forward":1.0,"strafe":-0.5,"turn":0.25})"},
      {R::OrbitDrone{7, NavigationTarget::Pilot{"vega"}},
       R"({"command":"orbit_drone","id":7,"target":{"kind":"pilot","pilot":"vega"}})"},
      {R::BeginRemoteControl{"vega"}, R"({"command":"begin_remote_control","pilot":"vega"})"},
      {R::EndRemoteControl{}, R"({"command":"end_remote_control"})"},
      {R::RemoteControl{"vega", Request(R::Snapshot{})},
       R"({"command":"remote_control","pilot":"vega","request":{"command":"snapshot"}})"},
      {R::StartResourceJob{500, "vega"}, R"({"command":"start_resource_job","target_units":500,"pilot":"vega"})"},
      {R::CancelResourceJob{}, R"({"command":"cancel_resource_job","pilot":null})"},
      {R::SetFleetController{"orion"}, R"({"command":"set_fleet_controller","controller":"orion"})"},
      {R::SpawnSurfaceProp{SurfacePropKind::pylon, {1.5, 0, -2}},
       R"({"command":"spawn_surface_prop","kind":"pylon","position":[1.5,0.0,-2.0]})"},
      {R::MoveSurfaceProp{3, {0, 4, 0}}, R"({"command":"move_surface_prop","id":3,"position":[0.0,4.0,0.0]})"},
      {R::RemoveSurfaceProp{3}, R"({"command":"remove_surface_prop","id":3})"},
      {R::LaunchDroneClass{DroneClass::mining}, R"({"command":"launch_drone_class","class":"mining"})"},
      {R::RecallDroneById{4}, R"({"command":"recall_drone_by_id","id":4})"},
      {R::DroneHoldById{4}, R"({"command":"drone_hold_by_id","id":4})"},
      {R::DroneNavigateById{4, {10, 20, 30}},
       R"({"command":"drone_navigate_by_id","id":4,"position":[10.0,20.0,30.0]})"},
      {R::AssignMiningDrone{4, 12}, R"({"command":"assign_mining_drone","id":4,"target_id":12})"},
      {R::AssignAttackDrone{4, "vega", 9},
       R"({"command":"assign_attack_drone","id":4,"target_pilot":"vega","target_drone_id":9})"},
      {R::UnlockAsteroid{12}, R"({"command":"unlock_asteroid","id":12})"},
      {R::LaunchDrone{}, R"({"command":"launch_drone"})"},
      {R::RecallDrone{}, R"({"command":"recall_drone"})"},
      {R::DroneHold{}, R"({"command":"drone_hold"})"},
      {R::DroneNavigate{{1e16, 0.000001, -0.0}}, R"({"command":"drone_navigate","position":[1e+16,1e-6,-0.0]})"},
      {R::StartMining{1, 12}, R"({"command":"start_mining","module_id":1,"target_id":12})"},
      {R::StopMining{255}, R"({"command":"stop_mining","module_id":255})"},
      {R::DepositOre{UINT64_MAX}, R"({"command":"deposit_ore","units":18446744073709551615})"},
      {R::WithdrawOre{0}, R"({"command":"withdraw_ore","units":0})"},
      {R::CreateCorporation{"Deep \"Core\" \xc3\xa9"}, R"({"command":"create_corporation","name":"Deep \"Core\" )"
                                                       "\xc3\xa9\"}"},
      {R::InviteCorporation{"vega"}, R"({"command":"invite_corporation","pilot":"vega"})"},
      {R::AcceptCorporation{"Deep"}, R"({"command":"accept_corporation","corporation":"Deep"})"},
      {R::DepositCorporationOre{10}, R"({"command":"deposit_corporation_ore","units":10})"},
      {R::WithdrawCorporationOre{11}, R"({"command":"withdraw_corporation_ore","units":11})"},
      {R::Connect{true, 1, "vega", std::nullopt},
       R"({"command":"connect","supports_pioneer_interior":true,"protocol_version":1,"pilot":"vega",)"
       R"("resume_token":null})"},
      {R::Snapshot{}, R"({"command":"snapshot"})"},
      {R::UnlockTarget{}, R"({"command":"unlock_target"})"},
      {R::LockAsteroid{12}, R"({"command":"lock_asteroid","id":12})"},
      {R::MineAsteroid{12, 5}, R"({"command":"mine_asteroid","id":12,"units":5})"},
      {R::Jump{101}, R"({"command":"jump","gate_id":101})"},
      {R::Navigate{NavigationMode::Orbit{NavigationTarget::Asteroid{12}, 1500}},
       R"({"command":"navigate","mode":{"mode":"orbit","target":{"kind":"asteroid","id":12},"radius":1500.0}})"},
      {R::PilotInput{{0, 0, 1}, {0.5, 0, 0}},
       R"({"command":"pilot_input","translation":[0.0,0.0,1.0],"rotation":[0.5,0.0,0.0]})"},
      {R::SelectShip{ShipClass::hauler}, R"({"command":"select_ship","ship_class":"hauler"})"},
      {R::Undock{}, R"({"command":"undock"})"},
      {R::Warp{Destination::Gate{101}}, R"({"command":"warp","destination":{"gate":{"id":101}}})"},
      {R::Dock{}, R"({"command":"dock"})"},
      {R::Mine{5}, R"({"command":"mine","units":5})"},
      {R::PlaceSell{10, 25}, R"({"command":"place_sell","units":10,"unit_price":25})"},
      {R::Buy{1, 10}, R"({"command":"buy","order_id":1,"units":10})"},
      {R::CancelSell{1}, R"({"command":"cancel_sell","order_id":1})"},
      {R::ExportLedger{}, R"({"command":"export_ledger"})"},
  };
  // There must be exactly one case per command, and the next check ties case i to index i, so a
  // new command needs a case at its own index position.
  ASSERT_EQ(std::size(cases), REQUEST_COMMAND_COUNT);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.request.index(), i) << c.text;
    EXPECT_EQ(to_json(c.request), c.text);
    // The line reader gets a trailing newline; the text reader gets the bare text.
    auto line = read_request_json(c.text + "\n");
    ASSERT_TRUE(line.ok()) << c.text << ": " << line.error().message();
    EXPECT_EQ(*line, c.request) << c.text;
    auto text = read_request_json_text(c.text);
    ASSERT_TRUE(text.ok()) << c.text;
    EXPECT_EQ(*text, c.request) << c.text;
    // Every command may also be carried by remote_control, and named there by its index.
    auto wrapper = read_request_json(R"({"command":"remote_control","pilot":"w","request":)" + c.text + "}");
    ASSERT_TRUE(wrapper.ok()) << c.text;
    EXPECT_EQ(*wrapper->get_if<R::RemoteControl>()->request, c.request) << c.text;
    // items[0] is the value of the first member, which is "command" in every canonical text. It is
    // replaced by the numeric index, which read_nested_request must accept as the tag.
    JsonValue by_index = *read_document<JsonValue>(c.text);
    by_index.items[0] = *read_document<JsonValue>(std::to_string(i));
    auto nested = read_nested_request(by_index);
    ASSERT_TRUE(nested.ok()) << c.text << ": " << nested.error().message();
    EXPECT_EQ(*nested, c.request) << c.text;
  }
}

// Gives `levels` opening brackets and then as many closing ones: 2 gives "[[]]", two levels deep.
std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// One line in; either the canonical text of what was read, or "!" and part of the refusal.
TEST(RequestTest, AcceptsAndRefusesLines) {
  // The second string is either the canonical text of what was read, or "!" followed by a fragment
  // that must appear anywhere in the error message. Repeated undeclared members are skipped, while
  // a repeated declared member is refused even in truncated input. A top-level tag must be a name;
  // ["snapshot"] reads but [39] does not. 2^64 and -0 count as floating point, not as integers.
  // 1e400 is skipped in an undeclared member but refused with its position in a declared one,
  // whatever type that member has.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Member order, undeclared members, line ends and whitespace.
      {R"({"units":5,"command":"mine"})", R"({"command":"mine","units":5})"},
      {R"({"command":"mine","units":5,"Units":"x","note":[1,{"a":null}]})", R"({"command":"mine","units":5})"},
      {R"({"command":"snapshot","a":[[1],{"b":[]}],"units":true,"a":null})", R"({"command":"snapshot"})"},
      {R"({"comm\u0061nd":"mine","\u0075nits":5})", R"({"command":"mine","units":5})"},
      {" \t{\"command\":\"snapshot\"}\r\n", R"({"command":"snapshot"})"},
      {"{\"command\":\"snapshot\"}\n", R"({"command":"snapshot"})"},
      {"{\"command\":\"snapshot\"}\n\r", R"({"command":"snapshot"})"},
      {R"({"command":"snapshot"} {})", "!trailing characters"},
      {R"({"command":"snapshot"}x)", "!trailing characters"},
      {"", "!EOF while parsing a value"},
      {" \r\n", "!EOF while parsing a value"},
      // The tag.
      {R"({"command":"mine","units":5,"command":"mine"})", "!duplicate field `command`"},
      {R"({"command":"snapshot","command":)", "!duplicate field `command`"},
      {R"({})", "!missing field `command`"},
      {R"([])", "!missing field `command`"},
      {R"({"units":5})", "!missing field `command`"},
      {R"({"command":"Snapshot"})", "!unknown variant `Snapshot`, expected one of `station_sit`, `disembark_ship`"},
      {R"({"command":39})", "!invalid type: integer `39`, expected variant identifier"},
      {R"({"command":null})", "!invalid type: null, expected variant identifier"},
      {R"(["snapshot"])", R"({"command":"snapshot"})"},
      {R"([39])", "!invalid type: integer `39`, expected variant identifier"},
      {R"("snapshot")", "!expected internally tagged enum Request"},
      {"5", "!expected internally tagged enum Request"},
      {"null", "!expected internally tagged enum Request"},
      // Repeated members: declared ones are refused, undeclared ones skipped.
      {R"({"command":"mine","units":5,"units":5})", "!duplicate field `units`"},
      {R"({"command":"mine","units":5,"x":1,"x":2})", R"({"command":"mine","units":5})"},
      // Undeclared members are skipped whatever their value, numbers beyond the float range too.
      {R"({"command":"snapshot","x":1e400})", R"({"command":"snapshot"})"},
      {R"({"command":"mine","x":[-1e999,{"y":2e308}],"units":5})", R"({"command":"mine","units":5})"},
      {R"({"command":"remote_control","pilot":"w","request":{"command":"mine","units":5,"x":1e400}})",
       R"({"command":"remote_control","pilot":"w","request":{"command":"mine","units":5}})"},
      {R"({"command":"warp","destination":{"gate":{"id":7,"x":1e400}}})",
       R"({"command":"warp","destination":{"gate":{"id":7}}})"},
      {R"({"command":"navigate","mode":{"mode":"stop","radius":1e400}})",
       R"({"command":"navigate","mode":{"mode":"stop"}})"},
      {R"({"command":"set_fleet_controller","controller":null,"controller":null})", "!duplicate field `controller`"},
      // Integer widths and forms.
      {R"({"command":"mine","units":18446744073709551615})", R"({"command":"mine","units":18446744073709551615})"},
      {R"({"command":"mine","units":18446744073709551616})", "!invalid type: floating point"},
      {R"({"command":"mine","units":-1})", "!invalid value: integer `-1`"},
      {R"({"command":"mine","units":-0})", "!invalid type: floating point `-0`"},
      {R"({"command":"mine","units":1.0})", "!invalid type: floating point `1.0`"},
      {R"({"command":"mine","units":1e3})", "!invalid type: floating point `1e3`"},
      {R"({"command":"mine","units":"5"})", "!invalid type: string \"5\""},
      {R"({"command":"mine","units":null})", "!invalid type: null"},
      {R"({"command":"mine","units":05})", "!invalid number"},
      {R"({"command":"mine"})", "!missing field `units`"},
      {R"({"command":"interior_lift","deck":255})", R"({"command":"interior_lift","deck":255})"},
      {R"({"command":"interior_lift","deck":256})", "!invalid value: integer `256`, expected an 8-bit unsigned integer"},
      {R"({"command":"stop_mining","module_id":256})", "!invalid value: integer `256`, expected an 8-bit unsigned integer"},
      {R"({"command":"connect","protocol_version":4294967296,"pilot":"p"})", "!expected a 32-bit unsigned integer"},
      // Floats and vectors.
      {R"({"command":"station_walk","forward":1,"strafe":0,"turn":-1})",
       R"({"command":"station_walk","forward":1.0,"strafe":0.0,"turn":-1.0})"},
      {R"({"command":"station_walk","forward":1e400,"strafe":0,"turn":0})",
       "!number out of range at line 1 column 37"},
      {R"({"command":"mine","units":1e400})", "!number out of range at line 1 column 27"},
      {R"({"command":"create_corporation","name":-1e400})", "!number out of range at line 1 column 40"},
      {R"({"command":"remote_control","pilot":"w","request":{"command":1e400}})",
       "!number out of range at line 1 column 62"},
      {R"({"command":"station_walk","forward":null,"strafe":0,"turn":0})", "!invalid type: null, expected f64"},
      {R"({"command":"drone_navigate","position":[1,2]})", "!invalid length 2, expected an array of length 3"},
      {R"({"command":"drone_navigate","position":[1,2,3,4]})", "!invalid length 4"},
      {R"({"command":"drone_navigate","position":[1,null,3]})", "!invalid type: null, expected f64"},
      {R"({"command":"drone_navigate","position":{"x":1}})", "!expected an array of length 3"},
      // Texts, optional texts and defaults.
      {R"({"command":"connect","protocol_version":1,"pilot":"vega"})",
       R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":1,"pilot":"vega",)"
       R"("resume_token":null})"},
      {R"({"resume_token":"t0k","pilot":"vega","protocol_version":1,"supports_pioneer_interior":true,"command":"connect"})",
       R"({"command":"connect","supports_pioneer_interior":true,"protocol_version":1,"pilot":"vega",)"
       R"("resume_token":"t0k"})"},
      {R"({"command":"connect","supports_pioneer_interior":null,"protocol_version":1,"pilot":"vega"})",
       "!invalid type: null, expected a boolean"},
      {R"({"command":"connect","pilot":"vega"})", "!missing field `protocol_version`"},
      {R"({"command":"connect","protocol_version":1})", "!missing field `pilot`"},
      {R"({"command":"connect","protocol_version":1,"pilot":null})", "!invalid type: null, expected a string"},
      {R"({"command":"connect","protocol_version":1,"pilot":"v","resume_token":5})", "!expected a string"},
      {R"({"command":"set_fleet_controller"})", R"({"command":"set_fleet_controller","controller":null})"},
      {R"({"command":"set_fleet_controller","controller":null})",
       R"({"command":"set_fleet_controller","controller":null})"},
      {R"({"command":"start_resource_job","target_units":10})",
       R"({"command":"start_resource_job","target_units":10,"pilot":null})"},
      {R"({"command":"station_sit","seated":0})", "!expected a boolean"},
      {"{\"command\":\"begin_remote_control\",\"pilot\":\"v\xc3\xa9ga\"}",
       "{\"command\":\"begin_remote_control\",\"pilot\":\"v\xc3\xa9ga\"}"},
      {"{\"command\":\"begin_remote_control\",\"pilot\":\"v\xe9ga\"}", "!invalid unicode code point"},
      {"{\"command\":\"snapshot\",\"note\":\"\xff\"}", "!invalid unicode code point"},
      // Nested requests: the tag may be an index there, and only there.
      {R"({"command":"remote_control","pilot":"w","request":{"command":39}})",
       R"({"command":"remote_control","pilot":"w","request":{"command":"snapshot"}})"},
      {R"({"command":"remote_control","pilot":"w","request":{"command":11,"pilot":"x","request":["mine",5]}})",
       R"({"command":"remote_control","pilot":"w","request":{"command":"remote_control","pilot":"x",)"
       R"("request":{"command":"mine","units":5}}})"},
      {R"({"command":"remote_control","pilot":"w","request":[39,"ignored"]})", "!invalid length 1"},
      {R"({"command":"remote_control","pilot":"w","request":{"command":55}})",
       "!invalid value: integer `55`, expected variant index 0 <= i < 55"},
      {R"({"command":"remote_control","pilot":"w","request":{"command":-0}})", "!expected variant identifier"},
      {R"({"command":"remote_control","pilot":"w","request":{"command":"mine","units":1.0}})",
       "!invalid type: floating point `1.0`"},
      {R"({"command":"remote_control","pilot":"w"})", "!missing field `request`"},
      {R"({"command":"remote_control","pilot":"w","request":null})",
       "!invalid type: null, expected internally tagged enum Request"},
      {R"({"command":"remote_control","pilot":"w","request":"snapshot"})", "!expected internally tagged enum Request"},
      {R"({"command":"remote_control","pilot":"w","request":{}})", "!missing field `command`"},
      // Array forms.
      {R"(["snapshot",1])", "!invalid length 1, expected 0 elements in sequence"},
      {R"(["mine",5])", R"({"command":"mine","units":5})"},
      {R"(["mine"])", "!invalid length 0, expected struct variant Request::Mine with 1 element"},
      {R"(["mine",5,6])", "!invalid length 2"},
      {R"(["start_resource_job",10])", R"({"command":"start_resource_job","target_units":10,"pilot":null})"},
      {R"(["start_resource_job",10,"w"])", R"({"command":"start_resource_job","target_units":10,"pilot":"w"})"},
      {R"(["start_resource_job"])", "!invalid length 0, expected struct variant Request::StartResourceJob"},
      {R"(["cancel_resource_job"])", R"({"command":"cancel_resource_job","pilot":null})"},
      {R"(["cancel_resource_job",null,1])", "!invalid length 2"},
      {R"(["set_fleet_controller"])", "!invalid length 0, expected struct variant Request::SetFleetController"},
      {R"(["set_fleet_controller",null])", R"({"command":"set_fleet_controller","controller":null})"},
      {R"(["connect",true,1,"vega",null])",
       R"({"command":"connect","supports_pioneer_interior":true,"protocol_version":1,"pilot":"vega",)"
       R"("resume_token":null})"},
      {R"(["connect",true,1,"vega"])", "!invalid length 3, expected struct variant Request::Connect with 4"},
      {R"(["connect",1,"vega",null])", "!expected a boolean"},
      // Members of the other protocol types, read from the set-aside values.
      {R"({"command":"select_ship","ship_class":{"vanguard":{}}})",
       R"({"command":"select_ship","ship_class":"vanguard"})"},
      {R"({"command":"select_ship","ship_class":3})", "!expected string or map"},
      {R"({"command":"launch_drone_class","class":{"attack":null}})",
       R"({"command":"launch_drone_class","class":"attack"})"},
      {R"({"command":"spawn_surface_prop","position":[0,0,0],"kind":"platform"})",
       R"({"command":"spawn_surface_prop","kind":"platform","position":[0.0,0.0,0.0]})"},
      {R"({"command":"warp","destination":{"belt":null}})", R"({"command":"warp","destination":"belt"})"},
      {R"({"command":"warp","destination":"nowhere"})", "!nowhere"},
      {R"({"command":"navigate","mode":{"target":{"kind":2,"pilot":"vega"},"mode":2}})",
       R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"pilot","pilot":"vega"}}})"},
      {R"({"command":"orbit_drone","id":1,"target":{"kind":"station","kind":"belt"}})", "!duplicate field `kind`"},
      // Nesting, counting the request itself and members it ignores.
      {R"({"command":"snapshot","deep":)" + nested_arrays(126) + "}", R"({"command":"snapshot"})"},
      {R"({"command":"snapshot","deep":)" + nested_arrays(127) + "}", "!recursion limit exceeded"},
      {"[\"snapshot\"," + nested_arrays(126) + "]", "!invalid length 1"},
      {"[\"snapshot\"," + nested_arrays(127) + "]", "!recursion limit exceeded"},
  };
  // Every case runs through both readers. In an unexpected success, the streamed to_json(*r) is
  // evaluated only when the assertion fails, which is when `r` holds a value.
  for (const auto& [line, expected] : cases) {
    // The braced list of the two functions is an initializer_list of function pointers, so the two
    // readers must share one signature.
    for (auto read : {read_request_json, read_request_json_text}) {
      auto r = read(line);
      if (expected.front() != '!') {
        ASSERT_TRUE(r.ok()) << line << ": " << r.error().message();
        EXPECT_EQ(to_json(*r), expected) << line;
      } else {
        ASSERT_FALSE(r.ok()) << line << " read as " << to_json(*r);
        EXPECT_NE(r.error().message().find(expected.substr(1)), std::string::npos)
            << line << ": " << r.error().message();
      }
    }
  }
}

// remote_control inside remote_control to the depth limit: 127 levels read, 128 do not.
TEST(RequestTest, NestedRequestsToTheDepthLimit) {
  // `levels` counts request objects: the snapshot innermost, inside levels - 1 remote_control
  // wrappers. wrapped(127) is 127 objects deep.
  auto wrapped = [](int levels) {
    std::string text = R"({"command":"snapshot"})";
    for (int i = 1; i < levels; ++i) text = R"({"command":"remote_control","pilot":"p","request":)" + text + "}";
    return text;
  };
  auto deepest = read_request_json(wrapped(127));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  // Writing gives back the same deepest text, so the writer handles the reader's full depth.
  EXPECT_EQ(to_json(*deepest), wrapped(127));
  auto too_deep = read_request_json(wrapped(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_NE(too_deep.error().message().find("recursion limit exceeded"), std::string::npos);
}

// Copying a RemoteControl copies its nested request, so changing the copy's inner units leaves the
// original at 5. Equality compares the nested requests by their contents.
TEST(RequestTest, NestedRequestIsCopiedDeeply) {
  Request original = R::RemoteControl{"w", Request(R::Mine{5})};
  Request copy = original;
  copy.get_if<R::RemoteControl>()->request->get_if<R::Mine>()->units = 6;
  EXPECT_EQ(original.get_if<R::RemoteControl>()->request->get_if<R::Mine>()->units, 5u);
  EXPECT_NE(copy, original);
  copy = original;
  EXPECT_EQ(copy, original);
}

// NaN and infinity are written as null. Reading that back fails, because float members refuse
// null.
TEST(RequestTest, NonFiniteFloatsAreWrittenAsNullAndNotReadBack) {
  const Request walk = R::StationWalk{std::nan(""), std::numeric_limits<double>::infinity(), 0};
  const std::string text = to_json(walk);
  EXPECT_EQ(text, R"({"command":"station_walk","forward":null,"strafe":null,"turn":0.0})");
  EXPECT_FALSE(read_request_json(text).ok());
  EXPECT_NE(walk, walk);  // NaN is never equal, not even to itself
  // Floats compare with ==, so 0.0 equals -0.0 while NaN equals nothing.
  EXPECT_EQ(Request(R::DroneNavigate{{0.0, 1, 2}}), Request(R::DroneNavigate{{-0.0, 1, 2}}));
}

// Matching by name returns the command index, and a refusal lists the expected names from
// station_sit to export_ledger.
TEST(RequestTest, MatchesCommandTags) {
  EXPECT_EQ(*match_request_command("connect"), 38u);
  EXPECT_EQ(*match_request_command("export_ledger"), 54u);
  const auto refused = match_request_command("Snapshot");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("`station_sit`"), std::string::npos);
  EXPECT_NE(refused.error().message().find("`export_ledger`"), std::string::npos);

  auto tag = [](const char* json) { return *read_document<JsonValue>(json); };
  // The flag allows numeric indices. With it, only plain non-negative integers below 55 match; 0
  // is accepted, while a sign, a fraction, an exponent, null, a boolean, an array or a map is
  // refused.
  EXPECT_EQ(*match_request_command(tag(R"("snapshot")"), false), 39u);
  EXPECT_EQ(*match_request_command(tag("39"), true), 39u);
  EXPECT_EQ(*match_request_command(tag("0"), true), 0u);
  EXPECT_FALSE(match_request_command(tag("39"), false).ok());
  EXPECT_EQ(match_request_command(tag("55"), true).error().message(),
            "invalid value: integer `55`, expected variant index 0 <= i < 55");
  for (const char* refused_tag : {"-1", "-0", "39.0", "3e1", "null", "true", "[39]", R"({"snapshot":null})"}) {
    EXPECT_FALSE(match_request_command(tag(refused_tag), true).ok()) << refused_tag;
  }
}

}  // namespace
}  // namespace brevane_protocol
