// Plain TCP in process over loopback: where the server listens (the address it is given, or
// none at all), and how one connection ends: when it falls silent, when its client stops
// reading (and not while it reads at the slowest pace promised), at the operator's stop while
// its client is still writing, and behind a command that waits for another program's lock.
#include "net/tcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "loopback_pair.hpp"
#include "other_programs.hpp"
#include "frame/store.hpp"
#include "net/stop.hpp"

namespace brevane_server {
namespace {

using brevane_testing::loopback_pair;
using brevane_testing::receive_until;
using brevane_testing::TempDir;

SharedServer open_server(const TempDir& dir) {
  auto server = Server::open((dir.path() / "w.sqlite").string());
  EXPECT_TRUE(server.ok()) << server.error().joined();
  return std::make_shared<ServerLock>(std::move(server).value());
}

// Small send and receive buffers on the two ends, so that a few replies fill both.
void shrink_buffers(const Socket& served, const Socket& client) {
  const int small = 4096;
  ASSERT_EQ(::setsockopt(served.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
}

// What the accept loop prints after "Connection ended: " for a client that sends nothing: that
// it was idle, and for how long (120 s in the server).
TEST(LineConnectionTest, AClientSilentForTheIdleTimeEndsAsIdle) {
  TempDir dir;
  const SharedServer server = open_server(dir);
  StopControl stop;
  auto [served, client] = loopback_pair();
  const Status ended = serve(std::move(served), server, stop, std::chrono::seconds(1));
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "idle for 1 s");
}

// A client that sends requests and never reads a reply: once the system has taken no byte of
// a reply for the stall time (30 s in the server), the connection ends, and what the accept
// loop prints after "Connection ended: " says why.
TEST(LineConnectionTest, AClientThatStopsReadingEndsAsNotReading) {
  TempDir dir;
  const SharedServer server = open_server(dir);
  StopControl stop;
  auto [served, client] = loopback_pair();
  // Small buffers, so that a few replies fill both.
  shrink_buffers(served, client);
  std::string requests = brevane_server::testing::connect_line("reader") + "\n";
  for (int i = 0; i < 100; ++i) requests += R"({"command":"snapshot"})" "\n";
  ASSERT_EQ(::send(client.fd(), requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  const Status ended = serve(std::move(served), server, stop, std::chrono::seconds(60), std::chrono::seconds(1));
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "client stopped reading: no reply byte taken for 1 s");
}

// The stall time counts from the last byte the system took, across the sends of a reply: a
// client that takes the start of a large reply and then pauses for longer than the stall finds
// the connection cut off when it comes back, however much of the reply a send handed over
// before it began to wait.
TEST(LineConnectionTest, AClientThatPausesLongerThanTheStallMidReplyIsCutOff) {
  TempDir dir;
  // Pilots enough for a snapshot far larger than what the two sockets hold.
  World world = default_world();
  for (int n = 0; n < 80; ++n) {
    const std::string name = "p" + std::to_string(n);
    world.pilots[name] = brevane_server::testing::seeded_pilot(name, name);
  }
  brevane_server::testing::store_world(dir.path() / "w.sqlite", world);
  const SharedServer server = open_server(dir);
  StopControl stop;
  auto [served, client] = loopback_pair();
  // Small buffers, so that the snapshot outgrows both many times over.
  shrink_buffers(served, client);
  const auto stall = std::chrono::seconds(2);
  Status ended = Error("still serving");
  std::thread serving([&, socket = std::move(served)]() mutable {
    ended = serve(std::move(socket), server, stop, std::chrono::seconds(60), stall);
  });

  const std::string requests = brevane_server::testing::connect_line("pauser") + "\n" R"({"command":"snapshot"})" "\n";
  EXPECT_EQ(::send(client.fd(), requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  std::string received;
  const auto lines = [&] { return std::count(received.begin(), received.end(), '\n'); };
  // The connect reply and the start of the snapshot's.
  EXPECT_EQ(receive_until(client.fd(), received, [&] { return lines() == 1 && received.back() != '\n'; }), "done");
  // Longer than the stall, shorter than two: a wait that a send which handed over some bytes
  // began anew would still be waiting.
  std::this_thread::sleep_for(stall + stall / 2);
  const std::string after_the_pause = receive_until(client.fd(), received, [&] { return lines() == 2; });
  client = Socket();  // a connection still served ends here
  serving.join();
  EXPECT_NE(after_the_pause, "done") << "the whole snapshot came after the pause";
  EXPECT_EQ(lines(), 1);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "client stopped reading: no reply byte taken for 2 s");
}

// A client that reads slowly but never stops is served, at the slowest pace operating.md advises:
// its receive buffer set small before it connects, it reads three of it in each stall time (in
// the server, a tenth of the buffer a second against the 30 s). The system makes room for more
// of the replies only once a good part of the send queue has gone, which takes this client
// longer than the stall time: a server that waited for that room alone would cut it off.
TEST(LineConnectionTest, AClientThatReadsSlowlyButSteadilyIsServed) {
  TempDir dir;
  const SharedServer server = open_server(dir);
  StopControl stop;
  const int receive_buffer = 4096;
  auto [served, client] = loopback_pair(receive_buffer);
  const auto stall = std::chrono::seconds(2);
  std::atomic<bool> serving_on{true};
  Status ended;
  std::thread serving([&, socket = std::move(served)]() mutable {
    ended = serve(std::move(socket), server, stop, std::chrono::seconds(60), stall);
    serving_on = false;
  });

  // Far more replies than the two sockets hold.
  std::string requests = brevane_server::testing::connect_line("slow") + "\n";
  for (int i = 0; i < 1000; ++i) requests += R"({"command":"snapshot"})" "\n";
  EXPECT_EQ(::send(client.fd(), requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  // Three receive buffers a stall time, in ten reads a second, for a few stall times.
  const auto pause = std::chrono::milliseconds(100);
  const auto per_read = static_cast<std::size_t>(3 * receive_buffer * pause / stall);
  std::size_t taken = 0;
  const auto reading_until = std::chrono::steady_clock::now() + 3 * stall;
  while (std::chrono::steady_clock::now() < reading_until) {
    char chunk[8192];
    const ssize_t n = ::recv(client.fd(), chunk, per_read, 0);
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(pause);
  }
  EXPECT_TRUE(serving_on.load()) << "cut off after " << taken << " bytes: " << ended.error().message();
  client = Socket();
  serving.join();
}

// At the stop a connection ends its side after the last reply, then takes in what its client
// still sends until the client ends its own: a client that writes on after the server's end
// gets no reset (which would throw away replies it has not read yet at other times).
TEST(LineConnectionTest, AtTheStopAConnectionTakesInWhatItsClientStillSendsUntilTheClientEnds) {
  TempDir dir;
  const SharedServer server = open_server(dir);
  StopControl stop;
  auto [served, client] = loopback_pair();
  Status ended = Error("still serving");
  std::thread serving([&, socket = std::move(served)]() mutable { ended = serve(std::move(socket), server, stop); });

  const std::string connect = brevane_server::testing::connect_line("early") + "\n";
  ASSERT_EQ(::send(client.fd(), connect.data(), connect.size(), MSG_NOSIGNAL), static_cast<ssize_t>(connect.size()));
  std::string received;
  ASSERT_EQ(receive_until(client.fd(), received, [&] { return received.find('\n') != std::string::npos; }), "done");
  stop.request(SIGTERM);
  EXPECT_EQ(receive_until(client.fd(), received, [] { return false; }), "end") << "the stream ends after the reply";
  // The server's side has ended; this client writes on, then ends its own.
  const std::string more = R"({"command":"snapshot"})" "\n";
  EXPECT_EQ(::send(client.fd(), more.data(), more.size(), MSG_NOSIGNAL), static_cast<ssize_t>(more.size()));
  ::shutdown(client.fd(), SHUT_WR);
  serving.join();
  EXPECT_TRUE(ended.ok()) << ended.error().message();
  // A reset, had the server's socket closed before the last bytes came, would be here by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int error = 0;
  socklen_t size = sizeof error;
  ASSERT_EQ(::getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &error, &size), 0);
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(received.find('\n'), received.size() - 1) << "one reply, whole";
}

// The reply to one request line sent on `client`, read whole.
brevane_protocol::Response ask_on(const Socket& client, const std::string& line) {
  const std::string sent = line + "\n";
  EXPECT_EQ(::send(client.fd(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  std::string received;
  EXPECT_EQ(receive_until(client.fd(), received, [&] { return received.find('\n') != std::string::npos; }), "done");
  auto reply = brevane_protocol::read_response_json(received.substr(0, received.find('\n')));
  EXPECT_TRUE(reply.ok()) << received;
  return reply.ok() ? std::move(reply).value() : brevane_protocol::Response::error("unreadable reply");
}

// A pilot's connection ends while another client's command waits for another program's write
// lock, holding the server lock. The session's end joins the departures at once, and the
// command, which gets the world first at the release, ends it before it advances the world:
// the ship rests where the stored world had it, not where the command would have flown it.
TEST(LineConnectionTest, ASessionEndedBehindAWaitingCommandEndsBeforeThatCommandAdvancesTheWorld) {
  TempDir dir;
  const auto db = dir.path() / "w.sqlite";
  const SharedServer server = open_server(dir);
  StopControl stop;
  auto [served, client] = loopback_pair();
  std::thread serving([&, socket = std::move(served)]() mutable { (void)serve(std::move(socket), server, stop); });
  std::uint64_t flown_at = 0;
  for (const std::string& line : {brevane_server::testing::connect_line("flyer"), std::string(R"({"command":"undock"})"),
                                 std::string(R"({"command":"navigate","mode":{"mode":"fly_to",)"
                                             R"("position":[-4500.0,300000.0,0.0]}})")}) {
    const brevane_protocol::Response reply = ask_on(client, line);
    ASSERT_TRUE(reply.ok && reply.snapshot) << line << ": " << reply.message;
    flown_at = reply.snapshot->server_time_ms;
  }
  auto stored = read_world_json(brevane_server::testing::read_stored_rows(db).world);
  ASSERT_TRUE(stored.ok()) << stored.error().joined();
  const brevane_protocol::FlightState left = *stored->pilots.at("flyer").view.flight;
  // Time passes, so that a command now would move the ship on.
  ASSERT_TRUE(brevane_server::testing::eventually([&] { return now_ms() > flown_at + 200; }));

  sqlite3* other = brevane_testing::open_other(db);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  brevane_testing::WatchedWait wait(server->lock()->database().handle());
  brevane_protocol::Response observed;
  std::thread observer([&] {
    PilotSlot none;
    auto snapshot = brevane_protocol::read_request_json(R"({"command":"snapshot"})" "\n");
    observed = server->lock()->handle(none, std::move(snapshot).value());
    wait.finished();
  });
  // Checked once the threads are joined: a failure here must not leave them running.
  const bool waited = wait.await_wait();
  client = Socket();  // the pilot leaves
  // Its connection's end waits its turn for the server lock behind the command.
  const bool queued = brevane_server::testing::eventually([&] { return server->waiting() == 1; });
  EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  wait.release();
  observer.join();
  serving.join();
  sqlite3_close(other);
  ASSERT_TRUE(waited) << "the command did not wait for the lock";
  ASSERT_TRUE(queued) << "the session's end did not wait for the server lock";

  ASSERT_TRUE(observed.ok && observed.snapshot) << observed.message;
  EXPECT_TRUE(observed.snapshot->online_pilots.empty()) << "the command saw the pilot online";
  stored = read_world_json(brevane_server::testing::read_stored_rows(db).world);
  ASSERT_TRUE(stored.ok()) << stored.error().joined();
  const brevane_protocol::FlightState rested = *stored->pilots.at("flyer").view.flight;
  EXPECT_TRUE(rested.mode.is<brevane_protocol::NavigationMode::Stop>()) << "the ship flies on in the file";
  EXPECT_EQ(rested.position, left.position) << "the ship flew on after its pilot left";
}

// The port is 1 to 5 decimal digits naming 0 to 65535, never a service name or a number the
// resolver would wrap; every refusal names the address as it was given.
TEST(ListenAddressTest, APortIsDigitsNamingZeroTo65535) {
  struct Case {
    const char* name;
    std::string address;
    std::string refusal;       // the cause beneath "cannot listen on ADDRESS"; empty: it listens
    std::string listening_on = {};  // the start of the local address it listens on
  };
  const Case cases[] = {
      {"77777 would wrap to 12241", "127.0.0.1:77777", "invalid port value"},
      {"65536 would wrap to 0", "127.0.0.1:65536", "invalid port value"},
      {"an empty port would be 0", "127.0.0.1:", "invalid port value"},
      {"a service name", "127.0.0.1:echo", "invalid port value"},
      {"a sign", "127.0.0.1:+80", "invalid port value"},
      {"a blank", "127.0.0.1: 80", "invalid port value"},
      {"six digits", "127.0.0.1:000080", "invalid port value"},
      {"no port at all", "127.0.0.1", "invalid socket address"},
      {"0: the system's choice", "127.0.0.1:0", "", "127.0.0.1:"},
      {"five digits naming 0", "127.0.0.1:00000", "", "127.0.0.1:"},
      {"a bracketed IPv6 address", "[::1]:0", "", "[::1]:"},
      {"a host name", "localhost:0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = bind_listener(c.address);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(listener.ok());
      EXPECT_EQ(listener.error().chain(), (std::vector<std::string>{"cannot listen on " + c.address, c.refusal}));
      continue;
    }
    ASSERT_TRUE(listener.ok()) << listener.error().joined();
    const std::string local = local_address(*listener).value();
    EXPECT_EQ(local.rfind(c.listening_on, 0), 0u) << local;
    EXPECT_NE(local.substr(local.rfind(':')), ":0") << "the system chose no port";
  }

  // The highest port is a port: it listens there, unless something else already does.
  auto highest = bind_listener("127.0.0.1:65535");
  if (highest.ok()) {
    EXPECT_EQ(local_address(*highest).value(), "127.0.0.1:65535");
  } else {
    EXPECT_EQ(highest.error().chain().back(), "Address already in use");
  }
}

TEST(ListenAddressTest, BindAndResolverFailuresNameTheAddress) {
  auto first = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::string address = local_address(*first).value();
  auto second = bind_listener(address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain(), (std::vector<std::string>{"cannot listen on " + address, "Address already in use"}));

  // The resolver's own words (they differ with and without a name service) come beneath.
  auto nowhere = bind_listener("no-such-host.invalid:7777");
  ASSERT_FALSE(nowhere.ok());
  ASSERT_EQ(nowhere.error().chain().size(), 2u);
  EXPECT_EQ(nowhere.error().message(), "cannot listen on no-such-host.invalid:7777");
}

int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A port bound and not yet listened on (the server's, while its world opens) is held all the
// same: another server's bind fails on it, as does a socket of any other program bound with
// SO_REUSEADDR, so that a start on a port in use fails before it opens its database. A client
// that connects meanwhile is refused at once; once it listens, clients get in.
TEST(ListenAddressTest, ABoundPortIsHeldAndRefusesClientsUntilItListens) {
  auto resolved = ListenAddress::resolve("127.0.0.1:0");
  ASSERT_TRUE(resolved.ok());
  auto bound = bind_port(*resolved);
  ASSERT_TRUE(bound.ok()) << bound.error().joined();
  const std::string address = local_address(*bound).value();

  auto second = bind_listener(address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain(), (std::vector<std::string>{"cannot listen on " + address, "Address already in use"}));
  Socket other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ASSERT_EQ(::setsockopt(other.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port_of(address)));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other.fd(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "another program shares the port";

  EXPECT_EQ(brevane_testing::connect_error(port_of(address)), ECONNREFUSED);
  ASSERT_TRUE(start_listening(*bound, address).ok());
  EXPECT_EQ(brevane_testing::connect_error(port_of(address)), 0);
}

// Connections of an earlier listener that linger on its port after their close (the server
// closed first, as at a stop) do not keep a server started again on that port from binding and
// listening there.
TEST(ListenAddressTest, APortIsHadAgainWhileConnectionsOfTheLastListenerOnItLinger) {
  std::string address;
  {
    auto listener = bind_listener("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    address = local_address(*listener).value();
    for (int i = 0; i < 3; ++i) {
      Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port_of(address)));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      Socket served(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_GE(served.fd(), 0);
      served = Socket();  // the server's side closes first, and lingers
    }
  }
  auto again = bind_listener(address);
  EXPECT_TRUE(again.ok()) << again.error().joined();
}

}  // namespace
}  // namespace brevane_server
