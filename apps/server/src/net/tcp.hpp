// The plain TCP side of the server: listening, the accept loop, the line protocol of one
// connection and the tick thread, each ending at the operator's stop; and what the WebSocket
// listener shares with it: the session slots, a connection's session, thread start, a send
// bounded by a deadline and the graceful close after a final answer.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "reply.hpp"
#include "result.hpp"
#include "frame/server.hpp"
#include "frame/server_lock.hpp"
#include "net/stop.hpp"

namespace brevane_server {

using SharedServer = std::shared_ptr<ServerLock>;
using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 16384;
inline constexpr std::uint64_t MAX_LIVE_CONNECTIONS = 64;
// Slots that WebSocket connections never take, so that the operator's line-protocol tools
// get in however many public clients there are.
inline constexpr std::uint64_t PRIVATE_RESERVED_SLOTS = 8;

// Whether the simulation is advancing: 0 until a tick succeeds, then 1 + the whole
// milliseconds from `started` to the end of the last successful tick.
struct SimulationHeartbeat {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> last_tick{0};
};

// Live client connections across both listeners.
class SessionSlots {
 public:
  // Takes a slot unless all are in use.
  bool try_take() { return try_take_below(MAX_LIVE_CONNECTIONS); }
  // Takes a slot for a WebSocket connection, outside the private reserve.
  bool try_take_public() { return try_take_below(MAX_LIVE_CONNECTIONS - PRIVATE_RESERVED_SLOTS); }
  void release() { count_.fetch_sub(1); }
  std::uint64_t live() const { return count_.load(); }

 private:
  // The count before the increment decides, so two concurrent takers never both pass the limit.
  bool try_take_below(std::uint64_t limit) {
    if (count_.fetch_add(1) >= limit) {
      count_.fetch_sub(1);
      return false;
    }
    return true;
  }

  std::atomic<std::uint64_t> count_{0};
};

// An open socket, closed when the object dies.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A listen address "host:port", resolved: the start-up checks and binds every address before
// it opens the database, and listens on them once it is open.
class ListenAddress {
 public:
  // The port is digits only; every failure names the address as given.
  static Result<ListenAddress> resolve(const std::string& address);

  const std::string& text() const { return text_; }
  // The resolved addresses, in the resolver's order.
  const addrinfo* first() const { return found_.get(); }

 private:
  struct Free {
    void operator()(addrinfo* found) const;
  };
  ListenAddress(std::string text, addrinfo* found) : text_(std::move(text)), found_(found) {}

  std::string text_;
  std::unique_ptr<addrinfo, Free> found_;
};

// Binds a socket to the first resolved address that binds, without listening: the port is
// held, and a client that connects to it is refused at once, until `start_listening`. A
// failure names the address as given.
Result<Socket> bind_port(const ListenAddress& address);
// Lets clients connect to a socket bound by `bind_port`; a failure names `address`, as given.
Status start_listening(const Socket& socket, const std::string& address);
// Binds and listens at once.
Result<Socket> bind_listener(const ListenAddress& address);
// Resolves "host:port", then binds and listens as above.
Result<Socket> bind_listener(const std::string& address);
// A socket address as "127.0.0.1:7777" or "[::1]:7777": the socket's own, or any.
Result<std::string> local_address(const Socket& socket);
std::string address_text(const sockaddr_storage& address);

// One served connection's session: the pilot it is logged in as. When it ends, the session joins
// the departures at once, without the server lock, so that whatever gets the world next ends it
// before it advances the world; then, under the lock (even a poisoned one), its own end stores
// it, unless that is done already. From the stop on, the stop ends every session itself, all at
// once, before the database closes.
class TransportSession {
 public:
  TransportSession(const SharedServer& server, const StopControl& stop) : server_(server), stop_(stop) {}
  TransportSession(const TransportSession&) = delete;
  TransportSession& operator=(const TransportSession&) = delete;
  ~TransportSession();
  PilotSlot pilot;

 private:
  SharedServer server_;
  const StopControl& stop_;
};

// Starts `body` on a thread; none, after reporting it, when the thread cannot start.
template <class F>
std::optional<std::thread> spawn(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    return std::nullopt;
  }
}

// Starts `body` on a detached thread; false, after reporting it, when the thread cannot start.
template <class F>
bool spawn_detached(F&& body) {
  std::optional<std::thread> thread = spawn(std::forward<F>(body));
  if (!thread) return false;
  thread->detach();
  return true;
}

// One send of at most `size` bytes to `fd`, waiting for the system to take some until
// `deadline`: how many it took, at least one; none when the deadline came first.
Result<std::optional<std::size_t>> send_before(int fd, const char* data, std::size_t size, MonotonicTime deadline);

// Closes the sending side after a final answer and drains what the peer still sends until it
// ends its side, briefly: the kernel would reset the connection, and drop the answer, if unread
// bytes were still queued when the socket closes, or arrived after.
void close_after_reply(int fd);

// A plain TCP connection that sends nothing for this long is closed.
inline constexpr std::chrono::seconds IDLE_CLOSE{120};
// A plain TCP connection whose client takes no byte of a reply for this long is cut off.
inline constexpr std::chrono::seconds STALL_CLOSE{30};

// Writes the reply's compact JSON and one line feed, staging it in `scratch`, which the
// connection keeps so that its replies reuse one buffer. It fails once `stall` passes without
// the system taking a byte of the reply while it waits to: counted from the last byte taken,
// across all the sends it takes.
Status send_response(int fd, const Response& response, std::string& scratch, std::chrono::seconds stall);

// Serves one accepted plain TCP connection until it ends, or, once the stop is asked for, until
// the request it is handling is answered; then its stream ends cleanly after the last reply.
// `idle` and `stall` are IDLE_CLOSE and STALL_CLOSE but in tests.
Status serve(Socket socket, const SharedServer& server, StopControl& stop, std::chrono::seconds idle = IDLE_CLOSE,
             std::chrono::seconds stall = STALL_CLOSE);

// The main thread's accept loop; returns once the stop is asked for.
void run_accept_loop(const Socket& listener, const SharedServer& server, const std::shared_ptr<SessionSlots>& slots,
                     const std::shared_ptr<StopControl>& stop);

// Starts the tick thread: a tick every 100 ms until the stop is asked for or the server lock
// is poisoned.
std::thread start_tick_thread(const SharedServer& server, const std::shared_ptr<SimulationHeartbeat>& heartbeat,
                              const std::shared_ptr<StopControl>& stop);

}  // namespace brevane_server
