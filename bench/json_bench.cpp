// Throughput of the JSON writer and reader on a large synthetic document of records shaped
// like the world's (names, counters, float triples, nested lists, optionals).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json_reader.hpp"
#include "json_writer.hpp"

namespace brevane_protocol {
namespace {

// Part and Item mirror the world's record shapes; each write_json below must use the same member
// names as its read_json, or BM_Read fails.
struct Part {
  std::uint64_t id = 0;
  double charge = 0;
  Vec3 position{};
};

struct Item {
  std::string name;
  std::uint64_t credits = 0;
  std::uint64_t cargo = 0;
  Vec3 position{};
  Vec3 velocity{};
  Quat orientation{};
  std::optional<std::string> token;
  bool docked = false;
  std::vector<Part> parts;
};

void write_json(JsonWriter& w, const Part& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("charge", v.charge);
  w.member("position", v.position);
  w.end_object();
}

template <class R>
Status read_json(R& r, Part& v) {
  return read_record(r, "struct Part", required("id", v.id), required("charge", v.charge),
                     required("position", v.position));
}

void write_json(JsonWriter& w, const Item& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("credits", v.credits);
  w.member("cargo", v.cargo);
  w.member("position", v.position);
  w.member("velocity", v.velocity);
  w.member("orientation", v.orientation);
  w.member("token", v.token);
  w.member("docked", v.docked);
  w.member("parts", v.parts);
  w.end_object();
}

template <class R>
Status read_json(R& r, Item& v) {
  // docked and parts are defaulted, so only they may be missing from a document; every other
  // member, token included, must be present.
  return read_record(r, "struct Item", required("name", v.name), required("credits", v.credits),
                     required("cargo", v.cargo), required("position", v.position),
                     required("velocity", v.velocity), required("orientation", v.orientation),
                     required("token", v.token), defaulted("docked", v.docked), defaulted("parts", v.parts));
}

std::vector<Item> make_items(std::size_t count) {
  std::vector<Item> items(count);
  for (std::size_t i = 0; i < count; ++i) {
    Item& it = items[i];
    it.name = "pilot-" + std::to_string(i);
    it.credits = 1000 + i;
    it.cargo = i * 7;
    // x sits near 3e11 and moves by 0.37 per item, and z is 1/(i+3), e.g. 1/3 for item 0, so
    // positions need many digits to write and read back.
    it.position = {299195741400.0 + static_cast<double>(i) * 0.37, -400.25, 1.0 / static_cast<double>(i + 3)};
    it.velocity = {12.5, -0.001, 0.0};
    it.orientation = {0.0, 0.0, 0.7071067811865476, 0.7071067811865476};
    // Even items carry a token and odd items leave it empty, so both optional states are written
    // and read.
    if (i % 2 == 0) it.token = "0f3a9c1d2e4b5a6978877665544332211ffeeddccbbaa9988";
    it.docked = i % 3 == 0;
    // Six parts per item: 10000 items give 60000 nested Part objects.
    for (std::uint64_t k = 0; k < 6; ++k) {
      it.parts.push_back({k, 5000.0 - static_cast<double>(k) * 12.75, {1.5, 2.5, static_cast<double>(k)}});
    }
  }
  return items;
}

void BM_Write(benchmark::State& state) {
  const auto items = make_items(10000);
  std::string out;
  for (auto _ : state) {
    // The same string is reused across iterations; each pass writes the same document into it.
    out.clear();
    JsonWriter w(out);
    write_json(w, items);
    benchmark::DoNotOptimize(out.data());
  }
  // out.size() after the loop is one document's length, equal for every iteration since the items
  // never change.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  // The text is built once, outside the timed loop; only parsing is measured.
  const std::string text = to_json(make_items(10000));
  for (auto _ : state) {
    auto items = read_document<std::vector<Item>>(text);
    if (!items.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

// Buffering into values, as tagged objects are read.
void BM_ReadBuffered(benchmark::State& state) {
  const std::string text = to_json(make_items(10000));
  for (auto _ : state) {
    auto value = read_document<JsonValue>(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadBuffered)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevane_protocol

// The benchmark library's standard main, with its default console output.
BENCHMARK_MAIN();
