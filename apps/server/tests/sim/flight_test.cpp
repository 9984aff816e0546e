/*
 * Drives the flight functions directly on in-memory pilots and worlds built from fixtures and
 * default_world, with no server in between. Berth placement by name lane, spawning in
 * ensure_flight, the leg begin_warp records, mode and input validation, quaternion rotation and
 * alignment, the one-time spatial migration and the advance step are each checked against
 * hand-worked numbers. The advance tests start from cruising, which puts a pilot in system 2 last
 * advanced at T0, wrap pilots with world_of and call advance at chosen times. The step length of
 * each call is therefore its offset from T0, and several tests call advance repeatedly on one
 * world to sample a whole flight.
 */
#include "sim/flight.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "catalog.hpp"
#include "first_difference.hpp"
#include "fixtures.hpp"
#include "geometry.hpp"
#include "warp.hpp"
#include "sim/surface.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Destination;
using brevane_protocol::FlightState;
using brevane_protocol::Location;
using brevane_protocol::NavigationMode;
using brevane_protocol::NavigationTarget;
using brevane_protocol::Quat;
using brevane_protocol::ShipClass;
using brevane_protocol::Vec3;

// Astronomical unit in metres; gate positions are whole multiples of it, so gate 101's berth is (8
// AU, 0, -4 AU) plus the lane and 1000 m on z.
constexpr double AU = 149597870700.0;
// Non-finite values that every range check below must refuse, in the FlyTo bounds and in manual
// input alike.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// Quaternions are stored (x, y, z, w), so the identity has w = 1 last and {0, 0, h, h} is a
// quarter turn about Z.
constexpr Quat IDENTITY = {0, 0, 0, 1};

void expect_near(const Vec3& actual, const Vec3& expected, double tolerance) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

