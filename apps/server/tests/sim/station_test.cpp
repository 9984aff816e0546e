/*
 * Tests the station-walking rules in sim/station: `validate` checks each avatar, `migrate` repairs
 * walkers stuck in obstacles, `execute` applies station commands, and `advance` moves walkers over
 * time. Each world is built from pilot "ada", whose avatar is present while she is on foot and
 * absent while she is aboard. Table-driven suites cover three areas: validation cases, refused
 * commands that must leave the world unchanged, and single `advance` strides checked against
 * hand-computed positions. `StationCommandsTest` chains successful commands and checks `validate`
 * after every one, so each command must leave a state the validator accepts.
 */
#include "sim/station.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "first_difference.hpp"
#include "fixtures.hpp"
#include "request.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Location;
using brevane_protocol::Request;
using brevane_protocol::ShipClass;
using brevane_protocol::StationAvatar;
using brevane_protocol::Vec3;

// Feed the finiteness checks: `validate` refuses a NaN heading or an infinite coordinate, and
// `StationWalk` refuses a NaN turn or an infinite strafe.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A pioneer's hangar reaches 56 m along x and 39 m along z; its boarding marker is (0, 0, 22).
// One piece of quarters furniture covers x 4..8, z 28..29.2, and one of the interior's
// x 5.2..7, z 9.4..10.2.
constexpr Vec3 PIONEER_MARKER = {0.0, 0.0, 22.0};
// Centre of the quarters furniture spanning x 4..8 and z 28..29.2, so `validate` must reject it
// and `migrate` must move a walker out of it.
constexpr Vec3 IN_QUARTERS_FURNITURE = {6.0, 0.0, 28.5};
// Centre of the interior furniture spanning x 5.2..7 and z 9.4..10.2.
constexpr Vec3 IN_INTERIOR_FURNITURE = {6.0, 0.0, 9.8};
// Default position for interior avatars; `InteriorLift` leaves the walker here. A walker 0.71 m
// away may use the lift, but one 1.21 m away is refused.
constexpr Vec3 LIFT_LANDING = {2.0, 0.0, 7.0};

// The fixed `updated_at_ms` of 500 lets tests see that `migrate` leaves the timestamp alone while
// commands and `advance` replace it.
StationAvatar hangar_avatar(Vec3 position = PIONEER_MARKER) {
  StationAvatar avatar;
  avatar.position = position;
  avatar.updated_at_ms = 500;
  return avatar;
}

// Reuses the hangar avatar so the only difference is `onboard_interior`; the deck keeps its
// default, which the lift table treats as the current deck 1.
StationAvatar interior_avatar(Vec3 position = LIFT_LANDING) {
  StationAvatar avatar = hangar_avatar(position);
  avatar.onboard_interior = true;
  return avatar;
}

// `ship_class` lets the hauler cases reuse this; the class decides the marker, for example (0, 0,
// 93) for a hauler instead of (0, 0, 22).
World walker_world(const StationAvatar& avatar, ShipClass ship_class = ShipClass::pioneer) {
  World world;
  world.pilots["ada"] = fixtures::docked_pilot("ada", ship_class);
  world.pilots["ada"].view.station_avatar = avatar;
  return world;
}

// Dereferences the optional unchecked, so call it only while "ada" is on foot; tests that expect
// the avatar removed check `has_value()` instead.
StationAvatar& avatar_of(World& world) { return *world.pilots.at("ada").view.station_avatar; }

