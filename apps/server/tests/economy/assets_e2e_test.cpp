// Station storage, corporations and boarding as players see them over the line protocol of
// the real server and through the real client, and the ledger they leave, which the real
// ledger verifier replays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "reply.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::EconomicEvent;
using brevane_protocol::Response;
using brevane_protocol::ShipClass;
using brevane_protocol::StationStorage;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ProcessResult;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

namespace fs = std::filesystem;

// Each token is written into the stored world by seeded_pilot and must be sent again at login
// (connect_line here, the credentials file in the client test), so the two places have to use
// these same constants.
const std::string kAdaToken(64, 'a');
const std::string kBoToken(64, 'b');

// Sends one line and parses the reply. An unparseable reply becomes an error Response that carries
// the raw text, so a later check on `message` prints what the server actually sent instead of
// failing somewhere else.
Response ask(LineClient& client, const std::string& line) {
  const std::string text = client.request(line);
  auto reply = brevane_protocol::read_response_json(text);
  if (!reply.ok()) return Response::error("unreadable reply: " + text);
  return std::move(reply).value();
}

// Returns a pointer into `reply`'s snapshot, so it is only valid while that Response lives. It
// gives null when the reply has no snapshot or no pilot with that name.
const brevane_protocol::PilotView* view_of(const Response& reply, const std::string& name) {
  if (!reply.snapshot) return nullptr;
  for (const auto& pilot : reply.snapshot->pilots) {
    if (pilot.name == name) return &pilot;
  }
  return nullptr;
}

// The ledger's account of a pilot holding `ore`: its creation, then the ore mined from the belt
// in the largest amounts one mining event may carry.
void add_history(std::vector<EconomicEvent>& events, const std::string& pilot, std::uint64_t ore) {
  events.push_back(brevane_protocol::PilotCreated{pilot});
  // Splits the amount into chunks of at most 100. For example, 300 gives three OreMined events of
  // 100, and 250 gives 100, 100 and 50. Zero ore leaves only the PilotCreated event.
  for (; ore > 0; ore -= std::min<std::uint64_t>(ore, 100)) {
    events.push_back(brevane_protocol::OreMined{pilot, std::min<std::uint64_t>(ore, 100)});
  }
}