void expect_near(const Quat& actual, const Quat& expected, double tolerance) {
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

double dot_product(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Maps success to the empty string so a case table can hold "" for an accepted mode.
std::string message_of(const brevane_protocol::Status& status) {
  return status.ok() ? std::string() : status.error().message();
}

// ---- berths --------------------------------------------------------------------------------

// FNV-1a of "alice" is 2267157479: lane (6, 6), offsets (+450, +450); of "bob" 2261164244:
// lane (3, 0), offsets (0, -450); of "" the offset basis: lane (2, 3), offsets (-150, 0).
TEST(FlightTest, BerthsFollowTheNameLane) {
  // The hull radius enters every station berth, so it is pinned here; a change to the hull table
  // then fails this line rather than showing up as a spread of wrong berth positions.
  const double pioneer_radius = brevane_protocol::hull_radius_m(ShipClass::pioneer);
  const double monolith_radius = brevane_protocol::hull_radius_m(ShipClass::monolith);
  ASSERT_NEAR(pioneer_radius, 41.689327171351664, 1e-12);
  struct Case {
    const char* name;
    Destination destination;
    ShipClass ship_class;
    Vec3 expected;
  };
  // Station berths sit at x = -4500 + hull radius + 550 plus the lane offset, so alice's pioneer
  // is at -4500 + 41.689... + 550 + 450 ≈ -3458.31. Belt and gate berths add only the lane offset
  // to their anchor, with no hull term, and every berth sits 1000 m above its anchor on z.
  const Case cases[] = {
      {"alice", Destination::Station{}, ShipClass::pioneer, {-4500 + pioneer_radius + 550 + 450, 450, 1000}},
      {"alice", Destination::Station{}, ShipClass::monolith, {-4500 + monolith_radius + 550 + 450, 450, 1000}},
      {"alice", Destination::Belt{}, ShipClass::monolith, {299195741400 + 450, 450, 1000}},
      {"bob", Destination::Belt{}, ShipClass::pioneer, {299195741400, -450, 1000}},
      {"", Destination::Station{}, ShipClass::pioneer, {-4500 + pioneer_radius + 550 - 150, 0, 1000}},
      {"bob", Destination::Gate{202}, ShipClass::hauler, {8 * AU, -450, 4 * AU + 1000}},
      {"alice", Destination::Gate{101}, ShipClass::pioneer, {8 * AU + 450, 450, -4 * AU + 1000}},
      // A gate the catalog lacks: the station point plus the lane, without the hull term.
      {"alice", Destination::Gate{999}, ShipClass::monolith, {-4500 + 450, 450, 1000}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(flight::berth(tc.name, tc.destination, tc.ship_class), tc.expected);
  }
}

// Lane indices run 0..6 on each axis with offset (lane - 3) × 150 m, so lane (6, 6) gives +450 and
// lane (3, 0) gives (0, -450). Seven by seven makes 49 lanes, so names whose hashes agree modulo
// 49 share a berth while p1 falls in another lane.
TEST(FlightTest, NamesThatAgreeModulo49ShareALane) {
  // "p0" and "p10" both hash into lane (4, 4).
  EXPECT_EQ(flight::berth("p0", Destination::Belt{}, ShipClass::pioneer),
            flight::berth("p10", Destination::Belt{}, ShipClass::pioneer));
  EXPECT_NE(flight::berth("p0", Destination::Belt{}, ShipClass::pioneer),
            flight::berth("p1", Destination::Belt{}, ShipClass::pioneer));
}

// ---- ensure_flight -------------------------------------------------------------------------

TEST(FlightTest, EnsureFlightSpawnsByLocation) {
  const Vec3 station = flight::berth("alice", Destination::Station{}, ShipClass::pioneer);
  const Vec3 belt = flight::berth("alice", Destination::Belt{}, ShipClass::pioneer);
  struct Case {
    const char* name;
    Location location;
    Vec3 spawn;
  };
  // A docked ship spawns at the station point, a ship at the belt on its belt berth, and a ship in
  // transit to the station on the belt berth, the other end of its leg. Every other case,
  // including jumps and transits toward the belt or a gate, spawns on the station berth.
  const Case cases[] = {
      {"docked", Location::Docked{}, {-4500, 0, 0}},
      {"station", Location::Station{}, station},
      {"belt", Location::Belt{}, belt},
      {"jumping", Location::Jumping{101, 5}, station},
      {"to the station", Location::InTransit{Destination::Station{}, 5}, belt},
      {"to the belt", Location::InTransit{Destination::Belt{}, 5}, station},
      {"to a gate", Location::InTransit{Destination::Gate{101}, 5}, station},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pilot pilot = fixtures::docked_pilot("alice");
    pilot.view.location = tc.location;
    // The spawn time becomes updated_at_ms, and every other field keeps its FlightState default.
    flight::ensure_flight(pilot, 1234);
    ASSERT_TRUE(pilot.view.flight.has_value());
    FlightState expected;
    expected.position = tc.spawn;
    expected.updated_at_ms = 1234;
    EXPECT_EQ(*pilot.view.flight, expected);  // at rest, facing +X, stop mode, no warp
    EXPECT_TRUE(pilot.view.flight->mode.is<NavigationMode::Stop>());
    EXPECT_EQ(pilot.view.flight->heading, (Vec3{1, 0, 0}));
    EXPECT_EQ(pilot.view.flight->orientation, IDENTITY);
  }
}

TEST(FlightTest, EnsureFlightAlignsOnlyAnUnturnedOrientation) {
  struct Case {
    const char* name;
    Quat orientation;
    Vec3 heading;
    Quat expected;
  };
  // Cosine and sine of 45 degrees, the components of a quarter turn.
  const double h = std::sqrt(0.5);
  // Alignment is applied only when the stored orientation is the identity. A heading within a tiny
  // tolerance of +X leaves the identity alone, and an orientation that is already turned is kept
  // even when it disagrees with the heading.
  const Case cases[] = {
      {"identity facing back", IDENTITY, {-1, 0, 0}, {0, 0, 1, 0}},
      {"identity facing +Y", IDENTITY, {0, 1, 0}, {0, 0, h, h}},
      {"within the tolerance", IDENTITY, {1, 1e-9, 0}, IDENTITY},
      {"already turned", {0, 0, 1, 0}, {0, 1, 0}, {0, 0, 1, 0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pilot pilot = fixtures::belt_pilot("alice", {5, 6, 7});
    pilot.view.flight->orientation = tc.orientation;
    pilot.view.flight->heading = tc.heading;
    pilot.view.flight->velocity = {1, 2, 3};
    // Copy taken before the call; once its orientation is restored the result must equal it, so
    // velocity, heading and time stay untouched even though ensure_flight is given time 99.
    const FlightState before = *pilot.view.flight;
    flight::ensure_flight(pilot, 99);
    expect_near(pilot.view.flight->orientation, tc.expected, 1e-15);
    FlightState rest = *pilot.view.flight;
    rest.orientation = before.orientation;
    EXPECT_EQ(rest, before);  // nothing else changes
  }
}

// ---- begin_warp ----------------------------------------------------------------------------

TEST(FlightTest, BeginWarpRecordsTheLegAndStopsTheShip) {
  // A hauler at the belt with motion, a FlyTo mode and live controls, all of which the warp must
  // clear.
  Pilot pilot = fixtures::belt_pilot("bob", {299195741400, 10, 20}, ShipClass::hauler);
  FlightState& flight = *pilot.view.flight;
  flight.velocity = {5, 0, 0};
  flight.acceleration = {1, 0, 0};
  flight.angular_velocity = {0, 0, 0.3};
  flight.heading = {0, 1, 0};
  flight.mode = NavigationMode::FlyTo{{1, 2, 3}};
  pilot.controls = ControlInput{{1, 0, 0}, {0, 0, 1}, 900};

  // The warp toward gate 101 starts at 5000 ms.
  ASSERT_TRUE(flight::begin_warp(pilot, Destination::Gate{101}, 5000).ok());
  const Vec3 target = flight::berth("bob", Destination::Gate{101}, ShipClass::hauler);
  const Vec3 source = {299195741400, 10, 20};
  // The server-side leg records the start position, the gate berth for this name and hull, and the
  // start time.
  EXPECT_EQ(pilot.warp, (WarpPath{source, target, 5000}));
  ASSERT_TRUE(flight.warp.has_value());
  // The ship's trajectory is plan_warp from the same ends and time, with initial_heading filled
  // from the heading the ship had, (0, 1, 0).
  brevane_protocol::WarpTrajectory planned = brevane_protocol::plan_warp(source, target, 5000);
  planned.initial_heading = Vec3{0, 1, 0};
  EXPECT_EQ(*flight.warp, planned);
  EXPECT_FALSE(pilot.controls.has_value());
  EXPECT_TRUE(flight.mode.is<NavigationMode::Stop>());
  EXPECT_EQ(flight.velocity, (Vec3{0, 0, 0}));
  EXPECT_EQ(flight.acceleration, (Vec3{0, 0, 0}));
  EXPECT_EQ(flight.angular_velocity, (Vec3{0, 0, 0}));
  EXPECT_EQ(flight.updated_at_ms, 5000u);
  EXPECT_EQ(flight.position, source);
  EXPECT_EQ(flight.heading, (Vec3{0, 1, 0}));
  EXPECT_TRUE(pilot.view.location.is<Location::Belt>());  // the caller moves it in transit

  // A docked fixture pilot is refused and gets no leg recorded.
  Pilot grounded = fixtures::docked_pilot("carol");
  EXPECT_FALSE(flight::begin_warp(grounded, Destination::Belt{}, 1).ok());
  EXPECT_FALSE(grounded.warp.has_value());
}

// ---- validate_mode -------------------------------------------------------------------------

World navigation_world() {
  World world = default_world();  // the catalog belt: asteroid 1 in system 1, 37 in system 2
  // alice, bob and carol share the fixture's belt position at the origin; only carol is moved to
  // system 2.
  world.pilots["alice"] = fixtures::belt_pilot("alice", {0, 0, 0});
  world.pilots["bob"] = fixtures::belt_pilot("bob", {0, 0, 0});
  world.pilots["carol"] = fixtures::belt_pilot("carol", {0, 0, 0});
  world.pilots["carol"].view.system_id = 2;
  // dave stays docked while erin is moved to Station, giving one ship out of normal space and one
  // in it.
  world.pilots["dave"] = fixtures::docked_pilot("dave");
  world.pilots["erin"] = fixtures::docked_pilot("erin");
  world.pilots["erin"].view.location = Location::Station{};
  return world;
}

TEST(FlightTest, ValidateModeChecksRangesAndTargets) {
  const World world = navigation_world();
  // Index 36 holds asteroid 37, which must lie in system 2 for the "another system" case.
  ASSERT_EQ(world.asteroids[36].system_id, 2u);
  const NavigationTarget station = NavigationTarget::Station{};
  struct Case {
    NavigationMode mode;
    const char* error;  // "" when accepted
  };
  // Orbit and KeepRange radii are accepted from 100 to 10000 m inclusive, and NaN and infinities
  // count as out of range. FlyTo accepts each coordinate up to ±1.495978707e13 m inclusive, a box
  // rather than a sphere, since the first FlyTo case is longer than that. Targets resolve from
  // alice in system 1: gate 101 and asteroid 1 are here, gate 202 and asteroid 37 elsewhere, and
  // erin at Station counts as normal space while dave does not.
  const Case cases[] = {
      {NavigationMode::Stop{}, ""},
      {NavigationMode::Manual{}, "use PilotInput for manual flight"},
      {NavigationMode::Approach{NavigationTarget::Belt{}}, ""},
      {NavigationMode::Orbit{station, 100}, ""},
      {NavigationMode::Orbit{station, 10000}, ""},
      {NavigationMode::Orbit{station, 99.999}, "orbit radius must be 100-10000 meters"},
      {NavigationMode::Orbit{station, 10000.001}, "orbit radius must be 100-10000 meters"},
      {NavigationMode::Orbit{station, NaN}, "orbit radius must be 100-10000 meters"},
      {NavigationMode::Orbit{station, INF}, "orbit radius must be 100-10000 meters"},
      // The range is tested before the target.
      {NavigationMode::Orbit{NavigationTarget::Gate{7}, 50}, "orbit radius must be 100-10000 meters"},
      {NavigationMode::KeepRange{station, 100}, ""},
      {NavigationMode::KeepRange{station, 99}, "range must be 100-10000 meters"},
      {NavigationMode::KeepRange{station, -INF}, "range must be 100-10000 meters"},
      {NavigationMode::FlyTo{{1.495978707e13, -1.495978707e13, 0}}, ""},
      {NavigationMode::FlyTo{{0, 1.4959787070001e13, 0}}, "flight destination must be finite and within sector bounds"},
      {NavigationMode::FlyTo{{0, 0, NaN}}, "flight destination must be finite and within sector bounds"},
      {NavigationMode::Approach{NavigationTarget::Gate{101}}, ""},
      {NavigationMode::Approach{NavigationTarget::Gate{202}}, "gate is in another system"},
      {NavigationMode::Approach{NavigationTarget::Gate{7}}, "gate not found"},
      {NavigationMode::Approach{NavigationTarget::Asteroid{1}}, ""},
      {NavigationMode::Approach{NavigationTarget::Asteroid{37}}, "asteroid is in another system"},
      {NavigationMode::Approach{NavigationTarget::Asteroid{500}}, "asteroid not found"},
      {NavigationMode::KeepRange{NavigationTarget::Pilot{"bob"}, 500}, ""},
      {NavigationMode::Approach{NavigationTarget::Pilot{"erin"}}, ""},
      {NavigationMode::Approach{NavigationTarget::Pilot{"alice"}}, "cannot navigate relative to yourself"},
      {NavigationMode::Approach{NavigationTarget::Pilot{"zed"}}, "target pilot not found"},
      {NavigationMode::Approach{NavigationTarget::Pilot{"carol"}}, "target pilot is in another system"},
      {NavigationMode::Approach{NavigationTarget::Pilot{"dave"}}, "target ship is not in normal space"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    // Every case acts as alice, so self-navigation is tested by targeting alice.
    EXPECT_EQ(message_of(flight::validate_mode(cases[i].mode, "alice", world)), cases[i].error);
  }
}

TEST(FlightTest, ValidateModeWithAMissingActingPilotIsAnInternalError) {
  const World world = navigation_world();
  // Approach to a gate needs the acting pilot, so the unknown name "ghost" is refused.
  EXPECT_FALSE(flight::validate_mode(NavigationMode::Approach{NavigationTarget::Gate{101}}, "ghost", world).ok());
  // Modes that need nothing of the acting pilot do not look it up.
  EXPECT_TRUE(flight::validate_mode(NavigationMode::Stop{}, "ghost", world).ok());
}

// ---- manual input --------------------------------------------------------------------------

TEST(FlightTest, ValidateInputWantsFiniteComponentsWithinOne) {
  struct Case {
    Vec3 translation;
    Vec3 rotation;
    bool ok;
  };
  // Each component must lie within -1..1 inclusive: a 1 or -1 passes, 1.0000001 fails, and NaN or
  // infinity fails on either vector with the same message.
  const Case cases[] = {
      {{1, 1, 0}, {-1, -1, -1}, true},
      {{0, 0, 0}, {0, 0, 1.0000001}, false},
      {{-1.0000001, 0, 0}, {0, 0, 0}, false},
      {{0, NaN, 0}, {0, 0, 0}, false},
      {{0, 0, 0}, {INF, 0, 0}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const auto status = flight::validate_input(cases[i].translation, cases[i].rotation);
    EXPECT_EQ(status.ok(), cases[i].ok);
    if (!cases[i].ok) {
      EXPECT_EQ(message_of(status), "piloting input components must be finite within -1..1");
    }
  }
}

TEST(FlightTest, ControlsCutLongVectorsAndExpireAfterHalfASecond) {
  // Translation (1, 1, 0) has length √2 and is scaled to unit length, giving √0.5 ≈ 0.7071 on x
  // and y. Rotation (0, 0.6, 0.8) already has length 1. Input lasts 500 ms, so a start at 1000
  // expires at 1500.
  const ControlInput input = flight::controls({1, 1, 0}, {0, 0.6, 0.8}, 1000);
  expect_near(input.translation, {std::sqrt(0.5), std::sqrt(0.5), 0}, 1e-15);
  EXPECT_NEAR(input.translation[0], 0.7071, 1e-4);
  EXPECT_EQ(input.rotation, (Vec3{0, 0.6, 0.8}));  // length 1 stays as it is
  EXPECT_EQ(input.expires_at_ms, 1500u);
  // Near the top of the range the expiry saturates at the maximum instead of wrapping past zero.
  EXPECT_EQ(flight::controls({0, 0, 0}, {0, 0, 0}, std::numeric_limits<std::uint64_t>::max() - 10).expires_at_ms,
            std::numeric_limits<std::uint64_t>::max());
}

// ---- orientation ---------------------------------------------------------------------------

TEST(FlightTest, RotateTurnsVectorsByTheQuaternion) {
  const double h = std::sqrt(0.5);
  // The identity must return the vector unchanged, so the tolerance is zero.
  expect_near(flight::rotate(IDENTITY, {1, 2, 3}), {1, 2, 3}, 0);
  expect_near(flight::rotate({0, 0, h, h}, {1, 0, 0}), {0, 1, 0}, 1e-15);    // quarter turn about Z
  expect_near(flight::rotate({h, 0, 0, h}, {0, 1, 0}), {0, 0, 1}, 1e-15);    // quarter turn about X
  expect_near(flight::rotate({0, 0, 1, 0}, {1, 0, 0}), {-1, 0, 0}, 1e-15);   // half turn about Z
}

TEST(FlightTest, AlignBringsTheForwardAxisOntoTheHeading) {
  const double h = std::sqrt(0.5);
  struct Case {
    const char* name;
    Quat q;
    Vec3 heading;
    Vec3 forward;
  };
  // Each case rotates +X by the aligned quaternion and expects the unit heading: the unnormalised
  // heading (0, 0, 5) gives (0, 0, 1), and a zero heading is read as +X. The result must also stay
  // a unit quaternion.
  const Case cases[] = {
      {"behind", IDENTITY, {-1, 0, 0}, {-1, 0, 0}},
      {"unnormalised", IDENTITY, {0, 0, 5}, {0, 0, 1}},
      {"oblique", {0, 0, h, h}, {1, -1, 1}, {1 / std::sqrt(3.0), -1 / std::sqrt(3.0), 1 / std::sqrt(3.0)}},
      // Facing +Y and turned back: the helper axis must switch to Z.
      {"behind along Y", {0, 0, h, h}, {0, -1, 0}, {0, -1, 0}},
      {"zero heading means +X", {0, 0, h, h}, {0, 0, 0}, {1, 0, 0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Quat q = flight::align(tc.q, tc.heading);
    expect_near(flight::rotate(q, {1, 0, 0}), tc.forward, 1e-12);
    EXPECT_NEAR(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1.0, 1e-15);
  }
  // The half turn from identity to -X is about (1, 0, 0) x (0, 1, 0) = (0, 0, 1).
  EXPECT_EQ(flight::align(IDENTITY, {-1, 0, 0}), (Quat{0, 0, 1, 0}));
  // Facing mostly along Y, the half turn is about an axis in the XY plane (f x Z), which
  // flips the ship's own Z axis; a turn about Z would leave it in place.
  const Vec3 steep = {0.3, std::sqrt(1 - 0.09), 0};
  // From the identity, aligning to a heading in the XY plane turns about Z, so the ship's own Z
  // axis stays at +Z.
  const Quat facing = flight::align(IDENTITY, steep);
  expect_near(flight::rotate(facing, {0, 0, 1}), {0, 0, 1}, 1e-12);
  const Quat turned = flight::align(facing, {-steep[0], -steep[1], 0});
  expect_near(flight::rotate(turned, {1, 0, 0}), {-steep[0], -steep[1], 0}, 1e-12);
  expect_near(flight::rotate(turned, {0, 0, 1}), {0, 0, -1}, 1e-12);
}

// ---- spatial migration ---------------------------------------------------------------------

World old_world() {
  // Version 1 marks the old layout. Its one asteroid sits 500 m along x from the old belt centre
  // at (6200, 0, 0).
  World world = default_world();
  world.spatial_version = 1;
  world.asteroids = {brevane_protocol::Asteroid{1, 1, "Rock", {6200 + 500, -100, 300}, 100, 7}};
  world.belt_ore = 7;
  return world;
}

// A pilot in mid-flight with every motion field set, an Orbit mode and a planned warp, so the
// migration's resets and what it keeps are both visible.
Pilot flying(const std::string& name, const Vec3& position, std::uint32_t system_id) {
  Pilot pilot = fixtures::belt_pilot(name, position);
  pilot.view.system_id = system_id;
  FlightState& flight = *pilot.view.flight;
  flight.velocity = {3, 4, 5};
  flight.acceleration = {1, 1, 1};
  flight.heading = {0, 0, 1};
  flight.orientation = {0, -std::sqrt(0.5), 0, std::sqrt(0.5)};
  flight.angular_velocity = {0, 0.1, 0};
  flight.mode = NavigationMode::Orbit{NavigationTarget::Belt{}, 500};
  flight.warp = brevane_protocol::plan_warp({0, 0, 0}, {1e6, 0, 0}, 10);
  return pilot;
}

TEST(FlightTest, MigrationReanchorsShipsToTheNearestOldLandmark) {
  World world = old_world();
  const Vec3 gate101 = brevane_protocol::gates()[0].position;
  const Vec3 gate202 = brevane_protocol::gates()[2].position;
  struct Case {
    const char* name;
    Vec3 old_position;
    std::uint32_t system_id;
    Vec3 new_position;
  };
  // Old landmarks are the station point (-4500, 0, 0), the belt centre (6200, 0, 0), gate 101 at
  // (12000, 0, -8000) and gate 202 at (12000, 0, 8000). A ship keeps its offset from the nearest
  // one of its own system. For example, a-belt is (480, 640, 0) from the belt centre, 800 m off,
  // and keeps that offset from 299195741400; c-tie at 850 is 5350 m from both station and belt.
  const Case cases[] = {
      {"a-belt", {6200 + 480, 640, 0}, 1, {299195741400 + 480, 640, 0}},  // 800 m off the belt centre
      {"b-station", {-4500, 0, 0}, 1, {-4500, 0, 0}},
      // Equally far from the station point and the old belt centre: the station wins.
      {"c-tie", {850, 0, 0}, 1, {850, 0, 0}},
      {"d-gate", {12000 - 30, 0, -8000 + 40}, 1, {gate101[0] - 30, 0, gate101[2] + 40}},
      // Old gate 202's spot in system 1, where that gate is not: the old belt is nearest.
      {"e-foreign", {12000, 0, 8000}, 1, {12000 - 6200 + 299195741400, 0, 8000}},
      {"f-system2", {12000, 5, 8000}, 2, {gate202[0], 5, gate202[2]}},
  };
  // Each pilot is keyed by its case name, so all cases are migrated in one call.
  for (const Case& tc : cases) world.pilots[tc.name] = flying(tc.name, tc.old_position, tc.system_id);

  flight::migrate_spatial(world);

  EXPECT_EQ(world.spatial_version, 2u);
  // The asteroid keeps its 500 m offset from the belt centre, carried to the new belt at
  // 299195741400.
  EXPECT_EQ(world.asteroids[0].position, (Vec3{(6700.0 - 6200.0) + 299195741400.0, -100, 300}));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const FlightState& flight = *world.pilots[tc.name].view.flight;
    EXPECT_EQ(flight.position, tc.new_position);
    EXPECT_EQ(flight.velocity, (Vec3{0, 0, 0}));
    EXPECT_EQ(flight.acceleration, (Vec3{0, 0, 0}));
    EXPECT_TRUE(flight.mode.is<NavigationMode::Stop>());
    EXPECT_FALSE(flight.warp.has_value());
    // Heading, spin and location survive; only translation, mode and warp are reset.
    EXPECT_EQ(flight.heading, (Vec3{0, 0, 1}));
    EXPECT_EQ(flight.angular_velocity, (Vec3{0, 0.1, 0}));
    EXPECT_TRUE(world.pilots[tc.name].view.location.is<Location::Belt>());
  }

  // A second run on the now version 2 world must change nothing; first_difference shows where the
  // two JSON forms first differ.
  const World once = world;
  flight::migrate_spatial(world);
  EXPECT_TRUE(world == once) << brevane_testing::first_difference(write_world_json(world), write_world_json(once));
}

TEST(FlightTest, MigrationReplansWarpsFromTheWallClock) {
  World world = old_world();
  Pilot cruising = flying("a", {6200 + 1000, 0, 0}, 1);
  cruising.view.location = Location::InTransit{Destination::Station{}, 42};
  world.pilots["a"] = cruising;
  Pilot unplaced = fixtures::docked_pilot("b");  // in transit without a flight state
  unplaced.view.location = Location::InTransit{Destination::Gate{101}, 42};
  world.pilots["b"] = unplaced;
  Pilot docked = fixtures::docked_pilot("c");
  world.pilots["c"] = docked;

  // Replanned warps start at the wall clock of the migration, so the start is bracketed by
  // readings taken around the call.
  const std::uint64_t before = now_ms();
  flight::migrate_spatial(world);
  const std::uint64_t after = now_ms();

  const Pilot& a = world.pilots["a"];
  ASSERT_TRUE(a.warp.has_value());
  EXPECT_GE(a.warp->started_ms, before);
  EXPECT_LE(a.warp->started_ms, after);
  // a was 1000 m past the old belt centre on x and keeps that offset from the new belt.
  EXPECT_EQ(a.warp->source, (Vec3{299195741400 + 1000, 0, 0}));
  EXPECT_EQ(a.warp->target, flight::berth("a", Destination::Station{}, ShipClass::pioneer));
  ASSERT_TRUE(a.view.flight->warp.has_value());
  EXPECT_EQ(a.view.flight->warp->started_at_ms, a.warp->started_ms);
  EXPECT_EQ(a.view.flight->warp->initial_heading, (Vec3{0, 0, 1}));
  // The stored arrival 42 is replaced by the new trajectory's arrival.
  EXPECT_EQ(a.view.location,
            (Location{Location::InTransit{Destination::Station{}, a.view.flight->warp->arrives_at_ms}}));

  // Without a flight state the ship starts from the station berth (in transit to a gate).
  const Pilot& b = world.pilots["b"];
  ASSERT_TRUE(b.warp.has_value());
  EXPECT_EQ(b.warp->source, flight::berth("b", Destination::Station{}, ShipClass::pioneer));
  EXPECT_EQ(b.warp->target, flight::berth("b", Destination::Gate{101}, ShipClass::pioneer));
  EXPECT_EQ(b.view.location,
            (Location{Location::InTransit{Destination::Gate{101}, b.view.flight->warp->arrives_at_ms}}));

  // A docked ship without a flight state is left without one.
  EXPECT_TRUE(world.pilots["c"] == docked) << "the docked pilot changed";
}

// default_world counts as already migrated, so even a ship at the old belt centre with an arrival
// of 42 is left as it is.
TEST(FlightTest, MigrationLeavesACurrentWorldAlone) {
  World world = default_world();
  world.pilots["a"] = flying("a", {6200, 0, 0}, 1);
  world.pilots["a"].view.location = Location::InTransit{Destination::Belt{}, 42};
  const World before = world;
  flight::migrate_spatial(world);
  EXPECT_TRUE(world == before) << brevane_testing::first_difference(write_world_json(world), write_world_json(before));
}

// ---- advance -------------------------------------------------------------------------------

constexpr std::uint64_t T0 = 1700000000000;
// 100 AU in metres, the bound each coordinate is held within.
constexpr double SECTOR = 1.495978707e13;

double length(const Vec3& v) { return brevane_protocol::vec3_length(v); }

// A pilot of system 2 (no planet) in open space flying `mode` at `velocity`, last advanced at T0.
Pilot cruising(const std::string& name, const Vec3& position, const Vec3& velocity, const NavigationMode& mode,
               ShipClass ship_class = ShipClass::pioneer) {
  Pilot pilot = fixtures::belt_pilot(name, position, ship_class);
  pilot.view.system_id = 2;
  pilot.view.location = Location::Station{};
  pilot.view.flight->velocity = velocity;
  pilot.view.flight->mode = mode;
  // Setting the last advance to T0 makes a call advance(world, T0 + n) a step of exactly n ms.
  pilot.view.flight->updated_at_ms = T0;
  return pilot;
}

// Pilots are keyed by view name, so a later pilot with the same name replaces an earlier one.
World world_of(std::initializer_list<Pilot> pilots) {
  World world = default_world();
  for (const Pilot& pilot : pilots) world.pilots[pilot.view.name] = pilot;
  return world;
}

// at throws for an unknown name, so a lookup can never insert a pilot into the world.
const FlightState& flight_of(const World& world, const std::string& name) { return *world.pilots.at(name).view.flight; }

// A destination 1e9 m along +X, far enough that the first steps from the origin are full thrust
// along +X.
const NavigationMode FAR_AWAY = NavigationMode::FlyTo{{1e9, 0, 0}};

TEST(FlightAdvance, ThrustFallsWithLoadAndHullMass) {
  struct Case {
    const char* name;
    ShipClass ship_class;
    std::uint64_t ore;
    double acceleration;
  };
  // Pioneer acceleration falls from 150 m/s² empty to 100 m/s² with 1000 ore, 120 at 500; 5000 ore
  // is treated as 1000. The hauler and monolith rows pin the heavier hulls' figures.
  const Case cases[] = {
      {"pioneer empty", ShipClass::pioneer, 0, 150},
      {"pioneer half full", ShipClass::pioneer, 500, 120},
      {"pioneer full", ShipClass::pioneer, 1000, 100},
      {"pioneer over full counts as full", ShipClass::pioneer, 5000, 100},
      {"hauler empty", ShipClass::hauler, 0, 50},
      {"monolith full", ShipClass::monolith, 80000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pilot pilot = cruising("a", {0, 0, 0}, {0, 0, 0}, FAR_AWAY, c.ship_class);
    pilot.view.ore = c.ore;
    World world = world_of({pilot});
    flight::advance(world, T0 + 50);  // one step from rest, full thrust toward the destination
    const FlightState& flight = flight_of(world, "a");
    EXPECT_NEAR(length(flight.acceleration), c.acceleration, 1e-9);
    // One 50 ms step from rest gives v = a × 0.05, so an empty pioneer reaches 7.5 m/s.
    EXPECT_NEAR(flight.velocity[0], c.acceleration * 0.05, 1e-9);
  }
}

TEST(FlightAdvance, AtMostTenSecondsAreFlown) {
  World world = world_of({cruising("a", {0, 0, 0}, {600, 0, 0}, FAR_AWAY)});
  flight::advance(world, T0 + 60000);
  // A minute has passed, but at 600 m/s only 6000 m are flown, ten seconds' worth; the clock still
  // moves on to T0 + 60000.
  EXPECT_NEAR(flight_of(world, "a").position[0], 6000, 1e-6);
  EXPECT_EQ(flight_of(world, "a").updated_at_ms, T0 + 60000);
}

TEST(FlightAdvance, ClockRunningBackwardsMovesNothing) {
  Pilot manual = cruising("m", {5, 0, 0}, {50, 0, 0}, NavigationMode::Manual{});
  manual.controls = ControlInput{{1, 0, 0}, {0, 0, 1}, T0 + 400};
  World world = world_of({cruising("a", {0, 0, 0}, {600, 0, 0}, FAR_AWAY), manual});
  // The time given is a second before T0, when both ships were last advanced.
  flight::advance(world, T0 - 1000);
  EXPECT_EQ(flight_of(world, "a").position, (Vec3{0, 0, 0}));
  EXPECT_EQ(flight_of(world, "m").position, (Vec3{5, 0, 0}));
  // Manual rotation input is not applied either.
  EXPECT_EQ(flight_of(world, "m").orientation, IDENTITY);
}

TEST(FlightAdvance, StopModeRestsOnlyBelowAMillimetrePerSecond) {
  struct Case {
    const char* name;
    double speed;
    double speed_after;        // after one 50 ms step
    std::uint64_t updated_at;  // at rest the ship is not integrated
  };
  // Braking is 0.4 of full thrust, 0.4 × 150 = 60 m/s², so 5 m/s loses 3 m/s in 50 ms. 0.001 m/s
  // is still braked, reaching zero within the step, while 0.000999 m/s counts as at rest and is
  // left alone.
  const Case cases[] = {
      {"exactly 0.001 m/s is braked", 0.001, 0, T0 + 50},
      {"5 m/s brakes at 0.4 a", 5, 5 - 0.4 * 150 * 0.05, T0 + 50},
      {"0.000999 m/s is at rest", 0.000999, 0.000999, T0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pilot pilot = cruising("a", {0, 0, 0}, {c.speed, 0, 0}, NavigationMode::Stop{});
    // A leftover acceleration that must be cleared whether the ship brakes to a stop or is already
    // at rest.
    pilot.view.flight->acceleration = {1, 1, 1};
    World world = world_of({pilot});
    flight::advance(world, T0 + 50);
    const FlightState& flight = flight_of(world, "a");
    EXPECT_NEAR(flight.velocity[0], c.speed_after, 1e-12);
    EXPECT_EQ(flight.updated_at_ms, c.updated_at);
    EXPECT_TRUE(flight.mode.is<NavigationMode::Stop>());
    if (c.speed_after == 0) {
      EXPECT_EQ(flight.velocity, (Vec3{0, 0, 0}));
    }
    if (c.speed_after == 0 || c.updated_at == T0) {
      EXPECT_EQ(flight.acceleration, (Vec3{0, 0, 0}));
    }
  }
}

TEST(FlightAdvance, FlyToSnapsOntoTheDestination) {
  const Vec3 destination = {1000.5, 20, -30};
  // Half a metre short at 11 m/s, so the ship would pass the point within the second; instead it
  // is placed exactly on it, stopped, and its mode falls back to Stop.
  World world = world_of({cruising("a", {1000, 20, -30}, {11, 0, 0}, NavigationMode::FlyTo{destination})});
  flight::advance(world, T0 + 1000);
  const FlightState& flight = flight_of(world, "a");
  EXPECT_EQ(flight.position, destination);
  EXPECT_EQ(flight.velocity, (Vec3{0, 0, 0}));
  EXPECT_EQ(flight.acceleration, (Vec3{0, 0, 0}));
  EXPECT_TRUE(flight.mode.is<NavigationMode::Stop>());
}

TEST(FlightAdvance, UnresolvedTargetsStopTheShip) {
  struct Case {
    const char* name;
    NavigationTarget target;
    bool resolved;
  };
  // cruising puts the follower in system 2, so asteroid 37 and gate 202 resolve and asteroid 1 and
  // gate 101 do not; a docked pilot or one in system 3 is no target.
  const Case cases[] = {
      {"station", NavigationTarget::Station{}, true},
      {"asteroid of this system", NavigationTarget::Asteroid{37}, true},
      {"gate of this system", NavigationTarget::Gate{202}, true},
      {"pilot at the belt", NavigationTarget::Pilot{"flying"}, true},
      {"pilot that has just docked", NavigationTarget::Pilot{"docked"}, false},
      {"pilot in another system", NavigationTarget::Pilot{"elsewhere"}, false},
      {"unknown pilot", NavigationTarget::Pilot{"nobody"}, false},
      {"asteroid of another system", NavigationTarget::Asteroid{1}, false},
      {"unknown asteroid", NavigationTarget::Asteroid{999}, false},
      {"gate of another system", NavigationTarget::Gate{101}, false},
      {"unknown gate", NavigationTarget::Gate{7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pilot docked = cruising("docked", {0, 0, 0}, {0, 0, 0}, NavigationMode::Stop{});
    docked.view.location = Location::Docked{};
    Pilot elsewhere = cruising("elsewhere", {0, 0, 0}, {0, 0, 0}, NavigationMode::Stop{});
    elsewhere.view.system_id = 3;
    // The follower is 5e6 m out at 100 m/s, so a resolved target means full thrust of 150 m/s².
    World world = world_of({cruising("a", {5e6, 0, 0}, {100, 0, 0}, NavigationMode::Approach{c.target}), docked,
                            elsewhere, cruising("flying", {0, 0, 0}, {0, 0, 0}, NavigationMode::Stop{})});
    flight::advance(world, T0 + 50);
    const FlightState& flight = flight_of(world, "a");
    if (c.resolved) {
      EXPECT_TRUE(flight.mode.is<NavigationMode::Approach>());
      EXPECT_NEAR(length(flight.acceleration), 150, 1e-9);  // full thrust toward the target
    } else {
      EXPECT_TRUE(flight.mode.is<NavigationMode::Stop>());
      // An unresolved target drops to Stop in the same step and brakes at 60 m/s²: 100 - 3 = 97
      // m/s after 50 ms.
      EXPECT_NEAR(flight.velocity[0], 100 - 0.4 * 150 * 0.05, 1e-9);
    }
  }
}

TEST(FlightAdvance, SteeringSeesOtherShipsAsTheyWereBeforeTheAdvance) {
  // "m" completes a jump into system 2 during this advance. Whether a follower is moved before
  // or after it, the follower sees it still jumping, so its target is not yet in normal space.
  for (const char* follower : {"a", "z"}) {
    SCOPED_TRACE(follower);
    Pilot jumper = cruising("m", {0, 0, 0}, {0, 0, 0}, NavigationMode::Stop{});
    jumper.view.system_id = 1;
    jumper.view.location = Location::Jumping{101, T0};
    World world = world_of(
        {jumper, cruising(follower, {1e6, 0, 0}, {10, 0, 0}, NavigationMode::Approach{NavigationTarget::Pilot{"m"}})});
    flight::advance(world, T0 + 50);
    // After the advance the jumper is in system 2 at Station, yet the follower has already given
    // up the chase.
    EXPECT_TRUE(world.pilots.at("m").view.location.is<Location::Station>());
    EXPECT_EQ(world.pilots.at("m").view.system_id, 2u);
    EXPECT_TRUE(flight_of(world, follower).mode.is<NavigationMode::Stop>());
  }
}

TEST(FlightAdvance, WarpsFollowTheirTrajectoryAndArrive) {
  struct Case {
    const char* name;
    Destination destination;
    bool at_belt;
  };
  const Case cases[] = {
      {"to the belt", Destination::Belt{}, true},
      {"to the station", Destination::Station{}, false},
      {"to a gate", Destination::Gate{202}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Heading +Z becomes the trajectory's initial heading in begin_warp.
    Pilot pilot = cruising("a", {3e9, 0, 0}, {0, 0, 0}, NavigationMode::Stop{});
    pilot.view.flight->heading = {0, 0, 1};
    ASSERT_TRUE(flight::begin_warp(pilot, c.destination, T0).ok());
    const brevane_protocol::WarpTrajectory planned = *pilot.view.flight->warp;
    // begin_warp leaves the location to its caller, so the test sets InTransit with the planned
    // arrival itself.
    pilot.view.location = Location::InTransit{c.destination, planned.arrives_at_ms};
    World world = world_of({pilot});

    const std::uint64_t midway = T0 + 3000;
    // Mid-warp the ship is placed exactly on the trajectory's sample for that time, with its
    // orientation turned to face the sampled heading.
    flight::advance(world, midway);
    const Pilot& flying = world.pilots.at("a");
    EXPECT_EQ(flying.view.location, (Location{Location::InTransit{c.destination, planned.arrives_at_ms}}));
    EXPECT_EQ(flying.view.flight->position, brevane_protocol::sample_warp(planned, midway).position);
    EXPECT_EQ(flying.view.flight->velocity, brevane_protocol::sample_warp(planned, midway).velocity);
    EXPECT_EQ(flying.view.flight->heading, brevane_protocol::sample_warp_heading(planned, midway));
    expect_near(flight::rotate(flying.view.flight->orientation, {1, 0, 0}), flying.view.flight->heading, 1e-12);
    EXPECT_EQ(flying.view.flight->updated_at_ms, midway);

    // At the planned arrival the ship sits on the destination berth at rest and both warp records
    // are cleared. It counts as Belt only for a belt destination; station and gate arrivals count
    // as Station.
    flight::advance(world, planned.arrives_at_ms);
    const Pilot& arrived = world.pilots.at("a");
    EXPECT_EQ(arrived.view.flight->position, flight::berth("a", c.destination, ShipClass::pioneer));
    EXPECT_EQ(arrived.view.flight->velocity, (Vec3{0, 0, 0}));
    EXPECT_FALSE(arrived.view.flight->warp.has_value());
    EXPECT_FALSE(arrived.warp.has_value());
    EXPECT_EQ(arrived.view.location.is<Location::Belt>(), c.at_belt);
    EXPECT_EQ(arrived.view.location.is<Location::Station>(), !c.at_belt);
  }
}

TEST(FlightAdvance, AWarpWithoutARecordedLegGetsOneFromItsArrival) {
  struct Case {
    const char* name;
    std::uint64_t arrives_at;
    std::uint64_t started;
  };
  // A leg is rebuilt from the current position to the belt berth, starting 6000 ms before the
  // arrival: T0 + 4000 gives T0 - 2000, while an arrival at 3000 ms would start below zero and is
  // held at 0.
  const Case cases[] = {
      {"six seconds before arrival", T0 + 4000, T0 - 2000},
      {"never before the epoch", 3000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vec3 start = {-4000, 0, 1000};
    Pilot pilot = cruising("a", start, {0, 0, 0}, NavigationMode::Stop{});
    pilot.view.location = Location::InTransit{Destination::Belt{}, c.arrives_at};
    World world = world_of({pilot});
    // A time before the arrival in both cases, so the ship is still mid-warp.
    const std::uint64_t now = std::min(c.arrives_at - 1000, T0);
    flight::advance(world, now);
    const Pilot& flying = world.pilots.at("a");
    const Vec3 berth = flight::berth("a", Destination::Belt{}, ShipClass::pioneer);
    EXPECT_EQ(flying.warp, (WarpPath{start, berth, c.started}));
    const brevane_protocol::WarpTrajectory planned = brevane_protocol::plan_warp(start, berth, c.started);
    EXPECT_EQ(flying.view.flight->warp, planned);
    EXPECT_EQ(flying.view.flight->position, brevane_protocol::sample_warp(planned, now).position);
    EXPECT_TRUE(flying.view.location.is<Location::InTransit>());
  }
}

TEST(FlightAdvance, GateJumpsArriveAtTheFarGate) {
  struct Case {
    const char* name;
    std::uint64_t gate_id;
    std::uint64_t now;
    bool arrives;
  };
  // Arrival is due at T0: 70 s late still arrives, 1 ms early does nothing, and gate 999 never
  // resolves, so that ship stays jumping.
  const Case cases[] = {
      {"arrival", 101, T0, true},
      {"arrival a little late", 101, T0 + 70000, true},
      {"one millisecond early", 101, T0 - 1, false},
      {"unknown gate stays jumping", 999, T0 + 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pilot pilot = cruising("a", {8 * AU, 0, -4 * AU}, {0, 0, 0}, NavigationMode::Stop{});
    pilot.view.system_id = 1;
    pilot.view.location = Location::Jumping{c.gate_id, T0};
    pilot.view.locked_asteroid = 7;
    pilot.view.flight->heading = {0, 0, -1};
    pilot.view.flight->orientation = {0, std::sqrt(0.5), 0, std::sqrt(0.5)};
    // An older last-advance time that must survive unchanged when the jump has not arrived, since
    // the whole world is compared.
    pilot.view.flight->updated_at_ms = T0 - 10000;
    World world = world_of({pilot});
    const World before = world;
    flight::advance(world, c.now);
    if (!c.arrives) {
      // A pilot still jumping is not moved or re-stamped at all.
      EXPECT_EQ(world, before);
      continue;
    }
    const brevane_protocol::PilotView& view = world.pilots.at("a").view;
    EXPECT_EQ(view.system_id, 2u);
    EXPECT_EQ(view.location, (Location{Location::Station{}}));
    // The jump drops the lock and lands the ship on the berth of gate 201, the far end of gate
    // 101.
    EXPECT_FALSE(view.locked_asteroid.has_value());
    EXPECT_EQ(view.flight->position, flight::berth("a", Destination::Gate{201}, ShipClass::pioneer));
    EXPECT_EQ(view.flight->velocity, (Vec3{0, 0, 0}));
    EXPECT_TRUE(view.flight->mode.is<NavigationMode::Stop>());
    EXPECT_EQ(view.flight->updated_at_ms, c.now);
    EXPECT_EQ(view.flight->heading, (Vec3{0, 0, -1}));  // the ship keeps its attitude
    EXPECT_EQ(view.flight->orientation, pilot.view.flight->orientation);
  }
}

TEST(FlightAdvance, ManualInputDrivesUntilItExpiresThenTheShipCoasts) {
  Pilot pilot = cruising("a", {100, 0, 0}, {0, 0, 0}, NavigationMode::Manual{});
  pilot.view.flight->updated_at_ms = 1000;
  // Expiry is 330 ms after the last advance at 1000.
  pilot.controls = ControlInput{{1, 0, 0}, {0, 0, 0}, 1330};  // expires within the seventh step
  World world = world_of({pilot});
  flight::advance(world, 2000);
  const Pilot& after = world.pilots.at("a");
  const FlightState& flight = *after.view.flight;
  // 330 ms at 150 m/s2 reach 49.5 m/s over 8.1675 m; 670 ms of coasting at 22.5 m/s2 lose
  // 15.075 m/s over 28.114875 m.
  expect_near(flight.velocity, {34.425, 0, 0}, 1e-9);
  expect_near(flight.position, {100 + 8.1675 + 28.114875, 0, 0}, 1e-9);
  // Once the input has expired the ship leaves Manual for Stop and its controls are dropped.
  EXPECT_TRUE(flight.mode.is<NavigationMode::Stop>());
  EXPECT_FALSE(after.controls.has_value());
  EXPECT_EQ(flight.angular_velocity, (Vec3{0, 0, 0}));
  EXPECT_EQ(flight.updated_at_ms, 2000u);
}

// Past 2^53 ms a float can no longer count single milliseconds, and far enough on not even a
// 50 ms step: manual flight must still come to an end there.
TEST(FlightAdvance, ManualFlightEndsAtTimesTooLateToCountInSteps) {
  const std::uint64_t late = std::uint64_t{1} << 62;  // steps of 50 ms vanish beside it
  Pilot pilot = cruising("a", {0, 0, 0}, {10, 0, 0}, NavigationMode::Manual{});
  pilot.view.flight->updated_at_ms = late;
  pilot.controls = ControlInput{{1, 0, 0}, {0, 0, 0}, late + 5000};
  World world = world_of({pilot});
  // Near 2^62 a double is spaced 1024 ms apart, so 50 ms steps cannot be counted; the advance must
  // still reach its end time and leave Manual once the input has expired.
  flight::advance(world, late + 10000);
  EXPECT_EQ(flight_of(world, "a").updated_at_ms, late + 10000);
  EXPECT_TRUE(flight_of(world, "a").mode.is<NavigationMode::Stop>());
}

TEST(FlightAdvance, LiveManualInputTurnsTheShipAndKeepsControl) {
  Pilot pilot = cruising("a", {0, 0, 0}, {0, 0, 0}, NavigationMode::Manual{});
  pilot.controls = ControlInput{{0, 0, 0}, {0, 0, 1}, T0 + 500};
  World world = world_of({pilot});
  flight::advance(world, T0 + 400);  // 0.4 s at pi/2 rad/s about the ship's own Z
  const Pilot& after = world.pilots.at("a");
  // The heading turns by 0.4 × π/2 = 0.2π rad in the XY plane, from +X toward +Y.
  const double angle = 0.4 * M_PI / 2;
  expect_near(after.view.flight->heading, {std::cos(angle), std::sin(angle), 0}, 1e-12);
  expect_near(after.view.flight->angular_velocity, {0, 0, M_PI / 2}, 1e-15);
  EXPECT_TRUE(after.view.flight->mode.is<NavigationMode::Manual>());
  // The input lasts until T0 + 500, so after 400 ms the ship is still under manual control.
  EXPECT_TRUE(after.controls.has_value());
  EXPECT_EQ(after.view.flight->velocity, (Vec3{0, 0, 0}));  // no thrust, nothing to coast

  // Without any input the ship coasts the whole window and leaves manual flight.
  Pilot idle = cruising("b", {0, 0, 0}, {10, 0, 0}, NavigationMode::Manual{});
  World idle_world = world_of({idle});
  flight::advance(idle_world, T0 + 200);
  // Idle manual flight coasts at 0.15 × 150 = 22.5 m/s² for 0.2 s: 10 - 4.5 = 5.5 m/s.
  expect_near(flight_of(idle_world, "b").velocity, {10 - 0.15 * 150 * 0.2, 0, 0}, 1e-9);
  EXPECT_TRUE(flight_of(idle_world, "b").mode.is<NavigationMode::Stop>());
}

TEST(FlightAdvance, ShipsAreHeldInsideTheSector) {
  Pilot manual = cruising("manual", {2e13, 0, 0}, {0, 0, 0}, NavigationMode::Manual{});
  manual.controls = ControlInput{{1, 0, 0}, {0, 0, 0}, T0 + 10000};
  struct Case {
    const char* name;
    Pilot pilot;
    Vec3 position;
    bool stops;
  };
  // Each coordinate is clamped to ±SECTOR and motion is zeroed there; a ship already outside, at
  // 2e13, is brought back onto the bound. Autopilot and coasting ships drop to Stop, while a
  // manually thrusting ship keeps Manual.
  const Case cases[] = {
      {"autopilot",
       cruising("keep", {2e13, 0, 0}, {0, 0, 0}, NavigationMode::KeepRange{NavigationTarget::Station{}, 500}),
       {SECTOR, 0, 0},
       true},
      {"coasting out",
       cruising("coast", {5, 7, -SECTOR + 1}, {0, 0, -600}, NavigationMode::Stop{}),
       {5, 7, -SECTOR},
       true},
      {"manual thrust outward", manual, {SECTOR, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world = world_of({c.pilot});
    flight::advance(world, T0 + 1000);
    const FlightState& flight = flight_of(world, c.pilot.view.name);
    EXPECT_EQ(flight.position, c.position);
    EXPECT_EQ(flight.velocity, (Vec3{0, 0, 0}));
    EXPECT_EQ(flight.acceleration, (Vec3{0, 0, 0}));
    EXPECT_EQ(flight.mode.is<NavigationMode::Stop>(), c.stops);
    EXPECT_EQ(flight.mode.is<NavigationMode::Manual>(), !c.stops);
  }
}

TEST(FlightAdvance, HullsAreKeptOutOfThePlanet) {
  // The top of system 1's planet: 6000000 m of radius centred 6120000 m below the origin.
  constexpr double GROUND_Y = -120000;
  Pilot diving = cruising("manual", {0, GROUND_Y + 60, 0}, {0, -50, 0}, NavigationMode::Manual{});
  diving.controls = ControlInput{{0, -1, 0}, {0, 0, 0}, T0 + 10000};  // thrust along the ship's -Y: down
  struct Case {
    const char* name;
    Pilot pilot;
    std::uint32_t system_id;
    bool pushed;
  };
  const Case cases[] = {
      {"autopilot into the core",
       cruising("core", {300, GROUND_Y + 40, 0}, {0, 0, 0}, NavigationMode::FlyTo{{0, -6120000, 0}}), 1, true},
      {"sliding down at a slant", cruising("slide", {0, GROUND_Y + 25, 0}, {40, -200, 0}, NavigationMode::Stop{}), 1,
       true},
      {"manual thrust down", diving, 1, true},
      {"no planet in system 2", cruising("through", {0, GROUND_Y + 25, 0}, {0, -200, 0}, NavigationMode::Stop{}), 2,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pilot pilot = c.pilot;
    pilot.view.system_id = c.system_id;
    World world = world_of({pilot});
    // Checked after every 100 ms advance over three seconds, so a hull below the ground at any
    // sample fails at that time.
    for (std::uint64_t t = T0 + 100; t <= T0 + 3000; t += 100) {
      flight::advance(world, t);
      const FlightState& flight = flight_of(world, pilot.view.name);
      const surface::Geometry g = surface::geometry(flight, ShipClass::pioneer);
      if (!c.pushed) {
        // In system 2 nothing holds the ship up, so the first sample already finds its hull
        // reaching past the ground height.
        EXPECT_LT(g.altitude_m - g.reach_m, 0);
        break;
      }
      const double clearance = g.altitude_m - g.reach_m;
      // Up to a micrometre of overlap is allowed for rounding.
      ASSERT_GE(clearance, -1e-6) << "at " << t - T0 << " ms";
      // On the ground nothing moves into it.
      if (clearance <= 1e-6) {
        ASSERT_GE(dot_product(flight.velocity, g.up), -1e-9) << "at " << t - T0 << " ms";
      }
    }
    if (c.pushed) {
      const surface::Geometry g = surface::geometry(flight_of(world, pilot.view.name), ShipClass::pioneer);
      EXPECT_LE(g.altitude_m - g.reach_m, 1e-3);  // it did come down onto the ground
    }
  }
}

// Simulated seconds of one pilot's flight in 250 ms advances, with the distance to `centre`
// sampled after each; the ship is "a".
std::vector<double> distances_over(World& world, double seconds, const Vec3& centre) {
  std::vector<double> distances;
  // Four samples a second, so 180 s give 720 distances and the last 240 cover the final minute.
  for (std::uint64_t t = T0 + 250; t <= T0 + static_cast<std::uint64_t>(seconds * 1000); t += 250) {
    flight::advance(world, t);
    distances.push_back(brevane_protocol::vec3_distance(flight_of(world, "a").position, centre));
  }
  return distances;
}

TEST(FlightAdvance, RangeKeepingModesSettleAtTheirDistance) {
  const Vec3 rock = brevane_protocol::asteroid_catalog(100000)[40].position;  // asteroid 41, system 2
  struct Case {
    const char* name;
    NavigationMode mode;
    Vec3 start;
    Vec3 centre;
    double distance;
    double tolerance;    // of the distance over the last minute
    double speed;        // the settled speed relative to the centre
    double speed_slack;  // the range modes dither about their mark by up to a step's thrust
  };
  // Approach stops 150 m from the belt centre, KeepRange settles on its range from inside or
  // outside, and the orbit holds 2000 m within 10 m while circling at 0.55 × √300000 ≈ 301.2 m/s.
  const Case cases[] = {
      {"approach the belt",
       NavigationMode::Approach{NavigationTarget::Belt{}},
       {299195741400.0 + 6000, 800, 0},
       {299195741400.0, 0, 0},
       150,
       1,
       0,
       10},
      {"keep range closing in",
       NavigationMode::KeepRange{NavigationTarget::Asteroid{41}, 1000},
       {rock[0] + 7000, rock[1], rock[2] - 2000},
       rock,
       1000,
       1,
       0,
       10},
      {"keep range backing off",
       NavigationMode::KeepRange{NavigationTarget::Station{}, 5000},
       {-4500 + 300, 0, 100},
       {-4500, 0, 0},
       5000,
       1,
       0,
       10},
      // 0.55 x sqrt(2000 x 150) m/s along the horizontal tangent.
      {"orbit the station",
       NavigationMode::Orbit{NavigationTarget::Station{}, 2000},
       {-4500 + 6000, 0, 0},
       {-4500, 0, 0},
       2000,
       10,
       0.55 * std::sqrt(2000.0 * 150),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world = world_of({cruising("a", c.start, {0, 0, 0}, c.mode)});
    const std::vector<double> distances = distances_over(world, 180, c.centre);
    // Only the last minute must hold the distance, leaving two minutes to settle.
    for (std::size_t i = distances.size() - 240; i < distances.size(); ++i) {
      ASSERT_NEAR(distances[i], c.distance, c.tolerance) << "sample " << i;
    }
    EXPECT_NEAR(length(flight_of(world, "a").velocity), c.speed, c.speed_slack);
    // The mode is still the requested one and has not dropped to Stop.
    EXPECT_EQ(flight_of(world, "a").mode, c.mode);
  }
}

TEST(FlightAdvance, OpenSpaceIsCountedByTheNearerAnchor) {
  // 149597868450 m, the midpoint on x between the station point and the belt centre.
  const double tie_x = (-4500.0 + 299195741400.0) / 2;  // equally far from both
  struct Case {
    const char* name;
    Vec3 position;
    Vec3 velocity;
    Location location;
    Location expected;
  };
  // At an exact tie the station wins; a metre past it the belt does. The moving ship starts a
  // metre on the station side but covers about 30 m in 50 ms, so the count uses the position after
  // the step.
  const Case cases[] = {
      {"tie at rest", {tie_x, 0, 0}, {0, 0, 0}, Location::Belt{}, Location::Station{}},
      {"a metre toward the belt, at rest", {tie_x + 1, 0, 0}, {0, 0, 0}, Location::Station{}, Location::Belt{}},
      {"moving across the middle", {tie_x - 1, 0, 0}, {600, 0, 0}, Location::Station{}, Location::Belt{}},
      {"docked ships stay docked", {tie_x + 1, 0, 0}, {0, 0, 0}, Location::Docked{}, Location::Docked{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pilot pilot = cruising("a", c.position, c.velocity, NavigationMode::Stop{});
    pilot.view.location = c.location;
    World world = world_of({pilot});
    flight::advance(world, T0 + 50);
    EXPECT_EQ(world.pilots.at("a").view.location, c.expected);
  }
}

// A ship that arrives at a gate berth counts as at the station on arrival, and by where it
// rests from the next advance on: gate 101's berth is nearer the belt, gate 201's the station.
TEST(FlightAdvance, ShipsArrivingAtAGateAreCountedByWhereTheyRest) {
  Pilot warping = cruising("w", {0, 0, 0}, {0, 0, 0}, NavigationMode::Stop{});
  warping.view.system_id = 1;
  ASSERT_TRUE(flight::begin_warp(warping, Destination::Gate{101}, T0).ok());
  const std::uint64_t warp_arrival = warping.view.flight->warp->arrives_at_ms;
  warping.view.location = Location::InTransit{Destination::Gate{101}, warp_arrival};
  Pilot to_system_1 = cruising("j1", {0, 0, 0}, {0, 0, 0}, NavigationMode::Stop{});
  to_system_1.view.location = Location::Jumping{201, warp_arrival};
  Pilot to_system_2 = cruising("j2", {0, 0, 0}, {0, 0, 0}, NavigationMode::Stop{});
  to_system_2.view.system_id = 1;
  to_system_2.view.location = Location::Jumping{101, warp_arrival};
  World world = world_of({warping, to_system_1, to_system_2});

  // All three ships arrive in this one advance and on arrival count as Station wherever they rest.
  flight::advance(world, warp_arrival);
  for (const char* name : {"w", "j1", "j2"}) {
    EXPECT_TRUE(world.pilots.at(name).view.location.is<Location::Station>()) << name;
  }

  // The stored world reads back, and the next advance counts each resting ship where it is.
  auto stored = read_world_json(write_world_json(world));
  ASSERT_TRUE(stored.ok());
  World next = std::move(stored).value();
  flight::advance(next, warp_arrival + 100);
  EXPECT_TRUE(next.pilots.at("w").view.location.is<Location::Belt>());      // gate 101 in system 1
  EXPECT_TRUE(next.pilots.at("j1").view.location.is<Location::Belt>());     // gate 101 in system 1
  EXPECT_TRUE(next.pilots.at("j2").view.location.is<Location::Station>());  // gate 201 in system 2
  EXPECT_EQ(flight_of(next, "w").updated_at_ms, warp_arrival);              // at rest, not integrated
}

TEST(FlightAdvance, DockedShipsOnlyLoseTheirAcceleration) {
  Pilot pilot = cruising("a", {-4500, 0, 0}, {0, 0, 0}, NavigationMode::Manual{});
  pilot.view.location = Location::Docked{};
  pilot.view.flight->acceleration = {3, 0, 0};
  pilot.controls = ControlInput{{1, 0, 0}, {0, 0, 0}, T0 + 300};
  World world = world_of({pilot});
  flight::advance(world, T0 + 5000);
  // Only acceleration is cleared; the controls, the Manual mode and updated_at_ms all stay as they
  // were, even though the input expired long before.
  Pilot expected = pilot;
  expected.view.flight->acceleration = {0, 0, 0};
  EXPECT_EQ(world.pilots.at("a"), expected);
}

TEST(FlightAdvance, EveryPilotGetsAFlightFirst) {
  Pilot pilot = fixtures::docked_pilot("a");
  World world = world_of({pilot});
  // A docked pilot without a flight state gets one at the station point during the advance.
  flight::advance(world, T0);
  ASSERT_TRUE(world.pilots.at("a").view.flight.has_value());
  EXPECT_EQ(flight_of(world, "a").position, (Vec3{-4500, 0, 0}));
}

}  // namespace
}  // namespace brevane_server
