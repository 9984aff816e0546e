// The operator's stop seen from outside: the real server under a steady load of real TCP
// clients gets SIGTERM; what it answered is stored, the database is closed whole, and the next
// start finds it ready. A client that does not read is cut off; a second signal ends the stop
// at once and loses nothing answered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.hpp"
#include "first_difference.hpp"
#include "line_world.hpp"
#include "other_programs.hpp"
#include "reply.hpp"
#include "frame/server.hpp"
#include "frame/sqlite.hpp"
#include "frame/store.hpp"
#include "net/tcp.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Response;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ProcessResult;
using brevane_testing::ServerProcess;
using brevane_testing::receive_until;
using brevane_testing::take_server_frame;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

// Far beyond the stop's own bound: only a stop that never ends fails on time.
constexpr std::chrono::seconds kProcessEnds{60};

constexpr const char* kUndock = R"({"command":"undock"})";
constexpr const char* kFlyAway = R"({"command":"navigate","mode":{"mode":"fly_to","position":[-4500.0,3000.0,1000.0]}})";

// Pilots created over the line protocol, with their resume tokens, as their replies said.
class Created {
 public:
  void add(const std::string& pilot, const std::string& token) {
    std::lock_guard<std::mutex> hold(mutex_);
    tokens_[pilot] = token;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return tokens_.size();
  }
  std::map<std::string, std::string> tokens() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return tokens_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
};

// One client of the steady load: it creates a pilot, undocks it and sets it flying, then does
// the same with the next pilot on the same connection (which ends the last one's session),
// until the server ends the connection.
void steady_client(int port, int client, Created& created) {
  LineClient line(port);
  ASSERT_TRUE(line.connected());
  for (int n = 0;; ++n) {
    const std::string pilot = "c" + std::to_string(client) + "p" + std::to_string(n);
    const Response connected = ask(line, connect_line(pilot));
    if (connected.message.rfind("unreadable reply", 0) == 0) return;  // the server ended it
    ASSERT_TRUE(connected.ok) << connected.message;
    ASSERT_TRUE(connected.resume_token.has_value());
    created.add(pilot, *connected.resume_token);
    for (const char* line_text : {kUndock, kFlyAway}) {
      const Response reply = ask(line, line_text);
      if (reply.message.rfind("unreadable reply", 0) == 0) return;
      ASSERT_TRUE(reply.ok) << line_text << ": " << reply.message;
    }
  }
}

// A pilot on the WebSocket listener, speaking frames built by hand: it sends a request and
// waits for the whole reply, and between requests sits idle, as a player's page does.
class WebSocketPilot {
 public:
  explicit WebSocketPilot(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    send_all("GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (received_.find("\r\n\r\n") == std::string::npos && receive()) {
    }
    const auto end = received_.find("\r\n\r\n");
    EXPECT_EQ(received_.rfind("HTTP/1.1 101", 0), 0u) << received_;
    received_.erase(0, end == std::string::npos ? received_.size() : end + 4);
  }

  // What is left once the stream has ended, and how it ended (see receive_until).
  std::pair<std::string, std::string> rest_until_end() {
    const std::string ending = brevane_testing::receive_until(socket_.fd(), received_, [] { return false; });
    return {std::exchange(received_, std::string()), ending};
  }

  // The reply to one request, read as the protocol's record.
  Response ask(const std::string& request) {
    std::string frame(1, static_cast<char>(0x81));  // a whole text message
    EXPECT_LT(request.size(), 126u);
    frame.push_back(static_cast<char>(0x80 | request.size()));
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(key, 4);
    for (std::size_t i = 0; i < request.size(); ++i) frame.push_back(static_cast<char>(request[i] ^ key[i % 4]));
    send_all(frame);
    for (;;) {
      if (std::optional<std::string> text = take_server_frame(received_)) {
        auto reply = brevane_protocol::read_response_json(*text);
        return reply.ok() ? std::move(reply).value() : Response::error("unreadable reply");
      }
      if (!receive()) return Response::error("connection ended");
    }
  }

