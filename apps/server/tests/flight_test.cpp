/*
 * Tests the flight module: where a ship berths by its name's lane, how a missing flight state is
 * spawned and an unturned orientation aligned, what begin_warp records and clears, which
 * navigation modes and piloting inputs are refused, the quaternion helpers, and the move of stored
 * ships from the old spatial layout. Most tests are tables whose rows are traced by name or index,
 * run on pilots built by the fixtures builders. Expected points are often computed with
 * flight::berth itself, so those tests check where a function places a ship rather than repeating
 * berth's arithmetic. Where two whole worlds are compared, a failure prints only where their JSON
 * forms first part.
 */
#include "flight.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "catalog.hpp"
#include "fixtures.hpp"
#include "geometry.hpp"
#include "world.hpp"
#include "first_difference.hpp"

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

// Metres in one astronomical unit; the belt berth's x of 299195741400 is exactly 2 AU, and the
// gates sit at x = 8 AU with z = ±4 AU.
constexpr double AU = 149597870700.0;
// Non-finite values are fed to each validator to show that a range check alone does not let them
// through.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// Quaternions are stored x, y, z, w with w last, so the identity is {0, 0, 0, 1}; {0, 0, h, h} is
// a quarter turn about Z.
constexpr Quat IDENTITY = {0, 0, 0, 1};

// Component-wise closeness, naming the index that failed, since floating results after rotations
// rarely match exactly.
void expect_near(const Vec3& actual, const Vec3& expected, double tolerance) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

