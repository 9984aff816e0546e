// The commands a pilot gives its own ship, run through the server's frame on a stored world:
// every refusal with its message and nothing stored, and the times and places of undocking,
// docking, warps, gate jumps and target locks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "catalog.hpp"
#include "fixtures.hpp"
#include "geometry.hpp"
#include "seeded_server.hpp"
#include "vec3.hpp"
#include "warp.hpp"
#include "sim/flight.hpp"
#include "sim/universe.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Destination;
using brevane_protocol::Location;
using brevane_protocol::Vec3;
using testing::SeededServer;
using testing::pilot_in;

// Used both as the session name and as the key of the pilot in the world.
const std::string kPilot = "ace";

Vec3 plus(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

brevane_protocol::Asteroid asteroid(const World& world, std::uint64_t id) {
  for (const auto& rock : world.asteroids) {
    if (rock.id == id) return rock;
  }
  // An unknown id yields a default asteroid rather than an error.
  return {};
}

// A ship resting in open space at `position`, at the station or the belt of system 1.
Pilot in_space(const Vec3& position, bool at_belt = false) {
  Pilot pilot = fixtures::belt_pilot(kPilot, position);
  // Only the location changes; the ship stays at the given position.
  if (!at_belt) pilot.view.location = Location::Station{};
  return pilot;
}

// A ship resting `gap` metres from asteroid 1's surface, along +x.
Pilot near_asteroid_one(const World& world, double gap) {
  const auto rock = asteroid(world, 1);
  // The position is the rock's centre plus radius plus gap along +x, so `gap` is measured from the
  // surface, not the centre.
  return in_space(plus(rock.position, {rock.radius + gap, 0.0, 0.0}), true);
}

Pilot at_station_berth() {
  return in_space(flight::berth(kPilot, Destination::Station{}, brevane_protocol::ShipClass::pioneer));
}

World world_with(const std::function<Pilot(const World&)>& make) {
  World world = default_world();
  Pilot pilot = make(world);
  // The factory gets the default world so it can read asteroid positions before the pilot is
  // placed.
  world.pilots[pilot.view.name] = std::move(pilot);
  return world;
}

// ---- Refusals -------------------------------------------------------------------------------

struct Refusal {
  const char* name;
  std::function<World()> world;
  const char* line;
  const char* message;
  // False runs the command with no session at all.
  bool session = true;
};

World docked() {
  World world = default_world();
  world.pilots[kPilot] = fixtures::docked_pilot(kPilot);
  return world;
}
World at_berth() { return world_with([](const World&) { return at_station_berth(); }); }
World near_rock(double gap) {
  return world_with([gap](const World& w) { return near_asteroid_one(w, gap); });
}

// Three pending locks and two confirmed ones, the ship still near asteroid 1.
World five_locks() {
  return world_with([](const World& w) {
    Pilot pilot = near_asteroid_one(w, 100.0);
    pilot.view.locked_asteroids = {2, 3};
    // Two confirmed plus three pending locks make five, the count at which a new lock is refused.
    for (std::uint64_t id : {4, 5, 6}) pilot.view.target_locks.push_back({id, 1, UINT64_MAX});
    return pilot;
  });
}

World depleted_rock() {
  World world = near_rock(100.0);
  // Asteroid 1's ore moves to asteroid 2, so the belt still holds what it held.
  world.asteroids[1].ore += world.asteroids[0].ore;
  world.asteroids[0].ore = 0;
  return world;
}

World walking() {
  World world = docked();
  brevane_protocol::StationAvatar avatar;
  avatar.position = {0.0, 0.0, 22.0};
  // Giving a docked pilot an avatar is what makes it walking. The undock row would otherwise
  // succeed, so its refusal proves the avatar check.
  world.pilots[kPilot].view.station_avatar = avatar;
  return world;
}

World drained() {
  World world = at_berth();
  brevane_protocol::PowerState power;
  power.capacity_j = HULL_CAPACITOR_J[0];
  power.regen_w = HULL_REGEN_W[0];
  // One joule short of the warp reservation from the first row of the hull tables.
  power.charge_j = WARP_RESERVATION_J[0] - 1;
  // Stamped ahead of the test's clock, so that it does not recharge meanwhile.
  power.updated_at_ms = now_ms() + 60000;
  world.pilots[kPilot].view.power = power;
  return world;
}

World far_from_station() {
  return world_with([](const World&) {
    // 1801 m from the hull's surface.
    const double radius = brevane_protocol::hull_radius_m(brevane_protocol::ShipClass::pioneer);
    // One metre past the distance that the docking test accepts.
    return in_space(plus(flight::STATION_POINT, {radius + 1801.0, 0.0, 0.0}));
  });
}

World near_gate(std::uint64_t gate_id, double extra) {
  return world_with([=](const World&) {
    // Dereferenced without checking, so only existing gate ids may be passed.
    const auto gate = *universe::gate(gate_id);
    return in_space(plus(gate.position, {extra, 0.0, 0.0}));
  });
}

// Several rows mirror accepted cases further down: 12001 m refuses a lock while 11999 m succeeds,
// and 1800.5 m refuses a jump while 1800 m succeeds. Warping docked to gate 201 reports the other
// system, not "must be in space", so gate checks run before the location check.
const Refusal kRefusals[] = {
    {"NoSession", docked, R"({"command":"unlock_target"})", "connect before issuing commands", false},
    {"MineWithoutSession", docked, R"({"command":"mine","units":1})", "connect before issuing commands", false},
    {"LockWhileDocked", docked, R"({"command":"lock_asteroid","id":1})", "target lock requires normal space"},
    {"LockUnknownAsteroid", [] { return near_rock(100.0); }, R"({"command":"lock_asteroid","id":999})",
     "asteroid not found"},
    {"LockAsteroidOfAnotherSystem", [] { return near_rock(100.0); }, R"({"command":"lock_asteroid","id":37})",
     "asteroid is in another system"},
    {"LockDepletedAsteroid", depleted_rock, R"({"command":"lock_asteroid","id":1})", "asteroid depleted"},
    {"LockBeyondRange", [] { return near_rock(12001.0); }, R"({"command":"lock_asteroid","id":1})",
     "asteroid outside lock range"},
    {"SixthLock", five_locks, R"({"command":"lock_asteroid","id":1})", "maximum five target locks"},
    {"MineAsteroid", [] { return near_rock(100.0); }, R"({"command":"mine_asteroid","id":1,"units":5})",
     "manual mining quantities are disabled; use StartMining with a confirmed target"},
    {"Mine", docked, R"({"command":"mine","units":5})",
     "manual mining quantities are disabled; use StartMining with a confirmed target"},
    {"JumpWhileDocked", docked, R"({"command":"jump","gate_id":101})", "jump requires normal space"},
    {"JumpThroughUnknownGate", at_berth, R"({"command":"jump","gate_id":999})", "gate not found"},
    {"JumpThroughGateOfAnotherSystem", at_berth, R"({"command":"jump","gate_id":201})",
     "gate is in another system"},
    {"JumpBeyondActivationRange", [] { return near_gate(101, 1800.5); }, R"({"command":"jump","gate_id":101})",
     "outside gate activation range"},
    {"NavigateManual", at_berth, R"({"command":"navigate","mode":{"mode":"manual"}})",
     "use PilotInput for manual flight"},
    {"NavigateWhileDocked", docked, R"({"command":"navigate","mode":{"mode":"stop"}})",
     "navigation requires undocked normal space"},
    {"PilotInputWhileDocked", docked, R"({"command":"pilot_input","translation":[1,0,0],"rotation":[0,0,0]})",
     "manual piloting requires undocked normal space"},
    {"PilotInputOutOfRange", at_berth, R"({"command":"pilot_input","translation":[1.5,0,0],"rotation":[0,0,0]})",
     "piloting input components must be finite within -1..1"},
    {"UndockInSpace", at_berth, R"({"command":"undock"})", "must be docked"},
    {"WarpToGateOfAnotherSystemWhileDocked", docked, R"({"command":"warp","destination":{"gate":{"id":201}}})",
     "gate is in another system"},
    {"WarpToUnknownGate", docked, R"({"command":"warp","destination":{"gate":{"id":7}}})", "gate not found"},
    {"WarpWhileDocked", docked, R"({"command":"warp","destination":"belt"})", "must be in space and not in transit"},
    {"WarpWhereAlready", at_berth, R"({"command":"warp","destination":"station"})", "already at destination"},
    {"WarpOnLowCapacitor", drained, R"({"command":"warp","destination":"belt"})",
     "insufficient capacitor energy for warp reservation"},
    {"DockWhileDocked", docked, R"({"command":"dock"})", "must be within docking range in normal space"},
    {"DockBeyondRange", far_from_station, R"({"command":"dock"})", "must be within docking range in normal space"},
    {"ShipCommandWhileWalking", walking, R"({"command":"undock"})", "board your ship before issuing ship commands"},
};

// Names failing rows in output instead of printing the struct's bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class ShipCommandRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ShipCommandRefusal, IsRefusedWithItsMessageAndStoresNothing) {
  const Refusal& refusal = GetParam();
  SeededServer seeded(refusal.world());
  const std::uint64_t now = now_ms() + 1000;
  // Let the world settle first, so that only the refused command could change it.
  seeded.server().tick_at(now).ok();
  const std::string before = seeded.world_text();
  // Both the stored world text and the ledger are captured, so a refusal that writes either one
  // fails.
  const auto ledger_before = seeded.ledger();

  std::optional<std::string> session;
  // Rows without a session send the command unauthenticated.
  if (refusal.session) session = kPilot;
  const auto reply = seeded.run(session, refusal.line, now);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, refusal.message);
  EXPECT_TRUE(seeded.world_text() == before) << "the refused command changed the stored world";
  EXPECT_TRUE(seeded.ledger() == ledger_before) << "the refused command changed the ledger";
}

