#include "net/tcp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "json_writer.hpp"
#include "line_connection.hpp"

namespace brevane_server {

using brevane_protocol::ByteSink;
using brevane_protocol::JsonWriter;
using brevane_protocol::ok_status;

namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

// Whether the client takes a reply's bytes, seen from the sending side: a send that hands some
// over, or the socket's send queue shrinking while a send waits for room. The system makes room
// only once a good part of its queue has gone, which a slow reader that never stops may take
// longer than the stall to free; so the queue is looked at in between, a few dozen times a
// stall. The kernel's TCP_USER_TIMEOUT is no stand-in: it ends a slow reader whose window opens
// a little at a time however steadily bytes go through (one taking 410 B/s through a 4 KB
// receive buffer, served here, was cut off 30 s in by it).
class ReplyProgress {
 public:
  ReplyProgress(int fd, std::chrono::seconds stall)
      : fd_(fd), stall_(stall), last_taken_(std::chrono::steady_clock::now()) {}

  // Until when a send that finds no room waits before the queue is looked at again.
  MonotonicTime next_look() const {
    return std::min(last_taken_ + stall_, std::chrono::steady_clock::now() + stall_ / kLooksPerStall);
  }

  void took() {
    last_taken_ = std::chrono::steady_clock::now();
    queued_.reset();  // what a send added makes the last look no measure
  }

  // Looks at the send queue; true once the stall has passed without a byte taken.
  bool stalled() {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) == 0) {
      if (queued_ && queued < *queued_) last_taken_ = std::chrono::steady_clock::now();
      queued_ = queued;
    }
    return std::chrono::steady_clock::now() >= last_taken_ + stall_;
  }

 private:
  static constexpr int kLooksPerStall = 30;

  int fd_;
  std::chrono::milliseconds stall_;
  MonotonicTime last_taken_;
  std::optional<int> queued_;  // the send queue's bytes at the last look, none before it
};

// Fails once `stall` has passed without the client taking a byte, counted from when the bytes
// were ready and from each byte taken since, however many sends they take.
Status write_all(int fd, std::string_view bytes, std::chrono::seconds stall) {
  ReplyProgress progress(fd, stall);
  while (!bytes.empty()) {
    BREVANE_ASSIGN_OR_RETURN(const std::optional<std::size_t> n,
                             send_before(fd, bytes.data(), bytes.size(), progress.next_look()));
    if (n) {
      progress.took();
      bytes.remove_prefix(*n);
    } else if (progress.stalled()) {
      return Error("client stopped reading: no reply byte taken for " + std::to_string(stall.count()) + " s");
    }
  }
  return ok_status();
}

class SocketSink final : public ByteSink {
 public:
  SocketSink(int fd, std::chrono::seconds stall) : fd_(fd), stall_(stall) {}
  Status write_all(std::string_view bytes) override { return brevane_server::write_all(fd_, bytes, stall_); }

 private:
  int fd_;
  std::chrono::seconds stall_;
};

Response error_reply(const std::string& message) { return Response::error(message); }

}  // namespace

Result<std::optional<std::size_t>> send_before(int fd, const char* data, std::size_t size, MonotonicTime deadline) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<std::size_t>();
    BREVANE_ASSIGN_OR_RETURN(const Readiness readiness, wait_for_socket(fd, POLLOUT, nullptr, left));
    // A thread that wakes only after the deadline, to room made meanwhile, is too late for it.
    if (readiness == Readiness::timed_out || std::chrono::steady_clock::now() >= deadline) {
      return std::optional<std::size_t>();
    }
  }
}

