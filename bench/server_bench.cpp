// What one request costs the server end to end (snapshot, place_sell, cancel_sell, each timed
// alone) on worlds of 10, 100 and 1000 docked pilots, against the SQLite floor of the same
// transaction on the same world bytes with no JSON work: a read-only one for snapshot, one that
// writes the world row and a ledger row for the market commands. The ratios per command, of the
// medians of the repetitions, are printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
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

// One place_sell per iteration; the order it placed is cancelled outside the timed part, so the
// seller's ore and the book stay as they were.
void BM_PlaceSell(benchmark::State& state) {
  TempDir dir;
  PilotSlot session;
  auto server = open_logged_in(dir, static_cast<std::size_t>(state.range(0)), session, state);
  if (!server) return;
  // Order ids are handed out in sequence from 1 and never reused.
  std::uint64_t next_order = 1;
  for (auto _ : state) {
    const Response placed = server->handle_at(session, Request::PlaceSell{1, 5}, now_ms());
    state.PauseTiming();
    const Response cancelled = server->handle_at(session, Request::CancelSell{next_order++}, now_ms());
    state.ResumeTiming();
    if (!placed.ok || !cancelled.ok) {
      state.SkipWithError((placed.message + " / " + cancelled.message).c_str());
      break;
    }
  }
}

// One cancel_sell per iteration, of an order placed outside the timed part.
void BM_CancelSell(benchmark::State& state) {
  TempDir dir;
  PilotSlot session;
  auto server = open_logged_in(dir, static_cast<std::size_t>(state.range(0)), session, state);
  if (!server) return;
  std::uint64_t next_order = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const Response placed = server->handle_at(session, Request::PlaceSell{1, 5}, now_ms());
    state.ResumeTiming();
    const Response cancelled = server->handle_at(session, Request::CancelSell{next_order++}, now_ms());
    if (!placed.ok || !cancelled.ok) {
      state.SkipWithError((placed.message + " / " + cancelled.message).c_str());
      break;
    }
  }
}

// The storage work every command does before it changes anything: an immediate transaction
// that reads the world row and the newest ledger row.
brevane_protocol::Result<std::string> read_rows(Database& db) {
  std::string text;
  {
    BREVANE_ASSIGN_OR_RETURN(Statement select, db.cached("SELECT json FROM world WHERE id=1"));
    BREVANE_ASSIGN_OR_RETURN(StepResult step, select.step());
    if (step != StepResult::kRow) return brevane_protocol::Error("world row missing");
    text = std::string(select.column_text(0));
  }
  BREVANE_ASSIGN_OR_RETURN(Statement newest, db.cached("SELECT json FROM ledger ORDER BY sequence DESC LIMIT 1"));
  BREVANE_ASSIGN_OR_RETURN(StepResult step, newest.step());
  if (step == StepResult::kRow) benchmark::DoNotOptimize(newest.column_text(0).size());
  return text;
}

// A snapshot's storage work: the rows read in an immediate transaction that writes nothing.
brevane_protocol::Status read_floor_transaction(Database& db) {
  BREVANE_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TransactionKind::kImmediate));
  BREVANE_ASSIGN_OR_RETURN(std::string text, read_rows(db));
  benchmark::DoNotOptimize(text.data());
  return txn.commit();
}

// A changing command's storage work: the rows read, the world row written back changed, one
// ledger row inserted, all in one immediate transaction.
brevane_protocol::Status write_floor_transaction(Database& db, std::uint64_t sequence, const std::string& entry) {
  BREVANE_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TransactionKind::kImmediate));
  BREVANE_ASSIGN_OR_RETURN(std::string text, read_rows(db));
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

// A database holding the world row as the server stores it after opening, so that the floors
// work on the same bytes as the commands; none after reporting the error.
std::optional<Database> floor_database(const TempDir& dir, benchmark::State& state) {
  std::string stored;
  {
    TempDir server_dir;
    PilotSlot session;
    auto server = open_logged_in(server_dir, static_cast<std::size_t>(state.range(0)), session, state);
    if (!server) return std::nullopt;
    auto row = read_world_row(server->database());
    if (!row.ok()) {
      state.SkipWithError(row.error().message().c_str());
      return std::nullopt;
    }
    stored = std::move(row).value();
  }
  const std::string path = dir.file("floor.db");
  if (!dir.ok() || !seed_database(path, stored)) {
    state.SkipWithError("cannot seed the floor database");
    return std::nullopt;
  }
  auto db = open_database(path);
  if (!db.ok()) {
    state.SkipWithError(db.error().message().c_str());
    return std::nullopt;
  }
  state.counters["world_bytes"] = static_cast<double>(stored.size());
  return std::move(db).value();
}

void BM_SqliteReadFloor(benchmark::State& state) {
  TempDir dir;
  auto db = floor_database(dir, state);
  if (!db) return;
  for (auto _ : state) {
    const brevane_protocol::Status status = read_floor_transaction(*db);
    if (!status.ok()) {
      state.SkipWithError(status.error().message().c_str());
      break;
    }
  }
}

void BM_SqliteWriteFloor(benchmark::State& state) {
  TempDir dir;
  auto db = floor_database(dir, state);
  if (!db) return;
  const std::string entry(300, 'x');
  std::uint64_t sequence = 1;
  for (auto _ : state) {
    const brevane_protocol::Status status = write_floor_transaction(*db, sequence++, entry);
    if (!status.ok()) {
      state.SkipWithError(status.error().message().c_str());
      break;
    }
  }
}

// Each case is repeated and judged by its median: one repetition can land on a busy moment of
// a shared machine.
void configure(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
}

BENCHMARK(BM_Snapshot)->Apply(configure);
BENCHMARK(BM_PlaceSell)->Apply(configure);
BENCHMARK(BM_CancelSell)->Apply(configure);
BENCHMARK(BM_SqliteReadFloor)->Apply(configure);
BENCHMARK(BM_SqliteWriteFloor)->Apply(configure);

// Prints as usual and keeps each case's real time per command: the median of its repetitions,
// or its one run when it was not repeated; every iteration is one command.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations <= 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      // The case's name without the repetition count, e.g. "BM_Snapshot/1000".
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        median_[name] = seconds;
      } else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
        median_[name] = seconds;
      }
    }
  }

  // Each command against the storage floor of its kind: snapshot writes nothing, the market
  // commands write the world row and one ledger row.
  void print_ratios(std::ostream& out) const {
    out << "Per command, median real time against the SQLite floor of the same transaction:\n";
    for (const char* pilots : {"10", "100", "1000"}) {
      print_ratio(out, "BM_Snapshot", "BM_SqliteReadFloor", pilots);
      print_ratio(out, "BM_PlaceSell", "BM_SqliteWriteFloor", pilots);
      print_ratio(out, "BM_CancelSell", "BM_SqliteWriteFloor", pilots);
    }
  }

 private:
  void print_ratio(std::ostream& out, const char* command, const char* floor, const char* pilots) const {
    const auto c = median_.find(std::string(command) + "/" + pilots);
    const auto f = median_.find(std::string(floor) + "/" + pilots);
    if (c == median_.end() || f == median_.end() || f->second <= 0) return;
    char line[160];
    std::snprintf(line, sizeof line, "%s/%s : %s/%s = %.1f  (%.0f us : %.0f us)\n", command, pilots, floor, pilots,
                  c->second / f->second, c->second * 1e6, f->second * 1e6);
    out << line;
  }

  std::map<std::string, double> median_;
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