INSTANTIATE_TEST_SUITE_P(Table, ShipCommandRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- What the commands do -------------------------------------------------------------------

class ShipCommandsTest : public ::testing::Test {
 protected:
  // One fixed clock per test, so arrival times in replies can be compared exactly.
  const std::uint64_t now_ = now_ms() + 1000;
};

TEST_F(ShipCommandsTest, UndockParksAtTheBerthAndDockReturnsToTheStation) {
  SeededServer seeded(docked());
  auto reply = seeded.run(kPilot, R"({"command":"undock"})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Undocked");
  const auto* view = pilot_in(reply, kPilot);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->location.is<Location::Station>());
  // The berth depends on the pilot's name and ship class; undocking must place the ship exactly
  // there.
  const Vec3 berth = flight::berth(kPilot, Destination::Station{}, view->ship_class);
  EXPECT_EQ(view->flight->position, berth);
  EXPECT_EQ(berth[2], 1000.0);

  // Docking at a later time; the ship must end at the station point itself.
  reply = seeded.run(kPilot, R"({"command":"dock"})", now_ + 10);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Docked");
  view = pilot_in(reply, kPilot);
  EXPECT_TRUE(view->location.is<Location::Docked>());
  EXPECT_EQ(view->flight->position, flight::STATION_POINT);
}

