/*
 * Unit tests of the station walking rules. station::validate decides whether each pilot's avatar
 * is allowed, whether it stands in the hangar or inside a pioneer's interior. station::migrate
 * moves walkers caught inside obstacles back to their hull's boarding marker or to the interior
 * airlock. Each test builds a world with walker_world from hangar_avatar or interior_avatar,
 * changes one thing, runs the function under test, and then compares either the avatar or the
 * whole world.
 */
#include "station.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "first_difference.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Location;
using brevane_protocol::ShipClass;
using brevane_protocol::StationAvatar;
using brevane_protocol::Vec3;

// NaN and infinity feed the "not finite" cases, which must be refused like any other broken
// avatar.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A pioneer's hangar reaches 56 m along x and 39 m along z; its boarding marker is (0, 0, 22).
// One piece of quarters furniture covers x 4..8, z 28..29.2, and one of the interior's
// x 5.2..7, z 9.4..10.2.
constexpr Vec3 PIONEER_MARKER = {0.0, 0.0, 22.0};
// Lies inside the quarters furniture described above, since x 6 is within 4..8 and z 28.5 is
// within 28..29.2.
constexpr Vec3 IN_QUARTERS_FURNITURE = {6.0, 0.0, 28.5};
// Lies inside the interior furniture described above, since x 6 is within 5.2..7 and z 9.8 is
// within 9.4..10.2.
constexpr Vec3 IN_INTERIOR_FURNITURE = {6.0, 0.0, 9.8};
// The interior position that interior_avatar uses by default; the deck-2 case below shows it is
// accepted there.
constexpr Vec3 LIFT_LANDING = {2.0, 0.0, 7.0};

// Builds a standing, still avatar at the given hangar point, stamped at 500 ms. The jump cases
// start their jumps at 400 ms and the migrate tests accept walk input at 450 ms, both earlier than
// this stamp.
StationAvatar hangar_avatar(Vec3 position = PIONEER_MARKER) {
  StationAvatar avatar;
  avatar.position = position;
  avatar.updated_at_ms = 500;
  return avatar;
}

// Builds the same avatar marked as aboard the interior; cases that need a particular deck set
// interior_deck themselves.
StationAvatar interior_avatar(Vec3 position = LIFT_LANDING) {
  StationAvatar avatar = hangar_avatar(position);
  avatar.onboard_interior = true;
  return avatar;
}

// Builds a world with one docked pilot "ada" of the given hull, whose view holds the avatar.
World walker_world(const StationAvatar& avatar, ShipClass ship_class = ShipClass::pioneer) {
  World world;
  world.pilots["ada"] = fixtures::docked_pilot("ada", ship_class);
  world.pilots["ada"].view.station_avatar = avatar;
  return world;
}

// Assumes ada exists and still has an avatar; the one case that resets the avatar never calls this
// afterwards.
StationAvatar& avatar_of(World& world) { return *world.pilots.at("ada").view.station_avatar; }

