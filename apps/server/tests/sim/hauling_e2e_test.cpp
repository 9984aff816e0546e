// Hauling jobs as players see them: a controller starts a job on a worker's ship and the
// server's tick flies, mines, returns and delivers until the goal is stored, in a ledger the
// real verifier accepts; and, over the line protocol of the real server with its own tick
// thread, the three ways a player ends a running job.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "json_indent.hpp"
#include "ledger.hpp"
#include "line_world.hpp"
#include "reply.hpp"
#include "seeded_server.hpp"
#include "frame/store.hpp"
#include "sim/flight.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Destination;
using brevane_protocol::ResourceJob;
using brevane_protocol::ResourceJobPhase;
using brevane_protocol::Response;
using brevane_protocol::ShipClass;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

const std::string kBossToken(64, 'b');
const std::string kWrkToken(64, 'w');
const std::string kStart = R"({"command":"start_resource_job","target_units":20,"pilot":"wrk"})";

// "boss" may run "wrk"'s ship. `wrk` is as the test places it.
World world_of(Pilot wrk) {
  World world = default_world();
  world.pilots["boss"] = seeded_pilot("boss", kBossToken);
  wrk.token_hash = token_hash(kWrkToken);
  world.pilots["wrk"] = std::move(wrk);
  world.fleet_links["wrk"] = "boss";
  return world;
}

// That world stored, both pilots created in the ledger.
void seed(const std::filesystem::path& db, Pilot wrk) {
  store_world(db, world_of(std::move(wrk)));
  store_ledger(db, {brevane_protocol::PilotCreated{"boss"}, brevane_protocol::PilotCreated{"wrk"}});
}

std::optional<ResourceJob> job_of(const Response& reply) {
  if (!reply.snapshot) return std::nullopt;
  for (const auto& job : reply.snapshot->resource_jobs) {
    if (job.pilot == "wrk") return job;
  }
  return std::nullopt;
}

bool job_holds(const Response& reply, const std::function<bool(const ResourceJob&)>& holds) {
  const auto job = job_of(reply);
  return job && holds(*job);
}

bool finished(const ResourceJob& job) { return brevane_protocol::is_final_phase(job.phase); }

