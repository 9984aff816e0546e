// Starts of the real server that fail on a port: exit status 1, nothing on standard output, and
// the folder exactly as it was, a new database never made and a stored world never repaired.
// And what binding before the database opens must keep: a second start of a running server
// hears that its database is owned, and no client is let in until the world is open, to a start
// that then fails or serves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "other_programs.hpp"
#include "net/tcp.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

namespace fs = std::filesystem;
using brevane_protocol::Response;
using brevane_testing::connect_error;
using brevane_testing::folder_contents;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ProcessResult;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using brevane_testing::WriteLockHolder;
using namespace brevane_server::testing;

const std::string kDb = "data/brevane.sqlite";

// A port on 127.0.0.1 that this test listens on while the object lives.
class BusyPort {
 public:
  BusyPort() {
    auto bound = bind_listener("127.0.0.1:0");
    EXPECT_TRUE(bound.ok());
    if (bound.ok()) socket_ = std::move(bound).value();
    auto address = local_address(socket_);
    EXPECT_TRUE(address.ok());
    if (address.ok()) address_ = std::move(address).value();
  }
  const std::string& address() const { return address_; }

 private:
  Socket socket_;
  std::string address_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::string free_address() {
  BusyPort taken;
  return taken.address();
}

int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A world whose server was killed while a pilot's ship flew: its commits are in the -wal file,
// and the next start that opens it brings the ship to rest.
void kill_a_server_while_a_ship_flies(const fs::path& db) {
  ServerProcess server(db, {}, "killed");
  ASSERT_TRUE(server.started()) << server.process().err();
  LineClient client(server.port());
  ASSERT_TRUE(ask(client, connect_line("flyer")).ok);
  ASSERT_TRUE(ask(client, R"({"command":"undock"})").ok);
  const Response fly = ask(client, R"({"command":"navigate","mode":{"mode":"fly_to","position":[-4500.0,900000.0,0.0]}})");
  ASSERT_TRUE(fly.ok) << fly.message;
  ASSERT_TRUE(poll(client, [](const Response& r) {
    const auto& flight = view_of(r, "flyer").flight;
    return flight && flight->velocity != brevane_protocol::Vec3{};
  }));
  server.process().kill();
  ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
}

// The stored flight of `pilot` in the database that `data` holds, read from a copy of the folder,
// since reading the database itself could fold its log in.
std::optional<brevane_protocol::FlightState> stored_flight(const fs::path& data, const std::string& pilot) {
  TempDir scratch;
  fs::copy(data, scratch.path() / "data", fs::copy_options::recursive);
  auto world = read_world_json(read_stored_rows(scratch.path() / kDb).world);
  EXPECT_TRUE(world.ok());
  if (!world.ok() || !world->pilots.contains(pilot)) return std::nullopt;
  return world->pilots.at(pilot).view.flight;
}

TEST(FailedStartE2eTest, APortThatCannotBeHadLeavesTheFolderAsItWas) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path fresh = dir.path() / "fresh";
  const fs::path killed = dir.path() / "killed";
  for (const fs::path& folder : {logs, fresh, killed}) fs::create_directories(folder);
  kill_a_server_while_a_ship_flies(killed / kDb);
  if (HasFatalFailure()) return;

