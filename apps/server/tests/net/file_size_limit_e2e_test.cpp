// The real server under a file size limit, set as an operator sets one: by a start script's
// `ulimit -f` before the start, or cut on the running server with `prlimit --pid`. A limit that
// the database and a few commits fit is served as if there were none, also once cut below what
// the log held. A write past the limit fails as a full disk fails it, never the program: a start
// says why and ends with status 1, leaving the folder as a failed start does; a running server
// answers, keeps a leaving pilot's end and stores it once the limit is lifted; a stop under the
// limit says why.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "fixtures.hpp"
#include "line_world.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

namespace fs = std::filesystem;
using brevane_protocol::FlightState;
using brevane_protocol::NavigationMode;
using brevane_protocol::Response;
using brevane_protocol::Result;
using brevane_protocol::Vec3;
using brevane_testing::FileSizeLimit;
using brevane_testing::folder_contents;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ProcessResult;
using brevane_testing::ServerProcess;
using brevane_testing::StandardOutput;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

constexpr const char* kUndock = R"({"command":"undock"})";
constexpr const char* kFlyAway = R"({"command":"navigate","mode":{"mode":"fly_to","position":[-4500.0,900000.0,0.0]}})";
constexpr const char* kSnapshot = R"({"command":"snapshot"})";

// What SQLite says of every write the limit fails.
const std::string kFailedWrite = "disk I/O error";

bool at_rest(const FlightState& flight) {
  return flight.mode.is<NavigationMode::Stop>() && flight.velocity == Vec3{0.0, 0.0, 0.0};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether `process` says `line` on standard error within a generous wait; false as soon as it
// has ended without saying it.
bool says(Process& process, const std::string& line) {
  eventually([&] { return has_line(process.err(), line) || !process.running(); });
  return has_line(process.err(), line);
}

// What a test says of a process that did not do what was awaited.
std::string state_of(Process& process) {
  if (process.running()) return "it still runs";
  const int status = process.wait().exit_code;
  return "it ended with status " + std::to_string(status) +
         (status == 128 + SIGXFSZ ? ", killed by the file size limit's signal" : "");
}

// The process's soft file size limit set to `bytes`, its hard limit kept, as `prlimit --pid`
// sets it from outside; the limit it had before.
rlimit set_file_size_limit(pid_t pid, rlim_t bytes) {
  rlimit before{};
  EXPECT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &before), 0);
  const rlimit cut{bytes, before.rlim_max};
  EXPECT_EQ(::prlimit(pid, RLIMIT_FSIZE, &cut, nullptr), 0);
  return before;
}

// The pilot `name` connected on `client`, its ship undocked and flying away.
void set_flying(LineClient& client, const std::string& name) {
  for (const std::string& line : {connect_line(name), std::string(kUndock), std::string(kFlyAway)}) {
    const Response reply = ask(client, line);
    ASSERT_TRUE(reply.ok) << name << ": " << line << ": " << reply.message;
  }
}

// `count` snapshots asked on `client` in one burst, every line sent before the first reply is
// read, so that the server meets them back to back; the refusals' messages, in order.
std::vector<std::string> refusals_of_burst(LineClient& client, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += std::string(kSnapshot) + "\n";
  if (!client.send_raw(lines)) return {"the burst could not be sent"};
  std::vector<std::string> refused;
  for (int i = 0; i < count; ++i) {
    const std::optional<std::string> text = client.read_line();
    if (!text) {
      refused.push_back("no reply");
      return refused;
    }
    Result<Response> reply = brevane_protocol::read_response_json(*text);
    if (!reply.ok()) refused.push_back("unreadable reply: " + *text);
    else if (!reply->ok) refused.push_back(reply->message);
  }
  return refused;
}

// The stop with the sessions of `pilots` still open: status 0, the one line of a clean stop, and
// each pilot's ship brought to rest in the file, as the end of its session does.
void expect_clean_stop(Process& process, const fs::path& db, const std::vector<std::string>& pilots) {
  process.signal(SIGTERM);
  const ProcessResult stopped = process.wait(std::chrono::seconds(60));
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.err, "Brevane server stopped on SIGTERM: database closed\n");
  for (const std::string& pilot : pilots) EXPECT_TRUE(at_rest(stored_flight(db, pilot))) << pilot << " flies on";
}