void close_after_reply(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[4096];
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

TransportSession::~TransportSession() {
  try {
    // The moment the pilot left, whoever holds the lock now or queued for it before.
    if (pilot) server_->departures().leave(std::move(*pilot), now_ms());
    pilot.reset();
    auto guard = server_->lock();
    // Asked under the lock, which the stop's end of every session and the close take after
    // the stop was asked for: a session ended here is stored before the close.
    if (stop_.requested()) return;
    guard->disconnect(pilot);
  } catch (...) {
    std::fputs("Could not end session: internal error\n", stderr);
  }
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void ListenAddress::Free::operator()(addrinfo* found) const { ::freeaddrinfo(found); }

namespace {

Result<addrinfo*> resolve_passive(const std::string& address) {
  BREVANE_ASSIGN_OR_RETURN(const brevane_protocol::HostPort parts, brevane_protocol::parse_host_port(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &found);
  if (rc != 0) return Error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  if (found == nullptr) return Error("could not resolve to any addresses");
  return found;
}

// A new socket of `ai`'s kind bound to its address; the errno of what failed, else 0.
int bind_socket(const addrinfo* ai, bool reuse_address, Socket& bound) {
  Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
  if (s.fd() < 0) return errno;
  const int one = 1;
  if (reuse_address && ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
  if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) return errno;
  bound = std::move(s);
  return 0;
}

Result<Socket> bind_first_address(const addrinfo* found) {
  int last_error = 0;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Socket bound;
    // Bound without SO_REUSEADDR, the port is this socket's alone until it listens: no other
    // socket binds it meanwhile, with the option or without, so that a second start on the port
    // (or both listeners given one port) fails at its bind, before its database is opened,
    // rather than at its listen after.
    last_error = bind_socket(ai, false, bound);
    // Connections of an earlier listener that linger on the port after their close (TIME_WAIT)
    // keep a socket without the option off it. With it, the port is shared with them, and with
    // any other socket bound with it that does not listen yet: the first of those to listen
    // has the port.
    if (last_error == EADDRINUSE) last_error = bind_socket(ai, true, bound);
    if (last_error == 0) return bound;
  }
  return os_error(last_error);
}

}  // namespace

Result<ListenAddress> ListenAddress::resolve(const std::string& address) {
  Result<addrinfo*> found = resolve_passive(address);
  if (!found.ok()) return std::move(found).error().context("cannot listen on " + address);
  return ListenAddress(address, *found);
}

Result<Socket> bind_port(const ListenAddress& address) {
  Result<Socket> bound = bind_first_address(address.first());
  if (!bound.ok()) return std::move(bound).error().context("cannot listen on " + address.text());
  return bound;
}

Status start_listening(const Socket& socket, const std::string& address) {
  const int one = 1;
  // The connections it accepts inherit the option, and so do not keep the next start, bound
  // with it, off the port while they linger after their close.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 || ::listen(socket.fd(), 128) != 0) {
    return os_error(errno).context("cannot listen on " + address);
  }
  return ok_status();
}

Result<Socket> bind_listener(const ListenAddress& address) {
  BREVANE_ASSIGN_OR_RETURN(Socket bound, bind_port(address));
  BREVANE_TRY(start_listening(bound, address.text()));
  return bound;
}

Result<Socket> bind_listener(const std::string& address) {
  BREVANE_ASSIGN_OR_RETURN(const ListenAddress resolved, ListenAddress::resolve(address));
  return bind_listener(resolved);
}

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "an unknown address";
}

Result<std::string> local_address(const Socket& socket) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return os_error(errno);
  return address_text(storage);
}

Status send_response(int fd, const Response& response, std::string& scratch, std::chrono::seconds stall) {
  SocketSink sink(fd, stall);
  BREVANE_TRY(brevane_protocol::write_json_to(sink, response, scratch));
  return write_all(fd, "\n", stall);
}

