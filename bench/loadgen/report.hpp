// What a phase of load comes to: throughput, latency overall and per client, the spread of work
// between clients, and the server's cost as the kernel counted it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "clients.hpp"
#include "server_process.hpp"

namespace brevane_loadgen {

struct PhaseSummary {
  std::size_t clients = 0;
  double requests_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  // The lowest and highest of the clients' own medians and 99th percentiles.
  double client_p50_min = 0, client_p50_max = 0;
  double client_p99_min = 0, client_p99_max = 0;
  // Answered requests per client: the fewest and the most.
  std::uint64_t done_min = 0, done_max = 0;
  std::uint64_t ok[kCommandKinds] = {};
  std::uint64_t refused = 0;
  double faults_per_request = 0;
  double server_cpu_ms_per_request = 0;
  std::uint64_t peak_rss_kib = 0;
};

// The nearest-rank percentile of `values`, which it sorts; 0 when empty.
double percentile(std::vector<double>& values, double p);

// `before` and `after` are the server's usage around the phase.
PhaseSummary summarize(const Phase& phase, const ProcessUsage& before, const ProcessUsage& after,
                       std::uint64_t peak_rss_kib);

void print_header(std::ostream& out);
void print_row(std::ostream& out, const PhaseSummary& summary);
// A client that got nothing done, or far less than the others, starves: says so, or that none did.
void print_fairness(std::ostream& out, const Phase& phase);

}  // namespace brevane_loadgen