  const BusyPort busy;
  const std::string free = free_address();
  struct Start {
    const char* name;
    std::vector<std::string> ports;
    std::string refused;  // the address the error names
  };
  const Start starts[] = {
      {"--bind on a port in use", {"--bind", busy.address()}, busy.address()},
      {"--ws-bind on a port in use", {"--bind", "127.0.0.1:0", "--ws-bind", busy.address()}, busy.address()},
      {"both on one port", {"--bind", free, "--ws-bind", free}, free},
  };
  for (const fs::path& folder : {fresh, killed}) {
    const auto before = folder_contents(folder);
    for (const Start& start : starts) {
      SCOPED_TRACE(folder.filename().string() + ", " + start.name);
      std::vector<std::string> args = start.ports;
      args.insert(args.end(), {"--db", kDb});
      Process server(brevane_testing::server_binary(), args, logs, "start", folder);
      const ProcessResult result = server.wait();
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "") << "it said it listened";
      EXPECT_EQ(result.err.rfind("Error: cannot listen on " + start.refused + "\n", 0), 0u) << result.err;
      EXPECT_TRUE(folder_contents(folder) == before) << "the folder changed";
    }
  }
  const auto flight = stored_flight(killed / "data", "flyer");
  ASSERT_TRUE(flight.has_value());
  EXPECT_TRUE(flight->mode.is<brevane_protocol::NavigationMode::FlyTo>());
  EXPECT_NE(flight->velocity, brevane_protocol::Vec3{}) << "the ship was brought to rest";
}

// The database is looked at before the ports are bound: starting a running server a second time,
// on its own port, says that the database is owned, which is the fault to mend.
TEST(FailedStartE2eTest, ASecondStartOnTheSameDatabaseAndPortHearsThatTheDatabaseIsOwned) {
  TempDir dir;
  const fs::path db = dir.path() / kDb;
  ServerProcess first(db);
  ASSERT_TRUE(first.started()) << first.process().err();
  Process second(brevane_testing::server_binary(),
                 {"--bind", "127.0.0.1:" + std::to_string(first.port()), "--db", db.string()}, dir.path(), "second");
  const ProcessResult result = second.wait();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Error: cannot open world database " + db.string() +
                                 "\n\nCaused by:\n    0: world database is already owned by another server (or "
                                 "ownership lock is unavailable)\n",
                             0),
            0u)
      << result.err;
  EXPECT_TRUE(first.process().running());
}

// Whether the process `pid` has `file` open.
bool has_open(pid_t pid, const fs::path& file) {
  std::error_code error;
  const fs::path wanted = fs::canonical(file, error);
  if (error) return false;
  // Without exceptions: the process may end while its descriptors are listed.
  for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error); !error && fd != fs::directory_iterator();
       fd.increment(error)) {
    std::error_code closed;  // a descriptor closed since it was listed
    if (fs::read_symlink(fd->path(), closed) == wanted) return true;
  }
  return false;
}

// A client that connects while the start opens the world is refused at once, on both ports, as
// by a server that has not started: a start that then fails held no client in a backlog, to be
// reset at its end, and a readiness check that only connects does not see it up. The start
// fails on another program that holds the write lock through the open (longer than the 5 s the
// server waits for it) and leaves the folder as it was, the killed server's world unrepaired;
// a copy that came without its lock file (a restored backup) gets none from a start that fails.
void a_client_that_connects_during_a_start_that_fails_is_refused(bool with_lock_file) {
  TempDir dir;
  const fs::path killed = dir.path() / "killed";
  fs::create_directories(killed);
  kill_a_server_while_a_ship_flies(killed / kDb);
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path db = killed / kDb;
  if (!with_lock_file) {
    ASSERT_TRUE(fs::remove(fs::path(db.string() + ".lock")));
  }
  WriteLockHolder writer(db);
  ASSERT_TRUE(writer.held());
  const auto before = folder_contents(killed);

  std::string plain;
  std::string web;
  {
    const BusyPort one;
    const BusyPort two;
    plain = one.address();
    web = two.address();
  }
  Process server(brevane_testing::server_binary(), {"--bind", plain, "--ws-bind", web, "--db", db.string()},
                 dir.path());
  // Its SQLite connection reads the log only in the open, after both ports are bound.
  ASSERT_TRUE(eventually([&] { return has_open(server.pid(), db.string() + "-wal") || !server.running(); }));
  ASSERT_TRUE(server.running()) << server.err();
  EXPECT_EQ(connect_error(port_of(plain)), ECONNREFUSED) << "a line-protocol client was let in";
  EXPECT_EQ(connect_error(port_of(web)), ECONNREFUSED) << "a WebSocket client was let in";

  const ProcessResult result = server.wait();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Error: cannot open world database " + db.string() + "\n\nCaused by:\n", 0), 0u)
      << result.err;
  EXPECT_NE(result.err.find("database is locked"), std::string::npos) << result.err;
  EXPECT_TRUE(folder_contents(killed) == before) << "the folder changed";
  writer.release();
  const auto flight = stored_flight(killed / "data", "flyer");
  ASSERT_TRUE(flight.has_value());
  EXPECT_NE(flight->velocity, brevane_protocol::Vec3{}) << "the ship was brought to rest";
}