// Asks for snapshots until the job satisfies `holds`, for as long as a whole haul may take: a
// warp alone lasts about 20 s. That reply, or none.
std::optional<Response> await_job(LineClient& client, const std::function<bool(const ResourceJob&)>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    Response reply = ask(client, R"({"command":"snapshot"})");
    if (job_holds(reply, holds)) return reply;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The tick drives the job here in process, on a clock the test moves 100 ms a tick as the tick
// thread would: the job's whole run of about half a minute takes no real time to wait.
TEST(HaulingE2e, AJobMinesAndDeliversItsGoalFromTheTickAndTheLedgerVerifies) {
  TempDir dir;
  // At rest at its berth in the belt, a few hundred metres from the nearest asteroids: the job
  // locks and mines at once, and one warp brings the haul home.
  testing::SeededServer seeded(
      world_of(fixtures::belt_pilot("wrk", flight::berth("wrk", Destination::Belt{}, ShipClass::pioneer))));
  Server& server = seeded.server();
  {
    std::vector<brevane_protocol::LedgerEntry> entries;
    Database& db = server.database();
    const auto created = fixtures::committed(db, [&]() -> brevane_protocol::Status {
      for (const char* pilot : {"boss", "wrk"}) {
        BREVANE_TRY(append_event(db, entries, brevane_protocol::PilotCreated{pilot}, 1));
      }
      return brevane_protocol::ok_status();
    });
    ASSERT_TRUE(created.ok()) << created.error().joined();
  }
  const std::uint64_t start = now_ms();
  std::uint64_t now = start;
  PilotSlot boss;
  const auto run = [&](const std::string& line) {
    auto request = brevane_protocol::read_request_json(line);
    EXPECT_TRUE(request.ok()) << line;
    return request.ok() ? server.handle_at(boss, std::move(request).value(), now) : Response::error(line);
  };
  ASSERT_TRUE(run(connect_line("boss", kBossToken)).ok);

  const Response started = run(kStart);
  ASSERT_TRUE(started.ok) << started.message;
  EXPECT_EQ(started.message, "Resource gathering job started");
  ASSERT_TRUE(job_of(started));
  EXPECT_EQ(job_of(started)->phase, ResourceJobPhase::travel_to_belt);

  // The controller looks once a second, for at most ten minutes of server time.
  std::optional<Response> done;
  while (!done && now - start < 600000) {
    now += 100;
    ASSERT_TRUE(server.tick_at(now).ok()) << "tick at +" << now - start << " ms";
    if ((now - start) % 1000 != 0) continue;
    Response seen = run(R"({"command":"snapshot"})");
    if (job_holds(seen, finished)) done = std::move(seen);
  }
  ASSERT_TRUE(done) << "the job did not finish";
  const ResourceJob job = *job_of(*done);
  ASSERT_EQ(job.phase, ResourceJobPhase::completed) << job.message;
  EXPECT_EQ(job.message, "Total delivery goal stored in personal station inventory");
  EXPECT_GE(job.stored_units, 20u);
  EXPECT_GE(job.mined_units, job.stored_units);
  EXPECT_EQ(done->snapshot->stored_ore, job.stored_units);
  EXPECT_TRUE(view_of(*done, "wrk").location.is<brevane_protocol::Location::Docked>());
  EXPECT_EQ(view_of(*done, "wrk").ore, 0u);

  const Response exported = run(R"({"command":"export_ledger"})");
  ASSERT_TRUE(exported.ok && exported.ledger) << exported.message;
  std::uint64_t mined = 0;
  std::uint64_t deposited = 0;
  for (const auto& entry : exported.ledger->entries) {
    if (const auto* ore = std::get_if<brevane_protocol::OreMined>(&entry.event)) {
      EXPECT_EQ(ore->pilot, "wrk");
      mined += ore->units;
    }
    if (const auto* deposit = std::get_if<brevane_protocol::PersonalOreDeposited>(&entry.event)) {
      EXPECT_EQ(deposit->pilot, "wrk");
      EXPECT_EQ(deposit->system_id, 1u);
      deposited += deposit->units;
    }
  }
  EXPECT_EQ(deposited, job.stored_units);
  EXPECT_EQ(mined, deposited);

  // The real verifier replays the export as the client would have saved it.
  const auto saved = dir.path() / "export.json";
  {
    std::ofstream file(saved, std::ios::binary);
    file << brevane_protocol::indent_json(brevane_protocol::to_json(*exported.ledger));
  }
  Process verifier(BREVANE_VERIFIER_BINARY, {"--file", saved.string()}, dir.path(), "verifier");
  const auto verified = verifier.wait();
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
}

// ---- Ending a running job ------------------------------------------------------------------------

struct Ending {
  const char* name;
  const char* reason;
};

void PrintTo(const Ending& row, std::ostream* out) { *out << row.name; }

const Ending kEndings[] = {
    {"TheControllerCancelsIt", "Cancelled by controller or pilot"},
    {"TheControllerDisconnects", "Controller disconnected"},
    {"TheWorkerTakesItsShipBack", "Manual command took control"},
};

class HaulingEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(HaulingEnding, EndsTheJobWithItsReason) {
  const Ending& row = GetParam();
  TempDir dir;
  const auto db = dir.path() / "data" / "world.sqlite";
  seed(db, fixtures::docked_pilot("wrk"));
  ServerProcess server(db);
  ASSERT_TRUE(server.started()) << server.process().err();
  LineClient worker(server.port());
  LineClient boss(server.port());
  LineClient observer(server.port());
  // The worker is online before the job starts: connecting would take its ship back.
  ASSERT_TRUE(ask(worker, connect_line("wrk", kWrkToken)).ok);
  ASSERT_TRUE(ask(boss, connect_line("boss", kBossToken)).ok);
  const Response started = ask(boss, kStart);
  ASSERT_TRUE(started.ok) << started.message;

  // The tick has undocked the worker and sent it warping to the belt.
  ASSERT_TRUE(await_job(observer, [](const ResourceJob& job) { return job.message == "Warping to local asteroid belt"; }))
      << "the job never set off";

  const std::string name = row.name;
  if (name == "TheControllerCancelsIt") {
    const Response cancelled = ask(boss, R"({"command":"cancel_resource_job","pilot":"wrk"})");
    ASSERT_TRUE(cancelled.ok) << cancelled.message;
    EXPECT_EQ(cancelled.message, "Resource gathering job cancelled");
  } else if (name == "TheControllerDisconnects") {
    boss.close();
  } else {
    const Response own = ask(worker, R"({"command":"unlock_target"})");
    ASSERT_TRUE(own.ok) << own.message;
  }

  const auto ended = await_job(observer, finished);
  ASSERT_TRUE(ended) << "the job did not end";
  const ResourceJob job = *job_of(*ended);
  EXPECT_EQ(job.phase, ResourceJobPhase::cancelled);
  EXPECT_EQ(job.message, row.reason);
}

INSTANTIATE_TEST_SUITE_P(Table, HaulingEnding, ::testing::ValuesIn(kEndings),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace brevane_server
