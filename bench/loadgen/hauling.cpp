/*
 * Measures how hauling jobs load the server: for each pilot and job count, measure seeds a fresh
 * database, starts a server on it, starts the jobs through a controller connection, waits out a
 * warm-up, then times a player's snapshots while sampling the server's CPU and afterwards counts
 * ticks from the first job's stamps. run_hauling prints one row per job count and, against the row
 * with no jobs, the CPU each job adds per tick.
 */
#include "hauling.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "json_writer.hpp"
#include "line_connection.hpp"
#include "report.hpp"
#include "request.hpp"
#include "seed.hpp"
#include "server_process.hpp"

namespace brevane_loadgen {

using brevane_protocol::Error;
using brevane_protocol::LineConnection;
using brevane_protocol::Request;
using brevane_protocol::Result;
using brevane_protocol::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxReplyBytes = std::size_t{256} << 20;
constexpr auto kIoTimeout = std::chrono::seconds(120);
// Far more than the window lasts: no job completes while it is measured.
constexpr std::uint64_t kTargetUnits = 1000000;

// Truncates to whole milliseconds: 2.5 gives 2500 ms, 0.0004 gives 0.
std::chrono::milliseconds millis(double seconds) { return std::chrono::milliseconds(static_cast<long long>(seconds * 1000)); }

// One line-protocol connection that asks and reads the reply's text.
class Asker {
 public:
  static Result<Asker> open(const std::string& address) {
    BREVANE_ASSIGN_OR_RETURN(LineConnection connection, LineConnection::open(address, kIoTimeout, kMaxReplyBytes));
    return Asker(std::move(connection));
  }

  Result<std::string> ask(const Request& request) {
    BREVANE_TRY(connection_.write_all(brevane_protocol::to_json(request) + "\n"));
    BREVANE_ASSIGN_OR_RETURN(std::optional<std::string> line, connection_.read_line());
    // A stream that ends before any line comes back is turned into an error.
    if (!line) return Error("the server closed the connection");
    return std::move(*line);
  }

