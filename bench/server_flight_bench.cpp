// What moving every ship costs, and what mining and drones cost, beside what every tick pays
// anyway: reading and writing the world document.
//
// Flight: worlds of 10, 100 and 1000 pilots with every ship under way, half on an autopilot
// mode (approach, orbit, keep_range, fly_to) and half flown by hand with live input. Measured:
// flight::advance alone at the tick's 100 ms (and, for the worst case, 10 s windows), the
// world's read plus write, and Server::tick_at on the same world in a temporary database.
//
// Mining: worlds of 100 and 1000 pilots whose every ship mines with both modules and has a full
// fleet of fifteen drones at work (circling, mining, attacking), cycles and attack timers
// staggered so that each tick pays its share. Measured: mining::advance and drones::advance for
// one 100 ms tick, that world's read plus write, and Server::tick_at on it.
//
// The ratios of the advances to the read plus write are printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "geometry.hpp"
#include "frame/server.hpp"
#include "frame/sqlite.hpp"
#include "frame/store.hpp"
#include "sim/drones.hpp"
#include "sim/flight.hpp"
#include "sim/mining.hpp"
#include "world/hull_tables.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::DroneClass;
using brevane_protocol::DroneMode;
using brevane_protocol::DroneView;
using brevane_protocol::EconomicEvent;
using brevane_protocol::Location;
using brevane_protocol::NavigationMode;
using brevane_protocol::NavigationTarget;
using brevane_protocol::Vec3;

constexpr std::int64_t kTickMs = 100;
// Manual input that stays live for the whole run, so no ship drops out of manual flight.
constexpr std::uint64_t kLiveInputMs = 1000000000;

using brevane_bench::TempDir;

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

// Pilot number `i` with the starting credits, in system 1, 2 or 3 by turns.
Pilot numbered_pilot(std::size_t i, const std::string& token_hash) {
  Pilot pilot;
  pilot.view.name = name_of(i);
  pilot.view.credits = 1000;
  pilot.view.system_id = static_cast<std::uint32_t>(1 + i % 3);
  pilot.token_hash = token_hash;
  return pilot;
}