TEST(FailedStartE2eTest, AClientThatConnectsDuringAStartThatFailsIsRefusedAtOnce) {
  for (const bool with_lock_file : {true, false}) {
    SCOPED_TRACE(with_lock_file ? "the lock file there" : "no lock file");
    a_client_that_connects_during_a_start_that_fails_is_refused(with_lock_file);
    if (HasFatalFailure()) return;
  }
}

// Another program that waits for the lock on `file`, making it when it is missing, as `flock -x
// FILE` does, in a process of its own; it holds the lock once it has it, until the object dies.
class LockFileWaiter {
 public:
  explicit LockFileWaiter(const fs::path& file) {
    int ready[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
      // Nothing else of the test's: another program's pipe, held open here, would never close.
      if (::dup2(ready[1], 3) != 3 || ::close_range(4, ~0U, 0) != 0) ::_exit(125);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOCTTY, 0666);
      int rc = -1;
      do {
        rc = fd < 0 ? -1 : ::flock(fd, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      const char held = rc == 0;
      if (::write(3, &held, 1) != 1) ::_exit(126);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ready_ = ready[0];
  }
  LockFileWaiter(const LockFileWaiter&) = delete;
  LockFileWaiter& operator=(const LockFileWaiter&) = delete;
  ~LockFileWaiter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (ready_ >= 0) ::close(ready_);
  }

  // Whether it has the lock, waiting for it at most 20 s.
  bool holds() {
    if (held_ || ready_ < 0) return held_;
    pollfd p{ready_, POLLIN, 0};
    char held = 0;
    held_ = ::poll(&p, 1, 20000) == 1 && ::read(ready_, &held, 1) == 1 && held == 1;
    return held_;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  bool held_ = false;
};

// The refusal of a start on `db` that another server owns.
std::string owned_refusal(const fs::path& db) {
  return "Error: cannot open world database " + db.string() +
         "\n\nCaused by:\n    0: world database is already owned by another server (or ownership lock is "
         "unavailable)\n";
}

// A start that ends while it waits for another program's write lock, on a copy that came without
// its lock file (a restored backup), by the wait running out or by the operator's signal, made
// no lock file: a program that waits on the lock file meanwhile (a server of an older version
// locks only that) holds the one at its path, and the next start is refused while it does, not
// served beside it. A start that gets the write lock once that program holds the lock file is
// refused too, at its last step, the world as it was.
TEST(FailedStartE2eTest, AStartThatEndsWhileWaitingForTheWriteLockMakesNoLockFile) {
  TempDir dir;
  const fs::path killed = dir.path() / "killed";
  fs::create_directories(killed);
  kill_a_server_while_a_ship_flies(killed / kDb);
  if (HasFatalFailure()) return;
  const std::string lock_file = kDb + ".lock";
  ASSERT_TRUE(fs::remove(killed / lock_file));

  enum class How { wait_runs_out, signal, write_lock_let_go };
  struct Ending {
    const char* name;
    How how;
    int signal = 0;
  };
  const Ending endings[] = {{"the wait runs out", How::wait_runs_out},
                            {"SIGTERM", How::signal, SIGTERM},
                            {"SIGINT", How::signal, SIGINT},
                            {"the write lock let go", How::write_lock_let_go}};
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const fs::path folder = dir.path() / ending.name;
    fs::copy(killed, folder, fs::copy_options::recursive);
    const fs::path db = folder / kDb;
    WriteLockHolder writer(db);
    ASSERT_TRUE(writer.held());
    const auto before = folder_contents(folder);

    Process server(brevane_testing::server_binary(), {"--bind", "127.0.0.1:0", "--db", db.string()}, dir.path());
    ASSERT_TRUE(eventually([&] { return brevane_testing::sleeping(server.pid()) || !server.running(); }));
    ASSERT_TRUE(server.running()) << server.err();
    EXPECT_FALSE(fs::exists(folder / lock_file)) << "a lock file made before the write lock was had";
    LockFileWaiter waiter(folder / lock_file);
    if (ending.how == How::signal) server.signal(ending.signal);
    if (ending.how == How::write_lock_let_go) {
      ASSERT_TRUE(waiter.holds());
      writer.release();
    }
    const ProcessResult result = server.wait();
    switch (ending.how) {
      case How::wait_runs_out:
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("database is locked"), std::string::npos) << result.err;
        break;
      case How::signal:
        EXPECT_EQ(result.exit_code, 128 + ending.signal);
        break;
      case How::write_lock_let_go:
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err.rfind(owned_refusal(db), 0), 0u) << result.err;
        break;
    }
    EXPECT_EQ(result.out, "");
    ASSERT_TRUE(waiter.holds());
    auto with_waiters_file = before;
    with_waiters_file[lock_file] = "file ";
    EXPECT_TRUE(folder_contents(folder) == with_waiters_file) << "the folder changed";