// Every case starts from a valid world that also holds pilot "zed", who has no avatar, then
// applies one change. Refusals must all carry the same generic message.
TEST(StationValidate, AcceptsAndRefusesAvatars) {
  struct Case {
    const char* name;
    bool valid;
    // Mutates the baseline world; an empty lambda keeps it as it is.
    std::function<void(World&)> change;
  };
  const std::vector<Case> cases = {
      {"hangar avatar at the marker", true, [](World&) {}},
      {"aboard, no avatar", true, [](World& w) { w.pilots.at("ada").view.station_avatar.reset(); }},
      {"interior avatar on deck 2", true,
       [](World& w) {
         // Deck 2 is accepted, while decks 0 and 3 are refused further down.
         avatar_of(w) = interior_avatar();
         avatar_of(w).interior_deck = 2;
       }},
      {"standing where the docked ship is", true,
       [](World& w) {
         // The ship's own spot is accepted: `validate` does not treat the docked ship as an
         // obstacle, even though `advance` slides walkers along its side.
         avatar_of(w).position = {0, 0, 0};
       }},
      {"at the hangar's corner", true,
       [](World& w) {
         // The hangar bounds are inclusive: -56 and 39 pass, while 56.01 and -39.01 fail.
         avatar_of(w).position = {-56, 0, 39};
       }},
      {"at the top of a jump", true,
       [](World& w) {
         // The jump start of 400 precedes the update time of 500, so the jump is under way.
         avatar_of(w).jump_started_ms = 400;
         avatar_of(w).position[1] = station::JUMP_APEX_M;
       }},
      {"exactly at an obstacle's margin", true,
       [](World& w) {
         // Standing exactly one margin from the furniture edge at x 4 counts as clear; only a
         // closer position is inside.
         avatar_of(w).position = {4.0 - station::OBSTACLE_MARGIN_M, 0, 28.5};
       }},
      {"ship not docked", false, [](World& w) { w.pilots.at("ada").view.location = Location::Station{}; }},
      {"heading not finite", false, [](World& w) { avatar_of(w).heading = NaN; }},
      {"position not finite", false, [](World& w) { avatar_of(w).position[0] = INF; }},
      {"below the floor", false, [](World& w) { avatar_of(w).position[1] = -0.01; }},
      {"above the jump apex", false,
       [](World& w) {
         // With the 4.5 m/s launch and 9.81 m/s² gravity used in the jump test, the apex is
         // 4.5²/19.62 ≈ 1.032 m, so 1.04 is just above it.
         avatar_of(w).jump_started_ms = 400;
         avatar_of(w).position[1] = 1.04;
       }},
      {"off the floor without a jump", false, [](World& w) { avatar_of(w).position[1] = 0.5; }},
      {"seated while jumping", false,
       [](World& w) {
         // Seated and airborne together is an impossible state, even though each is valid alone.
         avatar_of(w).jump_started_ms = 400;
         avatar_of(w).seated = true;
       }},
      {"beyond the hangar along x", false, [](World& w) { avatar_of(w).position[0] = 56.01; }},
      {"beyond the hangar along z", false, [](World& w) { avatar_of(w).position[2] = -39.01; }},
      {"inside quarters furniture", false, [](World& w) { avatar_of(w).position = IN_QUARTERS_FURNITURE; }},
      {"interior of another hull", false,
       [](World& w) {
         // Only Pioneer interiors are walkable, so a hauler pilot flagged `onboard_interior` is
         // invalid.
         w.pilots.at("ada").view.ship_class = ShipClass::hauler;
         avatar_of(w) = interior_avatar();
       }},
      {"interior deck 0", false,
       [](World& w) {
         avatar_of(w) = interior_avatar();
         avatar_of(w).interior_deck = 0;
       }},
      {"interior deck 3", false,
       [](World& w) {
         avatar_of(w) = interior_avatar();
         avatar_of(w).interior_deck = 3;
       }},
      {"past the interior's walkable area", false,
       [](World& w) {
         // x 33 lies past the interior floor, whose bound the stride table puts at 31.7.
         avatar_of(w) = interior_avatar({33.0, 0, 7});
       }},
      {"inside interior furniture", false, [](World& w) { avatar_of(w) = interior_avatar(IN_INTERIOR_FURNITURE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The world is rebuilt for each case so no change leaks into the next.
    World world = walker_world(hangar_avatar());
    world.pilots["zed"] = fixtures::docked_pilot("zed");
    c.change(world);
    const auto status = station::validate(world);
    if (c.valid) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      // ASSERT stops this case before `error()` is read on a success.
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), "invalid station avatar");
    }
  }
}

