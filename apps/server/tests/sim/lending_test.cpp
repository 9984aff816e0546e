// Lending ships through the server's frame: fleet-control grants, remote-control leases and the
// commands a controller sends for its worker, every refusal in the order it is checked, and
// what happens to a lent ship when the pilots behind it go offline.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "fixtures.hpp"
#include "line_world.hpp"
#include "seeded_server.hpp"
#include "sim/flight.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Destination;
using brevane_protocol::Location;
using brevane_protocol::NavigationMode;
using brevane_protocol::ShipClass;
using brevane_protocol::StationAvatar;
using brevane_protocol::Vec3;
using testing::pilot_in;
using testing::SeededServer;

// "ann" holds a lease on "wil"'s ship; "bea" is nobody's controller.
World lending_world() {
  // Three docked pilots. The two maps run in opposite directions. `fleet_links` is keyed by the
  // worker and names its controller. `remote_controls` is keyed by the controller and names its
  // worker. That is why the snapshots below read FleetLink{"wil","ann"} but
  // RemoteControlLease{"ann","wil"}.
  World world = default_world();
  for (const char* name : {"ann", "bea", "wil"}) world.pilots[name] = fixtures::docked_pilot(name);
  world.fleet_links["wil"] = "ann";
  world.remote_controls["ann"] = "wil";
  return world;
}

// Giving a pilot a station avatar is how these tests put that pilot out of its ship. The refusal
// rows use it for both the controller and the worker.
void on_foot(World& world, const std::string& name) {
  StationAvatar avatar;
  avatar.position = {0.0, 0.0, 22.0};
  world.pilots.at(name).view.station_avatar = avatar;
}

// ---- Refusals -------------------------------------------------------------------------------

struct Refusal {
  // Also the test's printed and generated name, so it must be unique across the table and usable
  // as a test name.
  const char* name;
  // Edits `lending_world()` before it is seeded, so the changed world is what the server stores
  // and what "before" is compared against.
  std::function<void(World&)> shape;
  const char* line;
  // Compared exactly against the refusal's message.
  const char* message;
  // Session the request arrives on. `std::nullopt` means no connection. Left at the default, it is
  // "ann", who holds the lease on "wil".
  std::optional<std::string> session = "ann";
  // Nested rows skip `run` and go through `execute` with its last argument set to true.
  bool nested = false;  // issued by a hauling job for its worker
};

// Lets gtest print just the row's name for a failing parameter.
void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

// Shape for rows whose refusal needs nothing beyond the stored `lending_world()`.
void as_stored(World&) {}

