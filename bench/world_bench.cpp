// Reading and writing the stored world document, which every command and tick does once each,
// for worlds of 10, 100 and 1000 pilots; RapidJSON parsing and writing the same bytes into and
// out of its document tree gives a general-purpose baseline, when RapidJSON was found at
// configure time; without it the program says so and measures only our own reader and writer.
#include <benchmark/benchmark.h>
#if BREVANE_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

#include <cstdint>
#include <string>

#include "world/hull_tables.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::ShipClass;

// Builds synthetic worlds of a given pilot count and times turning them into the stored JSON text
// and back, reporting the document size and bytes per pilot for each run. make_world fills every
// pilot's view, hangar account and, for one in ten, a market order and resource job, so each part
// of the writer and reader carries data. The write benchmark times our writer on a fixed world;
// the read benchmark times our reader on that writer's output. When RapidJSON is present, it
// parses and rewrites those same bytes as a baseline.
brevane_protocol::PowerState power_of(std::size_t class_index, std::uint64_t at_ms) {
  return {HULL_CAPACITOR_J[class_index] - 1234, HULL_CAPACITOR_J[class_index], HULL_REGEN_W[class_index], at_ms,
          417};
}

// A world in which every pilot is out flying, has mined and holds all seven hulls, and one
// pilot in ten sells ore or runs a hauling job.
World make_world(std::size_t pilots) {
  World world = default_world();
  // A fixed clock keeps every run's document identical; per-pilot times add i milliseconds so no
  // two pilots share a timestamp.
  const std::uint64_t now = 1700000000000;
  for (std::size_t i = 0; i < pilots; ++i) {
    const std::string name = "pilot-" + std::to_string(i);
    Pilot pilot;
    pilot.view.name = name;
    pilot.view.credits = 1000;
    // Ore cycles through twenty values in steps of 37, e.g. pilot 21 holds 37 and pilot 19 holds
    // 703.
    pilot.view.ore = 37 * (i % 20);
    pilot.view.system_id = static_cast<std::uint32_t>(1 + i % 3);
    pilot.view.location = brevane_protocol::Location::Belt{};
    pilot.view.power = power_of(0, now + i);
    // Target ids wrap through 1 to 108, so pilot 108 locks asteroid 1 again.
    pilot.view.locked_asteroids = {1 + i % 108};
    pilot.view.mining_modules.resize(2);
    pilot.view.mining_modules[0].target_id = 1 + i % 108;
    pilot.view.mining_modules[0].cycle_started_at_ms = now;
    pilot.view.mining_modules[0].cycle_completes_at_ms = now + 6000;
    pilot.view.mining_modules[1].module_id = 1;
    pilot.view.mining_modules[1].stop_reason = "Cargo full";
    brevane_protocol::FlightState flight;
    const double d = static_cast<double>(i);
    // Every coordinate differs per pilot and carries a fraction, e.g. pilot 0's z is 1000 - 1/3,
    // so the number writer never meets short repeated values.
    flight.position = {299195741400.0 + 150.0 * d, -450.0 + 0.37 * d, 1000.0 - 1.0 / (d + 3.0)};
    flight.velocity = {12.5, -0.001 * d, 0.0};
    flight.heading = {0.7071067811865476, 0.0, 0.7071067811865476};
    flight.orientation = {0.0, -0.3826834323650898, 0.0, 0.9238795325112867};
    flight.updated_at_ms = now + i;
    pilot.view.flight = flight;
    pilot.token_hash = token_hash(name);
    // Pilots 0, 4, 8 and so on also carry control input.
    if (i % 4 == 0) pilot.controls = ControlInput{{0.5, 0.0, -0.25}, {0.0, 0.1, 0.0}, now + 500};
    world.pilots[name] = pilot;

    Account account;
    account.hull_catalog_version = HULL_CATALOG_VERSION;
    // Class 0 is skipped here; the flown hull's power already uses index 0 above, so the hangar
    // holds the remaining SHIP_CLASS_COUNT - 1 classes.
    for (std::size_t c = 1; c < brevane_protocol::SHIP_CLASS_COUNT; ++c) {
      brevane_protocol::HangarShip ship;
      ship.ship_class = static_cast<ShipClass>(c);
      ship.system_id = 1;
      ship.ore = 10 * c;
      ship.power = power_of(c, now - 1000 * c);
      account.ships.push_back(ship);
    }
    account.storage = {{1, 250}, {2, 0}};
    world.accounts[name] = account;

    // Pilots 0, 10, 20 and so on each add one order and one job, so 1000 pilots give 100 of each
    // with consecutive ids from next_order and next_job_id.
    if (i % 10 == 0) {
      const std::uint64_t id = world.next_order++;
      world.orders[id] = {id, name, 40, 12};
      Job job;
      job.view.controller = name;
      job.view.id = world.next_job_id++;
      job.view.pilot = name;
      job.view.target_units = 500;
      job.view.mined_units = 75;
      job.view.target_id = 1 + i % 108;
      job.view.phase = brevane_protocol::ResourceJobPhase::mining;
      job.view.message = "Mining asteroid";
      job.view.started_at_ms = now - 60000;
      job.view.updated_at_ms = now;
      job.home_system_id = 1;
      job.stage_started_ms = now;
      job.drones_launched = 2;
      world.resource_jobs[name] = job;
    }
  }
  return world;
}

// Bytes processed is the iteration count times the document size; bytes_per_pilot divides by the
// argument, which is at least 10 in every registration here.
void report_size(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
  state.counters["bytes_per_pilot"] = static_cast<double>(text.size()) / static_cast<double>(state.range(0));
}

void BM_WorldWrite(benchmark::State& state) {
  const World world = make_world(static_cast<std::size_t>(state.range(0)));
  // Declared outside the loop so report_size sees the size of the last document written.
  std::string text;
  for (auto _ : state) {
    text = write_world_json(world);
    benchmark::DoNotOptimize(text.data());
  }
  report_size(state, text);
}

void BM_WorldRead(benchmark::State& state) {
  const std::string text = write_world_json(make_world(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto world = read_world_json(text);
    if (!world.ok()) state.SkipWithError(world.error().message().c_str());
    benchmark::DoNotOptimize(world);
  }
  report_size(state, text);
}

#if BREVANE_HAVE_RAPIDJSON
void BM_RapidJsonParse(benchmark::State& state) {
  const std::string text = write_world_json(make_world(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    // The document is made inside the loop, so each iteration also pays for building a fresh tree.
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) state.SkipWithError("RapidJSON parse failed");
    benchmark::DoNotOptimize(document);
  }
  report_size(state, text);
}

void BM_RapidJsonWrite(benchmark::State& state) {
  const std::string text = write_world_json(make_world(static_cast<std::size_t>(state.range(0))));
  // Parsed once before timing, so only serialization of the tree is measured.
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  report_size(state, text);
}
#endif

BENCHMARK(BM_WorldWrite)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorldRead)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
#if BREVANE_HAVE_RAPIDJSON
BENCHMARK(BM_RapidJsonParse)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RapidJsonWrite)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
}  // namespace brevane_server

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the program with status 1 before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if !BREVANE_HAVE_RAPIDJSON
  // Records the missing baseline in the run's context, so reports show why no RapidJSON rows
  // appear.
  benchmark::AddCustomContext("rapidjson", "not installed at configure time: no comparison");
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
