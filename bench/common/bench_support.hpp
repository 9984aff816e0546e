// What the server benchmark programs share: a scratch folder for their databases, and a main
// that ends the run with the reporter's ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace brevane_bench {

// A fresh directory removed with everything in it when this object ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevane_bench.XXXXXX").string();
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

// Prints as usual and keeps each case's real time per iteration, by its name without the
// repetition count ("BM_Snapshot/1000"): the median of its repetitions, or its one run when it
// was not repeated. A reporter of ratios builds on it.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations <= 0) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (median || single) seconds_[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }

 protected:
  // The case's seconds per iteration, or null when it did not run.
  const double* seconds(const std::string& name) const {
    const auto found = seconds_.find(name);
    return found == seconds_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

// Runs the selected benchmarks through `Reporter`, then prints its ratios.
template <typename Reporter>
int run_with_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(std::cout);
  benchmark::Shutdown();
  return 0;
}

}  // namespace brevane_bench