 private:
  explicit Asker(LineConnection connection) : connection_(std::move(connection)) {}
  LineConnection connection_;
};

bool replied_ok(std::string_view reply) { return reply.find("\"ok\":true") != std::string_view::npos; }

// The snapshot's jobs, as text: from its resource_jobs member to the next member.
std::string_view jobs_of(std::string_view reply) {
  const auto start = reply.find("\"resource_jobs\":[");
  if (start == std::string_view::npos) return {};
  const auto end = reply.find("\"surface_props\":", start);
  // Without a following surface_props member the slice runs to the reply's end; without
  // resource_jobs it is empty, so every search in it finds nothing.
  return reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// When the first job last took a step: every pass stamps each running job with the tick's time.
std::optional<std::uint64_t> first_job_stamp(std::string_view reply) {
  const std::string_view jobs = jobs_of(reply);
  const std::string_view key = "\"updated_at_ms\":";
  // The first stamp in the slice belongs to the first job listed.
  const auto at = jobs.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  // Digits are read until the first non-digit: "updated_at_ms":1234, gives 1234; no digits give 0.
  for (std::size_t i = at + key.size(); i < jobs.size() && jobs[i] >= '0' && jobs[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(jobs[i] - '0');
  }
  return value;
}

std::map<std::string, std::size_t> phases_of(std::string_view reply) {
  std::map<std::string, std::size_t> phases;
  const std::string_view jobs = jobs_of(reply);
  const std::string_view key = "\"phase\":\"";
  // Each "phase":"X" occurrence counts once for X, so two jobs in X and one in Y give {X:2, Y:1}.
  for (auto at = jobs.find(key); at != std::string_view::npos; at = jobs.find(key, at + 1)) {
    const auto start = at + key.size();
    ++phases[std::string(jobs.substr(start, jobs.find('"', start) - start))];
  }
  return phases;
}

Status start_jobs(Asker& controller, std::size_t jobs) {
  // The controller is pilot 0; job i is started for pilot i, for i from 1 to jobs, so the pilots
  // must outnumber the jobs.
  BREVANE_ASSIGN_OR_RETURN(std::string reply, controller.ask(Request::Connect{true, 1, pilot_name(0), pilot_token(0)}));
  if (!replied_ok(reply)) return Error("the controller could not connect");
  for (std::size_t i = 1; i <= jobs; ++i) {
    BREVANE_ASSIGN_OR_RETURN(reply, controller.ask(Request::StartResourceJob{kTargetUnits, pilot_name(i)}));
    // Only the reply's first 200 characters go into the error.
    if (!replied_ok(reply)) return Error("a job did not start: " + reply.substr(0, 200));
  }
  return brevane_protocol::ok_status();
}

struct Window {
  std::vector<double> latency_ms;
  double cpu_seconds = 0;
  double seconds = 0;
  std::string last_reply;
};

// A player's snapshot every 0.2 s, timed, and the server's CPU meanwhile.
Result<Window> time_snapshots(const ServerProcess& server, Asker& player, double seconds) {
  Window window;
  BREVANE_ASSIGN_OR_RETURN(ProcessUsage before, server.usage());
  const auto start = Clock::now();
  const auto deadline = start + millis(seconds);
  // Asks are scheduled on fixed 0.2 s steps from the start, so a slow reply does not push later
  // ones back; 10 s gives asks at 0, 0.2, ..., 9.8 s, 50 in all.
  for (auto next = start; next < deadline; next += std::chrono::milliseconds(200)) {
    std::this_thread::sleep_until(next);
    const auto asked = Clock::now();
    // Only the last reply is kept; measure reads the job phases from it.
    BREVANE_ASSIGN_OR_RETURN(window.last_reply, player.ask(Request::Snapshot{}));
    window.latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  BREVANE_ASSIGN_OR_RETURN(ProcessUsage after, server.usage());
  window.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The CPU the server used during the window, from its usage before and after.
  window.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  return window;
}

// Ticks a second, counted as the distinct stamps of the first job seen by snapshots asked back to
// back (several per tick); none without jobs.
Result<std::optional<double>> tick_rate(Asker& player, double seconds) {
  std::set<std::uint64_t> stamps;
  const auto start = Clock::now();
  const auto deadline = start + millis(seconds);
  while (Clock::now() < deadline) {
    BREVANE_ASSIGN_OR_RETURN(std::string reply, player.ask(Request::Snapshot{}));
    if (auto stamp = first_job_stamp(reply)) stamps.insert(*stamp);
  }
  // At least two distinct stamps are needed for a span; with no jobs there are none.
  if (stamps.size() < 2) return std::optional<double>();
  const double span = static_cast<double>(*stamps.rbegin() - *stamps.begin()) / 1000.0;
  // Intervals over span: stamps 1000, 1100, 1200 and 1300 ms give 3 intervals in 0.3 s, so 10
  // ticks a second.
  return std::optional<double>(static_cast<double>(stamps.size() - 1) / span);
}

struct Row {
  std::size_t jobs = 0;
  double p50 = 0, p99 = 0, max = 0;
  std::optional<double> ticks_per_s;
  double cpu_share = 0;  // of one core
  std::string phases;
};

Result<Row> measure(std::size_t pilots, std::size_t jobs, const HaulingOptions& o) {
  // One database and log per row, e.g. hauling-8-3.sqlite for 8 pilots and 3 jobs.
  const std::string stem = o.dir + "/hauling-" + std::to_string(pilots) + "-" + std::to_string(jobs);
  BREVANE_ASSIGN_OR_RETURN(std::size_t bytes, seed_database(stem + ".sqlite", pilots, 0, jobs));
  (void)bytes;
  BREVANE_ASSIGN_OR_RETURN(ServerProcess server, ServerProcess::start(o.server, stem + ".sqlite", stem + ".log"));
  BREVANE_ASSIGN_OR_RETURN(Asker controller, Asker::open(server.address()));
  BREVANE_TRY(start_jobs(controller, jobs));
  std::this_thread::sleep_for(millis(o.warmup_seconds));
  // The player uses a connection of its own, apart from the controller that started the jobs.
  BREVANE_ASSIGN_OR_RETURN(Asker player, Asker::open(server.address()));
  BREVANE_ASSIGN_OR_RETURN(Window window, time_snapshots(server, player, o.seconds));
  Row row;
  row.jobs = jobs;
  row.p50 = percentile(window.latency_ms, 50);
  row.p99 = percentile(window.latency_ms, 99);
  row.max = percentile(window.latency_ms, 100);
  // Share of one core: 0.25 means a quarter of one core over the window.
  row.cpu_share = window.cpu_seconds / window.seconds;
  for (const auto& [phase, count] : phases_of(window.last_reply)) {
    row.phases += (row.phases.empty() ? "" : " ") + phase + " " + std::to_string(count);
  }
  BREVANE_ASSIGN_OR_RETURN(row.ticks_per_s, tick_rate(player, o.tick_seconds));
  return row;
}

}  // namespace

Status run_hauling(const HaulingOptions& o) {
  std::printf("hauling jobs: %.0f s warm-up, snapshots every 0.2 s for %.0f s, ticks counted over %.0f s\n",
              o.warmup_seconds, o.seconds, o.tick_seconds);
  for (std::size_t pilots : o.pilots) {
    std::printf("\npilots %zu\n%6s %10s %10s %10s %9s %9s %14s  %s\n", pilots, "jobs", "snap p50", "snap p99",
                "snap max", "ticks/s", "cpu %", "ms/job/tick", "job phases at the end");
    std::optional<double> idle_cpu;
    for (std::size_t jobs : o.jobs) {
      // Checked before each row is measured; the error ends the whole run.
      if (jobs >= pilots) return Error("more jobs than workers: each job needs a pilot besides the controller");
      BREVANE_ASSIGN_OR_RETURN(Row row, measure(pilots, jobs, o));
      // The idle figure comes only from a row with no jobs earlier in this pilot count's list;
      // without it the per-job column shows "-".
      if (jobs == 0) idle_cpu = row.cpu_share;
      // The CPU the jobs add, per job and per tick, against the same world without jobs.
      std::string per_job = "-";
      if (jobs != 0 && idle_cpu && row.ticks_per_s) {
        char text[32];
        // E.g. 30% CPU with 4 jobs, 10% idle, 10 ticks a second: 0.2 × 1000 / 10 / 4 = 5 ms of CPU
        // per job per tick.
        std::snprintf(text, sizeof text, "%.3f", (row.cpu_share - *idle_cpu) * 1000.0 / *row.ticks_per_s / static_cast<double>(jobs));
        per_job = text;
      }
      char ticks[32] = "-";
      if (row.ticks_per_s) std::snprintf(ticks, sizeof ticks, "%.1f", *row.ticks_per_s);
      std::printf("%6zu %8.1f ms %8.1f ms %8.1f ms %9s %8.1f%% %14s  %s\n", row.jobs, row.p50, row.p99, row.max, ticks,
                  row.cpu_share * 100, per_job.c_str(), row.phases.c_str());
      // Flushed so each row shows as soon as it is measured.
      std::fflush(stdout);
    }
  }
  return brevane_protocol::ok_status();
}

}  // namespace brevane_loadgen
