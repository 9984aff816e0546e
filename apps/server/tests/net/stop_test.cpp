// What the operator's stop does to the sockets and threads it wakes, and to the commands and
// sessions of the connections it ends, in process, where a test can hold the server lock or a
// commit; the stop of the real server under load is in stop_e2e_test.cpp.
#include "net/stop.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "loopback_pair.hpp"
#include "other_programs.hpp"
#include "reply.hpp"
#include "frame/server.hpp"
#include "net/tcp.hpp"
#include "net/websocket.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Response;
using brevane_testing::connect_loopback_from;
using brevane_testing::loopback_pair;
using brevane_testing::receive_until;
using brevane_testing::take_server_frame;
using brevane_testing::TempDir;
using brevane_testing::WatchedWait;
using brevane_server::testing::connect_line;
using brevane_server::testing::eventually;

// What one recv gives: the bytes read, or "<end>" at the end of the stream, waiting at most 10 s.
std::string receive(const Socket& socket) {
  pollfd p{socket.fd(), POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return "<nothing>";
  char buffer[64];
  const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
  if (n < 0) return "<error>";
  return n == 0 ? "<end>" : std::string(buffer, static_cast<std::size_t>(n));
}

bool send_text(const Socket& socket, const std::string& text) {
  return ::send(socket.fd(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What a connection's wait for its client's next bytes gives, at most 10 s (a wait that is
// never woken fails the test instead of hanging it).
const char* wait_for_client(const Socket& socket, const StopControl& stop) {
  auto readiness = wait_for_socket(socket.fd(), POLLIN, &stop, std::chrono::seconds(10));
  if (!readiness.ok()) return "<error>";
  switch (*readiness) {
    case Readiness::ready: return "ready";
    case Readiness::stopped: return "stopped";
    case Readiness::timed_out: return "timed out";
  }
  return "<unknown>";
}

// The stop ends what waits for a client (accept, a connection's wait for its next request) but
// leaves the connection open both ways: bytes its client sent before are read first, and the
// reply in flight goes out. The cut-off then ends a connection's writing side too.
TEST(StopControlTest, TheStopWakesWaitsForClientsAndTheCutOffEndsTheirReplies) {
  StopControl stop;
  auto listener = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto pair = loopback_pair();
  Socket& served = pair.first;
  Socket& client = pair.second;
  auto late = loopback_pair();

  std::string accepted = "waiting";
  std::string waited = "waiting";
  std::thread acceptor([&] {
    const StopControl::Watch watch(stop, listener->fd(), StopControl::Role::listener);
    Socket socket(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    accepted = socket.fd() < 0 ? "refused" : "accepted";
  });
  std::thread reader([&] {
    const StopControl::Watch watch(stop, served.fd(), StopControl::Role::connection);
    waited = wait_for_client(served, stop);
  });
  bool woke = false;
  std::thread ticker([&] { woke = stop.wait_for(std::chrono::hours(1)); });
  // The threads may not be waiting yet: the stop must wake them either way.
  stop.request(SIGTERM);
  acceptor.join();
  reader.join();
  ticker.join();
  EXPECT_EQ(accepted, "refused");
  EXPECT_EQ(waited, "stopped");
  EXPECT_TRUE(woke);
  EXPECT_EQ(stop.signal(), SIGTERM);
  stop.request(SIGINT);
  EXPECT_EQ(stop.signal(), SIGTERM) << "only the first request counts";

  {
    const StopControl::Watch late_watch(stop, late.first.fd(), StopControl::Role::connection);
    EXPECT_STREQ(wait_for_client(late.first, stop), "stopped") << "a wait begun after the stop ends at once";
    EXPECT_TRUE(send_text(late.second, "sent before\n"));
    EXPECT_STREQ(wait_for_client(late.first, stop), "ready");
    EXPECT_EQ(receive(late.first), "sent before\n");
    EXPECT_TRUE(send_text(served, "reply\n"));
    EXPECT_EQ(receive(client), "reply\n");

    const StopControl::Watch watched(stop, served.fd(), StopControl::Role::connection);
    stop.force();
    EXPECT_FALSE(send_text(served, "cut off\n"));
    EXPECT_FALSE(send_text(late.first, "cut off\n"));
    EXPECT_EQ(receive(client), "<end>");
  }
  // A socket no longer watched is left alone by a later cut-off.
  auto after = loopback_pair();
  stop.force();
  EXPECT_TRUE(send_text(after.first, "still open\n"));
  EXPECT_EQ(receive(after.second), "still open\n");
}

// ---- Commands and sessions at the stop ----------------------------------------------------

constexpr const char* kBoardHauler = R"({"command":"select_ship","ship_class":"hauler"})";
constexpr const char* kUndock = R"({"command":"undock"})";
constexpr const char* kFlyAway =
    R"({"command":"navigate","mode":{"mode":"fly_to","position":[-4500.0,3000.0,1000.0]}})";

// A TCP connection to 127.0.0.1:`port` from the loopback address `source`.
Socket connect_from(const char* source, int port) {
  Socket socket(connect_loopback_from(source, port));
  EXPECT_GE(socket.fd(), 0) << source;
  return socket;
}

int port_of(const Socket& listener) {
  const std::string address = local_address(listener).value();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// One client, on the line protocol or WebSocket (frames built by hand), that sends requests and
// reads their replies whole.
class Client {
 public:
  enum class Kind { line, websocket };

  Client(Kind kind, Socket socket) : kind_(kind), socket_(std::move(socket)) {
    if (kind_ == Kind::line) return;
    send_bytes("GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(receive_until(socket_.fd(), received_, [&] { return received_.find("\r\n\r\n") != std::string::npos; }),
              "done");
    EXPECT_EQ(received_.rfind("HTTP/1.1 101", 0), 0u) << received_;
    received_.erase(0, std::min(received_.size(), received_.find("\r\n\r\n") + 4));
  }

  void send(const std::string& request) {
    if (kind_ == Kind::line) return send_bytes(request + "\n");
    std::string frame(1, static_cast<char>(0x81));  // one whole text message, masked
    EXPECT_LT(request.size(), 126u);
    frame.push_back(static_cast<char>(0x80 | request.size()));
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(key, 4);
    for (std::size_t i = 0; i < request.size(); ++i) frame.push_back(static_cast<char>(request[i] ^ key[i % 4]));
    send_bytes(frame);
  }

  // The next reply; none when the stream ends, or a WebSocket frame other than a text message
  // comes, first.
  std::optional<Response> reply() {
    std::optional<std::string> text;
    (void)receive_until(socket_.fd(), received_,
                        [&] { return (text = take_reply()).has_value() || has_other_frame(); });
    if (!text) return std::nullopt;
    auto reply = brevane_protocol::read_response_json(*text);
    EXPECT_TRUE(reply.ok()) << *text;
    return reply.ok() ? std::optional<Response>(std::move(reply).value()) : std::nullopt;
  }

  // What is left once the stream has ended, and how it ended (see receive_until).
  std::pair<std::string, std::string> rest_until_end() {
    const std::string ending = receive_until(socket_.fd(), received_, [] { return false; });
    return {std::exchange(received_, std::string()), ending};
  }

  // How a connection whose last reply has been read ends at the stop: the end of the stream,
  // after a close frame 1001 "going away" on WebSocket.
  std::pair<std::string, std::string> ending_at_the_stop() const {
    return {kind_ == Kind::line ? std::string() : std::string("\x88\x02\x03\xe9", 4), "end"};
  }

 private:
  void send_bytes(const std::string& bytes) {
    EXPECT_EQ(::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The first whole reply received, taken off the buffer.
  std::optional<std::string> take_reply() {
    if (kind_ == Kind::line) {
      const auto end = received_.find('\n');
      if (end == std::string::npos) return std::nullopt;
      std::string line = received_.substr(0, end);
      received_.erase(0, end + 1);
      return line;
    }
    if (received_.empty() || received_[0] != static_cast<char>(0x81)) return std::nullopt;
    return take_server_frame(received_);
  }

  bool has_other_frame() const {
    return kind_ == Kind::websocket && !received_.empty() && received_[0] != static_cast<char>(0x81);
  }

  Kind kind_;
  Socket socket_;
  std::string received_;
};

const char* kind_name(Client::Kind kind) { return kind == Client::Kind::line ? "line protocol" : "WebSocket"; }

// Creates `pilot` on `client`'s connection.
void connect_pilot(Client& client, const std::string& pilot) {
  client.send(connect_line(pilot));
  const std::optional<Response> connected = client.reply();
  ASSERT_TRUE(connected.has_value());
  ASSERT_TRUE(connected->ok) << connected->message;
}

PublicFrontEnd front_end_of(const SharedServer& server, const std::shared_ptr<StopControl>& stop) {
  PublicFrontEnd front;
  front.server = server;
  front.limits = std::make_shared<PoisonableLock<Limits>>(std::chrono::steady_clock::now());
  front.origins = std::make_shared<const std::vector<std::string>>();
  front.heartbeat = std::make_shared<SimulationHeartbeat>();
  front.stop = stop;
  return front;
}

SharedServer open_server(const std::filesystem::path& db) {
  auto opened = Server::open(db.string());
  EXPECT_TRUE(opened.ok()) << opened.error().joined();
  return std::make_shared<ServerLock>(std::move(opened).value());
}

// The serving half of the program, in this process: both listeners on 127.0.0.1, their
// connections and the stop's end, as the program runs them. The signal thread and the tick
// stay out, so that the test alone says when the stop comes and who waits for the server lock.
class Serving {
 public:
  explicit Serving(const std::filesystem::path& db) : server(open_server(db)) {
    Socket line = bind_listener("127.0.0.1:0").value();
    Socket web = bind_listener("127.0.0.1:0").value();
    line_port = port_of(line);
    ws_port = port_of(web);
    std::optional<std::thread> listening = start_ws_listener(std::move(web), front_end_of(server, stop), slots);
    if (listening) threads_.websocket_listener = std::move(*listening);
    accepting_ = std::thread([this, line = std::move(line)] { run_accept_loop(line, server, slots, stop); });
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() {
    stop->request(0);
    if (accepting_.joinable()) accepting_.join();
  }

  // What the main thread does once the stop is asked for; the exit status.
  int finish() {
    accepting_.join();
    threads_.join();
    const Result<int> status = finish_stop(*server, *slots, *stop);
    EXPECT_TRUE(status.ok()) << status.error().joined();
    return status.ok() ? *status : -1;
  }

  std::shared_ptr<StopControl> stop = std::make_shared<StopControl>();
  std::shared_ptr<SessionSlots> slots = std::make_shared<SessionSlots>();
  SharedServer server;
  int line_port = 0;
  int ws_port = 0;

 private:
  ServingThreads threads_{stop};
  std::thread accepting_;
};

// Holds the next commit on the server's database until released: the command that makes it
// holds the server lock, and has begun, meanwhile.
class CommitGate {
 public:
  explicit CommitGate(PoisonableLock<Server>& server) : server_(server) {
    auto guard = server_.lock();
    sqlite3_commit_hook(guard->database().handle(), &CommitGate::on_commit, this);
  }
  CommitGate(const CommitGate&) = delete;
  CommitGate& operator=(const CommitGate&) = delete;
  ~CommitGate() {
    release();
    auto guard = server_.lock();
    if (sqlite3* db = guard->database().handle()) sqlite3_commit_hook(db, nullptr, nullptr);
  }

  // Waits until a commit is held (at most 20 s); whether one is.
  bool wait_until_held() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [this] { return held_; });
  }

  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static int on_commit(void* self) {
    auto& gate = *static_cast<CommitGate*>(self);
    std::unique_lock<std::mutex> hold(gate.mutex_);
    if (gate.held_) return 0;
    gate.held_ = true;
    gate.changed_.notify_all();
    gate.changed_.wait(hold, [&gate] { return gate.released_; });
    return 0;  // the commit goes ahead
  }

  PoisonableLock<Server>& server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// The pilots whose ship_boarded the stored ledger records.
std::set<std::string> boarded_in_ledger(const std::filesystem::path& db) {
  std::set<std::string> pilots;
  for (const auto& [sequence, json] : testing::read_stored_rows(db).ledger) {
    auto entry = brevane_protocol::read_document<brevane_protocol::LedgerEntry>(json);
    EXPECT_TRUE(entry.ok()) << json;
    if (!entry.ok()) continue;
    if (const auto* boarded = std::get_if<brevane_protocol::ShipBoarded>(&entry->event)) pilots.insert(boarded->pilot);
  }
  return pilots;
}

// Commands queued on the server lock when the stop comes: only the one already running (it
// holds the lock, held here in its commit) runs to its end and is answered; every other is not
// run, and its client sees the end that says so, on either listener. The command that has begun
// is on each listener in turn.
TEST(StopCommandsTest, OnlyTheCommandHoldingTheServerLockAtTheStopRunsAndEveryOtherEndsNotRun) {
  using Kind = Client::Kind;
  for (const Kind begun_on : {Kind::line, Kind::websocket}) {
    SCOPED_TRACE(std::string("begun on the ") + kind_name(begun_on));
    TempDir dir;
    const auto db = dir.path() / "w.sqlite";
    Serving serving(db);
    struct Seat {
      Kind kind;
      const char* source;  // a WebSocket address signs up only a few pilots
    };
    const Seat seats[] = {{begun_on, begun_on == Kind::line ? "127.0.0.1" : "127.0.0.4"},
                          {Kind::line, "127.0.0.1"},
                          {Kind::line, "127.0.0.1"},
                          {Kind::websocket, "127.0.0.2"},
                          {Kind::websocket, "127.0.0.3"}};
    std::vector<std::unique_ptr<Client>> clients;
    for (const Seat& seat : seats) {
      const int port = seat.kind == Kind::line ? serving.line_port : serving.ws_port;
      clients.push_back(std::make_unique<Client>(seat.kind, connect_from(seat.source, port)));
      ASSERT_NO_FATAL_FAILURE(connect_pilot(*clients.back(), "p" + std::to_string(clients.size() - 1)));
    }

    CommitGate gate(*serving.server);
    clients[0]->send(kBoardHauler);
    ASSERT_TRUE(gate.wait_until_held());
    for (std::size_t n = 1; n < clients.size(); ++n) clients[n]->send(kBoardHauler);
    ASSERT_TRUE(eventually([&] { return serving.server->waiting() == clients.size() - 1; }));
    serving.stop->request(SIGTERM);
    gate.release();

    const std::optional<Response> answered = clients[0]->reply();
    ASSERT_TRUE(answered.has_value()) << "the command that had begun was not answered";
    EXPECT_TRUE(answered->ok) << answered->message;
    for (const auto& client : clients) {
      if (client != clients[0]) {
        EXPECT_FALSE(client->reply().has_value()) << "a command queued at the stop ran";
      }
      EXPECT_EQ(client->rest_until_end(), client->ending_at_the_stop());
    }
    EXPECT_EQ(serving.finish(), 0);
    EXPECT_EQ(boarded_in_ledger(db), std::set<std::string>{"p0"});
  }
}

// Each session still open at the stop is ended before the database closes, even the session of
// a connection that outlasts the stop's waits for connections (served here outside the session
// slots, so the stop goes on without waiting for it): that connection neither runs its queued
// command nor touches the database after the close, and nothing follows the stop's last line.
TEST(StopCommandsTest, EverySessionEndsBeforeTheCloseAndAConnectionLeftOverTouchesNothingAfterIt) {
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  const SharedServer server = open_server(db);
  const auto stop = std::make_shared<StopControl>();
  const PublicFrontEnd front = front_end_of(server, stop);
  auto line_ends = loopback_pair();
  auto web_ends = loopback_pair();
  std::thread line_thread([&, socket = std::move(line_ends.first)]() mutable {
    (void)serve(std::move(socket), server, *stop);
  });
  std::thread web_thread([&, socket = std::move(web_ends.first)]() mutable {
    (void)serve_ws(std::move(socket), front, ClientAddress());
  });
  Client line(Client::Kind::line, std::move(line_ends.second));
  Client web(Client::Kind::websocket, std::move(web_ends.second));
  for (auto [client, pilot] : {std::pair{&line, "liner"}, std::pair{&web, "webber"}}) {
    ASSERT_NO_FATAL_FAILURE(connect_pilot(*client, pilot));
    for (const char* request : {kUndock, kFlyAway}) {
      client->send(request);
      const std::optional<Response> reply = client->reply();
      ASSERT_TRUE(reply && reply->ok) << request;
    }
  }

  std::optional<PoisonableLock<Server>::Guard> held;
  held.emplace(*server);
  line.send(kBoardHauler);
  web.send(kBoardHauler);
  ASSERT_TRUE(eventually([&] { return server->waiting() == 2; }));
  stop->request(SIGTERM);
  ::testing::internal::CaptureStderr();
  const SessionSlots none;
  Result<int> status = Error("not finished");
  std::thread finishing([&] { status = finish_stop(*server, none, *stop); });
  ASSERT_TRUE(eventually([&] { return server->waiting() == 3; }));
  held.reset();
  finishing.join();
  for (Client* client : {&line, &web}) {
    EXPECT_FALSE(client->reply().has_value()) << "a command queued at the stop ran";
    EXPECT_EQ(client->rest_until_end(), client->ending_at_the_stop());
  }
  line_thread.join();
  web_thread.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Brevane server stopped on SIGTERM: database closed\n");
  ASSERT_TRUE(status.ok()) << status.error().joined();
  EXPECT_EQ(*status, 0);

  // Ended as a disconnect ends it: each ship brought to rest in the file.
  auto world = read_world_json(testing::read_stored_rows(db).world);
  ASSERT_TRUE(world.ok()) << world.error().joined();
  for (const char* pilot : {"liner", "webber"}) {
    const auto& flight = world->pilots.at(pilot).view.flight;
    ASSERT_TRUE(flight.has_value()) << pilot;
    EXPECT_TRUE(flight->mode.is<brevane_protocol::NavigationMode::Stop>()) << pilot << " still flies";
  }
}

// Another program's write lock at the stop: one it lets go within SQLite's wait is waited out,
// and every session ends; one it holds past the wait keeps the stop from ending them: each pilot
// whose end is left to the next start is named, and the last line says why, after what it says
// of a fold that failed too, and the status is 1. So
// too for a pilot who left before the stop while the lock kept its end out: the stop ends it
// once the lock is gone, or says that it could not; and when, the lock gone, another program
// refuses any world with that end in it, the stop drops that end with its line, its last line
// names the sessions the next start ends, and the status is 1: the ship flies on in the file
// until the next start ends the session. The wait is cut short here; the stop of the real
// server with its whole wait is in stop_e2e_test.cpp.
TEST(StopSessionsTest, ABriefLockIsWaitedOutAndALongOneMakesTheLastLineSaySoWithStatusOne) {
  const std::string closed = "Brevane server stopped on SIGTERM: database closed";
  const std::string not_ended = "the session of flyer could not be ended; the next start ends it: database is locked";
  const std::string not_stored = "Could not persist disconnected flight stop: database is locked\n";
  const std::string kept = "Disconnected flight stop of flyer kept, to be stored by the next transaction on the world\n";
  const std::string dropped =
      "Disconnected flight stop of flyer dropped, refused by itself: the flyer's end is refused\n";
  const std::string left = "Disconnected flight stop of flyer left to the next start\n";
  const std::string not_ended_for_the_refusal =
      "the session of flyer could not be ended; the next start ends it: the end of flyer's session was refused: the "
      "flyer's end is refused";
  enum class Other {
    lets_go_in_time,
    lets_go_before_the_stop,
    holds_on,
    holds_on_beside_an_older_reader,
    lets_go_and_refuses_the_end
  };
  struct Case {
    const char* name;
    Other other;
    bool left_before_the_stop;  // the pilot's last session ended while the lock was held
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"another program lets go of the write lock within the wait", Other::lets_go_in_time, false, closed + "\n", 0},
      {"another program holds the write lock past the wait", Other::holds_on, false,
       left + closed + ", but " + not_ended + "\n", 1},
      {"and another reads from before the newest commits", Other::holds_on_beside_an_older_reader, false,
       left + closed +
           ", but its log could not be folded into the file, which is incomplete without its -wal file: database is "
           "locked by another connection (SQLite result code 5); and " +
           not_ended + "\n",
       1},
      {"the pilot left while the lock was held past the wait, which is gone at the stop",
       Other::lets_go_before_the_stop, true, not_stored + kept + "Disconnected flight stop of flyer stored\n" + closed + "\n",
       0},
      {"the pilot left while the lock was held past the wait, which lasts through the stop", Other::holds_on, true,
       not_stored + kept + left + closed + ", but " + not_ended + "\n", 1},
      {"the pilot left while the lock was held past the wait, and its end is refused once the lock is gone",
       Other::lets_go_and_refuses_the_end, true,
       not_stored + kept + dropped + closed + ", but " + not_ended_for_the_refusal + "\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "w.sqlite";
    const SharedServer server = open_server(db);
    sqlite3* reader = brevane_testing::open_other(db);
    sqlite3* writer = brevane_testing::open_other(db);
    PilotSlot pilot;
    const auto run = [&](const std::string& line) {
      auto request = brevane_protocol::read_request_json(line);
      ASSERT_TRUE(request.ok()) << line;
      const Response reply = server->lock()->handle(pilot, std::move(request).value());
      ASSERT_TRUE(reply.ok) << line << ": " << reply.message;
    };
    run(connect_line("flyer"));
    if (c.other == Other::holds_on_beside_an_older_reader) {
      ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM ledger", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    run(kUndock);
    run(kFlyAway);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::optional<WatchedWait> wait;
    if (c.other == Other::lets_go_in_time) {
      wait.emplace(server->lock()->database().handle());
    } else {
      ASSERT_TRUE(server->lock()->database().set_busy_timeout(0).ok());
    }
    ::testing::internal::CaptureStderr();
    if (c.left_before_the_stop) server->lock()->disconnect(pilot);
    if (c.other == Other::lets_go_before_the_stop || c.other == Other::lets_go_and_refuses_the_end) {
      ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    if (c.other == Other::lets_go_and_refuses_the_end) {
      ASSERT_EQ(sqlite3_exec(writer,
                             "CREATE TRIGGER refuse_the_end BEFORE UPDATE ON world "
                             "WHEN instr(NEW.json, '\"mode\":{\"mode\":\"stop\"}') > 0 "
                             "BEGIN SELECT RAISE(ABORT, 'the flyer''s end is refused'); END;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }

    const auto stop = std::make_shared<StopControl>();
    stop->request(SIGTERM);
    Result<int> status = Error("not finished");
    std::thread finishing([&] {
      status = finish_stop(*server, SessionSlots(), *stop);
      if (wait) wait->finished();
    });
    if (wait) {
      EXPECT_TRUE(wait->await_wait()) << "the stop did not wait for the lock";
      ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
      wait->release();
    }
    finishing.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    ASSERT_TRUE(status.ok()) << status.error().joined();
    EXPECT_EQ(*status, c.status);
    sqlite3_close(writer);
    sqlite3_close(reader);

    // Ended, the ship is at rest in the file; else it flies on there until the next start.
    auto world = read_world_json(testing::read_stored_rows(db).world);
    ASSERT_TRUE(world.ok()) << world.error().joined();
    const auto& flight = world->pilots.at("flyer").view.flight;
    ASSERT_TRUE(flight.has_value());
    const bool ended = c.status == 0 && c.other != Other::lets_go_and_refuses_the_end;
    EXPECT_EQ(flight->mode.is<brevane_protocol::NavigationMode::Stop>(), ended);
  }
}

// The stop's budget from the signal: every wait ends before the process would be ended at once,
// leaving STOP_RESERVE for the close and the last line, and the sessions' wait for another
// program's lock ends FOLD_RESERVE before that, leaving the fold its share; connections are cut
// off at STOP_GRACE, or sooner under a limit too short for it. So the stop ends by its own line.
TEST(StopBudgetTest, EveryWaitEndsBeforeTheLimitLeavingTheFoldAndTheCloseTheirShare) {
  const auto asked = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (const std::chrono::milliseconds limit : {STOP_LIMIT, std::chrono::milliseconds(4000)}) {
    SCOPED_TRACE(limit.count());
    const StopBudget budget = stop_budget(asked, limit);
    EXPECT_EQ(budget.limit, asked + limit);
    EXPECT_EQ(budget.limit - budget.waits_end, STOP_RESERVE);
    EXPECT_EQ(budget.waits_end - budget.sessions_by, FOLD_RESERVE);
    EXPECT_LE(budget.grace_ends, budget.waits_end);
    EXPECT_EQ(budget.grace_ends, std::min(asked + STOP_GRACE, budget.waits_end));
    EXPECT_TRUE(asked < budget.sessions_by && budget.sessions_by < budget.waits_end && budget.waits_end < budget.limit)
        << "a wait may run into the limit, or leave the fold or the close no time";
  }
  // The grace fits inside the whole stop, and the close keeps time for its last line.
  EXPECT_EQ(stop_budget(asked).grace_ends, asked + STOP_GRACE);
  EXPECT_GE(STOP_RESERVE, std::chrono::seconds(1));
}

// The sessions' wait for another program's write lock ends with the stop's budget, however long
// SQLite's own wait: under a limit the test sets, far shorter than the connection's busy timeout,
// the stop gives up on the sessions while the lock is still held, and says so.
TEST(StopSessionsTest, TheSessionsWaitForTheLockEndsWithTheStopsBudgetNotSQLites) {
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  const SharedServer server = open_server(db);
  PilotSlot pilot;
  for (const std::string& line : {connect_line("flyer"), std::string(kUndock), std::string(kFlyAway)}) {
    auto request = brevane_protocol::read_request_json(line);
    ASSERT_TRUE(request.ok()) << line;
    const Response reply = server->lock()->handle(pilot, std::move(request).value());
    ASSERT_TRUE(reply.ok) << line << ": " << reply.message;
  }
  ASSERT_TRUE(server->lock()->database().set_busy_timeout(600000).ok());  // ten minutes
  sqlite3* writer = brevane_testing::open_other(db);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto stop = std::make_shared<StopControl>();
  stop->request(SIGTERM);
  ::testing::internal::CaptureStderr();
  Result<int> status = Error("not finished");
  std::atomic<bool> finished{false};
  const auto limit = STOP_RESERVE + FOLD_RESERVE + std::chrono::milliseconds(500);
  std::chrono::steady_clock::time_point finished_at;
  std::thread finishing([&] {
    status = finish_stop(*server, SessionSlots(), *stop, limit);
    finished_at = std::chrono::steady_clock::now();
    finished = true;
  });
  const bool within_the_budget = eventually([&] { return finished.load(); });
  // Lets a stop that waits on go, so that the test ends either way.
  ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  finishing.join();
  sqlite3_close(writer);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The stop ends by its limit: two seconds (for a loaded machine) past it at most, far short of
  // the 12 s it takes under the signal thread's limit, and of SQLite's own wait.
  EXPECT_TRUE(within_the_budget) << "the sessions waited for the lock past the stop's budget";
  EXPECT_LE(finished_at - stop->requested_at(), limit + std::chrono::seconds(2))
      << "the stop did not keep to the limit it was given";
  EXPECT_EQ(err,
            "Disconnected flight stop of flyer left to the next start\n"
            "Brevane server stopped on SIGTERM: database closed, but the session of flyer could not be ended; the next "
            "start ends it: database is locked\n");
  ASSERT_TRUE(status.ok()) << status.error().joined();
  EXPECT_EQ(*status, EXIT_STOP_FELL_SHORT);
}

}  // namespace
}  // namespace brevane_server
