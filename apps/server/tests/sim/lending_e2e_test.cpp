// Lending a ship as players see it over the line protocol of the real server: the worker's
// grant, the controller's lease, a wrapped undock that moves the worker's ship, and the three
// ways a lease ends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "reply.hpp"
#include "vec3.hpp"
#include "sim/flight.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Destination;
using brevane_protocol::Location;
using brevane_protocol::RemoteControlLease;
using brevane_protocol::Response;
using brevane_protocol::ShipClass;
using brevane_testing::LineClient;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

const std::string kAnnToken(64, 'a');
const std::string kWilToken(64, 'b');
const std::string kBegin = R"({"command":"begin_remote_control","pilot":"wil"})";
const std::vector<RemoteControlLease> kAnnFliesWil = {{"ann", "wil"}};

std::vector<RemoteControlLease> leases(const Response& reply) {
  return reply.snapshot ? reply.snapshot->remote_controls : std::vector<RemoteControlLease>{};
}

class LendingE2eTest : public ::testing::Test {
 protected:
  // "ann" and "wil" online, "wil" having let "ann" run its ship.
  void SetUp() override {
    World world = default_world();
    world.pilots["ann"] = seeded_pilot("ann", kAnnToken);
    world.pilots["wil"] = seeded_pilot("wil", kWilToken);
    store_world(db(), world);
    server_.emplace(db());
    ASSERT_TRUE(server_->started()) << server_->process().err();
    ann_.emplace(server_->port());
    wil_.emplace(server_->port());
    ASSERT_TRUE(ask(*ann_, connect_line("ann", kAnnToken)).ok);
    ASSERT_TRUE(ask(*wil_, connect_line("wil", kWilToken)).ok);
    const Response granted = ask(*wil_, R"({"command":"set_fleet_controller","controller":"ann"})");
    ASSERT_TRUE(granted.ok) << granted.message;
  }

  void begin_lease() {
    const Response reply = ask(*ann_, kBegin);
    ASSERT_TRUE(reply.ok) << reply.message;
    EXPECT_EQ(reply.message, "Remote control granted");
    EXPECT_EQ(leases(reply), kAnnFliesWil);
  }

  std::filesystem::path db() const { return dir_.path() / "data" / "world.sqlite"; }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::optional<LineClient> ann_;
  std::optional<LineClient> wil_;
};

TEST_F(LendingE2eTest, AWrappedUndockMovesTheWorkersShipAndTradingIsNotLent) {
  begin_lease();
  Response reply = ask(*ann_, R"({"command":"remote_control","pilot":"wil","request":{"command":"undock"}})");
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Undocked");
  EXPECT_TRUE(view_of(reply, "wil").location.is<Location::Station>());
  // The position comes back through the reply's text, whose reader may move a float by one
  // unit in its last place.
  EXPECT_LT(brevane_protocol::vec3_distance(view_of(reply, "wil").flight->position,
                                            flight::berth("wil", Destination::Station{}, ShipClass::pioneer)),
            1e-9);
  EXPECT_TRUE(view_of(reply, "ann").location.is<Location::Docked>());

  reply = ask(*ann_, R"({"command":"remote_control","pilot":"wil","request":{"command":"place_sell","units":1,)"
                    R"("unit_price":5}})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "command is not permitted through remote control");
  EXPECT_EQ(leases(ask(*ann_, R"({"command":"snapshot"})")), kAnnFliesWil);
}

TEST_F(LendingE2eTest, TheWorkersOwnCommandEndsTheLease) {
  begin_lease();
  const Response reply = ask(*wil_, R"({"command":"unlock_target"})");
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_TRUE(leases(reply).empty());
  // The grant stays: the controller may take the ship again.
  begin_lease();
}

TEST_F(LendingE2eTest, TheControllerEndsTheLease) {
  begin_lease();
  const Response reply = ask(*ann_, R"({"command":"end_remote_control"})");
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Remote control released; own ship remains selected");
  EXPECT_TRUE(leases(reply).empty());
}

TEST_F(LendingE2eTest, TheControllersDisconnectEndsTheLease) {
  begin_lease();
  ann_->close();
  const auto released = poll(*wil_, [](const Response& r) { return leases(r).empty(); });
  ASSERT_TRUE(released.has_value()) << "the lease outlived its controller's session";
  EXPECT_EQ(released->snapshot->online_pilots, std::vector<std::string>{"wil"});
}

}  // namespace
}  // namespace brevane_server