// A hangar walker caught in furniture is also lifted, airborne, seated, moving and holding walk
// input. `migrate` must put them on their class's marker and clear all of that, yet keep heading
// and `updated_at_ms`.
TEST(StationMigrate, MovesHangarWalkersOutOfObstaclesToTheirMarker) {
  struct Case {
    ShipClass ship_class;
    Vec3 inside;
    Vec3 marker;
  };
  // A hauler's quarters lie further out: its marker is (0, 0, 93) and the same furniture
  // covers z 99..100.2.
  for (const Case& c : {Case{ShipClass::pioneer, IN_QUARTERS_FURNITURE, PIONEER_MARKER},
                        Case{ShipClass::hauler, {6.0, 0.0, 99.5}, {0.0, 0.0, 93.0}}}) {
    // `SCOPED_TRACE` gets the class as an int because `ShipClass` has no printer here.
    SCOPED_TRACE(static_cast<int>(c.ship_class));
    StationAvatar stuck = hangar_avatar(c.inside);
    // The 0.4 m height must also drop to 0 because the marker has y 0.
    stuck.position[1] = 0.4;
    stuck.jump_started_ms = 450;
    stuck.seated = true;
    stuck.moving = true;
    stuck.heading = 1.5;
    World world = walker_world(stuck, c.ship_class);
    // Fields are forward, strafe, turn and the accept time in ms, matching the `input()` helper
    // below.
    world.pilots.at("ada").walk_input = WalkInput{1, 0, 0, 450};
    // The result must also pass `validate`, showing `migrate` produces a legal state.
    station::migrate(world);

    StationAvatar expected = stuck;
    expected.position = c.marker;
    expected.jump_started_ms.reset();
    expected.seated = false;
    expected.moving = false;
    EXPECT_EQ(avatar_of(world), expected);
    EXPECT_FALSE(world.pilots.at("ada").walk_input.has_value());
    EXPECT_TRUE(station::validate(world).ok());
  }
}

// An interior walker in furniture goes to `INTERIOR_AIRLOCK` and keeps deck 2, `onboard_interior`
// and every other field.
TEST(StationMigrate, MovesInteriorWalkersToTheAirlockKeepingTheirDeck) {
  StationAvatar stuck = interior_avatar(IN_INTERIOR_FURNITURE);
  stuck.interior_deck = 2;
  World world = walker_world(stuck);
  station::migrate(world);
  StationAvatar expected = stuck;
  expected.position = station::INTERIOR_AIRLOCK;
  EXPECT_EQ(avatar_of(world), expected);
  EXPECT_TRUE(station::validate(world).ok());
}

// Exercises a clear moving walker with input, a pilot aboard, and a valid interior walker.
// `migrate` must change none of them, which is checked by comparing the whole world.
TEST(StationMigrate, LeavesClearWalkersAndPilotsAboardAlone) {
  StationAvatar clear = hangar_avatar({10, 0, 10});
  clear.moving = true;
  World world = walker_world(clear);
  world.pilots.at("ada").walk_input = WalkInput{0, 1, 0, 450};
  world.pilots["bo"] = fixtures::docked_pilot("bo");
  world.pilots["cy"] = fixtures::docked_pilot("cy");
  world.pilots.at("cy").view.station_avatar = interior_avatar();
  const World before = world;
  station::migrate(world);
  // On mismatch, the first differing spot of the two JSON dumps is printed.
  EXPECT_TRUE(world == before) << brevane_testing::first_difference(write_world_json(world), write_world_json(before));
}


// ---- Commands -------------------------------------------------------------------------------

// The sofa of a pioneer's quarters.
constexpr Vec3 PIONEER_SOFA = {6.0, 0.0, 29.6};
// Heading given after sitting on the sofa and after entering the interior.
constexpr double QUARTER_TURN = std::numbers::pi / 2.0;

// A pilot with no station avatar, i.e. aboard the docked ship.
World aboard(ShipClass ship_class = ShipClass::pioneer) {
  World world;
  world.pilots["ada"] = fixtures::docked_pilot("ada", ship_class);
  return world;
}