// A stored world, closed cleanly, whose pilot "flyer" was under way when its server stopped:
// the start brings the ship to rest and must write that.
void store_a_flying_ship(const fs::path& db) {
  World world = default_world();
  Pilot flyer = fixtures::belt_pilot("flyer", {-4500.0, 3000.0, 1000.0});
  flyer.view.flight->mode = NavigationMode::FlyTo{{-4500.0, 900000.0, 0.0}};
  flyer.view.flight->velocity = {0.0, 50.0, 0.0};
  world.pilots["flyer"] = std::move(flyer);
  store_world(db, world);
}

// How many rows `table` of the database holds, read from a copy, so that reading it folds no log.
int rows_in(const fs::path& db, const std::string& table) {
  TempDir scratch;
  for (const char* suffix : {"", "-wal"}) {
    const fs::path file = db.string() + suffix;
    if (fs::exists(file)) fs::copy_file(file, scratch.path() / ("w.sqlite" + std::string(suffix)));
  }
  sqlite3* raw = nullptr;
  int count = -1;
  if (sqlite3_open_v2((scratch.path() / "w.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        raw, ("SELECT count(*) FROM " + table).c_str(),
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = std::stoi(values[0]);
          return 0;
        },
        &count, nullptr);
  }
  sqlite3_close(raw);
  return count;
}

// A start under a limit that its first writes meet: status 1 and why, nothing on standard
// output, and the folder as a failed start leaves it (a new database's tables, an empty lock
// file, nothing of the stored world). A start without the limit then serves the world, repaired.
TEST(FileSizeLimitE2eTest, AStartUnderALimitSaysWhyAndEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> prepare;
    rlim_t limit;
    // What the failed start adds to the folder: each file and its bytes ("tables" for a new
    // database's tables without a row).
    std::map<std::string, std::string> added;
    const char* flyer;  // the pilot whose ship the start must bring to rest, if any
  };
  const Case cases[] = {
      // The tables' commit fits; the default world's does not.
      {"a new database in an empty folder", [](const fs::path&) {}, 200 << 10,
       {{"w.sqlite", "tables"}, {"w.sqlite.lock", "file "}}, nullptr},
      // -shm made whole; the first page of the log past the limit.
      {"a stored world whose repair must be written", store_a_flying_ship, 64 << 10, {{"w.sqlite.lock", "file "}},
       "flyer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "world";
    fs::create_directories(folder);
    const fs::path db = folder / "w.sqlite";
    c.prepare(db);
    const auto before = folder_contents(folder);

    Process start(brevane_testing::server_binary(), {"--bind", "127.0.0.1:0", "--db", "w.sqlite"}, dir.path(),
                  "limited", folder, StandardOutput::file, FileSizeLimit{c.limit});
    const ProcessResult result = start.wait();
    EXPECT_EQ(result.exit_code, 1) << state_of(start);
    EXPECT_EQ(result.err, "Error: cannot open world database w.sqlite\n\nCaused by:\n    " + kFailedWrite + "\n");
    EXPECT_EQ(result.out, "") << "it listened";
    auto after = folder_contents(folder);
    for (const auto& [name, what] : c.added) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(after.contains(name));
      if (what == "tables") {
        EXPECT_EQ(rows_in(db, "world"), 0);
        EXPECT_EQ(rows_in(db, "ledger"), 0);
      } else {
        EXPECT_EQ(after.at(name), what);
      }
      after.erase(name);
    }
    EXPECT_TRUE(after == before) << "the start left more, or changed a byte";

    ServerProcess served(db, {}, "unlimited");
    ASSERT_TRUE(served.started()) << served.process().err();
    LineClient client(served.port());
    EXPECT_TRUE(ask(client, connect_line("after")).ok);
    if (c.flyer != nullptr) {
      EXPECT_TRUE(at_rest(stored_flight(db, c.flyer))) << "the repair was not stored";
    }
    client.close();
    served.process().signal(SIGTERM);
    EXPECT_EQ(served.process().wait(std::chrono::seconds(60)).exit_code, 0);
  }
}

