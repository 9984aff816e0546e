// What the server costs on worlds of 10, 100 and 1000 docked pilots, each case against its own
// floor: a snapshot against the SQLite work of its read-only transaction and against writing
// its reply; place_sell and cancel_sell, each timed alone, against the SQLite work of their
// transaction on the row they write, with no JSON work; an idle tick as a share of one core at
// 10 ticks a second. Every case is judged by the median of its repetitions; the ratios are
// printed at the end, one line each saying what it compares.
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

#include "bench_support.hpp"
#include "floor.hpp"
#include "reply.hpp"
#include "request.hpp"
#include "frame/server.hpp"
#include "frame/sqlite.hpp"
#include "frame/store.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Request;
using brevane_protocol::Status;

const std::string kSessionPilot = "pilot-0";
const std::string kSessionToken(64, 'a');
constexpr std::uint64_t kSellerOre = 500;

using brevane_bench::TempDir;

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

// Every case's server: the world of state.range(0) pilots with the seller logged in; `server`
// is null once the error is reported.
struct LoggedIn {
  explicit LoggedIn(benchmark::State& state)
      : server(open_logged_in(dir, static_cast<std::size_t>(state.range(0)), session, state)) {}

  Response run(Request request) { return server->handle_at(session, std::move(request), now_ms()); }

  TempDir dir;
  PilotSlot session;
  std::unique_ptr<Server> server;
};

// Reports a refused request, after which the case stops; false then.
bool accepted(const Response& response, benchmark::State& state) {
  if (!response.ok) state.SkipWithError(response.message.c_str());
  return response.ok;
}

bool succeeded(const Status& status, benchmark::State& state) {
  if (!status.ok()) state.SkipWithError(status.error().message().c_str());
  return status.ok();
}

// ---- The server's cases ---------------------------------------------------------------------

void BM_Snapshot(benchmark::State& state) {
  LoggedIn world(state);
  if (!world.server) return;
  for (auto _ : state) {
    Response response = world.run(Request::Snapshot{});
    if (!accepted(response, state)) break;
    benchmark::DoNotOptimize(response);
  }
}

// One place_sell per iteration; the order it placed is cancelled outside the timed part, so the
// seller's ore and the book stay as they were.
void BM_PlaceSell(benchmark::State& state) {
  LoggedIn world(state);
  if (!world.server) return;
  // Order ids are handed out in sequence from 1 and never reused.
  std::uint64_t next_order = 1;
  for (auto _ : state) {
    const Response placed = world.run(Request::PlaceSell{1, 5});
    state.PauseTiming();
    const Response cancelled = world.run(Request::CancelSell{next_order++});
    state.ResumeTiming();
    // Only once timing runs again: a case that reported an error may not pause or resume.
    if (!accepted(placed, state) || !accepted(cancelled, state)) break;
  }
}

// One cancel_sell per iteration, of an order placed outside the timed part.
void BM_CancelSell(benchmark::State& state) {
  LoggedIn world(state);
  if (!world.server) return;
  std::uint64_t next_order = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const Response placed = world.run(Request::PlaceSell{1, 5});
    state.ResumeTiming();
    const Response cancelled = world.run(Request::CancelSell{next_order++});
    if (!accepted(placed, state) || !accepted(cancelled, state)) break;
  }
}

// A tick of a world in which nothing falls due: it writes nothing.
void BM_IdleTick(benchmark::State& state) {
  LoggedIn world(state);
  if (!world.server) return;
  for (auto _ : state) {
    if (!succeeded(world.server->tick_at(now_ms()), state)) break;
  }
}

// ---- Floors ---------------------------------------------------------------------------------