// A walker changed by `change`, standing at the pioneer's marker before that.
std::function<World()> walker(const std::function<void(StationAvatar&)>& change) {
  // Returns a factory so each table row builds a fresh world when its test runs; `change` is
  // captured by value because the lambda outlives this call.
  return [change] {
    StationAvatar avatar = hangar_avatar();
    change(avatar);
    return walker_world(avatar);
  };
}

// Starts interior walkers on the airlock, the spot where `ExitInterior` is allowed.
std::function<World()> inside(const std::function<void(StationAvatar&)>& change) {
  return [change] {
    StationAvatar avatar = interior_avatar(station::INTERIOR_AIRLOCK);
    change(avatar);
    return walker_world(avatar);
  };
}

// A jump from 450 is still under way at the refusal tests' time of 1000: 550 ms into a flight of
// about 917 ms.
void airborne(StationAvatar& avatar) { avatar.jump_started_ms = 450; }
void nothing(StationAvatar&) {}

// Each row pairs a world, a request and the exact refusal message.
struct CommandRefusal {
  const char* name;
  std::function<World()> world;
  Request request;
  const char* message;
  // Only "PilotMissing" overrides this, with a name absent from the world.
  const char* pilot = "ada";
};

// Lets gtest print a row by its name instead of dumping its bytes.
void PrintTo(const CommandRefusal& row, std::ostream* out) { *out << row.name; }

const CommandRefusal kCommandRefusals[] = {
    {"PilotMissing", [] { return aboard(); }, Request::DisembarkShip{}, "pilot missing", "nobody"},
    {"ShipNotDocked",
     [] {
       World world = aboard();
       // Moving the pilot off the dock while she stays aboard.
       world.pilots.at("ada").view.location = Location::Station{};
       return world;
     },
     Request::DisembarkShip{}, "station walking requires docking"},
    {"NotAStationCommand", [] { return aboard(); }, Request::Snapshot{}, "unsupported station command"},

    {"SitAboard", [] { return aboard(); }, Request::StationSit{true}, "disembark before using quarters seating"},
    {"SitInTheInterior", inside(nothing), Request::StationSit{false}, "interior seats are not operational"},
    {"SitWhileAirborne", walker(airborne), Request::StationSit{false}, "land before using seating"},
    {"SitTwoMetresAndABitFromTheSofa",
     walker([](StationAvatar& a) { a.position = {6.0, 0.0, 29.6 - 2.01}; }), Request::StationSit{true},
     "walk closer to the quarters sofa first"},

    {"DisembarkOnFoot", walker(nothing), Request::DisembarkShip{}, "already on foot"},

    {"BoardAboard", [] { return aboard(); }, Request::EnterShip{}, "already aboard"},
    {"BoardFromTheInterior", inside(nothing), Request::EnterShip{},
     "leave the interior through its airlock before boarding"},
    {"BoardWhileAirborne", walker(airborne), Request::EnterShip{}, "land before boarding your ship"},
    {"BoardThreeMetresAndABitFromTheMarker", walker([](StationAvatar& a) { a.position = {0.0, 0.0, 25.01}; }),
     Request::EnterShip{}, "walk to your ship boarding point first"},

    {"InteriorOfAHaulerFromAboard", [] { return aboard(ShipClass::hauler); }, Request::EnterInterior{},
     "only Pioneer interiors are walkable"},
    {"InteriorWhileAirborne", walker(airborne), Request::EnterInterior{},
     "return to the boarding marker before entering the interior"},
    {"InteriorFromTheInterior", inside(nothing), Request::EnterInterior{},
     "return to the boarding marker before entering the interior"},
    {"InteriorAwayFromTheMarker", walker([](StationAvatar& a) { a.position = {3.01, 0.0, 22.0}; }),
     Request::EnterInterior{}, "return to the boarding marker before entering the interior"},

    {"LeaveInteriorAboard", [] { return aboard(); }, Request::ExitInterior{}, "not inside the ship"},
    {"LeaveInteriorFromTheHangar", walker(nothing), Request::ExitInterior{},
     "return to the interior airlock before leaving"},
    {"LeaveInteriorFromDeckTwo", inside([](StationAvatar& a) { a.interior_deck = 2; }), Request::ExitInterior{},
     "return to the interior airlock before leaving"},
    {"LeaveInteriorWhileAirborne", inside(airborne), Request::ExitInterior{},
     "return to the interior airlock before leaving"},
    {"LeaveInteriorAwayFromTheAirlock", inside([](StationAvatar& a) { a.position = {8.6666666667, 0.0, 6.01}; }),
     Request::ExitInterior{}, "return to the interior airlock before leaving"},

    {"LiftAboard", [] { return aboard(); }, Request::InteriorLift{2}, "enter the interior before using its lift"},
    {"LiftFromTheHangar", walker(nothing), Request::InteriorLift{2}, "the lift belongs to the Pioneer interior"},
    {"LiftToTheCurrentDeck", inside(nothing), Request::InteriorLift{1}, "choose the other interior deck"},
    {"LiftToDeckThree", inside(nothing), Request::InteriorLift{3}, "choose the other interior deck"},
    {"LiftWhileAirborne", inside([](StationAvatar& a) {
       // On the landing but airborne, which gets the same landing message as standing away from
       // it.
       a.position = LIFT_LANDING;
       airborne(a);
     }),
     Request::InteriorLift{2}, "stand on the marked access-core lift landing first"},
    {"LiftAwayFromTheLanding", inside([](StationAvatar& a) { a.position = {3.21, 0.0, 7.0}; }),
     Request::InteriorLift{2}, "stand on the marked access-core lift landing first"},

    {"JumpAboard", [] { return aboard(); }, Request::StationJump{}, "disembark before jumping"},
    {"JumpSeated", walker([](StationAvatar& a) { a.seated = true; }), Request::StationJump{},
     "stand up before jumping"},
    {"JumpWhileAirborne", walker(airborne), Request::StationJump{}, "already airborne"},

    {"WalkFasterThanFull", walker(nothing), Request::StationWalk{1.01, 0.0, 0.0},
     "walk inputs must be finite within -1 through 1"},
    {"WalkTurningNaN", walker(nothing), Request::StationWalk{0.0, 0.0, NaN},
     "walk inputs must be finite within -1 through 1"},
    {"WalkInputCheckedBeforeTheWalker", [] { return aboard(); }, Request::StationWalk{0.0, -INF, 0.0},
     "walk inputs must be finite within -1 through 1"},
    {"WalkAboard", [] { return aboard(); }, Request::StationWalk{1.0, 0.0, 0.0}, "disembark before walking"},
};