 private:
  void send_all(const std::string& bytes) {
    EXPECT_EQ(::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  bool receive() {
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Socket socket_;
  std::string received_;
};

// The pilots whose creation the stored ledger records.
std::set<std::string> created_in_ledger(const StoredRows& rows) {
  std::set<std::string> pilots;
  for (const auto& [sequence, json] : rows.ledger) {
    auto entry = brevane_protocol::read_document<brevane_protocol::LedgerEntry>(json);
    EXPECT_TRUE(entry.ok()) << json;
    if (!entry.ok()) continue;
    if (const auto* made = std::get_if<brevane_protocol::PilotCreated>(&entry->event)) pilots.insert(made->pilot);
  }
  return pilots;
}

std::set<std::string> names_of(const std::map<std::string, std::string>& tokens) {
  std::set<std::string> names;
  for (const auto& [pilot, token] : tokens) names.insert(pilot);
  return names;
}

// The real verifier accepts the ledger that the server on `port` exports. A long ledger takes
// it a while on a busy machine: only a verifier that never ends fails on time.
void expect_ledger_verifies(int port, const std::filesystem::path& dir) {
  Process verifier(BREVANE_VERIFIER_BINARY, {"--server", "127.0.0.1:" + std::to_string(port)}, dir, "verifier");
  const ProcessResult verified = verifier.wait(kProcessEnds);
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

TEST(StopE2eTest, SigtermUnderLoadStoresWhatWasAnsweredAndClosesTheDatabase) {
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  ServerProcess server(db, {"--ws-bind", "127.0.0.1:0"});
  ASSERT_TRUE(server.started()) << server.process().err();

  // A public player flying, idle between requests when the stop comes.
  Created created;
  WebSocketPilot public_pilot(server.ws_port());
  const Response web = public_pilot.ask(connect_line("web"));
  ASSERT_TRUE(web.ok && web.resume_token) << web.message;
  created.add("web", *web.resume_token);
  ASSERT_TRUE(public_pilot.ask(kUndock).ok);
  ASSERT_TRUE(public_pilot.ask(kFlyAway).ok);

  std::vector<std::thread> clients;
  for (int client = 0; client < 4; ++client) {
    clients.emplace_back([&, client] { steady_client(server.port(), client, created); });
  }
  // The load is under way: commands are being answered, and more are on their way.
  ASSERT_TRUE(eventually([&] { return created.size() >= 24; }));
  server.process().signal(SIGTERM);
  for (auto& client : clients) client.join();
  const ProcessResult stopped = server.process().wait(kProcessEnds);

  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.err, "Brevane server stopped on SIGTERM: database closed\n");
  // SQLite folded its log into the file and removed it: the file alone is the whole database.
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-shm"));
  // The idle public player's connection ended with a close frame "going away", not a reset.
  EXPECT_EQ(public_pilot.rest_until_end(), std::make_pair(std::string("\x88\x02\x03\xe9", 4), std::string("end")));

  // Each creation answered is stored, and nothing was stored without its reply going out.
  const StoredRows stored = read_stored_rows(db);
  EXPECT_EQ(created_in_ledger(stored), names_of(created.tokens()));

  // Every session, on either listener, was ended as a disconnect ends it, so the next start has
  // nothing to repair: no ship left flying, nothing written.
  {
    auto opened = Server::open(db.string());
    ASSERT_TRUE(opened.ok()) << opened.error().joined();
  }
  const StoredRows reopened = read_stored_rows(db);
  EXPECT_TRUE(reopened.world == stored.world) << brevane_testing::first_difference(reopened.world, stored.world);
  EXPECT_TRUE(reopened.ledger == stored.ledger);

  ServerProcess again(db, {}, "again");
  ASSERT_TRUE(again.started()) << again.process().err();
  LineClient line(again.port());
  for (const auto& [pilot, token] : created.tokens()) {
    const Response resumed = ask(line, connect_line(pilot, token));
    EXPECT_TRUE(resumed.ok) << pilot << ": " << resumed.message;
  }
  expect_ledger_verifies(again.port(), dir.path());
}

// A plain TCP connection to the server on `port`, from this test's own code.
Socket connect_to(int port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(socket.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return socket;
}

// A client that sends a few hundred requests at once, as the line protocol allows, and reads
// the replies more slowly than the server writes them, gets at the stop the reply of every
// request that ran, whole, and then the end of the stream: no reset that would throw away
// replies still on their way, no torn line. What ran is exactly what was answered.
TEST(StopE2eTest, PipelinedRequestsGetTheReplyOfEveryOneThatRanAndTheStreamEndsCleanly) {
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  ServerProcess server(db);
  ASSERT_TRUE(server.started()) << server.process().err();
  constexpr int kRequests = 300;
  std::string requests;
  for (int n = 0; n < kRequests; ++n) requests += connect_line("piped" + std::to_string(n)) + "\n";
  const Socket client = connect_to(server.port());
  ASSERT_EQ(::send(client.fd(), requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));

  std::string received;
  ASSERT_EQ(receive_until(client.fd(), received, [&] { return std::count(received.begin(), received.end(), '\n') >= 10; }),
            "done");
  server.process().signal(SIGTERM);
  // Replies written meanwhile wait in the sockets' buffers for this client.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(receive_until(client.fd(), received, [] { return false; }), "end");
  EXPECT_TRUE(received.empty() || received.back() == '\n') << "a torn line";

  std::set<std::string> answered;
  std::size_t start = 0;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    auto reply = brevane_protocol::read_response_json(received.substr(start, end - start));
    ASSERT_TRUE(reply.ok()) << "reply " << answered.size();
    EXPECT_TRUE(reply->ok) << reply->message;
    answered.insert("piped" + std::to_string(answered.size()));
  }
  EXPECT_LT(answered.size(), static_cast<std::size_t>(kRequests)) << "the stop came after the last request";

  const ProcessResult stopped = server.process().wait(kProcessEnds);
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.err, "Brevane server stopped on SIGTERM: database closed\n");
  EXPECT_EQ(created_in_ledger(read_stored_rows(db)), answered);
}

// Another program that reads the database from before the newest commits, and does not let go,
// keeps the stop from folding the log into the file; so does another program folding the log
// itself (an operator's `PRAGMA wal_checkpoint` waiting for that reader), which keeps the
// stop's fold from running at all. The server says so, with SQLite's reason, and ends with
// status 1; the -wal file stays, and the next start folds it in: nothing answered is lost. A
// program that merely has the database open keeps nothing out of the file: status 0.
TEST(StopE2eTest, AReaderInTheWayOfTheFoldEndsTheStopWithStatusOneAndSQLitesReason) {
  enum class Other { open, reading_older, folding };
  struct Case {
    const char* name;
    Other other;
    int exit_code;
    std::string err;
  };
  const std::string closed = "Brevane server stopped on SIGTERM: database closed";
  const std::string not_folded = closed +
                                 ", but its log could not be folded into the file, which is incomplete without its -wal "
                                 "file: database is locked by another connection (SQLite result code 5)\n";
  const Case cases[] = {
      {"another program has the database open", Other::open, 0, closed + "\n"},
      {"another program reads from before the newest commits", Other::reading_older, 1, not_folded},
      {"another program folds the log, waiting for that reader", Other::folding, 1, not_folded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "w.sqlite";
    std::map<std::string, std::string> tokens;
    ServerProcess server(db);
    ASSERT_TRUE(server.started()) << server.process().err();
    LineClient line(server.port());
    const auto create = [&](const std::string& pilot) {
      const Response created = ask(line, connect_line(pilot));
      ASSERT_TRUE(created.ok && created.resume_token) << created.message;
      tokens[pilot] = *created.resume_token;
    };
    create("before");
    sqlite3* other = brevane_testing::open_other(db);
    const char* look = c.other == Other::open ? "SELECT count(*) FROM ledger" : "BEGIN; SELECT count(*) FROM ledger";
    ASSERT_EQ(sqlite3_exec(other, look, nullptr, nullptr, nullptr), SQLITE_OK);
    for (const char* pilot : {"after1", "after2", "after3"}) create(pilot);
    std::optional<brevane_testing::WaitingFold> fold;
    if (c.other == Other::folding) fold.emplace(db);

    server.process().signal(SIGTERM);
    const ProcessResult stopped = server.process().wait(kProcessEnds);
    EXPECT_EQ(stopped.exit_code, c.exit_code);
    EXPECT_EQ(stopped.err, c.err);
    EXPECT_TRUE(std::filesystem::exists(db.string() + "-wal"));
    // Status 0 exactly when a copy of the file alone is a whole backup.
    EXPECT_EQ(brevane_testing::file_alone_holds_pilot(db, "after3"), c.exit_code == 0);
    fold.reset();
    sqlite3_close(other);
    if (c.exit_code != 0) {
      ASSERT_GT(std::filesystem::file_size(db.string() + "-wal"), 0u);
    }

    ServerProcess again(db, {}, "again");
    ASSERT_TRUE(again.started()) << again.process().err();
    LineClient next(again.port());
    for (const auto& [pilot, token] : tokens) {
      const Response resumed = ask(next, connect_line(pilot, token));
      EXPECT_TRUE(resumed.ok) << pilot << ": " << resumed.message;
    }
    expect_ledger_verifies(again.port(), dir.path());
    again.process().signal(SIGTERM);
    const ProcessResult clean = again.process().wait(kProcessEnds);
    EXPECT_EQ(clean.exit_code, 0);
    EXPECT_EQ(clean.err, closed + "\n");
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
  }
}

// Another program that holds the database's write lock past the busy time-out keeps the stop
// from ending the sessions: the server says so, with SQLite's reason, and ends with status 1.
// Nothing answered is lost, the log is still folded into the file, and the next start ends the
// sessions, as after a kill.
TEST(StopE2eTest, SessionsTheStopCouldNotEndAreSaidWithStatusOneAndTheNextStartEndsThem) {
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  ServerProcess server(db);
  ASSERT_TRUE(server.started()) << server.process().err();
  LineClient flyer(server.port());
  const Response created = ask(flyer, connect_line("flyer"));
  ASSERT_TRUE(created.ok && created.resume_token) << created.message;
  ASSERT_TRUE(ask(flyer, kUndock).ok);
  ASSERT_TRUE(ask(flyer, kFlyAway).ok);
  sqlite3* other = brevane_testing::open_other(db);
  // It waits its turn behind a tick that is writing, then holds the lock.
  sqlite3_busy_timeout(other, 20000);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  server.process().signal(SIGTERM);
  const ProcessResult stopped = server.process().wait(kProcessEnds);
  EXPECT_EQ(stopped.exit_code, 1);
  // The pilot whose end is left is named, then comes the stop's own last line; a tick that met
  // the lock before the stop says so too, as it does at any time.
  const std::string last = "Disconnected flight stop of flyer left to the next start\n"
                           "Brevane server stopped on SIGTERM: database closed, but the session of flyer could not be "
                           "ended; the next start ends it: database is locked\n";
  ASSERT_GE(stopped.err.size(), last.size()) << stopped.err;
  EXPECT_EQ(stopped.err.substr(stopped.err.size() - last.size()), last);
  const std::string tick = "Flight tick failed: database is locked\n";
  std::string before = stopped.err.substr(0, stopped.err.size() - last.size());
  while (before.rfind(tick, 0) == 0) before.erase(0, tick.size());
  EXPECT_EQ(before, "") << stopped.err;
  EXPECT_TRUE(brevane_testing::file_alone_holds_pilot(db, "flyer"));
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // The ship flies on in the file: its session was not ended.
  {
    auto world = read_world_json(read_stored_rows(db).world);
    ASSERT_TRUE(world.ok()) << world.error().joined();
    const auto& flight = world->pilots.at("flyer").view.flight;
    ASSERT_TRUE(flight.has_value());
    EXPECT_FALSE(flight->mode.is<brevane_protocol::NavigationMode::Stop>());
  }

  ServerProcess again(db, {}, "again");
  ASSERT_TRUE(again.started()) << again.process().err();
  LineClient line(again.port());
  const Response resumed = ask(line, connect_line("flyer", *created.resume_token));
  ASSERT_TRUE(resumed.ok) << resumed.message;
  const auto& flight = view_of(resumed, "flyer").flight;
  ASSERT_TRUE(flight.has_value());
  EXPECT_TRUE(flight->mode.is<brevane_protocol::NavigationMode::Stop>());
  EXPECT_EQ(flight->velocity, (brevane_protocol::Vec3{0.0, 0.0, 0.0}));
  expect_ledger_verifies(again.port(), dir.path());
  line.close();
  again.process().signal(SIGTERM);
  const ProcessResult clean = again.process().wait(kProcessEnds);
  EXPECT_EQ(clean.exit_code, 0);
  EXPECT_EQ(clean.err, "Brevane server stopped on SIGTERM: database closed\n");
}

// Another program's trigger that refuses any world in which ruth's ship was brought to rest.
constexpr const char* kRefuseRuthsEnd =
    "CREATE TRIGGER refuse_ruths_end BEFORE UPDATE ON world "
    "WHEN json_extract(NEW.json, '$.pilots.ruth.view.flight.mode.mode') = 'stop' "
    "BEGIN SELECT RAISE(ABORT, 'refused by another program'); END;";
// Far enough that no ship arrives, and so comes to rest by itself, while a test runs.
constexpr const char* kFlyFar = R"({"command":"navigate","mode":{"mode":"fly_to","position":[0.0,900000.0,0.0]}})";

// Whether the ship of `pilot` flies on in the file the server left.
bool flies_in_the_file(const std::filesystem::path& db, const std::string& pilot) {
  auto world = read_world_json(read_stored_rows(db).world);
  EXPECT_TRUE(world.ok()) << world.error().joined();
  if (!world.ok()) return false;
  const auto& flight = world->pilots.at(pilot).view.flight;
  return flight.has_value() && !flight->mode.is<brevane_protocol::NavigationMode::Stop>();
}

// The real server on `db`, where ruth and bob fly far off, each on a line connection of its own,
// and another program's trigger refuses any world with ruth's end in it.
class RuthsEndRefused {
 public:
  explicit RuthsEndRefused(const std::filesystem::path& db, std::optional<brevane_testing::FileSizeLimit> limit = {})
      : db_(db), server_(db, {}, "server", limit), ruth_(server_.port()), bob_(server_.port()) {
    ready_ = server_.started() && fly(ruth_, "ruth") && fly(bob_, "bob") && other_program_runs(kRefuseRuthsEnd);
  }

  // Whether all that is so; a test goes on only then.
  bool ready() const { return ready_; }
  Process& process() { return server_.process(); }
  int port() const { return server_.port(); }
  LineClient& ruth() { return ruth_; }
  LineClient& bob() { return bob_; }

  bool other_program_runs(const char* sql) {
    sqlite3* other = brevane_testing::open_other(db_);
    sqlite3_busy_timeout(other, 20000);  // its turn behind a tick that is writing
    const int rc = sqlite3_exec(other, sql, nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(rc, SQLITE_OK) << sql;
    return rc == SQLITE_OK;
  }

 private:
  static bool fly(LineClient& client, const char* pilot) {
    for (const std::string& line : {connect_line(pilot), std::string(kUndock), std::string(kFlyFar)}) {
      const Response reply = ask(client, line);
      EXPECT_TRUE(reply.ok) << pilot << ": " << line << ": " << reply.message;
      if (!reply.ok) return false;
    }
    return true;
  }

  std::filesystem::path db_;
  ServerProcess server_;
  LineClient ruth_;
  LineClient bob_;
  bool ready_ = false;
};

// Ruth's end, which another program refuses, is dropped while the server serves, and her ship
// flies on. The stop tries it once more, with bob's session still open: still refused, it is
// named in the last line and the status is 1, for the file still has her flying (the next start
// ends her session); the refusal gone, the stop stores it, with status 0. Bob's session is
// ended in the file either way.
TEST(StopE2eTest, AnEndDroppedWhileServingIsTriedAgainAtTheStop) {
  const std::string could_not = "Could not persist disconnected flight stop: refused by another program\n";
  const std::string dropped = "Disconnected flight stop of ruth dropped, refused by itself: refused by another program\n";
  const std::string closed = "Brevane server stopped on SIGTERM: database closed";
  struct Case {
    const char* name;
    bool refusal_gone;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"refused again", false,
       dropped + dropped + "Disconnected flight stop of bob stored\n" + closed +
           ", but the session of ruth could not be ended; the next start ends it: the end of ruth's session was refused: "
           "refused by another program\n",
       1},
      {"the refusal gone by the stop", true, dropped + "Disconnected flight stop of ruth stored\n" + closed + "\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "w.sqlite";
    RuthsEndRefused server(db);
    ASSERT_TRUE(server.ready()) << server.process().err();
    server.ruth().close();
    EXPECT_TRUE(eventually([&] { return server.process().err().find(dropped) != std::string::npos; }))
        << server.process().err();
    if (c.refusal_gone) {
      ASSERT_TRUE(server.other_program_runs("DROP TRIGGER refuse_ruths_end"));
    }

    server.process().signal(SIGTERM);
    const ProcessResult stopped = server.process().wait(kProcessEnds);
    EXPECT_EQ(stopped.exit_code, c.status);
    // A tick that met the other program's write says so, as it does at any time.
    std::string err = stopped.err;
    const std::string tick = "Flight tick failed: database is locked\n";
    for (auto at = err.find(tick); at != std::string::npos; at = err.find(tick)) err.erase(at, tick.size());
    // Ruth's leave said its failure only when its own try met the refusal first; a tick that
    // took her departure in before that judged her end at once.
    if (err.rfind(could_not, 0) == 0) err.erase(0, could_not.size());
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(flies_in_the_file(db, "ruth"), !c.refusal_gone);
    EXPECT_FALSE(flies_in_the_file(db, "bob"));
  }
}

// Ruth and bob leave while the server's file size limit is cut to one byte, as an operator's
// `prlimit` cuts it, and another program refuses any world with ruth's end in it: both ends are
// kept. The limit is lifted, and the stop comes at once: the last transaction, it stores bob's
// end, drops ruth's and names it, whatever failed a moment before.
TEST(StopE2eTest, AStopJustAfterADiskFailurePassedStoresEverySoundEnd) {
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  // Its standard error through a pipe, which the limit does not reach, as the journal takes it.
  RuthsEndRefused server(db, brevane_testing::FileSizeLimit{});
  ASSERT_TRUE(server.ready()) << server.process().err();
  const auto set_limit = [&](rlim_t bytes) {
    const rlimit limit{bytes, RLIM_INFINITY};
    return ::prlimit(server.process().pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
  };
  ASSERT_TRUE(set_limit(1));
  server.ruth().close();
  server.bob().close();
  const auto kept = [&](const std::string& pilot) {
    return server.process().err().find("Disconnected flight stop of " + pilot + " kept") != std::string::npos;
  };
  const bool both_kept = eventually([&] { return kept("ruth") && kept("bob"); });
  ASSERT_TRUE(set_limit(RLIM_INFINITY));
  EXPECT_TRUE(both_kept) << server.process().err();

  server.process().signal(SIGTERM);
  const ProcessResult stopped = server.process().wait(kProcessEnds);
  EXPECT_EQ(stopped.exit_code, 1);
  const std::string last = "Brevane server stopped on SIGTERM: database closed, but the session of ruth could not be "
                           "ended; the next start ends it: the end of ruth's session was refused: refused by another "
                           "program\n";
  ASSERT_GE(stopped.err.size(), last.size()) << stopped.err;
  EXPECT_EQ(stopped.err.substr(stopped.err.size() - last.size()), last) << stopped.err;
  for (const char* fate : {"Disconnected flight stop of bob stored\n",
                           "Disconnected flight stop of ruth dropped, refused by itself: refused by another program\n"}) {
    EXPECT_NE(stopped.err.find(fate), std::string::npos) << fate << stopped.err;
  }
  EXPECT_TRUE(flies_in_the_file(db, "ruth"));
  EXPECT_FALSE(flies_in_the_file(db, "bob"));
}

// Whether the server's standard error has said, so far, that `pilot`'s end was `fate` ("kept",
// "dropped", "stored").
bool said_of_end(Process& process, const std::string& pilot, const std::string& fate) {
  return process.err().find("Disconnected flight stop of " + pilot + " " + fate) != std::string::npos;
}

// The first reply that `client` gets to a snapshot, asked every 50 ms for at most `within`:
// whether one was served, and the last refusal's words.
std::pair<bool, std::string> served_within(LineClient& client, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string refusal;
  for (;;) {
    const Response reply = ask(client, R"({"command":"snapshot"})");
    if (reply.ok) return {true, ""};
    refusal = reply.message;
    if (std::chrono::steady_clock::now() > deadline) return {false, refusal};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Another program refuses every write of the world until a moment a few seconds ahead, by the
// clock alone, and any world with ruth's end in it; ruth leaves meanwhile, and her end is kept.
// Once the moment has passed, nothing is committed, yet bob is served again within a tick or
// two: ruth's end is judged and dropped. The stop then names her session as the one the next
// start ends.
TEST(RefusedEndE2eTest, ARefusalOfEveryWriteThatEndsByTheClockHoldsUpNobodyOnceItHasEnded) {
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  RuthsEndRefused server(db);
  ASSERT_TRUE(server.ready()) << server.process().err();
  constexpr auto kWindow = std::chrono::seconds(3);
  const auto window_ends = std::chrono::steady_clock::now() + kWindow;
  sqlite3* other = brevane_testing::open_other(db);
  sqlite3_busy_timeout(other, 20000);
  double until = 0;
  ASSERT_EQ(sqlite3_exec(
                other, "SELECT julianday('now', '+3 seconds')",
                [](void* out, int, char** values, char**) {
                  *static_cast<double*>(out) = std::stod(values[0]);
                  return 0;
                },
                &until, nullptr),
            SQLITE_OK);
  char trigger[256];
  std::snprintf(trigger, sizeof trigger,
                "CREATE TRIGGER refuse_for_a_while BEFORE UPDATE ON world WHEN julianday('now') < %.9f "
                "BEGIN SELECT RAISE(ABORT, 'every write refused for a while'); END;",
                until);
  ASSERT_EQ(sqlite3_exec(other, trigger, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  server.ruth().close();
  ASSERT_TRUE(eventually([&] { return said_of_end(server.process(), "ruth", "kept"); })) << server.process().err();
  ASSERT_LT(std::chrono::steady_clock::now(), window_ends) << "ruth's end was not kept while every write was refused";
  std::this_thread::sleep_until(window_ends + std::chrono::milliseconds(100));
  const auto [served, refusal] = served_within(server.bob(), std::chrono::seconds(5));
  EXPECT_TRUE(served) << "bob is still refused once the refusal ended: " << refusal;
  EXPECT_TRUE(said_of_end(server.process(), "ruth", "dropped, refused by itself: refused by another program"))
      << server.process().err();

  server.process().signal(SIGTERM);
  const ProcessResult stopped = server.process().wait(kProcessEnds);
  EXPECT_EQ(stopped.exit_code, 1);
  const std::string last =
      "Brevane server stopped on SIGTERM: database closed, but the session of ruth could not be ended; the next "
      "start ends it: the end of ruth's session was refused: refused by another program\n";
  ASSERT_GE(stopped.err.size(), last.size()) << stopped.err;
  EXPECT_EQ(stopped.err.substr(stopped.err.size() - last.size()), last) << stopped.err;
  EXPECT_TRUE(flies_in_the_file(db, "ruth"));
  EXPECT_FALSE(flies_in_the_file(db, "bob"));
}

// The server's file size limit is cut to one byte, as an operator's `prlimit` cuts it, while bob
// leaves and then ruth, whose end another program refuses: both ends are kept. Another pilot's
// command carries them; it meets ruth's refusal first, and then, as it stores bob's end, the
// disk. The reply names the disk, which stopped it, not the refusal; once the limit is lifted
// the command is served.
TEST(RefusedEndE2eTest, ACommandStoppedByTheDiskSaysSoAfterMeetingARefusedEnd) {
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  RuthsEndRefused server(db, brevane_testing::FileSizeLimit{});
  ASSERT_TRUE(server.ready()) << server.process().err();
  LineClient walker(server.port());
  ASSERT_TRUE(ask(walker, connect_line("walker")).ok);
  const auto set_limit = [&](rlim_t bytes) {
    const rlimit limit{bytes, RLIM_INFINITY};
    return ::prlimit(server.process().pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
  };
  ASSERT_TRUE(set_limit(1));
  server.bob().close();
  const bool bob_kept = eventually([&] { return said_of_end(server.process(), "bob", "kept"); });
  server.ruth().close();
  const bool ruth_kept = eventually([&] { return said_of_end(server.process(), "ruth", "kept"); });
  const Response refused = ask(walker, R"({"command":"snapshot"})");
  ASSERT_TRUE(set_limit(RLIM_INFINITY));
  ASSERT_TRUE(bob_kept && ruth_kept) << server.process().err();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "disk I/O error");
  EXPECT_TRUE(ask(walker, R"({"command":"snapshot"})").ok);
}

// The kernel's largest send buffer for one TCP socket: what the server can hand over to a
// client that does not read before its send waits.
std::size_t largest_send_buffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0;
  std::size_t initial = 0;
  std::size_t largest = 4u << 20;
  in >> least >> initial >> largest;
  return largest;
}

// A world whose ledger export is larger than the largest send buffer, with the history
// that makes it verify: a pilot's ore deposited into its station storage and taken back again
// and again. Its export to a client that does not read keeps that connection's thread sending.
void seed_long_ledger(const std::filesystem::path& db) {
  World world = default_world();
  world.pilots["hauler"] = seeded_pilot("hauler", std::string(64, 'h'), 100);
  take_from_belt(world, 100);
  store_world(db, world);
  auto database = open_database(db.string());
  ASSERT_TRUE(database.ok());
  auto transaction = Transaction::begin(*database, TransactionKind::kImmediate);
  ASSERT_TRUE(transaction.ok());
  std::vector<brevane_protocol::LedgerEntry> entries;
  auto append = [&](brevane_protocol::EconomicEvent event) {
    ASSERT_TRUE(append_event(*database, entries, std::move(event), 1).ok());
  };
  append(brevane_protocol::PilotCreated{"hauler"});
  append(brevane_protocol::OreMined{"hauler", 100});
  constexpr std::size_t kEntryBytes = 200;  // each entry takes about 270 in the export
  for (std::size_t count = 0; count < largest_send_buffer() / kEntryBytes; count += 2) {
    append(brevane_protocol::PersonalOreDeposited{"hauler", 1, 100});
    append(brevane_protocol::PersonalOreWithdrawn{"hauler", 1, 100});
  }
  ASSERT_TRUE(transaction->commit().ok());
}

// A client that asks for the ledger export and then reads nothing: once the first bytes of the
// reply are here, the server's thread is sending a reply that cannot fit, and waits on us.
class StalledExport {
 public:
  explicit StalledExport(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = R"({"command":"export_ledger"})" "\n";
    EXPECT_EQ(::send(socket_.fd(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd p{socket_.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60000), 1) << "no reply began";
  }

 private:
  Socket socket_;
};

// A client that stops reading holds up the stop only until it is cut off: the server still ends
// by itself, with its one line, and closes the database whole. Held up so once more, the stop
// ends at once at a second signal; nothing answered is lost, and the next start is consistent.
TEST(StopE2eTest, AClientThatDoesNotReadHoldsUpTheStopOnlyUntilItIsCutOffOrASecondSignal) {
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  seed_long_ledger(db);
  {
    ServerProcess server(db);
    ASSERT_TRUE(server.started()) << server.process().err();
    StalledExport stalled(server.port());
    server.process().signal(SIGTERM);
    const ProcessResult stopped = server.process().wait(kProcessEnds);
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_EQ(stopped.err, "Brevane server stopped on SIGTERM: database closed\n");
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
  }

  ServerProcess server(db, {}, "second");
  ASSERT_TRUE(server.started()) << server.process().err();
  LineClient mover(server.port());
  const Response connected = ask(mover, connect_line("mover"));
  ASSERT_TRUE(connected.ok && connected.resume_token) << connected.message;
  ASSERT_TRUE(ask(mover, kUndock).ok);
  ASSERT_TRUE(ask(mover, kFlyAway).ok);
  StalledExport stalled(server.port());
  server.process().signal(SIGTERM);
  // The stop has begun once the listener refuses connections; the stalled client holds it up.
  ASSERT_TRUE(eventually([&] { return !LineClient(server.port()).connected(); }));
  server.process().signal(SIGTERM);
  const ProcessResult ended = server.process().wait(kProcessEnds);
  EXPECT_EQ(ended.exit_code, 128 + SIGTERM) << ended.err;
  EXPECT_EQ(ended.err, "");

  ServerProcess again(db, {}, "again");
  ASSERT_TRUE(again.started()) << again.process().err();
  LineClient line(again.port());
  const Response resumed = ask(line, connect_line("mover", *connected.resume_token));
  ASSERT_TRUE(resumed.ok) << resumed.message;
  // At rest, whether its session's end was stored before the process ended or the start-up
  // repair brought it to rest.
  const auto& flight = view_of(resumed, "mover").flight;
  ASSERT_TRUE(flight.has_value());
  EXPECT_EQ(flight->velocity, (brevane_protocol::Vec3{0.0, 0.0, 0.0}));
  expect_ledger_verifies(again.port(), dir.path());
}

// Another program holds the database's write lock through the stop, while a pilot flies and
// another client keeps sending commands, each of which waits for that lock. The command running
// when the signal comes waits its turn out, the stop then gives up on ending the sessions, and it
// still ends by its own line with status 1, before its limit would end it at once: so too with a
// client that does not read, which the stop cuts off meanwhile, and with a reader of an older
// state in the fold's way, which the fold waits for only as long as the stop has left.
enum class AlsoAtTheStop { nothing, a_client_that_does_not_read, a_reader_of_an_older_state };

class StopUnderALongWriteTest : public ::testing::TestWithParam<AlsoAtTheStop> {};

TEST_P(StopUnderALongWriteTest, EndsByItsOwnLineWithStatusOne) {
  const AlsoAtTheStop also = GetParam();
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  if (also == AlsoAtTheStop::a_client_that_does_not_read) seed_long_ledger(db);
  ServerProcess server(db);
  ASSERT_TRUE(server.started()) << server.process().err();
  sqlite3* reader = brevane_testing::open_other(db);
  if (also == AlsoAtTheStop::a_reader_of_an_older_state) {
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM ledger", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  LineClient flyer(server.port());
  for (const std::string& line : {connect_line("flyer"), std::string(kUndock), std::string(kFlyAway)}) {
    const Response reply = ask(flyer, line);
    ASSERT_TRUE(reply.ok) << line << ": " << reply.message;
  }
  std::optional<StalledExport> stalled;
  if (also == AlsoAtTheStop::a_client_that_does_not_read) stalled.emplace(server.port());
  std::atomic<int> sent{0};
  std::thread commands([&] {
    LineClient line(server.port());
    for (;;) {
      ++sent;
      // Refused while the lock is held ("database is locked"); unreadable once the server ends it.
      if (ask(line, R"({"command":"snapshot"})").message.rfind("unreadable reply", 0) == 0) return;
    }
  });
  ASSERT_TRUE(eventually([&] { return sent.load() > 1; })) << "the commands do not get answered";
  sqlite3* other = brevane_testing::open_other(db);
  sqlite3_busy_timeout(other, 20000);  // its turn behind a tick that is writing
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The commands follow one another without a pause: one of them waits for the lock when the
  // signal comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  server.process().signal(SIGTERM);
  const ProcessResult stopped = server.process().wait(kProcessEnds);
  commands.join();
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  sqlite3_close(reader);
  EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
  // Besides ticks that met the lock, only the flyer's end named and the stop's own last line.
  const std::string not_folded = "its log could not be folded into the file, which is incomplete without its -wal "
                                 "file: database is locked by another connection (SQLite result code 5); and ";
  const std::string last =
      "Disconnected flight stop of flyer left to the next start\n"
      "Brevane server stopped on SIGTERM: database closed, but " +
      (also == AlsoAtTheStop::a_reader_of_an_older_state ? not_folded : std::string()) +
      "the session of flyer could not be ended; the next start ends it: database is locked\n";
  ASSERT_GE(stopped.err.size(), last.size()) << stopped.err;
  EXPECT_EQ(stopped.err.substr(stopped.err.size() - last.size()), last) << stopped.err;
  const std::string tick = "Flight tick failed: database is locked\n";
  std::string earlier = stopped.err.substr(0, stopped.err.size() - last.size());
  while (earlier.rfind(tick, 0) == 0) earlier.erase(0, tick.size());
  EXPECT_EQ(earlier, "") << stopped.err;
}

INSTANTIATE_TEST_SUITE_P(Also, StopUnderALongWriteTest,
                         ::testing::Values(AlsoAtTheStop::nothing, AlsoAtTheStop::a_client_that_does_not_read,
                                           AlsoAtTheStop::a_reader_of_an_older_state),
                         [](const ::testing::TestParamInfo<AlsoAtTheStop>& param) {
                           switch (param.param) {
                             case AlsoAtTheStop::nothing: return "CommandsOnly";
                             case AlsoAtTheStop::a_client_that_does_not_read: return "AndAClientThatDoesNotRead";
                             case AlsoAtTheStop::a_reader_of_an_older_state: return "AndAReaderOfAnOlderState";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace brevane_server
