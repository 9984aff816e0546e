// What one command, one snapshot and one idle tick cost the server on worlds of 10, 100 and
// 1000 docked pilots, each against its own floor: a write command against the storage work of
// its transaction on the same row bytes (write the row, insert one ledger row, commit), a
// snapshot against writing its reply. Ratios per command are printed at the end.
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

#include "reply.hpp"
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

// A fresh directory removed with everything in it when this object ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "command_bench.XXXXXX").string();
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

// `pilots` docked pilots with 1000 credits each; the first holds the ore of one asteroid.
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
  const std::uint64_t ore = world.asteroids[0].ore;
  world.pilots[kSessionPilot].view.ore = ore;
  world.asteroids[0].ore = 0;
  world.belt_ore -= ore;
  return write_world_json(world);
}

bool seed_database(const std::string& path, const std::string& json) {
  auto db = open_database(path);
  if (!db.ok()) return false;
  auto insert = db->prepare("INSERT INTO world(id,json) VALUES(1,?1)");
  return insert.ok() && insert->bind_text(1, json).ok() && insert->run().ok();
}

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

// Two write commands per iteration, a place_sell and the cancel_sell of its order, so that the
// world keeps its size; the ratios count each command on its own.
void BM_PlaceCancel(benchmark::State& state) {
  TempDir dir;
  PilotSlot session;
  auto server = open_logged_in(dir, static_cast<std::size_t>(state.range(0)), session, state);
  if (!server) return;
  std::uint64_t next_order = 1;  // ids are handed out in sequence from 1
  for (auto _ : state) {
    const Response placed = server->handle_at(session, Request::PlaceSell{1, 5}, now_ms());
    const Response cancelled = server->handle_at(session, Request::CancelSell{next_order++}, now_ms());
    if (!placed.ok || !cancelled.ok) {
      state.SkipWithError((placed.message + " / " + cancelled.message).c_str());
      break;
    }
  }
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

// Writing a snapshot's reply text: the floor of a snapshot request.
void BM_SnapshotReplyText(benchmark::State& state) {
  TempDir dir;
  PilotSlot session;
  auto server = open_logged_in(dir, static_cast<std::size_t>(state.range(0)), session, state);
  if (!server) return;
  const Response response = server->handle_at(session, Request::Snapshot{}, now_ms());
  std::string text;
  for (auto _ : state) {
    text.clear();
    brevane_protocol::JsonWriter w(text);
    write_json(w, response);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(text.size());
}

// A tick of a world in which nothing falls due: it writes nothing.
void BM_IdleTick(benchmark::State& state) {
  TempDir dir;
  PilotSlot session;
  auto server = open_logged_in(dir, static_cast<std::size_t>(state.range(0)), session, state);
  if (!server) return;
  for (auto _ : state) {
    const brevane_protocol::Status status = server->tick_at(now_ms());
    if (!status.ok()) {
      state.SkipWithError(status.error().message().c_str());
      break;
    }
  }
}

// The storage work of one write command: write back a changed text, insert one ledger row,
// commit, in one immediate transaction.
brevane_protocol::Status write_floor(Database& db, std::string& text, std::uint64_t sequence,
                                     const std::string& entry) {
  BREVANE_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TransactionKind::kImmediate));
  // A trailing space toggled on and off so that every write really changes the row.
  if (!text.empty() && text.back() == ' ') {
    text.pop_back();
  } else {
    text.push_back(' ');
  }
  BREVANE_TRY(write_world_row(db, text));
  {
    BREVANE_ASSIGN_OR_RETURN(Statement insert, db.cached("INSERT INTO ledger(sequence,json) VALUES(?1,?2)"));
    BREVANE_TRY(insert.bind_uint64(1, sequence));
    BREVANE_TRY(insert.bind_text(2, entry));
    BREVANE_TRY(insert.run());
  }
  return txn.commit();
}

void BM_WriteFloor(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.file("floor.db");
  std::string stored;
  {
    TempDir server_dir;
    PilotSlot session;
    auto server = open_logged_in(server_dir, static_cast<std::size_t>(state.range(0)), session, state);
    if (!server) return;
    const Response placed = server->handle_at(session, Request::PlaceSell{1, 5}, now_ms());
    auto row = read_world_row(server->database());
    if (!placed.ok || !row.ok()) {
      state.SkipWithError("cannot make the floor's row");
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
    const brevane_protocol::Status status = write_floor(*db, stored, sequence++, entry);
    if (!status.ok()) {
      state.SkipWithError(status.error().message().c_str());
      break;
    }
  }
  state.counters["world_bytes"] = static_cast<double>(stored.size());
}

BENCHMARK(BM_PlaceCancel)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFloor)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotReplyText)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleTick)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's time per iteration (the median when repeated),
// for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations <= 0) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (single || median) seconds_[run.run_name.str()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }

  void print_ratios(std::ostream& out) const {
    for (const char* pilots : {"10", "100", "1000"}) {
      ratio(out, "BM_PlaceCancel", 0.5, "BM_WriteFloor", pilots);
      ratio(out, "BM_Snapshot", 1.0, "BM_SnapshotReplyText", pilots);
      const auto tick = seconds_.find(std::string("BM_IdleTick/") + pilots);
      if (tick != seconds_.end()) {
        out << "BM_IdleTick/" << pilots << " : share of one core at 10 ticks/s = " << tick->second * 10.0 << "\n";
      }
    }
  }

 private:
  // `per_command`: the share of one iteration that one command takes.
  void ratio(std::ostream& out, const std::string& name, double per_command, const std::string& floor_name,
             const char* pilots) const {
    const auto found = seconds_.find(name + "/" + pilots);
    const auto floor = seconds_.find(floor_name + "/" + pilots);
    if (found == seconds_.end() || floor == seconds_.end() || floor->second <= 0) return;
    out << name << "/" << pilots << " per command : " << floor_name << "/" << pilots << " = "
        << found->second * per_command / floor->second << "\n";
  }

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