class StationCommandRefusal : public ::testing::TestWithParam<CommandRefusal> {};

// A refused command must change nothing at all, so the whole world is compared with its copy.
TEST_P(StationCommandRefusal, IsRefusedWithItsMessageAndChangesNothing) {
  const CommandRefusal& row = GetParam();
  World world = row.world();
  const World before = world;
  // Time 1000 is fixed for every row.
  const auto status = station::execute(world, row.pilot, row.request, 1000);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), row.message);
  EXPECT_TRUE(world == before) << "the refused command changed the world";
}

// Each row's test is named after its `name` field.
INSTANTIATE_TEST_SUITE_P(Table, StationCommandRefusal, ::testing::ValuesIn(kCommandRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// `run` both asserts success and that the world still validates, so every step of a chained test
// stays legal.
class StationCommandsTest : public ::testing::Test {
 protected:
  // Runs one command for "ada"; it must succeed.
  void run(World& world, const Request& request, std::uint64_t now = 1000) {
    const auto status = station::execute(world, "ada", request, now);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_TRUE(station::validate(world).ok());
  }
};

// A hauler pilot disembarks at the hauler marker (0, 0, 93) with an otherwise default avatar
// stamped with the command time; pending ship controls are dropped.
TEST_F(StationCommandsTest, DisembarkingStandsAtTheMarkerAndDropsTheShipsControls) {
  World world = aboard(ShipClass::hauler);
  world.pilots.at("ada").controls = ControlInput{{1, 0, 0}, {0, 0, 0}, 900};
  run(world, Request::DisembarkShip{});
  StationAvatar expected;
  expected.position = {0.0, 0.0, 93.0};
  expected.updated_at_ms = 1000;
  EXPECT_EQ(avatar_of(world), expected);
  EXPECT_FALSE(world.pilots.at("ada").controls.has_value());
}

TEST_F(StationCommandsTest, SittingTakesTheSofaAndStandingUpStaysThere) {
  // Exactly 2.0 m from the sofa is accepted, while the table refuses 2.01 m.
  World world = walker_world(hangar_avatar({6.0, 0.0, 29.6 - 2.0}));
  world.pilots.at("ada").walk_input = WalkInput{0, 0, 1, 900};
  run(world, Request::StationSit{true});
  // Sitting snaps the walker onto the sofa, faces a quarter turn and discards walk input.
  EXPECT_EQ(avatar_of(world).position, PIONEER_SOFA);
  EXPECT_EQ(avatar_of(world).heading, QUARTER_TURN);
  EXPECT_TRUE(avatar_of(world).seated);
  EXPECT_FALSE(world.pilots.at("ada").walk_input.has_value());

  run(world, Request::StationSit{false}, 1100);
  EXPECT_FALSE(avatar_of(world).seated);
  EXPECT_EQ(avatar_of(world).position, PIONEER_SOFA);
  // Standing up needs no sofa nearby.
  avatar_of(world).position = {-40.0, 0.0, -30.0};
  run(world, Request::StationSit{false}, 1200);
  EXPECT_EQ(avatar_of(world).position, (Vec3{-40.0, 0.0, -30.0}));
}

TEST_F(StationCommandsTest, InteriorFromAboardThroughTheLiftAndOutToTheMarker) {
  World world = aboard();
  // Entering from aboard creates an interior avatar on the airlock facing a quarter turn.
  run(world, Request::EnterInterior{});
  StationAvatar expected;
  expected.onboard_interior = true;
  expected.position = station::INTERIOR_AIRLOCK;
  expected.heading = QUARTER_TURN;
  expected.updated_at_ms = 1000;
  EXPECT_EQ(avatar_of(world), expected);

  // √(0.5² + 0.5²) ≈ 0.71 m is within the lift's reach.
  avatar_of(world).position = {2.5, 0.0, 7.5};  // 0.71 m from the landing
  run(world, Request::InteriorLift{2}, 1100);
  EXPECT_EQ(avatar_of(world).interior_deck, 2);
  EXPECT_EQ(avatar_of(world).position, LIFT_LANDING);
  // Back to deck 1, which must also succeed and validate.
  run(world, Request::InteriorLift{1}, 1200);

  avatar_of(world).position = {8.0, 0.0, 5.0};
  // Leaving from near the airlock replaces the interior avatar with a default one on the hangar
  // marker at the command time.
  run(world, Request::ExitInterior{}, 1300);
  StationAvatar outside;
  outside.position = PIONEER_MARKER;
  outside.updated_at_ms = 1300;
  EXPECT_EQ(avatar_of(world), outside);

  avatar_of(world).position = {2.0, 0.0, 24.0};
  // Boarding √8 ≈ 2.83 m from the marker removes the avatar entirely.
  run(world, Request::EnterShip{}, 1400);
  EXPECT_FALSE(world.pilots.at("ada").view.station_avatar.has_value());
}

// An all-zero input leaves a seated walker seated and still. Any non-zero axis stands them up,
// sets moving, and stores the input stamped with the command time.
TEST_F(StationCommandsTest, WalkingInputIsKeptAndAnyNonZeroValueStandsUp) {
  World world = walker_world(hangar_avatar(PIONEER_SOFA));
  avatar_of(world).seated = true;
  run(world, Request::StationWalk{0.0, 0.0, 0.0});
  EXPECT_TRUE(avatar_of(world).seated);
  EXPECT_FALSE(avatar_of(world).moving);
  run(world, Request::StationWalk{0.0, 0.0, -0.5}, 1100);
  EXPECT_FALSE(avatar_of(world).seated);
  EXPECT_TRUE(avatar_of(world).moving);
  EXPECT_EQ(world.pilots.at("ada").walk_input, (WalkInput{0.0, 0.0, -0.5, 1100}));
}

// ---- Walking and jumping --------------------------------------------------------------------

// One advance of a walker from instant 1000, where it was last brought up to date.
struct Stride {
  const char* name;
  StationAvatar start;
  std::optional<WalkInput> input;
  std::uint64_t now;
  Vec3 position;  // expected
  double heading;
  bool moving;
  // Whether `walk_input` survives the advance.
  bool input_kept;
};

void PrintTo(const Stride& row, std::ostream* out) { *out << row.name; }

// Walkers start moving and up to date at 1000, so each row measures one interval from there.
StationAvatar walker_at(Vec3 position, double heading = 0.0, bool interior = false) {
  StationAvatar avatar;
  avatar.onboard_interior = interior;
  avatar.position = position;
  avatar.heading = heading;
  avatar.moving = true;
  avatar.updated_at_ms = 1000;
  return avatar;
}

// Defaults the accept time to 1000, the walkers' start, so the input's whole lifetime lies ahead.
WalkInput input(double forward, double strafe, double turn, std::uint64_t accepted = 1000) {
  return WalkInput{forward, strafe, turn, accepted};
}

const double kDiagonal = 2.0 / std::numbers::sqrt2;  // each axis of 2 m walked at 45°

// Rows imply a speed of 4 m/s and an input lifetime of 500 ms. Input accepted at 1000 walks 2 m by
// 1500 and no further by 9000. At 1200 it has gone 0.8 m and stays live, so moving and the input
// remain. Input accepted at 900 expires at 1400, giving 0.4 s × 4 = 1.6 m.
const Stride kStrides[] = {
    {"ForwardWalksTwoMetresAlongXInItsLifetime", walker_at({20, 0, 22}), input(1, 0, 0), 1500, {22, 0, 22}, 0,
     false, false},
    {"AnInputNeverCarriesFurtherThanItsLifetime", walker_at({20, 0, 22}), input(1, 0, 0), 9000, {22, 0, 22}, 0,
     false, false},
    {"AFreshInputKeepsMoving", walker_at({20, 0, 22}), input(1, 0, 0), 1200, {20.8, 0, 22}, 0, true, true},
    {"TheRestOfALifetimeAfterAnEarlierAdvance", walker_at({20, 0, 22}), input(1, 0, 0, 900), 1600, {21.6, 0, 22},
     0, false, false},
    {"DiagonalInputIsNoFaster", walker_at({20, 0, 22}), input(1, 1, 0), 1500, {20 + kDiagonal, 0, 22 + kDiagonal}, 0,
     false, false},
    {"StrafingAtAQuarterTurnWalksTowardMinusX", walker_at({20, 0, 22}, QUARTER_TURN), input(0, 1, 0), 1500,
     {18, 0, 22}, QUARTER_TURN, false, false},
    {"TurningHalfASecondAddsOneRadian", walker_at({20, 0, 22}), input(0, 0, 1), 1500, {20, 0, 22}, 1.0, false,
     false},
    {"TheHeadingWrapsPastAFullTurn", walker_at({20, 0, 22}, 6.2), input(0, 0, 1), 1100, {20, 0, 22},
     6.4 - 2 * std::numbers::pi, true, true},
    {"TheHangarWallStopsAtItsMargin", walker_at({55, 0, 22}), input(1, 0, 0), 1500, {55.7, 0, 22}, 0, false,
     false},
    {"SlidesAlongTheDockedShipsSide", walker_at({10, 0, 19.3}), input(1, -1, 0), 1500, {10 + kDiagonal, 0, 19.3}, 0,
     false, false},
    {"SlidesAlongTheQuartersWall", walker_at({5, 0, 25.7}), input(1, 1, 0), 1500, {5 + kDiagonal, 0, 25.7}, 0, false,
     false},
    {"SlidesAlongInteriorFurniture", walker_at({1.35, 0, 6.2}, 0.0, true), input(-1, 1, 0), 1500,
     {1.35, 0, 6.2 + kDiagonal}, 0, false, false},
    // The hull wall's own margin (31.55) is met before the floor's bound (31.7), and the step
    // that would cross it is not taken.
    {"TheInteriorHullWallStopsTheLastStepShortOfIt", walker_at({31, 0, 7}, 0.0, true), input(1, 0, 0), 1500,
     {31.5, 0, 7}, 0, false, false},
    {"StandingStillWithoutInput", walker_at({20, 0, 22}), std::nullopt, 1500, {20, 0, 22}, 0, false, false},
};

// Turning runs at 2 rad/s: 0.5 s adds 1 rad, and 6.2 + 0.2 wraps to 6.4 − 2π. The hangar wall
// stops x at 55.7, 0.3 m inside 56. Blocked diagonals keep only the free axis's √2 m.
class StationWalking : public ::testing::TestWithParam<Stride> {};

TEST_P(StationWalking, MovesTheWalkerAndItsInputAsExpected) {
  const Stride& row = GetParam();
  World world = walker_world(row.start);
  world.pilots.at("ada").walk_input = row.input;
  // Every row advances once to `row.now`, which must also become `updated_at_ms`.
  station::advance(world, row.now);
  const StationAvatar& avatar = avatar_of(world);
  // Positions come from floating sums, so they are compared within 1e-9 per axis.
  for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(avatar.position[axis], row.position[axis], 1e-9) << "axis " << axis;
  EXPECT_NEAR(avatar.heading, row.heading, 1e-9);
  EXPECT_EQ(avatar.moving, row.moving);
  EXPECT_EQ(world.pilots.at("ada").walk_input.has_value(), row.input_kept);
  EXPECT_EQ(avatar.updated_at_ms, row.now);
  // Each stride must also end in a state that `validate` accepts.
  EXPECT_TRUE(station::validate(world).ok());
}

INSTANTIATE_TEST_SUITE_P(Table, StationWalking, ::testing::ValuesIn(kStrides),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(StationAdvance, AJumpRisesLandsAfterItsFlightTimeAndMayStartAgain) {
  StationAvatar avatar = hangar_avatar({20, 0, 22});
  avatar.jump_started_ms = 1000;
  World world = walker_world(avatar);
  world.pilots.at("ada").walk_input = input(1, 0, 0);

  station::advance(world, 1500);
  // Height follows 4.5t − 4.905t²: at t = 0.5 s, 2.25 − 1.22625 = 1.02375 m.
  EXPECT_NEAR(avatar_of(world).position[1], 4.5 * 0.5 - 4.905 * 0.25, 1e-12);
  // Walking goes on in the air.
  EXPECT_NEAR(avatar_of(world).position[0], 22.0, 1e-9);
  EXPECT_TRUE(station::validate(world).ok());
  // Flight lasts 2 × 4.5 / 9.81 ≈ 917.4 ms, so at 1917 the walker is still up, and at 1918 the
  // landing clamps y to 0 and clears the jump.
  station::advance(world, 1917);
  EXPECT_GT(avatar_of(world).position[1], 0.0);
  station::advance(world, 1918);
  EXPECT_EQ(avatar_of(world).position[1], 0.0);
  EXPECT_FALSE(avatar_of(world).jump_started_ms.has_value());

  // Once landed, a new jump must be accepted.
  const auto again = station::execute(world, "ada", Request::StationJump{}, 1920);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// When the ship leaves the dock, `advance` returns the walker aboard by dropping both the avatar
// and the walk input.
TEST(StationAdvance, AWalkerWhoseShipLeftIsBackAboard) {
  World world = walker_world(hangar_avatar());
  world.pilots.at("ada").walk_input = input(1, 0, 0);
  world.pilots.at("ada").view.location = Location::Station{};
  station::advance(world, 1200);
  EXPECT_FALSE(world.pilots.at("ada").view.station_avatar.has_value());
  EXPECT_FALSE(world.pilots.at("ada").walk_input.has_value());
}

}  // namespace
}  // namespace brevane_server
