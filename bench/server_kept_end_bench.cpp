// What a kept end costs while every write fails: another pilot's failing command and a failing
// tick, with one pilot's end kept against none, on a world of 1000 docked pilots and two ships
// under way (about 1.7 MB). Every write fails either on the disk (every write to the database's
// files fails, as on a full or failing disk), where a kept end should add nothing, or by another
// program's trigger that refuses every write of the world, where each failing transaction first
// tries one write of the stored world, which finds the refusal standing, and so does not try the
// end again. The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "bench_support.hpp"
#include "failing_disk.hpp"
#include "reply.hpp"
#include "request.hpp"
#include "frame/server.hpp"
#include "frame/store.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

using brevane_bench::TempDir;
using brevane_protocol::Request;
using brevane_protocol::Response;

constexpr std::size_t kPilots = 1000;
const std::string kSellerToken(64, 'a');
const std::string kOthersToken(64, 'b');
constexpr std::uint64_t kSellerOre = 500;

// `pilots` docked pilots; the first, the seller, holds ore taken from the belt.
std::string seeded_world_json() {
  World world = default_world();
  const std::string others = token_hash(kOthersToken);
  for (std::size_t i = 0; i < kPilots; ++i) {
    Pilot pilot;
    pilot.view.name = "pilot-" + std::to_string(i);
    pilot.view.credits = 1000;
    pilot.view.location = brevane_protocol::Location::Docked{};
    pilot.token_hash = i == 0 ? token_hash(kSellerToken) : others;
    world.pilots[pilot.view.name] = std::move(pilot);
  }
  world.pilots["pilot-0"].view.ore = kSellerOre;
  world.asteroids[0].ore -= kSellerOre;
  world.belt_ore -= kSellerOre;
  return write_world_json(world);
}

Request request_of(const std::string& line) {
  auto request = brevane_protocol::read_request_json(line);
  return request.ok() ? std::move(request).value() : Request{};
}

// What refuses every write.
enum class Failure { kDisk, kTrigger };

// The server on the seeded world: the seller logged in, and two pilots logged in whose ships fly
// off, so that every tick moves them and writes; then every write fails, and with `kept` one of
// the two leaves, its end kept.
class FailingWorld {
 public:
  explicit FailingWorld(benchmark::State& state) {
    const std::string error = set_up(state.range(0) != 0, static_cast<Failure>(state.range(1)));
    ready_ = error.empty();
    if (!ready_) state.SkipWithError(error.c_str());
  }
  ~FailingWorld() { brevane_testing::FailingDisk::recover(); }

  bool ready() const { return ready_; }
  Response sell() {
    return server_->handle_at(seller_, Request::PlaceSell{1, 10}, now_ms());
  }
  brevane_protocol::Status tick() { return server_->tick(); }

 private:
  // Why the world could not be made ready; empty when it was.
  std::string set_up(bool kept, Failure failure) {
    if (!disk_.registered()) return "SQLite has no unix VFS to wrap";
    const std::string path = dir_.file("world.db");
    {
      auto db = open_database(path);
      if (!db.ok()) return db.error().message();
      auto insert = db->prepare("INSERT INTO world(id,json) VALUES(1,?1)");
      if (!insert.ok() || !insert->bind_text(1, seeded_world_json()).ok() || !insert->run().ok()) {
        return "cannot seed the world database";
      }
    }
    auto opened = Server::open(path);
    if (!opened.ok()) return opened.error().message();
    server_.emplace(std::move(opened).value());
    const std::uint64_t now = now_ms();
    std::string refused;
    const auto run = [&](PilotSlot& slot, Request request) {
      const Response reply = server_->handle_at(slot, std::move(request), now);
      if (!reply.ok) refused = reply.message;
      return reply.ok;
    };
    if (!run(seller_, Request::Connect{false, 1, "pilot-0", kSellerToken})) return refused;
    for (auto [slot, name] : {std::pair{&flyer_, "pilot-1"}, std::pair{&leaver_, "pilot-2"}}) {
      if (!run(*slot, Request::Connect{false, 1, name, kOthersToken}) || !run(*slot, request_of(R"({"command":"undock"})")) ||
          !run(*slot, request_of(R"({"command":"navigate","mode":{"mode":"fly_to","position":[0,900000,0]}})"))) {
        return refused;
      }
    }
    if (!server_->tick().ok()) return "the first tick failed";
    if (failure == Failure::kDisk) {
      brevane_testing::FailingDisk::fail(path);
    } else if (!refuse_every_write(path)) {
      return "cannot add the trigger";
    }
    // Its own try fails and says so, once, before anything is measured.
    if (kept) server_->disconnect(leaver_);
    return "";
  }

  // Another program's trigger, committed from a connection of its own.
  static bool refuse_every_write(const std::string& path) {
    sqlite3* other = nullptr;
    const bool added =
        sqlite3_open(path.c_str(), &other) == SQLITE_OK &&
        sqlite3_exec(other,
                     "CREATE TRIGGER refuse_writes BEFORE UPDATE ON world "
                     "BEGIN SELECT RAISE(ABORT, 'every write is refused'); END;",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(other);
    return added;
  }

  brevane_testing::FailingDisk disk_;
  TempDir dir_;
  std::optional<Server> server_;
  PilotSlot seller_;
  PilotSlot flyer_;
  PilotSlot leaver_;
  bool ready_ = false;
};

// One failing place_sell of the seller per iteration.
void BM_FailingCommand(benchmark::State& state) {
  FailingWorld world(state);
  if (!world.ready()) return;
  const char* refusal = static_cast<Failure>(state.range(1)) == Failure::kDisk ? "disk I/O error" : "every write is refused";
  for (auto _ : state) {
    Response reply = world.sell();
    if (reply.ok || reply.message != refusal) return state.SkipWithError(("not refused as set up: " + reply.message).c_str());
    benchmark::DoNotOptimize(reply);
  }
}

// One failing tick per iteration.
void BM_FailingTick(benchmark::State& state) {
  FailingWorld world(state);
  if (!world.ready()) return;
  for (auto _ : state) {
    if (world.tick().ok()) return state.SkipWithError("the disk did not refuse the tick");
  }
}

void configure(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"kept", "trigger"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_FailingCommand)->Apply(configure);
BENCHMARK(BM_FailingTick)->Apply(configure);

// Each case with one end kept against the same with none.
class RatioReporter : public brevane_bench::MedianReporter {
 public:
  void print_ratios(std::ostream& out) const {
    out << "Median real time with one end kept against none, every write refused:\n";
    for (const char* failure : {"0", "1"}) {
      for (const char* name : {"BM_FailingCommand", "BM_FailingTick"}) {
        const std::string trigger = std::string("/trigger:") + failure;
        const double* kept = seconds(std::string(name) + "/kept:1" + trigger);
        const double* none = seconds(std::string(name) + "/kept:0" + trigger);
        if (kept == nullptr || none == nullptr || *none <= 0) continue;
        char line[200];
        std::snprintf(line, sizeof line, "%-18s %-12s %5.2f  (%.2f ms : %.2f ms)\n", name,
                      *failure == '0' ? "on the disk" : "by a trigger", *kept / *none, *kept * 1e3, *none * 1e3);
        out << line;
      }
    }
  }
};

}  // namespace
}  // namespace brevane_server

int main(int argc, char** argv) { return brevane_bench::run_with_ratios<brevane_server::RatioReporter>(argc, argv); }
