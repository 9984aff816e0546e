// A scripted stand-in for the server on loopback: it accepts one connection, records every
// request line and answers each with the bytes its script gives, so a test decides exactly
// what the client sees (including garbage, oversized lines and a closed stream).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brevane_testing {

class FakeLineServer {
 public:
  // Given a request line (without its "\n") and its index from 0, the bytes to send back
  // (a reply needs its own "\n"), or none to close the connection.
  using Script = std::function<std::optional<std::string>(const std::string& request, std::size_t index)>;

  explicit FakeLineServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  // Answers the i-th request with the i-th reply and closes the connection right after the
  // last one, so that a reply without a line end is followed by the end of the stream.
  explicit FakeLineServer(std::vector<std::string> replies) : FakeLineServer(script_of(replies)) {
    close_after_ = replies.size();
  }

  FakeLineServer(const FakeLineServer&) = delete;
  FakeLineServer& operator=(const FakeLineServer&) = delete;

  ~FakeLineServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Ends the connection with a reset instead of a close, as a peer that drops it does; call
  // before the client connects.
  void end_with_reset() { reset_ = true; }

  // Every request line received so far, without line ends.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

 private:
  // Waits for the socket to become readable, giving up when the test is over.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!readable(listener_)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A client that stops reading must not keep the test waiting on a large reply.
    timeval limit{};
    limit.tv_sec = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string pending;
    for (std::size_t index = 0;; ++index) {
      std::size_t newline = pending.find('\n');
      while (newline == std::string::npos) {
        if (!readable(fd)) break;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        newline = pending.find('\n');
      }
      if (newline == std::string::npos) break;
      const std::string request = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
      }
      const std::optional<std::string> reply = script_(request, index);
      if (!reply || !send_all(fd, *reply) || index + 1 == close_after_) break;
    }
    if (reset_) {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
  }

  static Script script_of(std::vector<std::string> replies) {
    return [replies = std::move(replies)](const std::string&, std::size_t index) {
      return index < replies.size() ? std::optional<std::string>(replies[index]) : std::nullopt;
    };
  }

  static bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  Script script_;
  std::size_t close_after_ = SIZE_MAX;  // replies sent before closing; only the list form sets it
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reset_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace brevane_testing