// `pilots` pilots with the starting credits and empty holds, every ship under way near the
// station or the belt of one of the three systems.
World moving_world(std::size_t pilots, std::uint64_t now) {
  World world = default_world();
  const std::string hash = token_hash(std::string(64, 'b'));
  for (std::size_t i = 0; i < pilots; ++i) {
    Pilot pilot = numbered_pilot(i, hash);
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

// ---- The mining world ---------------------------------------------------------------------

constexpr std::size_t kFleet = 15;
constexpr std::size_t kPerClass = 5;

std::uint64_t drone_id(std::size_t pilot, std::size_t slot) { return 1 + kFleet * pilot + slot; }

Vec3 plus(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// A point `radius` metres from `centre` in the x-z plane, `k` fifths of a turn round.
Vec3 around(const Vec3& centre, double radius, std::size_t k) {
  const double angle = 1.2566370614359172 * static_cast<double>(k);
  return plus(centre, {radius * std::cos(angle), 0.0, radius * std::sin(angle)});
}

DroneView bench_drone(std::uint64_t id, DroneClass drone_class, const Vec3& position, DroneMode mode,
                      std::uint64_t now) {
  DroneView drone;
  drone.id = id;
  drone.drone_class = drone_class;
  drone.hit_points = 100;
  drone.signal_strength = 1.0;
  drone.position = position;
  drone.heading = {1.0, 0.0, 0.0};
  drone.mode = std::move(mode);
  drone.updated_at_ms = now;
  return drone;
}

// Where pilot i's ship rests: above its asteroid, ships sharing an asteroid stacked 40 m apart.
Vec3 miner_position(const World& world, std::size_t i) {
  const std::uint32_t system_id = static_cast<std::uint32_t>(1 + i % 3);
  const auto& rock = world.asteroids[36 * (system_id - 1) + i % 36];
  return plus(rock.position, {0.0, rock.radius + 200.0, 40.0 * static_cast<double>(i / 108)});
}

// `pilots` pilots at the belt, each beside an asteroid of its system with a confirmed lock on
// it, both modules mining it and fifteen drones: five recon drones circling the ship, five mining
// drones on the asteroid and five attack drones on the recon drones of the pilot three names on
// (or back), in the same system. Cycles and attack timers are spread over their lengths.
World mining_world(std::size_t pilots, std::uint64_t now) {
  World world = default_world();
  const std::string hash = token_hash(std::string(64, 'b'));
  for (std::size_t i = 0; i < pilots; ++i) {
    Pilot pilot = numbered_pilot(i, hash);
    pilot.view.location = Location::Belt{};
    brevane_protocol::FlightState flight;
    flight.position = miner_position(world, i);
    flight.updated_at_ms = now;
    pilot.view.flight = flight;
    const auto& rock = world.asteroids[36 * (pilot.view.system_id - 1) + i % 36];
    pilot.view.locked_asteroids = {rock.id};
    const std::uint64_t cap = HULL_CAPACITOR_J[0];
    pilot.view.power = brevane_protocol::PowerState{cap, cap, HULL_REGEN_W[0], now, 0};
    for (std::uint8_t m = 0; m < 2; ++m) {
      const std::uint64_t started = now - 1 - (i * 997 + m * 3001) % HULL_CYCLE_MS[0];
      pilot.view.mining_modules.push_back({m, rock.id, started, started + HULL_CYCLE_MS[0], std::nullopt});
    }
    const std::size_t target = i + 3 < pilots ? i + 3 : i - 3;
    const Vec3 target_ship = miner_position(world, target);
    const double ship_orbit = brevane_protocol::hull_radius_m(pilot.view.ship_class) + drones::ORBIT_CLEARANCE_M;
    for (std::size_t k = 0; k < kPerClass; ++k) {
      pilot.view.drones.push_back(bench_drone(drone_id(i, k), DroneClass::recon, around(flight.position, ship_orbit, k),
                                              DroneMode::Orbit{NavigationTarget::Pilot{pilot.view.name}}, now));
    }
    for (std::size_t k = 0; k < kPerClass; ++k) {
      DroneView miner = bench_drone(drone_id(i, kPerClass + k), DroneClass::mining,
                                    around(rock.position, rock.radius + drones::ORBIT_CLEARANCE_M, k),
                                    DroneMode::Mining{rock.id}, now);
      const std::uint64_t started = now - 1 - (i * 131 + k * 1601) % 8000;
      miner.mining_cycle = brevane_protocol::DroneMiningCycle{started, started + 8000};
      pilot.view.drones.push_back(std::move(miner));
    }
    for (std::size_t k = 0; k < kPerClass; ++k) {
      DroneView attacker =
          bench_drone(drone_id(i, 2 * kPerClass + k), DroneClass::attack, around(target_ship, 700.0, k),
                      DroneMode::Attacking{name_of(target), drone_id(target, k)}, now);
      attacker.attack_ready_at_ms = now + (i * 37 + k * 211) % 1000;
      pilot.view.drones.push_back(std::move(attacker));
    }
    world.pilots[pilot.view.name] = std::move(pilot);
  }
  world.next_drone_id = drone_id(pilots, 0);
  return world;
}

// ---- Servers on the benchmark worlds ------------------------------------------------------

// A server whose stored world is `world` after one tick, so that every step of the tick has
// filled in what it keeps (accounts, capacitors, mining modules, drone fleets).
std::unique_ptr<Server> open_with(const TempDir& dir, const World& world, std::uint64_t now,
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
  brevane_server::Database& db = server->database();
  const brevane_protocol::Status written = [&]() -> brevane_protocol::Status {
    BREVANE_ASSIGN_OR_RETURN(brevane_server::Transaction transaction,
                             brevane_server::Transaction::begin(db, brevane_server::TransactionKind::kImmediate));
    BREVANE_TRY(write_world_row(db, write_world_json(world)));
    return transaction.commit();
  }();
  const brevane_protocol::Status ticked = written.ok() ? server->tick_at(now) : written;
  if (!ticked.ok()) {
    state.SkipWithError(ticked.error().message().c_str());
    return nullptr;
  }
  return server;
}

std::unique_ptr<Server> open_moving(const TempDir& dir, std::size_t pilots, std::uint64_t now,
                                    benchmark::State& state) {
  return open_with(dir, moving_world(pilots, now), now, state);
}

// A world as the server stores it.
std::string stored_world(const World& world, std::uint64_t now, benchmark::State& state) {
  TempDir dir;
  auto server = open_with(dir, world, now, state);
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
  const std::string text = stored_world(moving_world(static_cast<std::size_t>(state.range(0)), start), start, state);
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

// Reads and writes the stored world as every tick does.
void read_and_write(benchmark::State& state, const std::string& text) {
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

void BM_WorldReadWrite(benchmark::State& state) {
  const std::uint64_t now = now_ms();
  read_and_write(state, stored_world(moving_world(static_cast<std::size_t>(state.range(0)), now), now, state));
}

void BM_MiningWorldReadWrite(benchmark::State& state) {
  const std::uint64_t now = now_ms();
  read_and_write(state, stored_world(mining_world(static_cast<std::size_t>(state.range(0)), now), now, state));
}

// One 100 ms tick's step of mining or drones on the mining world, always from the same state
// (a fresh copy per iteration, not timed), so that every iteration pays its share of cycles and
// hits instead of a world that has mined itself out.
template <void (*Advance)(World&, std::uint64_t, std::vector<EconomicEvent>&)>
void BM_MiningStep(benchmark::State& state) {
  const std::uint64_t start = now_ms();
  const std::string text = stored_world(mining_world(static_cast<std::size_t>(state.range(0)), start), start, state);
  if (text.empty()) return;
  auto stored = read_world_json(text);
  if (!stored.ok()) {
    state.SkipWithError(stored.error().message().c_str());
    return;
  }
  std::vector<EconomicEvent> events;
  std::size_t paid = 0;
  for (auto _ : state) {
    state.PauseTiming();
    World world = *stored;
    events.clear();
    state.ResumeTiming();
    Advance(world, start + kTickMs, events);
    benchmark::ClobberMemory();
    state.PauseTiming();
    paid = events.size();
    world = World{};  // freed outside the timing
    state.ResumeTiming();
  }
  count_pilots(state);
  state.counters["events"] = static_cast<double>(paid);
}

// Ticks `server` once per iteration, 100 ms apart from `now` on.
void run_ticks(benchmark::State& state, Server* server, std::uint64_t now) {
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

void BM_Tick(benchmark::State& state) {
  TempDir dir;
  const std::uint64_t now = now_ms();
  auto server = open_moving(dir, static_cast<std::size_t>(state.range(0)), now, state);
  run_ticks(state, server.get(), now);
}

// Whole ticks of the mining world; it mines itself out after some hundreds of ticks, so the
// run is kept to those.
void BM_MiningTick(benchmark::State& state) {
  TempDir dir;
  const std::uint64_t now = now_ms();
  auto server = open_with(dir, mining_world(static_cast<std::size_t>(state.range(0)), now), now, state);
  run_ticks(state, server.get(), now);
}

BENCHMARK(BM_FlightAdvance)
    ->Args({10, kTickMs})
    ->Args({100, kTickMs})
    ->Args({1000, kTickMs})
    ->Args({1000, 10000})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorldReadWrite)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tick)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiningStep<mining::advance>)->Name("BM_MiningAdvance")->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiningStep<drones::advance>)->Name("BM_DronesAdvance")->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiningWorldReadWrite)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiningTick)->Arg(100)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiningTick)->Arg(1000)->Iterations(50)->Unit(benchmark::kMicrosecond);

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
    for (const char* pilots : {"100", "1000"}) {
      const auto io = seconds_.find(std::string("BM_MiningWorldReadWrite/") + pilots);
      const auto mining = seconds_.find(std::string("BM_MiningAdvance/") + pilots);
      const auto drones = seconds_.find(std::string("BM_DronesAdvance/") + pilots);
      if (io == seconds_.end() || mining == seconds_.end() || drones == seconds_.end() || io->second <= 0) continue;
      out << "(BM_MiningAdvance + BM_DronesAdvance)/" << pilots << " : BM_MiningWorldReadWrite/" << pilots << " = "
          << (mining->second + drones->second) / io->second << "\n";
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace brevane_server

int main(int argc, char** argv) { return brevane_bench::run_with_ratios<brevane_server::RatioReporter>(argc, argv); }