// Writing a snapshot's reply text: what a snapshot costs at the least beside its storage work.
void BM_SnapshotReplyText(benchmark::State& state) {
  LoggedIn world(state);
  if (!world.server) return;
  const Response response = world.run(Request::Snapshot{});
  if (!accepted(response, state)) return;
  std::string text;
  for (auto _ : state) {
    text.clear();
    brevane_protocol::JsonWriter w(text);
    write_json(w, response);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(text.size());
}

using brevane_bench::read_floor_transaction;
using brevane_bench::WriteFloor;

// The world row and newest ledger row as one place_sell on the case's world leaves them, in a
// database of their own, so that the floors work on the bytes the commands write.
struct FloorDatabase {
  TempDir dir;
  std::optional<WriteFloor> floor;
};

// Null `floor` once the error is reported.
std::unique_ptr<FloorDatabase> floor_database(benchmark::State& state) {
  auto floor = std::make_unique<FloorDatabase>();
  if (!floor->dir.ok()) {
    state.SkipWithError("cannot make a temporary directory");
    return floor;
  }
  LoggedIn world(state);
  if (!world.server) return floor;
  const Response placed = world.run(Request::PlaceSell{1, 5});
  if (!accepted(placed, state)) return floor;
  auto copied = WriteFloor::copy_rows(world.server->database(), floor->dir.file("floor.db"));
  if (!copied.ok()) {
    state.SkipWithError(copied.error().message().c_str());
    return floor;
  }
  floor->floor.emplace(std::move(copied).value());
  state.counters["world_bytes"] = static_cast<double>(floor->floor->world_bytes());
  return floor;
}

void BM_SqliteReadFloor(benchmark::State& state) {
  const auto floor = floor_database(state);
  if (!floor->floor) return;
  for (auto _ : state) {
    if (!succeeded(read_floor_transaction(floor->floor->database()), state)) break;
  }
}

void BM_SqliteWriteFloor(benchmark::State& state) {
  const auto floor = floor_database(state);
  if (!floor->floor) return;
  for (auto _ : state) {
    if (!succeeded(floor->floor->run(), state)) break;
  }
}

// Each case is repeated and judged by its median: one repetition can land on a busy moment of
// a shared machine.
void configure(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
}

BENCHMARK(BM_Snapshot)->Apply(configure);
BENCHMARK(BM_SnapshotReplyText)->Apply(configure);
BENCHMARK(BM_SqliteReadFloor)->Apply(configure);
BENCHMARK(BM_PlaceSell)->Apply(configure);
BENCHMARK(BM_CancelSell)->Apply(configure);
BENCHMARK(BM_SqliteWriteFloor)->Apply(configure);
BENCHMARK(BM_IdleTick)->Apply(configure);

// ---- Ratios ---------------------------------------------------------------------------------

// Every iteration is one command or tick.
class RatioReporter : public brevane_bench::MedianReporter {
 public:
  void print_ratios(std::ostream& out) const {
    out << "Median real time per command or tick:\n";
    for (const char* pilots : {"10", "100", "1000"}) {
      ratio(out, pilots, "snapshot", "BM_Snapshot", "its read-only SQLite floor", "BM_SqliteReadFloor");
      ratio(out, pilots, "snapshot", "BM_Snapshot", "writing its reply", "BM_SnapshotReplyText");
      ratio(out, pilots, "place_sell", "BM_PlaceSell", "the SQLite write floor", "BM_SqliteWriteFloor");
      ratio(out, pilots, "cancel_sell", "BM_CancelSell", "the SQLite write floor", "BM_SqliteWriteFloor");
      tick_share(out, pilots);
    }
  }

 private:
  const double* find(const char* name, const char* pilots) const { return seconds(std::string(name) + "/" + pilots); }

  void ratio(std::ostream& out, const char* pilots, const char* what, const char* name, const char* floor_what,
             const char* floor_name) const {
    const double* command = find(name, pilots);
    const double* floor = find(floor_name, pilots);
    if (command == nullptr || floor == nullptr || *floor <= 0) return;
    char line[200];
    std::snprintf(line, sizeof line, "%4s pilots: %-11s against %-26s = %6.1f  (%.0f us : %.0f us)\n", pilots, what,
                  floor_what, *command / *floor, *command * 1e6, *floor * 1e6);
    out << line;
  }

  // One core's share that ticking alone takes at the server's 10 ticks a second.
  void tick_share(std::ostream& out, const char* pilots) const {
    const double* tick = find("BM_IdleTick", pilots);
    if (tick == nullptr) return;
    char line[200];
    std::snprintf(line, sizeof line, "%4s pilots: idle tick   share of one core at 10 ticks/s = %5.2f%%  (%.0f us a tick)\n",
                  pilots, *tick * 10.0 * 100.0, *tick * 1e6);
    out << line;
  }
};

}  // namespace
}  // namespace brevane_server

int main(int argc, char** argv) { return brevane_bench::run_with_ratios<brevane_server::RatioReporter>(argc, argv); }
