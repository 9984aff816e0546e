// Both ends of one loopback TCP connection, for tests that serve a connection in-process.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>

#include "net/tcp.hpp"

namespace brevane_testing {

// {the accepted (server) end, the client end}. A `client_receive_buffer` other than 0 is set
// before the client connects, as it must be to bound the window the client offers.
inline std::pair<brevane_server::Socket, brevane_server::Socket> loopback_pair(int client_receive_buffer = 0) {
  using brevane_server::Socket;
  auto listener = brevane_server::bind_listener("127.0.0.1:0");
  EXPECT_TRUE(listener.ok());
  if (!listener.ok()) return {};
  const std::string address = brevane_server::local_address(*listener).value();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client_receive_buffer != 0) {
    EXPECT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &client_receive_buffer, sizeof client_receive_buffer), 0);
  }
  EXPECT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Socket server(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(server), std::move(client)};
}

}  // namespace brevane_testing
