// Ships as a player sees them over the line protocol of the real server: undocking to the
// berth, warping, jumping through a gate, locking an asteroid and building on the planet,
// timed by the replies' own server clock.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "reply.hpp"
#include "vec3.hpp"
#include "sim/flight.hpp"
#include "sim/universe.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Destination;
using brevane_protocol::Location;
using brevane_protocol::PilotView;
using brevane_protocol::Response;
using brevane_protocol::Vec3;
using brevane_testing::LineClient;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

// Both the seeded pilot and the connect line in start use this value, so they must stay the same
// for the connection to be accepted.
const std::string kToken(64, 'f');

// Adds componentwise; the tests use it to place a ship at a fixed offset from a catalog position
// such as a gate or an asteroid.
Vec3 plus(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// Positions come back through the reply's text, whose reader may move a float by one unit in
// its last place.
void expect_at(const Vec3& actual, const Vec3& expected) {
  // The allowance is 1e-15 of the expected value plus 1e-9, so a component expected at 1000 may
  // differ by about 1.001e-9 and one expected at exactly zero still gets 1e-9.
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_NEAR(actual[axis], expected[axis], std::abs(expected[axis]) * 1e-15 + 1e-9) << "axis " << axis;
  }
}

// Each test builds its world, then calls start once; every ask and poll needs client_, which
// exists only after start. dir_ is declared before server_ and client_, so it is destroyed after
// them and the database outlives the process reading it.
class FlightE2eTest : public ::testing::Test {
 protected:
  // Starts the server on `world`; "pilot" may connect with kToken.
  void start(World world) {
    // The world is written before the server is constructed on that path, so the server starts on
    // a database that already holds the pilot.
    store_world(db(), world);
    server_.emplace(db());
    ASSERT_TRUE(server_->started()) << server_->process().err();
    client_.emplace(server_->port());
    // Every later ask on this client acts as "pilot", so no command names the pilot.
    const Response connected = ask(*client_, connect_line("pilot", kToken));
    ASSERT_TRUE(connected.ok) << connected.message;
  }
  // A world holding "pilot", shaped by `shape`.
  static World world_with(const std::function<void(Pilot&)>& shape) {
    // shape runs on the seeded pilot before it is stored under "pilot", replacing any pilot of
    // that name in the default world.
    World world = default_world();
    Pilot pilot = seeded_pilot("pilot", kToken);
    shape(pilot);
    world.pilots["pilot"] = std::move(pilot);
    return world;
  }
  // Location becomes Station and the flight state is replaced by a fresh one before the position
  // is written, so the ship rests at position with no velocity or mode left over from the seeded
  // pilot.
  static void rest_in_space(Pilot& pilot, const Vec3& position) {
    pilot.view.location = Location::Station{};
    pilot.view.flight = brevane_protocol::FlightState{};
    pilot.view.flight->position = position;
  }
  std::filesystem::path db() const { return dir_.path() / "data" / "world.sqlite"; }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::optional<LineClient> client_;
};

TEST_F(FlightE2eTest, UndockToTheBerthWarpToTheBeltAndDockAgain) {
  start(world_with([](Pilot&) {}));
  Response reply = ask(*client_, R"({"command":"undock"})");
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Undocked");
  // The berth is read from the reply's view rather than computed, then compared with flight::berth
  // for this name, destination and hull class.
  const Vec3 berth = view_of(reply, "pilot").flight->position;
  // The lane comes from the name: 150 m steps on x and y around the station berth, 1000 m up.
  expect_at(berth, flight::berth("pilot", Destination::Station{}, brevane_protocol::ShipClass::pioneer));
  EXPECT_EQ(berth[2], 1000.0);
  EXPECT_EQ(std::fmod(std::abs(berth[1]), 150.0), 0.0);

  reply = ask(*client_, R"({"command":"warp","destination":"belt"})");
  ASSERT_TRUE(reply.ok) << reply.message;
  const PilotView& warping = view_of(reply, "pilot");
  const auto* transit = warping.location.get_if<Location::InTransit>();
  ASSERT_NE(transit, nullptr);
  // Arrival is stamped from the server clock carried in the reply: 18000 ms after it for this
  // warp.
  EXPECT_EQ(transit->arrives_at_ms, server_time(reply) + 18000);
  // The charge after the warp request is one reservation below the capacitor value, both taken
  // from index 0 of the hull tables.
  EXPECT_EQ(warping.power->charge_j, HULL_CAPACITOR_J[0] - WARP_RESERVATION_J[0]);

  // In transit the ship is not in normal space, so docking is refused with this message whatever
  // the distance.
  reply = ask(*client_, R"({"command":"dock"})");
  EXPECT_EQ(reply.message, "must be within docking range in normal space");
}

TEST_F(FlightE2eTest, DockingReturnsTheShipToTheStationPoint) {
  start(world_with([](Pilot& pilot) {
    // Starting exactly on the station berth puts the ship in docking range without any flight.
    rest_in_space(pilot, flight::berth("pilot", Destination::Station{}, brevane_protocol::ShipClass::pioneer));
  }));
  const Response reply = ask(*client_, R"({"command":"dock"})");
  ASSERT_TRUE(reply.ok) << reply.message;
  const PilotView& view = view_of(reply, "pilot");
  EXPECT_TRUE(view.location.is<Location::Docked>());
  // Docking moves the ship off its berth onto STATION_POINT itself.
  expect_at(view.flight->position, flight::STATION_POINT);
}