void expect_near(const Quat& actual, const Quat& expected, double tolerance) {
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// Empty for success, so a table can write "" for an accepted row and the error text for a refused
// one.
std::string message_of(const brevane_protocol::Status& status) {
  return status.ok() ? std::string() : status.error().message();
}

// ---- berths --------------------------------------------------------------------------------

// FNV-1a of "alice" is 2267157479: lane (6, 6), offsets (+450, +450); of "bob" 2261164244:
// lane (3, 0), offsets (0, -450); of "" the offset basis: lane (2, 3), offsets (-150, 0).
TEST(FlightTest, BerthsFollowTheNameLane) {
  // The hull radius is pinned first so that a change in the hull model fails here and not as an
  // unexplained berth offset.
  const double pioneer_radius = brevane_protocol::hull_radius_m(ShipClass::pioneer);
  const double monolith_radius = brevane_protocol::hull_radius_m(ShipClass::monolith);
  ASSERT_NEAR(pioneer_radius, 41.689327171351664, 1e-12);
  struct Case {
    const char* name;
    Destination destination;
    ShipClass ship_class;
    Vec3 expected;
  };
  // Per axis the lane offset is (lane - 3) * 150, so lane 6 gives +450 and lane 0 gives -450.
  // Alice's pioneer station berth is -4500 + 41.69 + 550 + 450 = -3458.31 on x; belt and gate
  // berths add only the lane offset and z = 1000.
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

// The lane comes from the hash modulo 49, a 7 by 7 grid of lanes, so names whose hashes agree
// modulo 49 berth at the same point.
TEST(FlightTest, NamesThatAgreeModulo49ShareALane) {
  // "p0" and "p10" both hash into lane (4, 4).
  EXPECT_EQ(flight::berth("p0", Destination::Belt{}, ShipClass::pioneer),
            flight::berth("p10", Destination::Belt{}, ShipClass::pioneer));
  // A neighbouring name lands in another lane, showing that the equality above is not just every
  // name berthing alike.
  EXPECT_NE(flight::berth("p0", Destination::Belt{}, ShipClass::pioneer),
            flight::berth("p1", Destination::Belt{}, ShipClass::pioneer));
}

// ---- ensure_flight -------------------------------------------------------------------------

TEST(FlightTest, EnsureFlightSpawnsByLocation) {
  // Spawn points are taken from berth so this test follows berth's rule instead of restating its
  // numbers.
  const Vec3 station = flight::berth("alice", Destination::Station{}, ShipClass::pioneer);
  const Vec3 belt = flight::berth("alice", Destination::Belt{}, ShipClass::pioneer);
  struct Case {
    const char* name;
    Location location;
    Vec3 spawn;
  };
  // A docked ship spawns at the bare station point, without lane or hull offset; a ship in transit
  // spawns at the berth it left: the belt when bound for the station, else the station.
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
    // The time passed in becomes updated_at_ms of the new flight state.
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

// An identity orientation is turned to face the stored heading; an orientation already turned is
// kept, even if it does not match the heading.
TEST(FlightTest, EnsureFlightAlignsOnlyAnUnturnedOrientation) {
  struct Case {
    const char* name;
    Quat orientation;
    Vec3 heading;
    Quat expected;
  };
  const double h = std::sqrt(0.5);
  // Facing back needs a half turn about Z ({0, 0, 1, 0}); facing +Y a quarter turn; a heading
  // within 1e-9 of +X counts as already facing it.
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
    // A nonzero velocity shows that an existing flight state is kept and not replaced by a fresh
    // one at rest.
    pilot.view.flight->velocity = {1, 2, 3};
    const FlightState before = *pilot.view.flight;
    flight::ensure_flight(pilot, 99);
    expect_near(pilot.view.flight->orientation, tc.expected, 1e-15);
    // Orientation is copied back from before so the equality checks that every other field was
    // left alone.
    FlightState rest = *pilot.view.flight;
    rest.orientation = before.orientation;
    EXPECT_EQ(rest, before);  // nothing else changes
  }
}

// ---- begin_warp ----------------------------------------------------------------------------

TEST(FlightTest, BeginWarpRecordsTheLegAndStopsTheShip) {
  // The ship moves, turns, flies to a point and holds live controls, so each reset begin_warp
  // performs can be seen.
  Pilot pilot = fixtures::belt_pilot("bob", {299195741400, 10, 20}, ShipClass::hauler);
  FlightState& flight = *pilot.view.flight;
  flight.velocity = {5, 0, 0};
  flight.acceleration = {1, 0, 0};
  flight.angular_velocity = {0, 0, 0.3};
  flight.heading = {0, 1, 0};
  flight.mode = NavigationMode::FlyTo{{1, 2, 3}};
  pilot.controls = ControlInput{{1, 0, 0}, {0, 0, 1}, 900};

  ASSERT_TRUE(flight::begin_warp(pilot, Destination::Gate{101}, 5000).ok());
  const Vec3 target = flight::berth("bob", Destination::Gate{101}, ShipClass::hauler);
  const Vec3 source = {299195741400, 10, 20};
  // The recorded leg runs from where the ship stood to its berth at gate 101, starting at the time
  // passed in.
  EXPECT_EQ(pilot.warp, (WarpPath{source, target, 5000}));
  ASSERT_TRUE(flight.warp.has_value());
  // The trajectory expected is plan_warp's own for that leg, carrying the ship's heading before
  // the warp as its initial heading.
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

  // A docked pilot has no flight state, so begin_warp refuses it and records no leg.
  Pilot grounded = fixtures::docked_pilot("carol");
  EXPECT_FALSE(flight::begin_warp(grounded, Destination::Belt{}, 1).ok());
  EXPECT_FALSE(grounded.warp.has_value());
}

// ---- validate_mode -------------------------------------------------------------------------

World navigation_world() {
  World world = default_world();  // the catalog belt: asteroid 1 in system 1, 37 in system 2
  // Alice is the acting pilot; bob shares her system, carol is in system 2, dave is docked and
  // erin is at the station.
  world.pilots["alice"] = fixtures::belt_pilot("alice", {0, 0, 0});
  world.pilots["bob"] = fixtures::belt_pilot("bob", {0, 0, 0});
  world.pilots["carol"] = fixtures::belt_pilot("carol", {0, 0, 0});
  world.pilots["carol"].view.system_id = 2;
  world.pilots["dave"] = fixtures::docked_pilot("dave");
  world.pilots["erin"] = fixtures::docked_pilot("erin");
  world.pilots["erin"].view.location = Location::Station{};
  return world;
}

TEST(FlightTest, ValidateModeChecksRangesAndTargets) {
  const World world = navigation_world();
  // Guards the catalog assumption that asteroid 37 is in system 2, so that row tests the system
  // check and not a missing asteroid.
  ASSERT_EQ(world.asteroids[36].system_id, 2u);
  const NavigationTarget station = NavigationTarget::Station{};
  struct Case {
    NavigationMode mode;
    const char* error;  // "" when accepted
  };
  // Both range bounds, 100 and 10000, are accepted; FlyTo accepts each coordinate up to
  // 1.495978707e13 m, which is 100 AU, and refuses anything past it. Erin, at the station, counts
  // as a target in normal space while docked dave does not.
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
  // The rows have no names, so the index identifies a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    EXPECT_EQ(message_of(flight::validate_mode(cases[i].mode, "alice", world)), cases[i].error);
  }
}

TEST(FlightTest, ValidateModeWithAMissingActingPilotIsAnInternalError) {
  const World world = navigation_world();
  // Checking a gate needs the acting pilot's system, so an acting pilot missing from the world
  // makes the check fail.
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
  // Each component may be anything from -1 to 1 inclusive; the smallest step past either bound is
  // refused.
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

// A vector longer than 1 is scaled to length 1: (1, 1, 0) has length √2 and becomes (0.7071,
// 0.7071, 0). The rotation (0, 0.6, 0.8) has length exactly 1 and passes unchanged. Controls
// expire 500 ms after the given time.
TEST(FlightTest, ControlsCutLongVectorsAndExpireAfterHalfASecond) {
  const ControlInput input = flight::controls({1, 1, 0}, {0, 0.6, 0.8}, 1000);
  expect_near(input.translation, {std::sqrt(0.5), std::sqrt(0.5), 0}, 1e-15);
  EXPECT_NEAR(input.translation[0], 0.7071, 1e-4);
  EXPECT_EQ(input.rotation, (Vec3{0, 0.6, 0.8}));  // length 1 stays as it is
  EXPECT_EQ(input.expires_at_ms, 1500u);
  // Adding 500 to max - 10 would wrap around, so the expiry is expected to stop at the largest
  // value instead.
  EXPECT_EQ(flight::controls({0, 0, 0}, {0, 0, 0}, std::numeric_limits<std::uint64_t>::max() - 10).expires_at_ms,
            std::numeric_limits<std::uint64_t>::max());
}

// ---- orientation ---------------------------------------------------------------------------

TEST(FlightTest, RotateTurnsVectorsByTheQuaternion) {
  const double h = std::sqrt(0.5);
  // Identity must map a vector to itself exactly, hence a zero tolerance.
  expect_near(flight::rotate(IDENTITY, {1, 2, 3}), {1, 2, 3}, 0);
  expect_near(flight::rotate({0, 0, h, h}, {1, 0, 0}), {0, 1, 0}, 1e-15);    // quarter turn about Z
  expect_near(flight::rotate({h, 0, 0, h}, {0, 1, 0}), {0, 0, 1}, 1e-15);    // quarter turn about X
  expect_near(flight::rotate({0, 0, 1, 0}, {1, 0, 0}), {-1, 0, 0}, 1e-15);   // half turn about Z
}

// align must turn the ship so its forward axis, +X, points along the normalised heading, and the
// result must stay a unit quaternion.
TEST(FlightTest, AlignBringsTheForwardAxisOntoTheHeading) {
  const double h = std::sqrt(0.5);
  struct Case {
    const char* name;
    Quat q;
    Vec3 heading;
    Vec3 forward;
  };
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
  // Turning from identity toward steep turns about Z, which leaves the ship's Z axis at +Z; the
  // flip to -Z checked below can only come from the second, half turn.
  const Quat facing = flight::align(IDENTITY, steep);
  expect_near(flight::rotate(facing, {0, 0, 1}), {0, 0, 1}, 1e-12);
  const Quat turned = flight::align(facing, {-steep[0], -steep[1], 0});
  expect_near(flight::rotate(turned, {1, 0, 0}), {-steep[0], -steep[1], 0}, 1e-12);
  expect_near(flight::rotate(turned, {0, 0, 1}), {0, 0, -1}, 1e-12);
}

// ---- spatial migration ---------------------------------------------------------------------

World old_world() {
  // A stored world of spatial version 1: its single asteroid lies (500, -100, 300) from the old
  // belt centre at x = 6200.
  World world = default_world();
  world.spatial_version = 1;
  world.asteroids = {brevane_protocol::Asteroid{1, 1, "Rock", {6200 + 500, -100, 300}, 100, 7}};
  world.belt_ore = 7;
  return world;
}

// Every motion field, an orbit mode and a warp are set so the migration's resets are visible,
// while heading and angular velocity can be checked as kept.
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
  // The cases place the first of these gates at old (12000, 0, -8000) as gate 101 and the third at
  // old (12000, 0, 8000) as gate 202.
  const Vec3 gate101 = brevane_protocol::gates()[0].position;
  const Vec3 gate202 = brevane_protocol::gates()[2].position;
  struct Case {
    const char* name;
    Vec3 old_position;
    std::uint32_t system_id;
    Vec3 new_position;
  };
  // Each ship keeps its offset from the nearest old landmark: a-belt sits (480, 640, 0) from the
  // old belt centre, 800 m away, and so lands at 2 AU + 480 on x. The station point stays where it
  // was.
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
  for (const Case& tc : cases) world.pilots[tc.name] = flying(tc.name, tc.old_position, tc.system_id);

  flight::migrate_spatial(world);

  EXPECT_EQ(world.spatial_version, 2u);
  // The asteroid is moved by the same rule, from 6200 + 500 to 2 AU + 500 on x.
  EXPECT_EQ(world.asteroids[0].position, (Vec3{(6700.0 - 6200.0) + 299195741400.0, -100, 300}));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const FlightState& flight = *world.pilots[tc.name].view.flight;
    EXPECT_EQ(flight.position, tc.new_position);
    EXPECT_EQ(flight.velocity, (Vec3{0, 0, 0}));
    EXPECT_EQ(flight.acceleration, (Vec3{0, 0, 0}));
    EXPECT_TRUE(flight.mode.is<NavigationMode::Stop>());
    EXPECT_FALSE(flight.warp.has_value());
    EXPECT_EQ(flight.heading, (Vec3{0, 0, 1}));
    EXPECT_EQ(flight.angular_velocity, (Vec3{0, 0.1, 0}));
    EXPECT_TRUE(world.pilots[tc.name].view.location.is<Location::Belt>());
  }

  // The world is now version 2, so a second run must change nothing at all.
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

  // The new warps start from the wall clock, so only a window between these two readings can be
  // checked.
  const std::uint64_t before = now_ms();
  flight::migrate_spatial(world);
  const std::uint64_t after = now_ms();

  const Pilot& a = world.pilots["a"];
  ASSERT_TRUE(a.warp.has_value());
  EXPECT_GE(a.warp->started_ms, before);
  EXPECT_LE(a.warp->started_ms, after);
  // The source is the re-anchored position, 1000 m past the new belt centre, and the target is the
  // berth at the destination.
  EXPECT_EQ(a.warp->source, (Vec3{299195741400 + 1000, 0, 0}));
  EXPECT_EQ(a.warp->target, flight::berth("a", Destination::Station{}, ShipClass::pioneer));
  ASSERT_TRUE(a.view.flight->warp.has_value());
  EXPECT_EQ(a.view.flight->warp->started_at_ms, a.warp->started_ms);
  EXPECT_EQ(a.view.flight->warp->initial_heading, (Vec3{0, 0, 1}));
  // The location's arrival time is rewritten to the replanned warp's.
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

// default_world is already current, so neither the ship at the old belt centre nor its transit may
// be touched.
TEST(FlightTest, MigrationLeavesACurrentWorldAlone) {
  World world = default_world();
  world.pilots["a"] = flying("a", {6200, 0, 0}, 1);
  world.pilots["a"].view.location = Location::InTransit{Destination::Belt{}, 42};
  const World before = world;
  flight::migrate_spatial(world);
  EXPECT_TRUE(world == before) << brevane_testing::first_difference(write_world_json(world), write_world_json(before));
}

}  // namespace
}  // namespace brevane_server