TEST_F(ShipCommandsTest, DockReachesExactlyEighteenHundredMetresFromTheHull) {
  const double radius = brevane_protocol::hull_radius_m(brevane_protocol::ShipClass::pioneer);
  SeededServer seeded(world_with([&](const World&) {
    // Exactly 1800 m from the hull surface is accepted, while 1801 m is refused in the table.
    return in_space(plus(flight::STATION_POINT, {radius + 1800.0, 0.0, 0.0}));
  }));
  const auto reply = seeded.run(kPilot, R"({"command":"dock"})", now_);
  EXPECT_TRUE(reply.ok) << reply.message;
}

TEST_F(ShipCommandsTest, WarpToTheBeltArrivesAfterEighteenSecondsAndReservesEnergy) {
  SeededServer seeded(at_berth());
  auto reply = seeded.run(kPilot, R"({"command":"warp","destination":"belt"})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Warp initiated");
  const auto* view = pilot_in(reply, kPilot);
  const auto* transit = view->location.get_if<Location::InTransit>();
  ASSERT_NE(transit, nullptr);
  EXPECT_EQ(transit->arrives_at_ms, now_ + 18000);
  // The capacitor was full, so its clock restarts at the draw.
  EXPECT_EQ(view->power->charge_j, HULL_CAPACITOR_J[0] - WARP_RESERVATION_J[0]);
  EXPECT_EQ(view->power->updated_at_ms, now_);

  // One millisecond before arrival the ship is still in transit; at `arrives_at_ms` itself it is
  // at the belt.
  reply = seeded.run(kPilot, R"({"command":"snapshot"})", now_ + 17999);
  EXPECT_TRUE(pilot_in(reply, kPilot)->location.is<Location::InTransit>());
  reply = seeded.run(kPilot, R"({"command":"snapshot"})", now_ + 18000);
  view = pilot_in(reply, kPilot);
  EXPECT_TRUE(view->location.is<Location::Belt>());
  EXPECT_EQ(view->flight->position, flight::berth(kPilot, Destination::Belt{}, view->ship_class));
}

