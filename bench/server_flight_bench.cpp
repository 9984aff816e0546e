// What moving every ship costs, beside what every tick pays anyway: reading and writing the
// world document. Worlds of 10, 100 and 1000 pilots with every ship under way, half on an
// autopilot mode (approach, orbit, keep_range, fly_to) and half flown by hand with live input.
// Measured: flight::advance alone at the tick's 100 ms (and, for the worst case, 10 s windows),
// the world's read plus write, and Server::tick_at on the same world in a temporary database.
// The ratios of flight::advance to the read plus write are printed at the end.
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

#include "flight.hpp"
#include "server.hpp"
#include "sqlite.hpp"
#include "store.hpp"
#include "world.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Location;
using brevane_protocol::NavigationMode;
using brevane_protocol::NavigationTarget;
using brevane_protocol::Vec3;

constexpr std::int64_t kTickMs = 100;
// Manual input that stays live for the whole run, so no ship drops out of manual flight.
constexpr std::uint64_t kLiveInputMs = 1000000000;

// A fresh directory removed with everything in it when this object ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "server_flight_bench.XXXXXX").string();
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

std::string name_of(std::size_t i) { return "pilot-" + std::to_string(i); }

// The autopilot of the i-th (even) pilot: the five target kinds and fly_to in turn. A pilot
// target is three names on, in the same star system.
NavigationMode autopilot_mode(std::size_t i, std::size_t pilots, std::uint32_t system_id) {
  const std::uint64_t gate = system_id == 1 ? 101 : system_id == 2 ? 202 : 301;
  const std::uint64_t asteroid = 1 + 36 * (system_id - 1) + i % 36;
  NavigationTarget target = NavigationTarget::Station{};
  switch ((i / 2) % 6) {
    case 0:
      if (i + 3 < pilots) target = NavigationTarget::Pilot{name_of(i + 3)};
      return NavigationMode::Approach{target};
    case 1:
      return NavigationMode::Orbit{target, 1500};
    case 2:
      target = NavigationTarget::Asteroid{asteroid};
      return NavigationMode::KeepRange{target, 2000};
    case 3:
      target = NavigationTarget::Gate{gate};
      return NavigationMode::Orbit{target, 3000};
    case 4:
      target = NavigationTarget::Belt{};
      return NavigationMode::KeepRange{target, 5000};
    default:
      return NavigationMode::FlyTo{{1e10, 2e9, -3e9}};
  }
}

// `pilots` pilots with the starting credits and empty holds, every ship under way near the
// station or the belt of one of the three systems.
World moving_world(std::size_t pilots, std::uint64_t now) {
  World world = default_world();
  const std::string hash = token_hash(std::string(64, 'b'));
  for (std::size_t i = 0; i < pilots; ++i) {
    Pilot pilot;
    pilot.view.name = name_of(i);
    pilot.view.credits = 1000;
    pilot.view.system_id = static_cast<std::uint32_t>(1 + i % 3);
    pilot.token_hash = hash;
    const bool at_belt = i % 4 >= 2;
    pilot.view.location = at_belt ? Location{Location::Belt{}} : Location{Location::Station{}};
    brevane_protocol::FlightState flight;
    const double d = static_cast<double>(i);
    const double anchor = at_belt ? flight::BELT_CENTER[0] : flight::STATION_POINT[0];
    flight.position = {anchor + 300.0 + 40.0 * d, 25.0 * static_cast<double>(i % 7), 1000.0 - 3.0 * d};
    flight.velocity = {40.0, -5.0, 12.0};
    flight.updated_at_ms = now;
    if (i % 2 == 0) {
      flight.mode = autopilot_mode(i, pilots, pilot.view.system_id);
    } else {
      flight.mode = NavigationMode::Manual{};
      pilot.controls = ControlInput{{0.6, 0.0, -0.3}, {0.0, 0.05, 0.02}, now + kLiveInputMs};
    }
    pilot.view.flight = flight;
    world.pilots[pilot.view.name] = std::move(pilot);
  }
  return world;
}

