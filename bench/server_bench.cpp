// What one request costs the server end to end (snapshot; a place_sell/cancel_sell pair) on
// worlds of 10, 100 and 1000 docked pilots, against the SQLite floor: the same transaction on
// the same world bytes with no JSON work. The ratios to that floor are printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "request.hpp"
#include "server.hpp"
#include "sqlite.hpp"
#include "store.hpp"
#include "world.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Request;

const std::string kSessionPilot = "pilot-0";
const std::string kSessionToken(64, 'a');
constexpr std::uint64_t kSellerOre = 500;

// A fresh directory removed with everything in it when this object ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "server_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool ok() const { return !path_.empty(); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// `pilots` docked pilots with 1000 credits each; the first holds ore taken from the belt so
// the ore total stays whole.
std::string seeded_world_json(std::size_t pilots) {
  World world = default_world();
  const std::string other_hash = token_hash(std::string(64, 'b'));
  for (std::size_t i = 0; i < pilots; ++i) {
    Pilot pilot;
    pilot.view.name = "pilot-" + std::to_string(i);
    pilot.view.credits = 1000;
    pilot.view.location = brevane_protocol::Location::Docked{};
    pilot.token_hash = i == 0 ? token_hash(kSessionToken) : other_hash;
    world.pilots[pilot.view.name] = std::move(pilot);
  }
  world.pilots[kSessionPilot].view.ore = kSellerOre;
  world.asteroids[0].ore -= kSellerOre;
  world.belt_ore -= kSellerOre;
  return write_world_json(world);
}

bool seed_database(const std::string& path, const std::string& json) {
  auto db = open_database(path);
  if (!db.ok()) return false;
  auto insert = db->prepare("INSERT INTO world(id,json) VALUES(1,?1)");
  return insert.ok() && insert->bind_text(1, json).ok() && insert->run().ok();
}

// A server on a freshly seeded world with `session` logged in as the selling pilot.
std::unique_ptr<Server> open_logged_in(const TempDir& dir, std::size_t pilots, PilotSlot& session,
                                       benchmark::State& state) {
  const std::string path = dir.file("world.db");
  if (!dir.ok() || !seed_database(path, seeded_world_json(pilots))) {
    state.SkipWithError("cannot seed the world database");
    return nullptr;
  }
  auto opened = Server::open(path);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message().c_str());
    return nullptr;
  }
  auto server = std::make_unique<Server>(std::move(opened).value());
  const Response connected =
      server->handle_at(session, Request::Connect{false, 1, kSessionPilot, kSessionToken}, now_ms());
  if (!connected.ok) {
    state.SkipWithError(connected.message.c_str());
    return nullptr;
  }
  return server;
}

void BM_Snapshot(benchmark::State& state) {
  TempDir dir;
  PilotSlot session;
  auto server = open_logged_in(dir, static_cast<std::size_t>(state.range(0)), session, state);
  if (!server) return;
  for (auto _ : state) {
    Response response = server->handle_at(session, Request::Snapshot{}, now_ms());
    if (!response.ok) {
      state.SkipWithError(response.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(response);
  }
}

void BM_MarketCommand(benchmark::State& state) {
  TempDir dir;
  PilotSlot session;
  auto server = open_logged_in(dir, static_cast<std::size_t>(state.range(0)), session, state);
  if (!server) return;
  // Order ids are handed out in sequence from 1 and never reused.
  std::uint64_t next_order = 1;
  for (auto _ : state) {
    const Response placed = server->handle_at(session, Request::PlaceSell{1, 5}, now_ms());
    const Response cancelled = server->handle_at(session, Request::CancelSell{next_order}, now_ms());
    ++next_order;
    if (!placed.ok || !cancelled.ok) {
      state.SkipWithError((placed.message + " / " + cancelled.message).c_str());
      break;
    }
  }
  state.counters["commands"] = benchmark::Counter(static_cast<double>(2 * state.iterations()));
}

// One command's storage work: read the world row, write back a changed text, insert one ledger
// row, all in one immediate transaction.
brevane_protocol::Status floor_transaction(Database& db, std::uint64_t sequence, const std::string& entry) {
  BREVANE_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TransactionKind::kImmediate));
  std::string text;
  {
    BREVANE_ASSIGN_OR_RETURN(Statement select, db.cached("SELECT json FROM world WHERE id=1"));
    BREVANE_ASSIGN_OR_RETURN(StepResult step, select.step());
    if (step != StepResult::kRow) return brevane_protocol::Error("world row missing");
    text = std::string(select.column_text(0));
  }
  // A trailing space toggled on and off so that every write really changes the row.
  if (!text.empty() && text.back() == ' ') {
    text.pop_back();
  } else {
    text.push_back(' ');
  }
  {
    BREVANE_ASSIGN_OR_RETURN(Statement update, db.cached("UPDATE world SET json=?1 WHERE id=1"));
    BREVANE_TRY(update.bind_text(1, text));
    BREVANE_TRY(update.run());
  }
  {
    BREVANE_ASSIGN_OR_RETURN(Statement insert, db.cached("INSERT INTO ledger(sequence,json) VALUES(?1,?2)"));
    BREVANE_TRY(insert.bind_uint64(1, sequence));
    BREVANE_TRY(insert.bind_text(2, entry));
    BREVANE_TRY(insert.run());
  }
  return txn.commit();
}

void BM_SqliteFloor(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.file("floor.db");
  // The document as the server stores it after opening, so the bytes match the other runs.
  std::string stored;
  {
    TempDir server_dir;
    PilotSlot session;
    auto server = open_logged_in(server_dir, static_cast<std::size_t>(state.range(0)), session, state);
    if (!server) return;
    auto row = read_world_row(server->database());
    if (!row.ok()) {
      state.SkipWithError(row.error().message().c_str());
      return;
    }
    stored = std::move(row).value();
  }
  if (!dir.ok() || !seed_database(path, stored)) {
    state.SkipWithError("cannot seed the floor database");
    return;
  }
  auto db = open_database(path);
  if (!db.ok()) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  const std::string entry(300, 'x');
  std::uint64_t sequence = 1;
  for (auto _ : state) {
    const brevane_protocol::Status status = floor_transaction(*db, sequence++, entry);
    if (!status.ok()) {
      state.SkipWithError(status.error().message().c_str());
      break;
    }
  }
  state.counters["world_bytes"] = static_cast<double>(stored.size());
}

BENCHMARK(BM_Snapshot)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarketCommand)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteFloor)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each run's real time per iteration, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
  }

  void print_ratios(std::ostream& out) const {
    for (const char* pilots : {"10", "100", "1000"}) {
      const auto floor = seconds_.find(std::string("BM_SqliteFloor/") + pilots);
      if (floor == seconds_.end() || floor->second <= 0) continue;
      for (const char* name : {"BM_MarketCommand", "BM_Snapshot"}) {
        const auto found = seconds_.find(std::string(name) + "/" + pilots);
        if (found == seconds_.end()) continue;
        out << name << "/" << pilots << " : BM_SqliteFloor/" << pilots << " = " << found->second / floor->second
            << "\n";
      }
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace brevane_server

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  brevane_server::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(std::cout);
  benchmark::Shutdown();
  return 0;
}
