// loadgen: seeds a world of N pilots, starts brevane-server on it and loads it with 1, 8 and 64
// clients, printing throughput, latency, fairness and what the server cost (CPU, page faults,
// peak resident memory), and the idle server's CPU. With --hauling, runs hauling jobs instead
// and prints what a player's snapshot and the tick meet meanwhile.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clients.hpp"
#include "floor.hpp"
#include "hauling.hpp"
#include "report.hpp"
#include "seed.hpp"
#include "server_process.hpp"
#include "frame/sqlite.hpp"
#include "frame/store.hpp"

namespace brevane_loadgen {
namespace {

using brevane_protocol::Error;
using brevane_protocol::Result;
using brevane_protocol::Status;

// Printed alone for -h or --help, and appended to every unknown-option and missing-value error so
// the user sees the accepted forms.
constexpr const char* kUsage =
    "loadgen [--pilots 100,1000] [--clients 1,8,64] [--seconds 6] [--idle-seconds 5] [--ore 100]\n"
    "        [--server PATH/brevane-server] [--keep DIR]\n"
    "loadgen --hauling [--pilots 100,1000] [--jobs 0,20,100] [--warmup 30] [--seconds 20]\n"
    "        [--tick-seconds 5] [--server PATH/brevane-server] [--keep DIR]\n"
    "Seeds a fresh world per pilot count, starts the server on 127.0.0.1:0 and drives each client\n"
    "count in turn with place_sell, snapshot, cancel_sell. --keep keeps the databases and logs in DIR.\n"
    "With --hauling, seeds a fresh world per pilot and job count in which the workers granted one\n"
    "controller their ships, starts that many jobs, waits the warm-up, then times a snapshot every\n"
    "0.2 s and counts the ticks a second.\n";

// The parsed command line for both modes. Once the loop ends, parse_options copies pilots and
// server into haul, so --pilots and --server reach the hauling run wherever they stand on the
// line.
struct Options {
  bool help = false;
  bool hauling = false;
  HaulingOptions haul;
  std::vector<std::size_t> pilots = {100, 1000};
  std::vector<std::size_t> clients = {1, 8, 64};
  double seconds = 6;
  double idle_seconds = 5;
  std::uint64_t ore = 100;
  std::string server;
  std::string keep;
};

// Splits on commas and reads each item as a base-10 number. Because the loop runs while at <=
// size, an empty text, a trailing comma or two commas in a row each leave an empty item and fail.
// For "1,8,64": items "1" and "8" end at their commas, then find gives npos, clamped to size, so
// "64" is read and at becomes size + 1, which ends the loop.
Result<std::vector<std::size_t>> parse_list(const std::string& text, bool zero_allowed = false) {
  std::vector<std::size_t> values;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    const unsigned long long value = std::strtoull(item.c_str(), &end, 10);
    // end must stop at the item's terminator, so "8x" fails; zero passes only where the caller
    // allows it, as for --jobs.
    if (item.empty() || *end != '\0' || (value == 0 && !zero_allowed)) return Error("not a list of positive numbers: " + text);
    values.push_back(static_cast<std::size_t>(value));
    at = comma + 1;
  }
  return values;
}

// The server built beside this program.
std::string default_server() {
  // On failure the error is dropped and self is empty, so the result falls back to the bare
  // relative name brevane-server.
  std::error_code ignored;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  return (self.parent_path() / "brevane-server").string();
}

// An option that takes a value, and what it does with it.
struct ValueOption {
  std::string_view name;
  // Each captureless lambda in the table below converts to this plain function pointer; an error
  // Status stops parsing and is what parse_options returns.
  Status (*set)(Options& o, const std::string& value);
};

// Searched by exact name in parse_options; an option given twice keeps its later value.
const ValueOption kValueOptions[] = {
    {"--pilots", [](Options& o, const std::string& value) -> Status {
       BREVANE_ASSIGN_OR_RETURN(o.pilots, parse_list(value));
       return {};
     }},
    {"--clients", [](Options& o, const std::string& value) -> Status {
       BREVANE_ASSIGN_OR_RETURN(o.clients, parse_list(value));
       return {};
     }},
    {"--seconds", [](Options& o, const std::string& value) -> Status {
       // atof gives 0 for text that is not a number, which the checks at the end of parse_options
       // reject. The one value sets both the load phase's length and the hauling run's timed span.
       o.seconds = std::atof(value.c_str());
       o.haul.seconds = o.seconds;
       return {};
     }},
    {"--jobs", [](Options& o, const std::string& value) -> Status {
       BREVANE_ASSIGN_OR_RETURN(o.haul.jobs, parse_list(value, true));
       return {};
     }},
    {"--warmup", [](Options& o, const std::string& value) -> Status {
       o.haul.warmup_seconds = std::atof(value.c_str());
       return {};
     }},
    {"--tick-seconds", [](Options& o, const std::string& value) -> Status {
       o.haul.tick_seconds = std::atof(value.c_str());
       return {};
     }},
    {"--idle-seconds", [](Options& o, const std::string& value) -> Status {
       o.idle_seconds = std::atof(value.c_str());
       return {};
     }},
    {"--ore", [](Options& o, const std::string& value) -> Status {
       // A non-number reads as 0, refused at the end of parse_options in the ordinary mode.
       o.ore = std::strtoull(value.c_str(), nullptr, 10);
       return {};
     }},
    {"--server", [](Options& o, const std::string& value) -> Status {
       o.server = value;
       return {};
     }},
    {"--keep", [](Options& o, const std::string& value) -> Status {
       o.keep = value;
       return {};
     }},
};

// Walks argv left to right; help returns at once with no further checks. The hauling bounds are
// checked in either mode, but the client and ore bounds only in the ordinary one, since a hauling
// run returns before them.
Result<Options> parse_options(int argc, char** argv) {
  Options o;
  o.server = default_server();
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "-h" || name == "--help") {
      o.help = true;
      return o;
    }
    if (name == "--hauling") {
      o.hauling = true;
      continue;
    }
    const auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                     [&name](const ValueOption& known) { return known.name == name; });
    // Judged before its value: an option that is not one is unknown, whatever follows it.
    if (option == std::end(kValueOptions)) return Error("unknown option " + name + "\n" + kUsage);
    if (i + 1 >= argc) return Error("missing value for " + name + "\n" + kUsage);
    // The next argument is taken as the value whatever it looks like, so "--pilots --clients"
    // parses the text "--clients" as a list and fails there.
    BREVANE_TRY(option->set(o, argv[++i]));
  }
  o.haul.pilots = o.pilots;
  o.haul.server = o.server;
  if (o.haul.seconds <= 0 || o.haul.tick_seconds <= 0 || o.haul.warmup_seconds < 0) {
    return Error("--seconds and --tick-seconds must be positive, --warmup not negative");
  }
  if (o.hauling) return o;
  // Every pair of pilot count and client count is checked: --pilots 8 --clients 64 fails on the
  // pilots, --clients 100 on the 64-connection limit.
  for (std::size_t pilots : o.pilots) {
    for (std::size_t clients : o.clients) {
      if (clients > pilots) return Error("every client needs a pilot of its own: more clients than pilots");
      if (clients > 64) return Error("the server serves at most 64 connections");
    }
  }
  if (o.seconds <= 0 || o.ore == 0) return Error("--seconds and --ore must be positive");
  return o;
}