// The limit cut to one byte on the running server while a pilot's ship flies, as an operator's
// `prlimit --pid P --fsize=1` cuts it: the pilot leaves, the server answers every command with
// the failed write, keeps the pilot's end and says so; once the limit is lifted it stores the end
// (the ship at rest where the file last had it) and serves again. Cut again, the stop says in its
// last line that the log could not be folded in, with status 1, and the next start loses nothing.
TEST(FileSizeLimitE2eTest, ARunningServerWhoseLimitIsCutKeepsAPilotsEndAndStoresItOnceLifted) {
  TempDir dir;
  const fs::path db = dir.path() / "w.sqlite";
  std::optional<ServerProcess> server;
  server.emplace(db, std::vector<std::string>{}, "server", FileSizeLimit{});
  ASSERT_TRUE(server->started()) << server->process().err();
  Process& process = server->process();
  const pid_t pid = process.pid();
  LineClient flyer(server->port());
  for (const std::string& line : {connect_line("flyer"), std::string(kUndock), std::string(kFlyAway)}) {
    const Response reply = ask(flyer, line);
    ASSERT_TRUE(reply.ok) << line << ": " << reply.message;
  }
  ASSERT_TRUE(eventually([&] { return stored_flight(db, "flyer").velocity != Vec3{}; })) << "the ship never flew";

  const rlimit unlimited = set_file_size_limit(pid, 1);
  // Nothing commits from here on: the file holds the ship as it is when its pilot leaves.
  const FlightState left = stored_flight(db, "flyer");
  ASSERT_TRUE(left.mode.is<NavigationMode::FlyTo>());
  EXPECT_TRUE(flyer.end_session()) << "the server did not end the session";
  EXPECT_TRUE(says(process, "Could not persist disconnected flight stop: " + kFailedWrite));
  const std::string kept = "Disconnected flight stop of flyer kept, to be stored by the next transaction on the world";
  ASSERT_TRUE(says(process, kept)) << state_of(process) << ": " << process.err();
  {
    LineClient other(server->port());
    const Response refused = ask(other, kSnapshot);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, kFailedWrite);
  }
  EXPECT_EQ(stored_flight(db, "flyer"), left) << "a write went past the limit";

  set_file_size_limit(pid, unlimited.rlim_cur);
  EXPECT_TRUE(says(process, "Disconnected flight stop of flyer stored"));
  const FlightState rested = stored_flight(db, "flyer");
  EXPECT_TRUE(at_rest(rested)) << "the ship flies on in the file";
  EXPECT_EQ(rested.position, left.position) << "the ship flew on after its pilot left";
  {
    LineClient other(server->port());
    EXPECT_TRUE(ask(other, kSnapshot).ok);
  }

  set_file_size_limit(pid, 1);
  process.signal(SIGTERM);
  const ProcessResult stopped = process.wait(std::chrono::seconds(60));
  EXPECT_EQ(stopped.exit_code, 1);
  // Every line is one of these; the stop's is the last.
  const std::string last = "Brevane server stopped on SIGTERM: database closed, but its log could not be folded into "
                           "the file, which is incomplete without its -wal file: " + kFailedWrite +
                           " (SQLite result code 778)";
  const std::set<std::string> said = {
      "Flight tick failed: " + kFailedWrite,
      "Could not persist disconnected flight stop: " + kFailedWrite,
      kept,
      "Disconnected flight stop of flyer stored",
  };
  const std::vector<std::string> lines = lines_of(stopped.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), last);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(said.contains(lines[i])) << lines[i];
  EXPECT_GT(fs::file_size(db.string() + "-wal"), 0u);

  server.emplace(db, std::vector<std::string>{}, "again");
  ASSERT_TRUE(server->started()) << server->process().err();
  EXPECT_EQ(stored_flight(db, "flyer"), rested);
  server->process().signal(SIGTERM);
  const ProcessResult clean = server->process().wait(std::chrono::seconds(60));
  EXPECT_EQ(clean.exit_code, 0);
  EXPECT_EQ(clean.err, "Brevane server stopped on SIGTERM: database closed\n");
}

