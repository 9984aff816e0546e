// How one plain TCP connection ends, served in process over loopback: when it falls silent, and
// at the operator's stop while its client is still writing.
#include "net/tcp.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "loopback_pair.hpp"
#include "net/stop.hpp"

namespace brevane_server {
namespace {

using brevane_testing::loopback_pair;
using brevane_testing::TempDir;

SharedServer open_server(const TempDir& dir) {
  auto server = Server::open((dir.path() / "w.sqlite").string());
  EXPECT_TRUE(server.ok()) << server.error().joined();
  return std::make_shared<PoisonableLock<Server>>(std::move(server).value());
}

// Reads into `bytes` until `done` says so: "done", or how the stream ended first ("end",
// "silence" after 20 s without a byte, or the error).
std::string receive_until(const Socket& socket, std::string& bytes, const std::function<bool()>& done) {
  while (!done()) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return "silence";
    char chunk[65536];
    const ssize_t n = ::recv(socket.fd(), chunk, sizeof chunk, 0);
    if (n == 0) return "end";
    if (n < 0) return std::strerror(errno);
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return "done";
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
  ASSERT_EQ(receive_until(client, received, [&] { return received.find('\n') != std::string::npos; }), "done");
  stop.request(SIGTERM);
  EXPECT_EQ(receive_until(client, received, [] { return false; }), "end") << "the stream ends after the reply";
  // The server's side has ended; this client writes on for a while, then ends its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

}  // namespace
}  // namespace brevane_server
