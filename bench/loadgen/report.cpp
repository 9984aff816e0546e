/*
 * Turns a phase's per-client latency samples and the server's usage around it into one summary
 * row, and prints that row under a fixed header. summarize pools every sample for the overall
 * percentiles, keeps each client's own median and 99th percentile to show the spread between
 * clients, and divides the CPU and page-fault deltas by the answered requests. The row's printf
 * widths line up with the header's column names, so a new column needs both changed.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace brevane_loadgen {

// Nearest rank: rank = ceil(p/100 × n), clamped to 1..n, then the rank-th smallest. With 10
// values, p 50 gives the 5th and p 99 gives ceil(9.9) = 10, the largest.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

namespace {

// Fits two numbers into one column, such as "0.4-1.2"; text past 63 characters is cut off.
std::string format(const char* pattern, double a, double b) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

}  // namespace

PhaseSummary summarize(const Phase& phase, const ProcessUsage& before, const ProcessUsage& after,
                       std::uint64_t peak_rss_kib) {
  PhaseSummary s;
  s.clients = phase.clients.size();
  std::vector<double> all;
  // The minimums start at the largest value so the first client sets them; with no clients they
  // stay there.
  s.client_p50_min = s.client_p99_min = std::numeric_limits<double>::max();
  s.done_min = std::numeric_limits<std::uint64_t>::max();
  for (const ClientRecord& client : phase.clients) {
    std::vector<double> own = client.latency_ms;
    all.insert(all.end(), own.begin(), own.end());
    const double p50 = percentile(own, 50);
    const double p99 = percentile(own, 99);
    s.client_p50_min = std::min(s.client_p50_min, p50);
    s.client_p50_max = std::max(s.client_p50_max, p50);
    s.client_p99_min = std::min(s.client_p99_min, p99);
    s.client_p99_max = std::max(s.client_p99_max, p99);
    s.done_min = std::min<std::uint64_t>(s.done_min, own.size());
    s.done_max = std::max<std::uint64_t>(s.done_max, own.size());
    for (std::size_t k = 0; k < kCommandKinds; ++k) s.ok[k] += client.ok[k];
    s.refused += client.refused;
  }
  const double requests = static_cast<double>(all.size());
  s.requests_per_s = phase.seconds > 0 ? requests / phase.seconds : 0;
  s.p50_ms = percentile(all, 50);
  s.p99_ms = percentile(all, 99);
  // Per-request costs stay 0 when nothing was answered, avoiding a division by zero; 0.6 CPU
  // seconds over 1200 requests gives 0.5 ms.
  if (requests > 0) {
    s.faults_per_request = static_cast<double>(after.minor_faults - before.minor_faults) / requests;
    s.server_cpu_ms_per_request = (after.cpu_seconds - before.cpu_seconds) * 1000 / requests;
  }
  s.peak_rss_kib = peak_rss_kib;
  return s;
}

void print_header(std::ostream& out) {
  out << "clients   req/s  p50 ms  p99 ms  client p50 ms  client p99 ms  done/client  "
         "place  snap  cancel  refused  faults/req  cpu ms/req  peak RSS MB\n";
}

void print_row(std::ostream& out, const PhaseSummary& s) {
  char line[512];
  std::snprintf(line, sizeof line,
                "%7zu %7.1f %7.2f %7.2f %14s %14s %12s %6llu %5llu %7llu %8llu %11.0f %11.2f %12.0f\n", s.clients,
                s.requests_per_s, s.p50_ms, s.p99_ms, format("%.1f-%.1f", s.client_p50_min, s.client_p50_max).c_str(),
                format("%.1f-%.1f", s.client_p99_min, s.client_p99_max).c_str(),
                format("%.0f-%.0f", static_cast<double>(s.done_min), static_cast<double>(s.done_max)).c_str(),
                static_cast<unsigned long long>(s.ok[0]), static_cast<unsigned long long>(s.ok[1]),
                static_cast<unsigned long long>(s.ok[2]), static_cast<unsigned long long>(s.refused),
                s.faults_per_request, s.server_cpu_ms_per_request, static_cast<double>(s.peak_rss_kib) / 1024);
  out << line;
}

void print_fairness(std::ostream& out, const Phase& phase) {
  std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t most = 0;
  for (const ClientRecord& client : phase.clients) {
    fewest = std::min<std::uint64_t>(fewest, client.latency_ms.size());
    most = std::max<std::uint64_t>(most, client.latency_ms.size());
  }
  if (phase.clients.size() < 2) return;
  // Strict turns keep every client within a request or two of the others.
  if (fewest == 0 || fewest * 2 < most) {
    out << "        STARVING: a client got " << fewest << " requests answered against " << most << "\n";
  }
}

}  // namespace brevane_loadgen
