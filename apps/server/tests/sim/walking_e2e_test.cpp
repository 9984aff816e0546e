// Pilots on foot as a player sees them over the line protocol of the real server: leaving the
// ship, walking into what stands in the way, jumping, the pioneer's interior and its lift,
// boarding again, and the interior kept from pilots with a client that cannot show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "reply.hpp"
#include "vec3.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Response;
using brevane_protocol::StationAvatar;
using brevane_protocol::Vec3;
using brevane_testing::LineClient;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

const std::string kToken(64, 'e');
constexpr double kQuarterTurn = std::numbers::pi / 2.0;
// A pioneer's hull covers |z| < 19.3 of its hangar floor (0.3 m kept clear included).
constexpr double kHullSide = 19.3;

// Positions come back through the reply's text, whose reader may move a float by one unit in
// its last place; walking sums many small steps.
void expect_at(const Vec3& actual, const Vec3& expected) {
  for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(actual[axis], expected[axis], 1e-9) << "axis " << axis;
}

const StationAvatar* avatar_in(const Response& reply) {
  const auto& avatar = view_of(reply, "pilot").station_avatar;
  return avatar ? &*avatar : nullptr;
}

class WalkingE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World world = default_world();
    world.pilots["pilot"] = seeded_pilot("pilot", kToken);
    store_world(db(), world);
    server_.emplace(db());
    ASSERT_TRUE(server_->started()) << server_->process().err();
  }

  // A new connection logged in as "pilot".
  LineClient& connect(bool interior = true) {
    clients_.emplace_back(std::make_unique<LineClient>(server_->port()));
    const Response reply = ask(*clients_.back(), connect_line("pilot", kToken, interior));
    EXPECT_TRUE(reply.ok) << reply.message;
    return *clients_.back();
  }

  // The reply to a command that must succeed as a station action.
  static Response act(LineClient& client, const std::string& line) {
    Response reply = ask(client, line);
    EXPECT_TRUE(reply.ok) << line << ": " << reply.message;
    EXPECT_EQ(reply.message, "Station action accepted") << line;
    return reply;
  }

  // Sends one walking input and waits until the server has walked all of it; the first snapshot
  // after that.
  static StationAvatar walk_out(LineClient& client, double forward, double strafe, double turn) {
    act(client, R"({"command":"station_walk","forward":)" + std::to_string(forward) +
                    R"(,"strafe":)" + std::to_string(strafe) + R"(,"turn":)" + std::to_string(turn) + "}");
    const auto done = poll(client, [](const Response& r) { return avatar_in(r) != nullptr && !avatar_in(r)->moving; });
    EXPECT_TRUE(done.has_value()) << "the walk never ended";
    return done ? *avatar_in(*done) : StationAvatar{};
  }

  std::filesystem::path db() const { return dir_.path() / "data" / "world.sqlite"; }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::vector<std::unique_ptr<LineClient>> clients_;
};

TEST_F(WalkingE2eTest, AWalkerRunningIntoTheShipSlidesAlongItsSide) {
  LineClient& client = connect();
  const Response out = act(client, R"({"command":"disembark_ship"})");
  ASSERT_NE(avatar_in(out), nullptr);
  StationAvatar standing;
  standing.position = {0.0, 0.0, 22.0};
  standing.updated_at_ms = server_time(out);
  EXPECT_EQ(*avatar_in(out), standing);

  // Two strides toward the hull: the second stops where the hull begins.
  StationAvatar avatar = walk_out(client, 0, -1, 0);
  expect_at(avatar.position, {0.0, 0.0, 20.0});
  avatar = walk_out(client, 0, -1, 0);
  EXPECT_GE(avatar.position[2], kHullSide);
  EXPECT_LT(avatar.position[2], kHullSide + 0.1 + 1e-9);
  const double at_hull = avatar.position[2];

  // A diagonal stride into the hull walks its whole share of 4 m/s along the side.
  avatar = walk_out(client, 1, -1, 0);
  EXPECT_NEAR(avatar.position[0], 2.0 / std::numbers::sqrt2, 1e-9);
  EXPECT_GE(avatar.position[2], kHullSide);
  EXPECT_LE(avatar.position[2], at_hull);
}

