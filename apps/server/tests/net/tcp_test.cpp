// How one plain TCP connection ends, served in process over loopback: when it falls silent, and
// at the operator's stop while its client is still writing.
#include "net/tcp.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstring>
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
using brevane_testing::receive_until;
using brevane_testing::TempDir;

SharedServer open_server(const TempDir& dir) {
  auto server = Server::open((dir.path() / "w.sqlite").string());
  EXPECT_TRUE(server.ok()) << server.error().joined();
  return std::make_shared<PoisonableLock<Server>>(std::move(server).value());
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

}  // namespace
}  // namespace brevane_server