TEST(StationValidate, AcceptsAndRefusesAvatars) {
  struct Case {
    const char* name;
    bool valid;
    std::function<void(World&)> change;
  };
  // Each case changes a single thing in a world that is valid before the change. The valid cases
  // mark edges: the corner (-56, 0, 39), the jump apex exactly, and a point exactly at an
  // obstacle's margin, which shows the margin is inclusive.
  const std::vector<Case> cases = {
      {"hangar avatar at the marker", true, [](World&) {}},
      {"aboard, no avatar", true, [](World& w) { w.pilots.at("ada").view.station_avatar.reset(); }},
      {"interior avatar on deck 2", true,
       [](World& w) {
         avatar_of(w) = interior_avatar();
         avatar_of(w).interior_deck = 2;
       }},
      {"standing where the docked ship is", true,
       [](World& w) {
         avatar_of(w).position = {0, 0, 0};
       }},
      {"at the hangar's corner", true,
       [](World& w) {
         avatar_of(w).position = {-56, 0, 39};
       }},
      {"at the top of a jump", true,
       [](World& w) {
         avatar_of(w).jump_started_ms = 400;
         avatar_of(w).position[1] = station::JUMP_APEX_M;
       }},
      {"exactly at an obstacle's margin", true,
       [](World& w) {
         // The furniture begins at x 4, so a point exactly one margin short of it touches the
         // boundary and must still be accepted.
         avatar_of(w).position = {4.0 - station::OBSTACLE_MARGIN_M, 0, 28.5};
       }},
      {"ship not docked", false, [](World& w) { w.pilots.at("ada").view.location = Location::Station{}; }},
      {"heading not finite", false, [](World& w) { avatar_of(w).heading = NaN; }},
      {"position not finite", false, [](World& w) { avatar_of(w).position[0] = INF; }},
      {"below the floor", false, [](World& w) { avatar_of(w).position[1] = -0.01; }},
      {"above the jump apex", false,
       [](World& w) {
         avatar_of(w).jump_started_ms = 400;
         // A point above the apex is refused even while a jump is in progress.
         avatar_of(w).position[1] = 1.04;
       }},
      {"off the floor without a jump", false, [](World& w) { avatar_of(w).position[1] = 0.5; }},
      {"seated while jumping", false,
       [](World& w) {
         avatar_of(w).jump_started_ms = 400;
         avatar_of(w).seated = true;
       }},
      {"beyond the hangar along x", false, [](World& w) { avatar_of(w).position[0] = 56.01; }},
      {"beyond the hangar along z", false, [](World& w) { avatar_of(w).position[2] = -39.01; }},
      {"inside quarters furniture", false, [](World& w) { avatar_of(w).position = IN_QUARTERS_FURNITURE; }},
      {"interior of another hull", false,
       [](World& w) {
         // Only a pioneer has an interior, so a hauler with an interior avatar is refused.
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
         avatar_of(w) = interior_avatar({33.0, 0, 7});
       }},
      {"inside interior furniture", false, [](World& w) { avatar_of(w) = interior_avatar(IN_INTERIOR_FURNITURE); }},
  };
  // Every case starts from a fresh world. The second pilot, zed, stays unchanged in every case, so
  // each verdict turns on ada alone. Every avatar fault gives the same single message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world = walker_world(hangar_avatar());
    world.pilots["zed"] = fixtures::docked_pilot("zed");
    c.change(world);
    const auto status = station::validate(world);
    if (c.valid) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), "invalid station avatar");
    }
  }
}

// For both hull classes, a hangar walker inside furniture is moved to its class's marker. Its
// jump, seat and movement are cleared and its pending walk input is dropped, but heading and
// updated_at_ms are kept.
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
    SCOPED_TRACE(static_cast<int>(c.ship_class));
    StationAvatar stuck = hangar_avatar(c.inside);
    // The stuck avatar is also mid-jump, seated and moving together, a mix that validate refuses
    // on its own, so migrate must reset all three.
    stuck.position[1] = 0.4;
    stuck.jump_started_ms = 450;
    stuck.seated = true;
    stuck.moving = true;
    stuck.heading = 1.5;
    World world = walker_world(stuck, c.ship_class);
    // A walk input still pending has to go, otherwise the walker would go on stepping from the
    // marker.
    world.pilots.at("ada").walk_input = WalkInput{1, 0, 0, 450};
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

// An interior walker inside furniture goes to station::INTERIOR_AIRLOCK. Only its position
// changes, so deck 2 survives the move.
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

// Migration leaves these alone: a clear hangar walker that is moving with walk input, a pilot left
// as docked_pilot made it (bo), and an interior walker at a valid spot (cy). On failure the
// message names the first place where the two JSON texts differ.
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
  EXPECT_TRUE(world == before) << brevane_testing::first_difference(write_world_json(world), write_world_json(before));
}

}  // namespace
}  // namespace brevane_server