// A server whose stored world is the moving world after one tick, so that every step of the
// tick has filled in what it keeps (accounts, capacitors, mining modules, drone fleets).
std::unique_ptr<Server> open_moving(const TempDir& dir, std::size_t pilots, std::uint64_t now,
                                    benchmark::State& state) {
  if (!dir.ok()) {
    state.SkipWithError("cannot make a temporary directory");
    return nullptr;
  }
  auto opened = Server::open(dir.file("world.db"));
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message().c_str());
    return nullptr;
  }
  auto server = std::make_unique<Server>(std::move(opened).value());
  // Written after opening: opening brings every ship to rest.
  const brevane_protocol::Status written =
      write_world_row(server->database(), write_world_json(moving_world(pilots, now)));
  const brevane_protocol::Status ticked = written.ok() ? server->tick_at(now) : written;
  if (!ticked.ok()) {
    state.SkipWithError(ticked.error().message().c_str());
    return nullptr;
  }
  return server;
}

// The moving world as the server stores it.
std::string stored_moving_world(std::size_t pilots, std::uint64_t now, benchmark::State& state) {
  TempDir dir;
  auto server = open_moving(dir, pilots, now, state);
  if (!server) return {};
  auto row = read_world_row(server->database());
  if (!row.ok()) {
    state.SkipWithError(row.error().message().c_str());
    return {};
  }
  return std::move(row).value();
}

void count_pilots(benchmark::State& state) {
  // Time per pilot: the run's time divided by iterations x pilots.
  state.counters["per_pilot"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FlightAdvance(benchmark::State& state) {
  const std::uint64_t start = now_ms();
  const std::string text = stored_moving_world(static_cast<std::size_t>(state.range(0)), start, state);
  if (text.empty()) return;
  auto world = read_world_json(text);
  if (!world.ok()) {
    state.SkipWithError(world.error().message().c_str());
    return;
  }
  const auto window = static_cast<std::uint64_t>(state.range(1));
  std::uint64_t now = start;
  for (auto _ : state) {
    now += window;
    flight::advance(*world, now);
    benchmark::ClobberMemory();
  }
  count_pilots(state);
  // Every ship should still be under way at the end, or the run measured resting ships.
  std::size_t stopped = 0;
  for (const auto& [name, pilot] : world->pilots) {
    if (pilot.view.flight && pilot.view.flight->mode.is<NavigationMode::Stop>()) ++stopped;
  }
  state.counters["stopped"] = static_cast<double>(stopped);
}

void BM_WorldReadWrite(benchmark::State& state) {
  const std::string text = stored_moving_world(static_cast<std::size_t>(state.range(0)), now_ms(), state);
  if (text.empty()) return;
  for (auto _ : state) {
    auto world = read_world_json(text);
    if (!world.ok()) {
      state.SkipWithError(world.error().message().c_str());
      break;
    }
    auto written = serialize_world(*world);
    if (!written.ok()) {
      state.SkipWithError(written.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(written->data());
  }
  count_pilots(state);
  state.counters["world_bytes"] = static_cast<double>(text.size());
}

void BM_Tick(benchmark::State& state) {
  TempDir dir;
  std::uint64_t now = now_ms();
  auto server = open_moving(dir, static_cast<std::size_t>(state.range(0)), now, state);
  if (!server) return;
  for (auto _ : state) {
    now += static_cast<std::uint64_t>(kTickMs);
    const brevane_protocol::Status ticked = server->tick_at(now);
    if (!ticked.ok()) {
      state.SkipWithError(ticked.error().message().c_str());
      break;
    }
  }
  count_pilots(state);
}

BENCHMARK(BM_FlightAdvance)
    ->Args({10, kTickMs})
    ->Args({100, kTickMs})
    ->Args({1000, kTickMs})
    ->Args({1000, 10000})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorldReadWrite)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tick)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each run's time per iteration, for the ratios.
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
      const auto io = seconds_.find(std::string("BM_WorldReadWrite/") + pilots);
      const auto flight = seconds_.find(std::string("BM_FlightAdvance/") + pilots + "/100");
      if (io == seconds_.end() || flight == seconds_.end() || io->second <= 0) continue;
      out << "BM_FlightAdvance/" << pilots << "/100 : BM_WorldReadWrite/" << pilots << " = "
          << flight->second / io->second << "\n";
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
