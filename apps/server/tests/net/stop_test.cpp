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

// What one recv gives: the bytes read, or "<end>" at the end of the stream, waiting at most 10 s
// (a socket that is never woken fails the test instead of hanging it).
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

// The stop ends what waits for a client (accept, a read) but lets a reply in flight go out; a
// socket that starts being watched after the stop is woken at once; the cut-off ends the
// writing side too.
TEST(StopControlTest, TheStopWakesWaitingSocketsAndTheCutOffEndsTheirReplies) {
  StopControl stop;
  auto listener = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto pair = loopback_pair();
  Socket& served = pair.first;
  Socket& client = pair.second;
  auto late = loopback_pair();
  Socket& late_served = late.first;

  std::string accepted = "waiting";
  std::string read = "waiting";
  std::thread acceptor([&] {
    const StopControl::Watch watch(stop, listener->fd(), StopControl::Role::listener);
    Socket socket(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    accepted = socket.fd() < 0 ? "refused" : "accepted";
  });
  std::thread reader([&] {
    const StopControl::Watch watch(stop, served.fd(), StopControl::Role::connection);
    read = receive(served);
  });
  bool woke = false;
  std::thread ticker([&] { woke = stop.wait_for(std::chrono::hours(1)); });
  // The threads may not be waiting yet: the stop must wake them either way.
  stop.request(SIGTERM);
  acceptor.join();
  reader.join();
  ticker.join();
  EXPECT_EQ(accepted, "refused");
  EXPECT_EQ(read, "<end>");
  EXPECT_TRUE(woke);
  EXPECT_EQ(stop.signal(), SIGTERM);
  stop.request(SIGINT);
  EXPECT_EQ(stop.signal(), SIGTERM) << "only the first request counts";

  {
    const StopControl::Watch late_watch(stop, late_served.fd(), StopControl::Role::connection);
    EXPECT_EQ(receive(late_served), "<end>");
    EXPECT_TRUE(send_text(served, "reply\n"));
    EXPECT_EQ(receive(client), "reply\n");

    const StopControl::Watch watched(stop, served.fd(), StopControl::Role::connection);
    stop.force();
    EXPECT_FALSE(send_text(served, "cut off\n"));
    EXPECT_FALSE(send_text(late_served, "cut off\n"));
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
