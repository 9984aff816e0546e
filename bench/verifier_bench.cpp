// Cost of checking a long ledger: reading the export's text and replaying every entry (hash
// chain and economic rules), per entry, as the ledger grows.
#include <benchmark/benchmark.h>

#include <string>

#include "export_generator.hpp"
#include "json_writer.hpp"
#include "reply.hpp"
#include "replay.hpp"

namespace brevane_verifier {
namespace {

namespace bp = brevane_protocol;
namespace gen = generator;

constexpr int kPilots = 100;
constexpr std::uint64_t kMinedEach = 500;

// A valid export of about `entries` entries: a hundred pilots mine, then keep moving ore in
// and out of station storage, which any number of entries can do without new ore.
bp::LedgerExport long_export(std::int64_t entries) {
  bp::LedgerExport ledger = gen::empty_export();
  for (int p = 0; p < kPilots; ++p) {
    const std::string name = "pilot-" + std::to_string(p);
    gen::append(ledger, bp::PilotCreated{name});
    gen::mine(ledger, name, kMinedEach);
  }
  for (std::int64_t i = 0; static_cast<std::int64_t>(ledger.entries.size()) < entries; ++i) {
    const std::string name = "pilot-" + std::to_string(i % kPilots);
    gen::append(ledger, bp::PersonalOreDeposited{name, 1, 10});
    gen::append(ledger, bp::PersonalOreWithdrawn{name, 1, 10});
  }
  for (int p = 0; p < kPilots; ++p) {
    ledger.snapshot.pilots.push_back(
        gen::pilot_view("pilot-" + std::to_string(p), bp::ShipClass::pioneer, 1000, kMinedEach));
  }
  const std::uint64_t belt = 100000 - kPilots * kMinedEach;
  ledger.snapshot.belt_ore = belt;
  ledger.snapshot.asteroids = bp::asteroid_catalog(belt);
  return ledger;
}

void BM_Replay(benchmark::State& state) {
  const bp::LedgerExport ledger = long_export(state.range(0));
  if (!verify(ledger, std::nullopt).ok()) {
    state.SkipWithError("the generated export does not verify");
    return;
  }
  for (auto _ : state) {
    auto verified = verify(ledger, std::nullopt);
    benchmark::DoNotOptimize(verified);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ledger.entries.size()));
}
BENCHMARK(BM_Replay)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadExport(benchmark::State& state) {
  const std::string text = bp::to_json(long_export(state.range(0)));
  for (auto _ : state) {
    auto ledger = bp::read_ledger_export_json(text);
    benchmark::DoNotOptimize(ledger);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadExport)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevane_verifier

BENCHMARK_MAIN();