// Each row passes every check listed above it, so only the check it names can refuse it.
// "WrapperWithoutALease" sends from "bea": bea is aboard, undock is allowed through the wrapper,
// and so the lease check is the first to fail. "WrappedCommandRefusedByTheWorkersShip" passes
// every wrapper check, and dock is then refused by wil's own handler.
const Refusal kRefusals[] = {
    // The wrapper's checks, in their order.
    {"WrapperWithoutSession", as_stored,
     R"({"command":"remote_control","pilot":"wil","request":{"command":"undock"}})",
     "connect before issuing commands", std::nullopt},
    {"WrapperFromAHaulingJob", as_stored,
     R"({"command":"remote_control","pilot":"wil","request":{"command":"undock"}})",
     "job controller cannot issue remote wrappers", "ann", true},
    {"WrapperWhileTheControllerWalks", [](World& w) { on_foot(w, "ann"); },
     R"({"command":"remote_control","pilot":"wil","request":{"command":"place_sell","units":1,"unit_price":1}})",
     "board your ship before remote control"},
    {"WrappedMarketCommand", as_stored,
     R"({"command":"remote_control","pilot":"wil","request":{"command":"place_sell","units":1,"unit_price":1}})",
     "command is not permitted through remote control"},
    {"WrappedConnect", as_stored,
     R"({"command":"remote_control","pilot":"wil","request":{"command":"connect","supports_pioneer_interior":true,)"
     R"("protocol_version":1,"pilot":"wil"}})",
     "command is not permitted through remote control"},
    {"WrappedWrapper", as_stored,
     R"({"command":"remote_control","pilot":"wil","request":{"command":"remote_control","pilot":"wil",)"
     R"("request":{"command":"undock"}}})",
     "command is not permitted through remote control"},
    {"WrappedWalking", as_stored,
     R"({"command":"remote_control","pilot":"wil","request":{"command":"station_walk","forward":1,"strafe":0,)"
     R"("turn":0}})",
     "command is not permitted through remote control"},
    {"WrapperWithoutALease", as_stored, R"({"command":"remote_control","pilot":"wil","request":{"command":"undock"}})",
     "remote control lease does not match requested pilot", "bea"},
    {"WrapperNamingAnotherWorker", as_stored,
     R"({"command":"remote_control","pilot":"bea","request":{"command":"undock"}})",
     "remote control lease does not match requested pilot"},
    {"WrapperAfterTheGrantWasWithdrawn", [](World& w) { w.fleet_links.clear(); },
     R"({"command":"remote_control","pilot":"wil","request":{"command":"undock"}})",
     "worker has not granted fleet control"},
    {"WrappedShipCommandWhileTheWorkerWalks", [](World& w) { on_foot(w, "wil"); },
     R"({"command":"remote_control","pilot":"wil","request":{"command":"lock_asteroid","id":1}})",
     "board your ship before issuing ship commands"},
    {"WrappedCommandRefusedByTheWorkersShip", as_stored,
     R"({"command":"remote_control","pilot":"wil","request":{"command":"dock"}})",
     "must be within docking range in normal space"},

    // The handlers' checks, in their order.
    {"FleetGrantWithoutSession", as_stored, R"({"command":"set_fleet_controller","controller":"ann"})",
     "connect before issuing commands", std::nullopt},
    {"FleetGrantToOneself", as_stored, R"({"command":"set_fleet_controller","controller":"wil"})",
     "controller must be another existing pilot", "wil"},
    {"FleetGrantToAnUnknownPilot", as_stored, R"({"command":"set_fleet_controller","controller":"zed"})",
     "controller must be another existing pilot", "wil"},
    {"BeginWithoutSession", as_stored, R"({"command":"begin_remote_control","pilot":"wil"})",
     "connect before issuing commands", std::nullopt},
    {"BeginWhileTheControllerWalks", [](World& w) { on_foot(w, "bea"); },
     R"({"command":"begin_remote_control","pilot":"wil"})", "board your ship before issuing ship commands", "bea"},
    {"BeginOnAWalkingWorker", [](World& w) { on_foot(w, "wil"); },
     R"({"command":"begin_remote_control","pilot":"wil"})", "worker must board their ship before remote control"},
    {"BeginOnOwnShip", as_stored, R"({"command":"begin_remote_control","pilot":"ann"})",
     "remote control requires another pilot"},
    {"BeginOnAnUnknownWorker", as_stored, R"({"command":"begin_remote_control","pilot":"zed"})",
     "worker pilot not found"},
    {"BeginWithoutTheWorkersGrant", as_stored, R"({"command":"begin_remote_control","pilot":"wil"})",
     "worker has not granted fleet control", "bea"},
    {"BeginOnAWorkerAlreadyLeased", [](World& w) { w.fleet_links["wil"] = "bea"; },
     R"({"command":"begin_remote_control","pilot":"wil"})", "worker already has an active controller", "bea"},
    {"EndWithoutSession", as_stored, R"({"command":"end_remote_control"})", "connect before issuing commands",
     std::nullopt},
};

// Runs once per row of `kRefusals`.
class LendingRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(LendingRefusal, IsRefusedWithItsMessageAndStoresNothing) {
  const Refusal& row = GetParam();
  World world = lending_world();
  // Applied before `SeededServer` is built, so the seeded store already holds the edited world.
  row.shape(world);
  SeededServer seeded(world);
  const std::uint64_t now = now_ms() + 1000;
  // Whole serialized world and ledger are captured so that any stored change, not just one watched
  // field, fails the row.
  const std::string before = seeded.world_text();
  const auto ledger_before = seeded.ledger();

  std::string message;
  // Nested rows parse the line themselves and call `execute` directly. Its refusal comes back as
  // an error status rather than as a reply.
  if (row.nested) {
    auto request = brevane_protocol::read_request_json(row.line);
    ASSERT_TRUE(request.ok());
    PilotSlot session = row.session;
    // Last argument true marks the request as issued by a job.
    auto executed = seeded.server().execute(session, std::move(request).value(), now, true);
    ASSERT_FALSE(executed.ok());
    message = executed.error().message();
  } else {
    // `run` wraps parsing and handling and reports refusal through `reply.ok` and `reply.message`.
    const auto reply = seeded.run(row.session, row.line, now);
    EXPECT_FALSE(reply.ok);
    message = reply.message;
  }
  EXPECT_EQ(message, row.message);
  EXPECT_TRUE(seeded.world_text() == before) << "the refused command changed the stored world";
  EXPECT_TRUE(seeded.ledger() == ledger_before) << "the refused command changed the ledger";
}