    writer.release();
    Process next(brevane_testing::server_binary(), {"--bind", "127.0.0.1:0", "--db", db.string()}, dir.path(),
                 "next");
    const std::string listening = "Brevane server listening on ";
    ASSERT_TRUE(eventually([&] { return !next.running() || next.out().rfind(listening, 0) == 0; }));
    const bool served = next.running();
    EXPECT_FALSE(served) << "served beside the program that holds the lock file";
    if (served) continue;
    const ProcessResult refused = next.wait();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err.rfind(owned_refusal(db), 0), 0u) << refused.err;
  }
}

// A client that connects while the world opens is refused as well when the open then succeeds;
// the server listens, and says so, only once the world is open, and then serves. Another
// program's write transaction holds the open up meanwhile (within the 5 s that the server waits
// for it).
TEST(FailedStartE2eTest, AClientIsRefusedWhileTheWorldOpensAndServedOnceTheServerSaysItListens) {
  TempDir dir;
  const fs::path db = dir.path() / kDb;
  store_world(db, default_world());
  WriteLockHolder writer(db);
  ASSERT_TRUE(writer.held());

  const std::string address = free_address();
  Process server(brevane_testing::server_binary(), {"--bind", address, "--db", db.string()}, dir.path());
  ASSERT_TRUE(eventually([&] { return has_open(server.pid(), db.string() + "-wal") || !server.running(); }));
  ASSERT_TRUE(server.running()) << server.err();
  EXPECT_EQ(connect_error(port_of(address)), ECONNREFUSED) << "a client was let in before the world was open";
  EXPECT_EQ(server.out(), "") << "it said it listened before the world was open";

  writer.release();  // its transaction rolls back
  const std::string listening = "Brevane server listening on " + address + "\n";
  ASSERT_TRUE(eventually([&] { return server.out() == listening || !server.running(); }));
  ASSERT_EQ(server.out(), listening) << server.err();
  LineClient client(port_of(address));
  ASSERT_TRUE(client.connected());
  const Response reply = ask(client, connect_line("early"));
  EXPECT_TRUE(reply.ok) << reply.message << server.err();
}

}  // namespace
}  // namespace brevane_server