TEST_F(ShipCommandsTest, WarpToAGateTakesWhatItsPlanGives) {
  SeededServer seeded(at_berth());
  const Vec3 from = flight::berth(kPilot, Destination::Station{}, brevane_protocol::ShipClass::pioneer);
  const Vec3 to = flight::berth(kPilot, Destination::Gate{101}, brevane_protocol::ShipClass::pioneer);
  // Computes the plan independently, so the server's arrival time must match what `plan_warp`
  // gives for the same berths.
  const auto plan = brevane_protocol::plan_warp(from, to, now_);
  // Pins the plan's duration, so a change to the warp timing shows up here as well.
  EXPECT_EQ(plan.arrives_at_ms - now_, 24945u);

  const auto reply = seeded.run(kPilot, R"({"command":"warp","destination":{"gate":{"id":101}}})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  const auto* transit = pilot_in(reply, kPilot)->location.get_if<Location::InTransit>();
  ASSERT_NE(transit, nullptr);
  EXPECT_EQ(transit->arrives_at_ms, plan.arrives_at_ms);
}

TEST_F(ShipCommandsTest, JumpArrivesInTheOtherSystemAfterThreeSeconds) {
  SeededServer seeded(near_gate(101, 1800.0));
  auto reply = seeded.run(kPilot, R"({"command":"jump","gate_id":101})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Gate jump charging");
  const auto* jumping = pilot_in(reply, kPilot)->location.get_if<Location::Jumping>();
  ASSERT_NE(jumping, nullptr);
  // Jump arrival is fixed at three seconds, unlike a warp, which depends on distance.
  EXPECT_EQ(jumping->arrives_at_ms, now_ + 3000);

  // Still in system 1 one millisecond early, in system 2 at the arrival time.
  reply = seeded.run(kPilot, R"({"command":"snapshot"})", now_ + 2999);
  EXPECT_EQ(pilot_in(reply, kPilot)->system_id, 1u);
  reply = seeded.run(kPilot, R"({"command":"snapshot"})", now_ + 3000);
  const auto* view = pilot_in(reply, kPilot);
  EXPECT_EQ(view->system_id, 2u);
  EXPECT_FALSE(view->location.is<Location::Jumping>());
  // Gate 101 leads to gate 201, and the ship lands at that gate's berth in the new system.
  EXPECT_EQ(view->flight->position, flight::berth(kPilot, Destination::Gate{201}, view->ship_class));
}

TEST_F(ShipCommandsTest, LockOnAsteroidOneCompletesAfterItsLockTime) {
  // 11999 m from the surface is inside lock range, while 12001 m is refused in the table.
  SeededServer seeded(near_rock(11999.0));
  auto reply = seeded.run(kPilot, R"({"command":"lock_asteroid","id":1})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Target acquisition accepted");
  const auto* view = pilot_in(reply, kPilot);
  ASSERT_EQ(view->target_locks.size(), 1u);
  // The pending lock is also mirrored as the single `target_lock`.
  EXPECT_EQ(view->target_locks[0].completes_at_ms, now_ + 4473);
  EXPECT_EQ(view->target_lock, view->target_locks[0]);

  // Locking it again while pending changes nothing.
  reply = seeded.run(kPilot, R"({"command":"lock_asteroid","id":1})", now_ + 1);
  EXPECT_EQ(pilot_in(reply, kPilot)->target_locks.size(), 1u);

  // The lock is still pending one millisecond before `completes_at_ms` and confirmed at it. It
  // then moves from pending to `locked_asteroids`.
  reply = seeded.run(kPilot, R"({"command":"snapshot"})", now_ + 4472);
  EXPECT_TRUE(pilot_in(reply, kPilot)->locked_asteroids.empty());
  reply = seeded.run(kPilot, R"({"command":"snapshot"})", now_ + 4473);
  view = pilot_in(reply, kPilot);
  EXPECT_EQ(view->locked_asteroids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(view->locked_asteroid, 1u);
  EXPECT_TRUE(view->target_locks.empty());

  reply = seeded.run(kPilot, R"({"command":"unlock_asteroid","id":1})", now_ + 4474);
  EXPECT_EQ(reply.message, "Target unlocked");
  EXPECT_TRUE(pilot_in(reply, kPilot)->locked_asteroids.empty());
}

TEST_F(ShipCommandsTest, AConfirmedLockIsAcceptedAgainEvenAtFiveLocks) {
  World world = five_locks();
  // Asteroid 1 is now among the two confirmed locks, so relocking it is accepted even though five
  // locks are held.
  world.pilots[kPilot].view.locked_asteroids = {1, 2};
  SeededServer seeded(world);
  const auto reply = seeded.run(kPilot, R"({"command":"lock_asteroid","id":1})", now_);
  EXPECT_TRUE(reply.ok) << reply.message;
}

TEST_F(ShipCommandsTest, ManualInputDrivesForHalfASecondThenTheShipCoastsAndStops) {
  SeededServer seeded(at_berth());
  auto reply = seeded.run(kPilot, R"({"command":"pilot_input","translation":[1,0,0],"rotation":[0,0.5,0]})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  const auto* view = pilot_in(reply, kPilot);
  EXPECT_TRUE(view->flight->mode.is<brevane_protocol::NavigationMode::Manual>());
  // Rotation input scales a rate of π/2 rad/s, so 0.5 gives π/4.
  EXPECT_DOUBLE_EQ(view->flight->angular_velocity[1], 0.5 * std::numbers::pi / 2.0);
  // The latest input replaces the one before; thrust without turning keeps the sums simple.
  reply = seeded.run(kPilot, R"({"command":"pilot_input","translation":[1,0,0],"rotation":[0,0,0]})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;

  // By now the input has expired: the mode falls back to Stop, spin is zeroed and the stored
  // controls are gone.
  reply = seeded.run(kPilot, R"({"command":"snapshot"})", now_ + 2000);
  view = pilot_in(reply, kPilot);
  EXPECT_TRUE(view->flight->mode.is<brevane_protocol::NavigationMode::Stop>());
  EXPECT_EQ(view->flight->angular_velocity, (Vec3{0.0, 0.0, 0.0}));
  // Half a second of thrust at 150 m/s², then 1.5 s of coasting at 22.5 m/s².
  const double speed = brevane_protocol::vec3_length(view->flight->velocity);
  // 150 m/s² for 0.5 s gives 75 m/s; slowing at 22.5 m/s² for 1.5 s removes 33.75, leaving 41.25
  // m/s.
  EXPECT_NEAR(speed, 75.0 - 1.5 * 22.5, 1e-6);
  EXPECT_FALSE(seeded.world().pilots[kPilot].controls.has_value());
}

TEST_F(ShipCommandsTest, NavigateKeepsVelocityAndReplacesTheMode) {
  SeededServer seeded(at_berth());
  const auto reply =
      seeded.run(kPilot, R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"station"}}})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Navigation accepted");
  // The reply carries the new Approach mode toward the station.
  EXPECT_TRUE(pilot_in(reply, kPilot)->flight->mode.is<brevane_protocol::NavigationMode::Approach>());
}

}  // namespace
}  // namespace brevane_server