// Names each instance after its row, so a failure reads e.g.
// Table/LendingRefusal.WrappedConnect/….
INSTANTIATE_TEST_SUITE_P(Table, LendingRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Grants, leases and wrapped commands ----------------------------------------------------

class LendingTest : public ::testing::Test {
 protected:
  // Same three pilots, but with neither grant nor lease, so a test can build both through
  // commands.
  World free_pilots() {
    World world = lending_world();
    world.fleet_links.clear();
    world.remote_controls.clear();
    return world;
  }
  // One second past the wall clock at fixture construction. Each step then adds a millisecond so
  // requests arrive in order.
  std::uint64_t now_ = now_ms() + 1000;
};

TEST_F(LendingTest, AGrantedLeaseFliesTheWorkersShipUntilTheWorkerTakesItBack) {
  SeededServer seeded(free_pilots());
  // Only the worker can grant. Here wil names ann as controller.
  auto reply = seeded.run("wil", R"({"command":"set_fleet_controller","controller":"ann"})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Fleet controller permission updated");
  ASSERT_EQ(reply.snapshot->fleet_links.size(), 1u);
  EXPECT_EQ(reply.snapshot->fleet_links[0], (brevane_protocol::FleetLink{"wil", "ann"}));

  // The lease needs the grant from the previous step. Without it, begin is refused with "worker
  // has not granted fleet control".
  reply = seeded.run("ann", R"({"command":"begin_remote_control","pilot":"wil"})", now_ + 1);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Remote control granted");
  ASSERT_EQ(reply.snapshot->remote_controls.size(), 1u);
  EXPECT_EQ(reply.snapshot->remote_controls[0], (brevane_protocol::RemoteControlLease{"ann", "wil"}));

  // The wrapped undock moves wil's ship to its station berth while ann's own ship stays docked.
  reply = seeded.run("ann", R"({"command":"remote_control","pilot":"wil","request":{"command":"undock"}})", now_ + 2);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Undocked");
  EXPECT_EQ(pilot_in(reply, "wil")->flight->position, flight::berth("wil", Destination::Station{}, ShipClass::pioneer));
  EXPECT_TRUE(pilot_in(reply, "ann")->location.is<Location::Docked>());

  // Wrapped manual input switches the worker's ship to Manual mode.
  reply = seeded.run(
      "ann", R"({"command":"remote_control","pilot":"wil","request":{"command":"pilot_input","translation":[1,0,0],)"
             R"("rotation":[0,0,1]}})",
      now_ + 3);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_TRUE(pilot_in(reply, "wil")->flight->mode.is<NavigationMode::Manual>());

  // The worker's own command ends the lease and its manual flight.
  reply = seeded.run("wil", R"({"command":"unlock_target"})", now_ + 4);
  // Any command from the worker ends the lease, stops the ship (mode Stop, zero angular velocity)
  // and clears its stored controls.
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_TRUE(reply.snapshot->remote_controls.empty());
  EXPECT_TRUE(pilot_in(reply, "wil")->flight->mode.is<NavigationMode::Stop>());
  EXPECT_EQ(pilot_in(reply, "wil")->flight->angular_velocity, (Vec3{0.0, 0.0, 0.0}));
  // Checked in the stored world, not only the reply, so the manual controls cannot survive into
  // the next tick.
  EXPECT_FALSE(seeded.world().pilots.at("wil").controls.has_value());
}

TEST_F(LendingTest, WithdrawingTheGrantEndsTheLeaseAndEndingItKeepsTheGrant) {
  SeededServer seeded(lending_world());
  // Ending a lease removes only the lease. The worker's grant to ann stays.
  auto reply = seeded.run("ann", R"({"command":"end_remote_control"})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Remote control released; own ship remains selected");
  EXPECT_TRUE(reply.snapshot->remote_controls.empty());
  EXPECT_EQ(reply.snapshot->fleet_links.size(), 1u);
  // Also without a lease.
  EXPECT_TRUE(seeded.run("ann", R"({"command":"end_remote_control"})", now_ + 1).ok);

  // Re-leasing works because the grant survived.
  reply = seeded.run("ann", R"({"command":"begin_remote_control","pilot":"wil"})", now_ + 2);
  ASSERT_TRUE(reply.ok) << reply.message;
  // A null controller withdraws the grant, and the lease that depended on it goes in the same
  // command.
  reply = seeded.run("wil", R"({"command":"set_fleet_controller","controller":null})", now_ + 3);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_TRUE(reply.snapshot->remote_controls.empty());
  EXPECT_TRUE(reply.snapshot->fleet_links.empty());
}

TEST_F(LendingTest, SteppingOutOfOnesShipGivesUpTheLease) {
  SeededServer seeded(lending_world());
  // Disembarking ends the controller's lease, and the controller gets a station avatar.
  const auto reply = seeded.run("ann", R"({"command":"disembark_ship"})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Station action accepted");
  EXPECT_TRUE(reply.snapshot->remote_controls.empty());
  EXPECT_TRUE(pilot_in(reply, "ann")->station_avatar.has_value());
}

// ---- Going offline --------------------------------------------------------------------------

const std::string kAnnToken(64, 'a');
// Distinct from `kAnnToken`, so each connect line authenticates one pilot only.
const std::string kWilToken(64, 'b');

struct Departure {
  const char* name;
  // True disconnects wil before ann. False leaves wil connected.
  bool worker_leaves_first;
  bool keeps_flying;  // once the controller has gone too
};

void PrintTo(const Departure& row, std::ostream* out) { *out << row.name; }

// Run names come from `name` through the instantiation below.
const Departure kDepartures[] = {
    // Nobody is left to fly it.
    {"WorkerOfflineThenControllerLeaves", true, false},
    // Its own pilot flies it again.
    {"WorkerOnlineWhenControllerLeaves", false, true},
};

// One request on a connection whose session lives on between requests.
brevane_protocol::Response send(Server& server, PilotSlot& session, const std::string& line, std::uint64_t now) {
  // An unreadable line fails the test and yields an error reply instead of reaching the server.
  auto request = brevane_protocol::read_request_json(line);
  EXPECT_TRUE(request.ok()) << line;
  if (!request.ok()) return brevane_protocol::Response::error("unreadable request in test");
  // The session is passed by reference, so connect fills it and later requests on it act as that
  // pilot.
  return server.handle_at(session, std::move(request).value(), now);
}

class LentShipOffline : public ::testing::TestWithParam<Departure> {};

TEST_P(LentShipOffline, ComesToRestOnlyWhenNobodyOnlineDrivesIt) {
  const Departure& row = GetParam();
  World world = default_world();
  world.pilots["ann"] = testing::seeded_pilot("ann", kAnnToken);
  world.pilots["wil"] = testing::seeded_pilot("wil", kWilToken);
  // The grant is stored directly. The lease and the flight come through ann's commands below.
  world.fleet_links["wil"] = "ann";
  SeededServer seeded(world);
  Server& server = seeded.server();
  const std::uint64_t now = now_ms() + 1000;
  // Empty slots, like fresh connections, until each connect line fills them.
  PilotSlot ann;
  PilotSlot wil;
  ASSERT_TRUE(send(server, ann, testing::connect_line("ann", kAnnToken), now).ok);
  ASSERT_TRUE(send(server, wil, testing::connect_line("wil", kWilToken), now).ok);
  for (const char* line :
       {R"({"command":"begin_remote_control","pilot":"wil"})",
        R"({"command":"remote_control","pilot":"wil","request":{"command":"undock"}})",
        R"({"command":"remote_control","pilot":"wil","request":{"command":"navigate","mode":{"mode":"approach",)"
        R"("target":{"kind":"belt"}}}})"}) {
    const auto reply = send(server, ann, line, now);
    ASSERT_TRUE(reply.ok) << reply.message;
  }
  // Two seconds on, the approach has built up speed. Nonzero velocity proves wil's ship was moving
  // before anyone left.
  const auto flying = send(server, ann, R"({"command":"snapshot"})", now + 2000);
  ASSERT_NE(pilot_in(flying, "wil")->flight->velocity, (Vec3{0.0, 0.0, 0.0}));

  if (row.worker_leaves_first) {
    // The worker going offline alone does not stop its ship while its controller is still
    // connected.
    server.disconnect(wil);
    // Its controller still flies it.
    const World meanwhile = seeded.world();
    const auto& still = meanwhile.pilots.at("wil").view.flight;
    EXPECT_TRUE(still->mode.is<NavigationMode::Approach>());
    EXPECT_NE(still->velocity, (Vec3{0.0, 0.0, 0.0}));
  }
  // In both rows ann's disconnect ends the lease.
  server.disconnect(ann);

  const World after = seeded.world();
  // Read from the stored world after the disconnects, not from a reply.
  EXPECT_TRUE(after.remote_controls.empty());
  const auto& flight = *after.pilots.at("wil").view.flight;
  // With wil still online the approach continues. With both offline the ship is at rest with zero
  // velocity.
  if (row.keeps_flying) {
    EXPECT_TRUE(flight.mode.is<NavigationMode::Approach>());
    EXPECT_NE(flight.velocity, (Vec3{0.0, 0.0, 0.0}));
  } else {
    EXPECT_TRUE(flight.mode.is<NavigationMode::Stop>());
    EXPECT_EQ(flight.velocity, (Vec3{0.0, 0.0, 0.0}));
  }
}

// Same naming scheme as the refusal table.
INSTANTIATE_TEST_SUITE_P(Table, LentShipOffline, ::testing::ValuesIn(kDepartures),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace brevane_server