TEST_F(FlightE2eTest, AJumpArrivesInTheNextSystemThreeSecondsLater) {
  // Dereferences the catalog's optional, so gate 101 must exist.
  const auto gate = *universe::gate(101);
  // 1000 m above the gate on z, the same height a berth sits above its anchor.
  start(world_with([&](Pilot& pilot) { rest_in_space(pilot, plus(gate.position, {0.0, 0.0, 1000.0})); }));
  const Response jump = ask(*client_, R"({"command":"jump","gate_id":101})");
  ASSERT_TRUE(jump.ok) << jump.message;
  EXPECT_EQ(jump.message, "Gate jump charging");
  const auto* jumping = view_of(jump, "pilot").location.get_if<Location::Jumping>();
  ASSERT_NE(jumping, nullptr);
  // The jump charges for 3000 ms of server time counted from the reply.
  EXPECT_EQ(jumping->arrives_at_ms, server_time(jump) + 3000);

  // poll yields an optional reply; a value means some reply showed the pilot in system 2, which
  // marks the jump as done.
  const auto arrived = poll(*client_, [](const Response& r) { return view_of(r, "pilot").system_id == 2; });
  ASSERT_TRUE(arrived.has_value());
  // Arrival can be seen late but never before the time the jump announced.
  EXPECT_GE(server_time(*arrived), jumping->arrives_at_ms);
  const PilotView& view = view_of(*arrived, "pilot");
  // The ship lands on the berth of gate 201, computed with the class the view reports.
  expect_at(view.flight->position, flight::berth("pilot", Destination::Gate{201}, view.ship_class));
  EXPECT_TRUE(view.location.in_normal_space());
}

TEST_F(FlightE2eTest, ALockOnAsteroidOneCompletesAfterItsLockTime) {
  // Asteroid id 1 is index 0 of default_world's asteroids.
  const auto rock = default_world().asteroids[0];
  start(world_with([&](Pilot& pilot) {
    // 11000 m beyond the rock's surface along x, with the location set to Belt after rest_in_space
    // has set Station.
    rest_in_space(pilot, plus(rock.position, {rock.radius + 11000.0, 0.0, 0.0}));
    pilot.view.location = Location::Belt{};
  }));
  const Response lock = ask(*client_, R"({"command":"lock_asteroid","id":1})");
  ASSERT_TRUE(lock.ok) << lock.message;
  const auto& pending = view_of(lock, "pilot").target_locks;
  ASSERT_EQ(pending.size(), 1u);
  // Lock completion is stamped 4473 ms after the reply's server time.
  EXPECT_EQ(pending[0].completes_at_ms, server_time(lock) + 4473);

  // The lock has finished once the view lists any locked asteroid.
  const auto locked = poll(*client_, [](const Response& r) { return !view_of(r, "pilot").locked_asteroids.empty(); });
  ASSERT_TRUE(locked.has_value());
  EXPECT_GE(server_time(*locked), pending[0].completes_at_ms);
  EXPECT_EQ(view_of(*locked, "pilot").locked_asteroid, 1u);
}

// The planet of system 1: centre (0, -6120000, 0), radius 6000000 m.
constexpr Vec3 kPlanetCentre = {0.0, -6120000.0, 0.0};

TEST_F(FlightE2eTest, ACrateBuiltNearTheGroundRestsFourMetresAboveItOnTheSameRadialLine) {
  // A pioneer at rest with its 19 m half width pointing down and 50 m of clearance.
  start(world_with([](Pilot& pilot) { rest_in_space(pilot, {0.0, -120000.0 + 69.0, 0.0}); }));
  // The ground lies at y = 6000000 - 6120000 = -120000. The request is 25 m below it and off the
  // vertical axis, so the crate must come back 4 m above the surface on the line from the centre
  // through that point, not at the point itself.
  const Vec3 requested = {30.0, -120000.0 - 25.0, -40.0};
  const Response built = ask(
      *client_, R"({"command":"spawn_surface_prop","kind":"crate","position":[30.0,-120025.0,-40.0]})");
  ASSERT_TRUE(built.ok) << built.message;
  EXPECT_EQ(built.message, "Surface prop updated");
  ASSERT_EQ(built.snapshot->surface_props.size(), 1u);
  const auto& crate = built.snapshot->surface_props[0];
  // Both positions are taken relative to the planet centre so their directions can be compared.
  const Vec3 from_centre = brevane_protocol::vec3_sub(crate.position, kPlanetCentre);
  const Vec3 asked = brevane_protocol::vec3_sub(requested, kPlanetCentre);
  // 6000004 m is the radius plus the 4 m rest height.
  EXPECT_NEAR(brevane_protocol::vec3_length(from_centre), 6000004.0, 1e-6);
  // Equal unit vectors show the crate sits on the same radial line as the request.
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_NEAR(from_centre[axis] / brevane_protocol::vec3_length(from_centre),
                asked[axis] / brevane_protocol::vec3_length(asked), 1e-12);
  }
}

TEST_F(FlightE2eTest, BuildingNeedsTheShipWithinAHundredMetresOfTheGround) {
  // 19 m of half width plus 100.5 m puts the hull 100.5 m above the ground at y = -120000, half a
  // metre beyond the limit.
  start(world_with([](Pilot& pilot) { rest_in_space(pilot, {0.0, -120000.0 + 19.0 + 100.5, 0.0}); }));
  const Response refused =
      ask(*client_, R"({"command":"spawn_surface_prop","kind":"pylon","position":[0.0,-120000.0,0.0]})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "surface building requires ship within 100 metres of ground");
}

}  // namespace
}  // namespace brevane_server