class AssetsE2eTest : public ::testing::Test {
 protected:
  // Starts the server on a world where ada carries 300 ore and bo 200, both docked at station
  // 1 in pioneers, with the ledger history that put the ore there.
  void SetUp() override {
    World world = default_world();
    world.pilots["ada"] = seeded_pilot("ada", kAdaToken, 300);
    world.pilots["bo"] = seeded_pilot("bo", kBoToken, 200);
    // Removes 500 units, the 300 + 200 the two pilots hold, so the belt and the holds match the
    // OreMined history below. The verifier's later "99500 belt ore" includes this removal.
    take_from_belt(world, 500);
    store_world(db(), world);
    std::vector<EconomicEvent> history;
    add_history(history, "ada", 300);
    add_history(history, "bo", 200);
    store_ledger(db(), std::move(history));

    // The server starts only after the world and ledger are written, so it loads this seeded
    // state. An ASSERT failure here ends the test before any step runs.
    server_.emplace(db());
    ASSERT_TRUE(server_->started()) << server_->process().err();
    // Both the verifier and the client binary reach the server through this address.
    address_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  fs::path db() const { return dir_.path() / "data" / "world.sqlite"; }

  // One client connection logged in as `pilot`.
  std::unique_ptr<LineClient> login(const std::string& pilot, const std::string& token) {
    auto client = std::make_unique<LineClient>(server_->port());
    const Response connected = ask(*client, connect_line(pilot, token));
    EXPECT_TRUE(connected.ok) << connected.message;
    return client;
  }

  // Runs the binary with the temp dir as its working directory and blocks until it exits. `name`
  // labels the process.
  ProcessResult run(const std::string& program, const std::vector<std::string>& args, const std::string& name) {
    Process process(program, args, dir_.path(), name, dir_.path());
    return process.wait();
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::string address_;
};

TEST_F(AssetsE2eTest, EveryAssetEventReplaysCleanlyInTheLedgerVerifier) {
  auto ada = login("ada", kAdaToken);
  auto bo = login("bo", kBoToken);
  const struct {
    LineClient* client;
    std::string line;
    const char* message;
  } steps[] = {
      {ada.get(), R"({"command":"deposit_ore","units":50})", "Station assets updated"},
      {ada.get(), R"({"command":"withdraw_ore","units":20})", "Station assets updated"},
      {ada.get(), R"({"command":"create_corporation","name":"Miners"})", "Station assets updated"},
      {ada.get(), R"({"command":"invite_corporation","pilot":"bo"})", "Station assets updated"},
      {bo.get(), R"({"command":"accept_corporation","corporation":"Miners"})", "Station assets updated"},
      {bo.get(), R"({"command":"deposit_corporation_ore","units":30})", "Station assets updated"},
      {bo.get(), R"({"command":"withdraw_corporation_ore","units":5})", "only owner can withdraw corporation ore"},
      {ada.get(), R"({"command":"withdraw_corporation_ore","units":10})", "Station assets updated"},
      // A fresh hull, then back into the parked one, which brings along what the fresh hull
      // took from storage.
      {ada.get(), R"({"command":"select_ship","ship_class":"prospector"})", "Station assets updated"},
      {ada.get(), R"({"command":"withdraw_ore","units":5})", "Station assets updated"},
      {ada.get(), R"({"command":"select_ship","ship_class":"pioneer"})", "Station assets updated"},
  };
  // Ore trace for ada: she holds 300, deposits 50 and withdraws 20 (hold 270, storage 30), then
  // takes 10 from the corporation (hold 280). As a prospector she withdraws 5 (storage 25). For
  // bo: he holds 200 and deposits 30 into the corporation (hold 170). His withdrawal of 5 is
  // refused, so the corporation keeps 20.
  for (const auto& step : steps) {
    const Response reply = ask(*step.client, step.line);
    EXPECT_EQ(reply.message, step.message) << step.line;
  }

  const Response after = ask(*ada, R"({"command":"snapshot"})");
  ASSERT_TRUE(after.assets.has_value());
  EXPECT_EQ(view_of(after, "ada")->ore, 280u);
  EXPECT_EQ(view_of(after, "bo")->ore, 170u);
  EXPECT_EQ(after.assets->storage, (std::vector<StationStorage>{{1, 25}}));
  ASSERT_TRUE(after.assets->corporation.has_value());
  EXPECT_EQ(after.assets->corporation->storage, (std::vector<StationStorage>{{1, 20}}));
  EXPECT_EQ(after.assets->ships[0].ship_class, ShipClass::prospector);
  EXPECT_EQ(after.assets->ships[0].ore, 5u);
  // The 50 is made of 25 in personal storage, 20 in corporation storage and 5 in the parked
  // prospector. The 280 in ada's active hold is not counted.
  EXPECT_EQ(after.snapshot->stored_ore, 50u);
  // The seeded history holds 7 events: two creations, three mining events for ada's 300 and two
  // for bo's 200. Each of the 10 accepted steps adds one event, and the refused corporation
  // withdrawal adds none.
  EXPECT_EQ(after.snapshot->ledger_sequence, 7u + 10u);

  // The verifier connects to the running server and replays its ledger. Only the first line of its
  // output is compared, and stderr must stay empty.
  const ProcessResult verified = run(BREVANE_VERIFIER_BINARY, {"--server", address_}, "verifier");
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(verified.out.substr(0, verified.out.find('\n')),
            "VERIFIED: 2 accounts, 0 trades, 2000 credits, 99500 belt ore, 50 stored ore");
}

TEST_F(AssetsE2eTest, TheClientsAssetWordsShowTheAssetsView) {
  const fs::path credentials = dir_.path() / "ada.credentials.json";
  // The client reads the server, pilot and resume token from this file, in place of a login step.
  std::ofstream(credentials) << R"({"server":")" << address_ << R"(","pilot":"ada","resume_token":")" << kAdaToken
                             << R"("})";
  // Appends the words to the fixed connection arguments, runs the client binary and parses its
  // stdout as one Response. If parsing fails, it returns an error built from stderr.
  const auto client = [&](std::vector<std::string> words) {
    std::vector<std::string> args = {"--server", address_, "--pilot", "ada", "--credentials", credentials.string()};
    args.insert(args.end(), words.begin(), words.end());
    const ProcessResult result = run(BREVANE_CLIENT_BINARY, args, "client");
    auto reply = brevane_protocol::read_response_json(result.out);
    EXPECT_TRUE(reply.ok()) << result.out << result.err;
    return reply.ok() ? std::move(reply).value() : Response::error(result.err);
  };

  Response reply = client({"deposit", "10"});
  EXPECT_EQ(reply.message, "Station assets updated");
  EXPECT_EQ(view_of(reply, "ada")->ore, 290u);
  reply = client({"corp-create", "Miners"});
  EXPECT_EQ(reply.message, "Station assets updated");
  reply = client({"corp-deposit", "90"});
  EXPECT_EQ(reply.message, "Station assets updated");
  // Boarding parks the pioneer with the 200 ore left after the deposits (300 − 10 − 90). The
  // inventory below shows it at index 1.
  reply = client({"board", "hauler"});
  EXPECT_EQ(reply.message, "Station assets updated");

  reply = client({"inventory"});
  EXPECT_TRUE(reply.ok) << reply.message;
  ASSERT_TRUE(reply.assets.has_value());
  EXPECT_EQ(view_of(reply, "ada")->ship_class, ShipClass::hauler);
  EXPECT_EQ(reply.assets->storage, (std::vector<StationStorage>{{1, 10}}));
  ASSERT_TRUE(reply.assets->corporation.has_value());
  EXPECT_EQ(reply.assets->corporation->name, "Miners");
  EXPECT_EQ(reply.assets->corporation->members, (std::vector<std::string>{"ada"}));
  EXPECT_EQ(reply.assets->corporation->storage, (std::vector<StationStorage>{{1, 90}}));
  EXPECT_EQ(reply.assets->ships[1].ship_class, ShipClass::pioneer);
  EXPECT_EQ(reply.assets->ships[1].ore, 200u);
}

}  // namespace
}  // namespace brevane_server