// The first three fields of /proc/loadavg, the 1, 5 and 15 minute load averages; if the file
// cannot be read the fields stay empty.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Truncates toward zero to whole milliseconds: 0.0019 s becomes 1 ms.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// The idle server's share of one core over `seconds`, after a second to settle.
Result<double> idle_cpu(const ServerProcess& server, double seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  BREVANE_ASSIGN_OR_RETURN(ProcessUsage before, server.usage());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(millis(seconds));
  BREVANE_ASSIGN_OR_RETURN(ProcessUsage after, server.usage());
  // Divides by the time actually slept rather than the requested seconds, so oversleeping does not
  // inflate the share: 0.05 CPU seconds over 5.0 s gives 1%.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (after.cpu_seconds - before.cpu_seconds) / elapsed * 100;
}

// Waits until the server has ended the sessions of the phase before and has only `idle`
// threads again: it refuses connections beyond its 64 live ones, and those still closing count.
Status await_threads(const ServerProcess& server, std::uint64_t idle) {
  // Polls the thread count every 20 ms for up to 120 s; idle is the count taken before any client
  // connected.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    BREVANE_ASSIGN_OR_RETURN(std::uint64_t threads, server.threads());
    if (threads <= idle) return brevane_protocol::ok_status();
    if (std::chrono::steady_clock::now() > deadline) return Error("the server did not end the last phase's sessions");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A command's typical latency: the median, and the mean, which also carries the rare costly
// ones (the log's checkpoint lands on one command in several).
struct Typical {
  double median = 0;
  double mean = 0;
};

// Takes values by copy because percentile sorts its argument; an empty list yields zero for both.
Typical typical(std::vector<double> values) {
  Typical t;
  if (values.empty()) return t;
  for (double v : values) t.mean += v;
  t.mean /= static_cast<double>(values.size());
  t.median = percentile(values, 50);
  return t;
}

// Pools every client's samples by command kind, reading commands[i] as the command whose latency
// is latency_ms[i].
std::array<Typical, kCommandKinds> command_latencies(const Phase& phase) {
  std::array<std::vector<double>, kCommandKinds> latencies;
  for (const ClientRecord& client : phase.clients) {
    for (std::size_t i = 0; i < client.latency_ms.size(); ++i) {
      latencies[static_cast<std::size_t>(client.commands[i])].push_back(client.latency_ms[i]);
    }
  }
  std::array<Typical, kCommandKinds> typicals{};
  for (std::size_t k = 0; k < kCommandKinds; ++k) typicals[k] = typical(std::move(latencies[k]));
  return typicals;
}

// The SQLite floor of a market command on the rows the server left behind.
Result<Typical> write_floor_ms(const std::string& db_path, const std::string& floor_path) {
  // Reopens the database the server wrote, copies its rows to floor_path and times 64 runs of the
  // floor's transaction in milliseconds.
  BREVANE_ASSIGN_OR_RETURN(brevane_server::Database db, brevane_server::open_database(db_path));
  BREVANE_ASSIGN_OR_RETURN(brevane_bench::WriteFloor floor, brevane_bench::WriteFloor::copy_rows(db, floor_path));
  std::vector<double> times;
  for (int i = 0; i < 64; ++i) {
    const auto start = std::chrono::steady_clock::now();
    BREVANE_TRY(floor.run());
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return typical(std::move(times));
}

// Order matters: waiting for the threads first keeps the last phase's closing sessions from
// crowding out new connections, and resetting the peak and reading usage just before the phase
// charge peak RSS, CPU and faults to this phase alone.
Status run_phase_row(const ServerProcess& server, std::uint64_t idle_threads, std::size_t clients, const Options& o,
                     std::optional<std::array<Typical, kCommandKinds>>& latencies) {
  BREVANE_TRY(await_threads(server, idle_threads));
  BREVANE_TRY(server.reset_peak_rss());
  BREVANE_ASSIGN_OR_RETURN(ProcessUsage before, server.usage());
  BREVANE_ASSIGN_OR_RETURN(Phase phase, run_phase(server.address(), clients, millis(o.seconds)));
  BREVANE_ASSIGN_OR_RETURN(ProcessUsage after, server.usage());
  BREVANE_ASSIGN_OR_RETURN(std::uint64_t peak, server.peak_rss_kib());
  print_row(std::cout, summarize(phase, before, after, peak));
  // Only the first phase's per-command latencies are kept, the one run for the first entry of
  // --clients.
  if (!latencies) latencies = command_latencies(phase);
  print_fairness(std::cout, phase);
  for (const ClientRecord& client : phase.clients) {
    if (!client.failure.empty()) std::cout << "        a client failed: " << client.failure << "\n";
    if (!client.first_refusal.empty()) std::cout << "        a refusal: " << client.first_refusal << "\n";
  }
  std::cout.flush();
  return brevane_protocol::ok_status();
}

Status run_world(std::size_t pilots, const Options& o, const std::filesystem::path& dir) {
  // Named by pilot count, such as world-100.sqlite and server-100.log, so each pilot count gets
  // files of its own in dir.
  const std::string db = (dir / ("world-" + std::to_string(pilots) + ".sqlite")).string();
  BREVANE_ASSIGN_OR_RETURN(std::size_t world_bytes, seed_database(db, pilots, o.ore));
  const std::string log = (dir / ("server-" + std::to_string(pilots) + ".log")).string();
  // The first phase's latency per command, end to end over TCP, reply included.
  std::optional<std::array<Typical, kCommandKinds>> latencies;
  {
    // The server lives only within this block. The idle CPU and idle thread count are taken before
    // any client connects, and that count is the baseline await_threads waits back to between
    // phases.
    BREVANE_ASSIGN_OR_RETURN(ServerProcess server, ServerProcess::start(o.server, db, log));
    BREVANE_ASSIGN_OR_RETURN(double idle, idle_cpu(server, o.idle_seconds));
    BREVANE_ASSIGN_OR_RETURN(std::uint64_t idle_threads, server.threads());
    std::printf("\npilots %zu: seeded world row %.0f KB (the server completes it on opening)\n", pilots,
                static_cast<double>(world_bytes) / 1024);
    std::printf("idle server: %.1f%% of a core over %.0f s\n", idle, o.idle_seconds);
    std::fflush(stdout);
    print_header(std::cout);
    for (std::size_t clients : o.clients) BREVANE_TRY(run_phase_row(server, idle_threads, clients, o, latencies));
  }
  // With the server stopped, the floor of a market command on the rows it left.
  const std::string floor_path = (dir / ("floor-" + std::to_string(pilots) + ".sqlite")).string();
  BREVANE_ASSIGN_OR_RETURN(Typical floor, write_floor_ms(db, floor_path));
  // Ratios over 1 show how far end-to-end latency sits above the bare SQLite write: a place_sell
  // median of 0.90 ms against a floor of 0.30 ms prints 3.00.
  if (latencies) {
    const Typical& place = (*latencies)[static_cast<std::size_t>(Command::place_sell)];
    const Typical& cancel = (*latencies)[static_cast<std::size_t>(Command::cancel_sell)];
    const Typical& snap = (*latencies)[static_cast<std::size_t>(Command::snapshot)];
    // Labels the line with the first client count, the phase whose latencies were kept: --clients
    // 8,1 prints "8 clients".
    std::printf("%zu client%s, end to end over TCP with the reply, median (mean) ms: place_sell %.2f (%.2f), "
                "cancel_sell %.2f (%.2f), snapshot %.2f (%.2f)\n",
                o.clients.front(), o.clients.front() == 1 ? "" : "s", place.median, place.mean, cancel.median,
                cancel.mean, snap.median, snap.mean);
    std::printf("  against the SQLite write floor of the same transaction, %.2f (%.2f) ms: place_sell %.2f (%.2f), "
                "cancel_sell %.2f (%.2f)\n",
                floor.median, floor.mean, place.median / floor.median, place.mean / floor.mean,
                cancel.median / floor.median, cancel.mean / floor.mean);
  }
  return brevane_protocol::ok_status();
}

Status run(int argc, char** argv) {
  BREVANE_ASSIGN_OR_RETURN(Options o, parse_options(argc, argv));
  if (o.help) {
    std::fputs(kUsage, stdout);
    return brevane_protocol::ok_status();
  }
  std::filesystem::path dir = o.keep;
  if (dir.empty()) {
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the name of the directory it
    // made.
    std::string pattern = (std::filesystem::temp_directory_path() / "loadgen.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return Error("cannot make a temporary directory");
    dir = pattern;
  } else {
    // This overload takes no error_code, so a DIR that cannot be made throws
    // std::filesystem::filesystem_error.
    std::filesystem::create_directories(dir);
  }
  Status status = brevane_protocol::ok_status();
  if (o.hauling) {
    std::printf("loadgen: %u cores, load average %s\n", std::thread::hardware_concurrency(), load_average().c_str());
    HaulingOptions haul = o.haul;
    haul.dir = dir.string();
    status = run_hauling(haul);
  } else {
    std::printf("loadgen: %.0f s per phase of place_sell, snapshot, cancel_sell; %u cores, load average %s\n",
                o.seconds, std::thread::hardware_concurrency(), load_average().c_str());
    for (std::size_t pilots : o.pilots) {
      // Stops at the first pilot count that fails; its status is still returned after the closing
      // load average and cleanup.
      status = run_world(pilots, o, dir);
      if (!status.ok()) break;
    }
  }
  std::printf("\nload average at the end %s\n", load_average().c_str());
  std::error_code ignored;
  if (o.keep.empty()) std::filesystem::remove_all(dir, ignored);
  return status;
}

}  // namespace
}  // namespace brevane_loadgen

int main(int argc, char** argv) {
  // The floor is measured under the allocator settings the server runs with (its main.cpp):
  // without them the 2 MB copies SQLite makes of the world text are mapped afresh each time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // 32 << 20 is 32 MiB: requests below that come from the heap rather than fresh mappings, and
  // freed space at the heap's top is kept until it exceeds 32 MiB.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  const brevane_protocol::Status status = brevane_loadgen::run(argc, argv);
  if (!status.ok()) {
    // Any error prints its message to stderr and exits with status 1.
    std::fprintf(stderr, "loadgen: %s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