// A limit of a few MiB, which the new world and a few commits fit, as a start script's `ulimit -f`
// sets it: two ships fly while their pilots ask without pause, in bursts that the server meets
// back to back, until the log has taken several times what the limit holds (each commit writes
// at least one 64 KiB page: the ships moved). Every command and every tick is served, and the
// stop ends both sessions under the limit.
TEST(FileSizeLimitE2eTest, ALimitTheWorldAndAFewCommitsFitIsServedAsIfThereWereNone) {
  constexpr rlim_t kLimit = rlim_t{3} << 20;
  constexpr int kBurst = 16;
  constexpr int kBursts = 4 * static_cast<int>(kLimit >> 16) / kBurst;
  TempDir dir;
  const fs::path db = dir.path() / "w.sqlite";
  ServerProcess server(db, {}, "server", FileSizeLimit{kLimit});
  ASSERT_TRUE(server.started()) << server.process().err();
  LineClient alpha(server.port());
  LineClient beta(server.port());
  set_flying(alpha, "alpha");
  set_flying(beta, "beta");
  for (int burst = 0; burst < kBursts; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    ASSERT_EQ(refusals_of_burst(burst % 2 == 0 ? alpha : beta, kBurst), std::vector<std::string>{});
  }
  expect_clean_stop(server.process(), db, {"alpha", "beta"});
}

// The limit cut on the running server, as an operator's `prlimit --pid` cuts it, below what the
// log holds by then (without a limit the log is folded in only at 8 MiB). Served on: a command
// or two may meet the cut before the server folds the log in, and from the first one served on,
// every one is, for several times what the cut limit holds. Stopped at once, as a rule before a
// tick has folded the log in: the stop does it itself. Either way the stop ends both sessions
// under the cut limit.
TEST(FileSizeLimitE2eTest, ALimitCutBelowTheLogsSizeIsServedAgainOnceTheLogIsFoldedIn) {
  constexpr std::uintmax_t kLogBefore = std::uintmax_t{2} << 20;
  constexpr rlim_t kCut = rlim_t{1} << 20;
  constexpr int kBurst = 16;
  constexpr int kBursts = 4 * static_cast<int>(kCut >> 16) / kBurst;
  for (const bool served_on : {true, false}) {
    SCOPED_TRACE(served_on ? "served on" : "stopped at once");
    TempDir dir;
    const fs::path db = dir.path() / "w.sqlite";
    const fs::path log = db.string() + "-wal";
    ServerProcess server(db, {}, "server", FileSizeLimit{});
    ASSERT_TRUE(server.started()) << server.process().err();
    LineClient alpha(server.port());
    LineClient beta(server.port());
    set_flying(alpha, "alpha");
    set_flying(beta, "beta");
    ASSERT_TRUE(eventually([&] {
      std::error_code ignored;
      return !refusals_of_burst(alpha, 1).empty() || fs::file_size(log, ignored) >= kLogBefore;
    })) << "the log never grew to " << kLogBefore << " bytes";
    ASSERT_GE(fs::file_size(log), kLogBefore) << "a command was refused";

    set_file_size_limit(server.process().pid(), kCut);
    if (served_on) {
      std::vector<std::string> refused;
      EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> more = refusals_of_burst(beta, 1);
        refused.insert(refused.end(), more.begin(), more.end());
        return more.empty();
      })) << "never served again under the cut limit";
      for (const std::string& message : refused) EXPECT_EQ(message, kFailedWrite);
      for (int burst = 0; burst < kBursts; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        ASSERT_EQ(refusals_of_burst(burst % 2 == 0 ? alpha : beta, kBurst), std::vector<std::string>{});
      }
    }
    expect_clean_stop(server.process(), db, {"alpha", "beta"});
  }
}

}  // namespace
}  // namespace brevane_server
