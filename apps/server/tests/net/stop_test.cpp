// What the operator's stop does to the sockets and threads it wakes, in process; the stop of the
// real server under load is in stop_e2e_test.cpp.
#include "net/stop.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>

#include "loopback_pair.hpp"
#include "net/tcp.hpp"

namespace brevane_server {
namespace {

using brevane_testing::loopback_pair;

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

}  // namespace
}  // namespace brevane_server