Status serve(Socket socket, const SharedServer& server, StopControl& stop, std::chrono::seconds idle,
             std::chrono::seconds stall) {
  // Ends before the socket, a parameter, closes: a client that sees the server close its side
  // knows that the session has ended. At the stop the stop ends it, before the database
  // closes; no command that could see it runs meanwhile.
  TransportSession session(server, stop);
  const int fd = socket.fd();
  // The cut-off at the end of the stop's grace shuts the socket.
  const StopControl::Watch watch(stop, fd, StopControl::Role::connection);
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return os_error(errno);

  char buffer[8192];
  std::size_t start = 0;
  std::size_t end = 0;
  std::string line;
  std::string reply;  // the staging buffer of every reply on this connection
  bool answered = false;
  for (;;) {
    if (start == end) {
      BREVANE_ASSIGN_OR_RETURN(const Readiness readiness, wait_for_socket(fd, POLLIN, &stop, idle));
      if (readiness == Readiness::timed_out) return Error("idle for " + std::to_string(idle.count()) + " s");
      // At the stop, a connection waiting for its next request ends cleanly, as after an
      // over-long line. One that was never answered has no reply to keep from a reset, and
      // its client, silent, must not hold up the stop for the drain.
      if (readiness == Readiness::stopped) {
        if (answered) close_after_reply(fd);
        return ok_status();
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return os_error(errno);
      }
      if (n == 0) return ok_status();
      start = 0;
      end = static_cast<std::size_t>(n);
    }
    const void* newline = std::memchr(buffer + start, '\n', end - start);
    const std::size_t take =
        newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - (buffer + start)) + 1
                           : end - start;
    if (line.size() + take > MAX_REQUEST_LINE_BYTES) {
      BREVANE_TRY(send_response(fd, error_reply("request exceeds 16384 bytes"), reply, stall));
      close_after_reply(fd);
      return ok_status();
    }
    line.append(buffer + start, take);
    start += take;
    if (newline == nullptr) continue;
    // A request read after the stop is not run: its client sees the connection end without a
    // reply, as at a kill, and nothing of it is stored. What it sent after the request is
    // drained, so that the replies already written reach it before the end of the stream.
    if (stop.requested()) {
      close_after_reply(fd);
      return ok_status();
    }

    answered = true;
    auto request = brevane_protocol::read_request_json(line);
    line.clear();
    if (!request.ok()) {
      BREVANE_TRY(send_response(fd, error_reply("invalid request JSON or command schema"), reply, stall));
      continue;
    }
    std::optional<Response> response;
    {
      auto guard = server->lock();
      // Queued on the lock when the stop came, it has not begun: it is not run either.
      if (!stop.requested()) {
        if (guard.poisoned()) return Error("server state lock poisoned");
        response = guard->handle(session.pilot, std::move(request).value());
      }
    }
    if (!response) {
      close_after_reply(fd);
      return ok_status();
    }
    BREVANE_TRY(send_response(fd, *response, reply, stall));
  }
}

void run_accept_loop(const Socket& listener, const SharedServer& server, const std::shared_ptr<SessionSlots>& slots,
                     const std::shared_ptr<StopControl>& stop) {
  const StopControl::Watch watch(*stop, listener.fd(), StopControl::Role::listener);
  for (;;) {
    Socket client(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (stop->requested()) return;
    if (client.fd() < 0) continue;
    if (!slots->try_take()) continue;  // closes the socket without a word
    auto body = [client = std::move(client), server, slots, stop]() mutable {
      try {
        Status status = serve(std::move(client), server, *stop);
        // Connections cut off by the stop end as it meant them to.
        if (!status.ok() && !stop->requested()) {
          std::fprintf(stderr, "Connection ended: %s\n", status.error().message().c_str());
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Connection ended: %s\n", e.what());
      } catch (...) {
        std::fputs("Connection ended: internal error\n", stderr);
      }
      slots->release();
    };
    // A connection whose thread cannot start is dropped; the server itself keeps serving.
    if (!spawn_detached(std::move(body))) slots->release();
  }
}

std::thread start_tick_thread(const SharedServer& server, const std::shared_ptr<SimulationHeartbeat>& heartbeat,
                              const std::shared_ptr<StopControl>& stop) {
  auto body = [server, heartbeat, stop]() {
    for (;;) {
      if (stop->wait_for(std::chrono::milliseconds(100))) return;
      try {
        auto guard = server->lock();
        // A tick queued on the lock when the stop came does not begin either.
        if (guard.poisoned() || stop->requested()) return;
        Status status = guard->tick();
        if (!status.ok()) {
          std::fprintf(stderr, "Flight tick failed: %s\n", status.error().message().c_str());
          continue;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - heartbeat->started);
        heartbeat->last_tick.store(static_cast<std::uint64_t>(elapsed.count()) + 1);
      } catch (const std::exception& e) {
        // The guard has poisoned the lock; the next round ends the thread.
        std::fprintf(stderr, "Flight tick failed: %s\n", e.what());
      } catch (...) {
        std::fputs("Flight tick failed: internal error\n", stderr);
      }
    }
  };
  std::optional<std::thread> thread = spawn(std::move(body));
  if (!thread) std::abort();
  return std::move(*thread);
}

}  // namespace brevane_server
