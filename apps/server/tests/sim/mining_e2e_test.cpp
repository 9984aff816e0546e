// Mining seen from outside: a pilot of the real server starts a module on a locked asteroid
// over the line protocol, and one cycle later its hold, its capacitor and the ledger show the
// pay-out, which the real verifier accepts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "reply.hpp"
#include "frame/store.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::PilotView;
using brevane_protocol::Response;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

const std::string kToken(64, 'e');
// A pioneer's cycle: 6000 ms, 25 units, 4000 J.
constexpr std::uint64_t kCycleMs = 6000;
constexpr std::uint64_t kUnits = 25;
constexpr std::uint64_t kEnergy = 4000;

Response ask(LineClient& client, const std::string& line) {
  const std::string text = client.request(line);
  auto reply = brevane_protocol::read_response_json(text);
  if (!reply.ok()) return Response::error("unreadable reply: " + text);
  return std::move(reply).value();
}

const PilotView* view_of(const Response& reply) {
  if (!reply.snapshot) return nullptr;
  for (const auto& pilot : reply.snapshot->pilots) {
    if (pilot.name == "pilot") return &pilot;
  }
  return nullptr;
}

std::uint64_t ore_of(const Response& reply) {
  const PilotView* view = view_of(reply);
  return view != nullptr ? view->ore : 0;
}

// "pilot", created in the ledger, rests 300 m above asteroid 1 with a confirmed lock on it.
// Its capacitor is 10 kJ short and stamped ahead of the clock, so that it does not recharge
// while the test runs and every joule drawn shows.
void seed(const std::filesystem::path& db, std::uint64_t stamp) {
  World world = default_world();
  Pilot pilot = seeded_pilot("pilot", kToken);
  const auto& rock = world.asteroids[0];
  pilot.view.location = brevane_protocol::Location::Belt{};
  pilot.view.flight = brevane_protocol::FlightState{};
  pilot.view.flight->position = {rock.position[0], rock.position[1] + rock.radius + 300.0, rock.position[2]};
  pilot.view.locked_asteroids = {1};
  pilot.view.power =
      brevane_protocol::PowerState{HULL_CAPACITOR_J[0] - 10000, HULL_CAPACITOR_J[0], HULL_REGEN_W[0], stamp, 0};
  world.pilots["pilot"] = std::move(pilot);
  store_world(db, world);

  auto database = open_database(db.string());
  ASSERT_TRUE(database.ok());
  std::vector<brevane_protocol::LedgerEntry> entries;
  ASSERT_TRUE(fixtures::committed(*database, [&] {
                return append_event(*database, entries, brevane_protocol::PilotCreated{"pilot"}, now_ms());
              }).ok());
}

TEST(MiningE2e, OneCycleFillsTheHoldDrawsTheCapacitorAndIsLedgeredVerifiably) {
  TempDir dir;
  const auto db = dir.path() / "data" / "world.sqlite";
  seed(db, now_ms() + 600000);
  ServerProcess server(db);
  ASSERT_TRUE(server.started()) << server.process().err();
  LineClient client(server.port());
  ASSERT_TRUE(ask(client, connect_line("pilot", kToken)).ok);

  const Response started = ask(client, R"({"command":"start_mining","module_id":0,"target_id":1})");
  ASSERT_TRUE(started.ok) << started.message;
  EXPECT_EQ(started.message, "Mining cycle started");
  const std::uint64_t charge = view_of(started)->power->charge_j;
  EXPECT_EQ(charge, HULL_CAPACITOR_J[0] - 10000);
  const auto due = view_of(started)->mining_modules[0].cycle_completes_at_ms;
  ASSERT_EQ(due, started.snapshot->server_time_ms + kCycleMs);

  std::optional<Response> paid;
  ASSERT_TRUE(eventually([&] {
    paid = ask(client, R"({"command":"snapshot"})");
    return ore_of(*paid) > 0;
  }));
  EXPECT_GE(paid->snapshot->server_time_ms, *due);
  EXPECT_EQ(ore_of(*paid), kUnits);
  EXPECT_EQ(view_of(*paid)->power->charge_j, charge - kEnergy);
  EXPECT_EQ(paid->snapshot->belt_ore, WORLD_ORE_TOTAL - kUnits);

  const Response exported = ask(client, R"({"command":"export_ledger"})");
  ASSERT_TRUE(exported.ok && exported.ledger) << exported.message;
  const auto& entries = exported.ledger->entries;
  ASSERT_EQ(entries.size(), 2u);
  const auto* mined = std::get_if<brevane_protocol::OreMined>(&entries[1].event);
  ASSERT_NE(mined, nullptr) << "the last entry is not ore_mined";
  EXPECT_EQ(mined->pilot, "pilot");
  EXPECT_EQ(mined->units, kUnits);

  Process verifier(BREVANE_VERIFIER_BINARY, {"--server", "127.0.0.1:" + std::to_string(server.port())}, dir.path(),
                   "verifier");
  const auto verified = verifier.wait();
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
}

}  // namespace
}  // namespace brevane_server