TEST_F(WalkingE2eTest, JumpTheInteriorItsLiftAndBoardingAgain) {
  LineClient& client = connect();
  act(client, R"({"command":"disembark_ship"})");

  const Response jump = act(client, R"({"command":"station_jump"})");
  ASSERT_NE(avatar_in(jump), nullptr);
  ASSERT_EQ(avatar_in(jump)->jump_started_ms, server_time(jump));
  const std::uint64_t started = server_time(jump);
  // Every look at the walker finds it on the arc of the jump, until it lands.
  double highest = 0.0;
  const auto landed = poll(client, [&](const Response& r) {
    const StationAvatar* avatar = avatar_in(r);
    if (avatar == nullptr) return true;
    if (!avatar->jump_started_ms) return true;
    const double t = static_cast<double>(server_time(r) - started) / 1000.0;
    EXPECT_NEAR(avatar->position[1], 4.5 * t - 4.905 * t * t, 1e-9);
    highest = std::max(highest, avatar->position[1]);
    return false;
  });
  ASSERT_TRUE(landed.has_value());
  ASSERT_NE(avatar_in(*landed), nullptr);
  EXPECT_EQ(avatar_in(*landed)->position[1], 0.0);
  EXPECT_GE(server_time(*landed) - started, 918u);
  EXPECT_GT(highest, 0.0) << "no look caught the walker in the air";

  Response reply = act(client, R"({"command":"enter_interior"})");
  const StationAvatar* entered = avatar_in(reply);
  ASSERT_NE(entered, nullptr);
  EXPECT_TRUE(entered->onboard_interior);
  EXPECT_EQ(entered->interior_deck, 1);
  expect_at(entered->position, {8.6666666667, 0.0, 3.0});
  EXPECT_NEAR(entered->heading, kQuarterTurn, 1e-15);
  EXPECT_FALSE(entered->seated || entered->moving || entered->jump_started_ms);

  reply = act(client, R"({"command":"exit_interior"})");
  EXPECT_FALSE(avatar_in(reply)->onboard_interior);
  expect_at(avatar_in(reply)->position, {0.0, 0.0, 22.0});
  reply = act(client, R"({"command":"enter_ship"})");
  EXPECT_EQ(avatar_in(reply), nullptr);

  // Straight from aboard into the interior, through the airlock room's door into the corridor
  // and along it to the lift.
  reply = act(client, R"({"command":"enter_interior"})");
  ASSERT_NE(avatar_in(reply), nullptr);
  walk_out(client, 1, 0, 0);
  StationAvatar avatar = walk_out(client, 1, 0, 0);
  expect_at(avatar.position, {8.6666666667, 0.0, 7.0});
  for (int stride = 0; stride < 3; ++stride) avatar = walk_out(client, 0, 1, 0);
  expect_at(avatar.position, {8.6666666667 - 6.0, 0.0, 7.0});

  reply = act(client, R"({"command":"interior_lift","deck":2})");
  EXPECT_EQ(avatar_in(reply)->interior_deck, 2);
  expect_at(avatar_in(reply)->position, {2.0, 0.0, 7.0});
  reply = ask(client, R"({"command":"exit_interior"})");
  EXPECT_EQ(reply.message, "return to the interior airlock before leaving");
}

const char* const kInteriorRefusal =
    "Close older or terminal clients, then disconnect and reconnect all sessions for this pilot before entering the "
    "interior";

TEST_F(WalkingE2eTest, TheInteriorWaitsUntilEveryOlderSessionHasClosed) {
  LineClient& older = connect(false);
  LineClient& newer = connect(true);
  EXPECT_EQ(ask(newer, R"({"command":"enter_interior"})").message, kInteriorRefusal);
  // Closing the older client is not enough while the newer one stays logged in.
  ASSERT_TRUE(older.end_session()) << "the server did not end the older session";
  EXPECT_EQ(ask(newer, R"({"command":"enter_interior"})").message, kInteriorRefusal);
  ASSERT_TRUE(newer.end_session()) << "the server did not end the newer session";

  LineClient& fresh = connect(true);
  const Response inside = act(fresh, R"({"command":"enter_interior"})");
  ASSERT_NE(avatar_in(inside), nullptr);
  EXPECT_TRUE(avatar_in(inside)->onboard_interior);

  // A client without the interior puts the pilot back in the hangar and bars it again.
  const Response moved = ask(connect(false), R"({"command":"snapshot"})");
  ASSERT_NE(avatar_in(moved), nullptr);
  EXPECT_FALSE(avatar_in(moved)->onboard_interior);
  expect_at(avatar_in(moved)->position, {0.0, 0.0, 22.0});
  EXPECT_EQ(ask(fresh, R"({"command":"enter_interior"})").message, kInteriorRefusal);
}

}  // namespace
}  // namespace brevane_server
