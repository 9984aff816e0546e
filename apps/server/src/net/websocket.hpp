// The public WebSocket front end: its listener thread, the deadlines and byte budget beneath
// the protocol, the handshake's own checks and answers, the readiness answer, the token
// buckets, and the message loop with its admission checks, strikes and capped replies.
// Boost.Beast stays inside websocket.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "result.hpp"
#include "frame/server_lock.hpp"
#include "net/rate_limits.hpp"
#include "net/stop.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"

namespace brevane_server {

// Bytes that the HTTP head and the handshake may take, and the most a message or frame may.
inline constexpr std::uint64_t HANDSHAKE_BUDGET_BYTES = 16384;
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16384;
// Refused `connect` requests that a connection may make; the next one closes it.
inline constexpr std::uint32_t MAX_CONNECT_STRIKES = 4;
// The most a reply may take to be written, counted from when it is ready.
inline constexpr std::chrono::seconds REPLY_TIME{10};

// The monotonic clock of the rate limits; tests drive it by hand.
using MonotonicClock = std::function<MonotonicTime()>;

using SharedLimits = std::shared_ptr<PoisonableLock<Limits>>;

// What every WebSocket connection shares with the listener.
struct PublicFrontEnd {
  SharedServer server;
  SharedLimits limits;
  std::shared_ptr<const std::vector<std::string>> origins;  // compared byte for byte
  std::shared_ptr<SimulationHeartbeat> heartbeat;
  std::shared_ptr<const tls::Identity> identity;  // none: the listener speaks plain text
  std::uint64_t public_pilot_cap = 256;
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds reply_time = REPLY_TIME;  // shorter in tests
  std::shared_ptr<StopControl> stop = std::make_shared<StopControl>();
};

// The byte stream beneath the WebSocket protocol: absolute read and write deadlines over the
// connection's transport, and a budget of bytes while the head and handshake are read.
class DeadlineStream {
 public:
  DeadlineStream(Transport& transport, MonotonicTime deadline)
      : read_deadline(deadline), write_deadline(deadline), transport_(transport) {}

  std::optional<std::uint64_t> budget = HANDSHAKE_BUDGET_BYTES;  // none: unlimited
  MonotonicTime read_deadline;
  MonotonicTime write_deadline;

  // One read within the deadline and the budget; 0 at the end of the stream.
  Result<std::size_t> read_some(char* data, std::size_t size);
  // One write within the deadline.
  Result<std::size_t> write_some(const char* data, std::size_t size);
  Status write_all(std::string_view bytes);

 private:
  Transport& transport_;
};

// Whether the tick thread has succeeded within the last 3000 ms.
bool simulation_ready(const SimulationHeartbeat& heartbeat, MonotonicTime now);
// Whether an HTTP head asks for the readiness answer.
bool is_readiness_request(std::string_view head);
// The whole HTTP answer to "GET /health".
std::string readiness_answer(bool ready);

// What the handshake check looks at in an upgrade request.
struct UpgradeRequest {
  std::string target;
  std::optional<std::string> origin;  // the first Origin header
  // GET, HTTP/1.1, a Host, "Connection: Upgrade", "Upgrade: websocket", version 13 and a key.
  bool well_formed = false;
};

// Reads one complete HTTP request head; an error when it is no HTTP request at all.
Result<UpgradeRequest> parse_upgrade_request(std::string_view head);

// The HTTP error answer of a refused handshake: status line, no header, the text.
std::string reject(int status, std::string_view text);

// The path must be exactly "/ws" without any query, and an Origin, when given, one of the
// allowed ones byte for byte. The refusal's answer, or none when the request is accepted.
std::optional<std::string> check_websocket_request(const UpgradeRequest& request,
                                                   const std::vector<std::string>& origins);

enum class MessageKind { text, binary, ping, pong, close };

struct Message {
  MessageKind kind = MessageKind::text;
  std::string data;
};

// The WebSocket protocol beneath the message loop: Beast over a DeadlineStream in the
// program, a script in the tests.
class MessageChannel {
 public:
  // Sees every ping, pong and close frame that arrives while a read waits for a message;
  // false stops the read.
  using ControlObserver = std::function<bool(MessageKind)>;

  virtual ~MessageChannel() = default;
  // The next text or binary message, or `close` once the peer's close frame was answered.
  virtual Result<Message> read(const ControlObserver& on_control) = 0;
  virtual Status send_text(std::string_view text) = 0;
  // A close frame without status code; the peer's answer is not waited for, a failure not
  // reported.
  virtual void send_close() = 0;
  // A close frame with the status 1001, "going away": the server is stopping. The peer's answer
  // is not waited for; a failure is the connection's, since nothing else tells its client that
  // the server stopped.
  virtual Status send_going_away() = 0;
};

// Serves the messages of one open connection from `address` until it ends: rate limits,
// admission checks, the server, the capped replies and the connect strikes. `pilot` is the
// session's.
Status run_message_loop(MessageChannel& channel, const PublicFrontEnd& front, const ClientAddress& address,
                        PilotSlot& pilot);

// Serves one accepted WebSocket connection from `address` until it ends.
Status serve_ws(Socket socket, const PublicFrontEnd& front, const ClientAddress& address);

// Whether a new socket from `address` is served: first its address's own budget, so that an
// address over it spends nothing shared, then the shared accept bucket, then a session slot
// outside the private reserve. A served connection ends with `end_connection`.
bool admit_connection(const PublicFrontEnd& front, SessionSlots& slots, const ClientAddress& address);
void end_connection(const PublicFrontEnd& front, SessionSlots& slots, const ClientAddress& address);

// Starts the WebSocket listener thread, which ends once the stop is asked for; none when it
// cannot start.
std::optional<std::thread> start_ws_listener(Socket listener, const PublicFrontEnd& front,
                                             const std::shared_ptr<SessionSlots>& slots);

}  // namespace brevane_server
