#include "net/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include "file_io.hpp"
#include "reply.hpp"
#include "request.hpp"

namespace brevane_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using brevane_protocol::ok_status;

namespace {

constexpr auto HANDSHAKE_TIME = std::chrono::seconds(5);
constexpr auto MESSAGE_TIME = std::chrono::seconds(30);
constexpr std::uint64_t READY_WITHIN_MS = 3000;

MonotonicTime now() { return std::chrono::steady_clock::now(); }

// The path of an origin-form or absolute-form request target.
std::string_view target_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return target;
    const auto path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  return target.substr(0, target.find('?'));
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A server frame (unmasked, final) built by hand, for the two cases Beast does not serve: a
// close frame that does not wait for the peer's, and a reply after a read that was stopped.
std::string server_frame(unsigned char opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    frame.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  frame.append(payload);
  return frame;
}

// A close frame's payload: the status code (1001 "going away", say), big-endian, and no reason.
std::string close_payload(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

using HeadRequest = http::request<http::empty_body>;

std::optional<HeadRequest> parse_head(std::string_view head) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(HANDSHAKE_BUDGET_BYTES));
  parser.eager(false);
  error_code error;
  parser.put(asio::buffer(head.data(), head.size()), error);
  if (error || !parser.is_header_done()) return std::nullopt;
  return parser.release();
}

bool has_token(const HeadRequest& request, http::field field, std::string_view token) {
  const auto found = request.find(field);
  return found != request.end() && http::token_list{found->value()}.exists(beast::string_view(token.data(), token.size()));
}

// Whether the bytes read so far can open an HTTP request: its method, a token, or the empty
// lines a server may skip before it. Anything else (a line-protocol request, a TLS hello) is
// answered at once, rather than left waiting out the handshake's deadline with no word.
bool can_open_http_request(std::string_view head) {
  if (head.empty()) return true;
  const char c = head.front();
  return c == '\r' || c == '\n' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_base64_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The base64 of exactly 16 bytes: 22 digits and two "=".
bool is_websocket_nonce(std::string_view key) {
  constexpr std::size_t DIGITS = 22;
  return key.size() == DIGITS + 2 && key.substr(DIGITS) == "==" &&
         std::all_of(key.begin(), key.begin() + DIGITS, is_base64_digit);
}

// What Beast's own accept refuses with an HTTP answer of its own, so that a request passing
// here is never answered by anyone but us; and a key that is not one 16-byte nonce, which
// Beast would take.
bool is_well_formed(const HeadRequest& request) {
  if (request.version() != 11 || request.method() != http::verb::get) return false;
  if (request.find(http::field::host) == request.end()) return false;
  if (!has_token(request, http::field::connection, "upgrade")) return false;
  if (!has_token(request, http::field::upgrade, "websocket")) return false;
  if (request.count(http::field::sec_websocket_key) != 1) return false;
  const auto key = request.find(http::field::sec_websocket_key);
  if (!is_websocket_nonce(std::string_view(key->value().data(), key->value().size()))) return false;
  const auto version = request.find(http::field::sec_websocket_version);
  return version != request.end() && version->value() == "13";
}

UpgradeRequest describe(const HeadRequest& request) {
  UpgradeRequest upgrade;
  upgrade.target = std::string(request.target());
  const auto origin = request.find(http::field::origin);
  if (origin != request.end()) upgrade.origin = std::string(origin->value());
  upgrade.well_formed = is_well_formed(request);
  return upgrade;
}

// The DeadlineStream as Beast's synchronous stream. Beast sees only error codes; the error
// they stand for is kept here.
class BeastStream {
 public:
  using executor_type = asio::io_context::executor_type;

  BeastStream(DeadlineStream& stream, asio::io_context& io) : stream_(&stream), io_(&io) {}

  executor_type get_executor() { return io_->get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    if (stopped) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      auto n = stream_->read_some(static_cast<char*>(buffer.data()), buffer.size());
      if (!n.ok()) return fail(std::move(n).error(), ec);
      if (*n == 0) ec = asio::error::eof;
      return *n;
    }
    return 0;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    if (stopped) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      auto n = stream_->write_some(static_cast<const char*>(buffer.data()), buffer.size());
      if (!n.ok()) return fail(std::move(n).error(), ec);
      return *n;
    }
    return 0;
  }

  // The throwing forms complete the SyncStream concept; Beast is only ever called with error
  // codes here.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The error behind Beast's code: ours when the stream failed, else Beast's own words.
  Error error_for(const error_code& ec) {
    if (failure) return *std::exchange(failure, std::nullopt);
    return Error(ec.message());
  }

  std::optional<Error> failure;
  bool stopped = false;  // set by the message loop to end a read from within a control frame

 private:
  std::size_t fail(Error error, error_code& ec) {
    failure = std::move(error);
    ec = asio::error::connection_aborted;
    return 0;
  }

  DeadlineStream* stream_;
  asio::io_context* io_;
};

// The connection is closed by its owner after the loop; Beast has nothing to tear down.
void teardown(beast::role_type, BeastStream&, error_code& ec) { ec = {}; }

using WebSocket = beast::websocket::stream<BeastStream, false>;

MessageKind control_kind(beast::websocket::frame_type frame) {
  switch (frame) {
    case beast::websocket::frame_type::ping:
      return MessageKind::ping;
    case beast::websocket::frame_type::pong:
      return MessageKind::pong;
    case beast::websocket::frame_type::close:
      break;
  }
  return MessageKind::close;
}

// Messages over Beast. Every read starts a round with a fresh read deadline; pongs and the
// closing answer are written by Beast during the read. Each frame the server writes gets the
// reply time from when it is ready to go, so that a command that waited long for its turn still
// has its whole time for its reply.
class BeastChannel final : public MessageChannel {
 public:
  BeastChannel(WebSocket& ws, DeadlineStream& stream, std::chrono::milliseconds reply_time)
      : ws_(ws), stream_(stream), reply_time_(reply_time) {}

  Result<Message> read(const ControlObserver& on_control) override {
    start_round();
    BeastStream& adapter = ws_.next_layer();
    ws_.control_callback([&](beast::websocket::frame_type frame, beast::string_view) {
      if (!on_control(control_kind(frame))) {
        adapter.stopped = true;
        return;
      }
      start_round();
      frame_ready();
    });
    beast::flat_buffer buffer;
    error_code ec;
    ws_.read(buffer, ec);
    ws_.control_callback();
    // A message that was already buffered can complete a stopped read; Beast may write again.
    adapter.stopped = false;
    if (ec == beast::websocket::error::closed) return Message{MessageKind::close, {}};
    if (ec) return adapter.error_for(ec);
    return Message{ws_.got_text() ? MessageKind::text : MessageKind::binary, beast::buffers_to_string(buffer.data())};
  }

  Status send_text(std::string_view text) override {
    frame_ready();
    // A read stopped from within a control frame leaves Beast unable to write.
    if (!ws_.is_open()) return stream_.write_all(server_frame(0x1, text));
    ws_.text(true);
    error_code ec;
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    if (ec) return ws_.next_layer().error_for(ec);
    return ok_status();
  }

  void send_close() override {
    frame_ready();
    (void)stream_.write_all(server_frame(0x8, {}));
  }
  Status send_going_away() override {
    frame_ready();
    return stream_.write_all(server_frame(0x8, close_payload(beast::websocket::close_code::going_away)));
  }

 private:
  void start_round() {
    stream_.read_deadline = now() + MESSAGE_TIME;
    stream_.write_deadline = stream_.read_deadline + reply_time_;
  }
  void frame_ready() { stream_.write_deadline = now() + reply_time_; }

  WebSocket& ws_;
  DeadlineStream& stream_;
  std::chrono::milliseconds reply_time_;
};

// One open connection's rounds: its own buckets and strikes, the shared ones and the server.
class PublicConnection {
 public:
  PublicConnection(MessageChannel& channel, const PublicFrontEnd& front, const ClientAddress& address,
                   PilotSlot& pilot)
      : channel_(channel),
        front_(front),
        address_(address),
        pilot_(pilot),
        messages_(60, 30, front.clock()),
        exports_(1, 1.0 / 30, front.clock()) {}

  Status run() {
    for (;;) {
      std::optional<Charge> refused;
      auto observer = [&](MessageKind kind) {
        const Charge charge = charge_message();
        if (charge == Charge::taken) return true;
        if (!refused) refused = charge;
        // The peer is leaving anyway: its close frame is answered all the same.
        return kind == MessageKind::close;
      };
      auto message = channel_.read(observer);
      if (message.ok() && message->kind == MessageKind::close) {
        if (refused == Charge::budget_unavailable) return Error("budget unavailable");
        return ok_status();
      }
      if (refused) return end_refused(*refused);
      // As on the line protocol, a message read after the stop is not run. A read that the stop
      // ended, or any read then, ends the connection with a close frame after the last reply.
      if (front_.stop->requested()) return channel_.send_going_away();
      if (!message.ok()) return std::move(message).error();
      const Charge charge = charge_message();
      if (charge != Charge::taken) return end_refused(charge);
      if (message->kind == MessageKind::binary) {
        BREVANE_TRY(send(Response::error("only JSON text messages are supported")));
        channel_.send_close();
        return ok_status();
      }
      BREVANE_ASSIGN_OR_RETURN(const After after, serve_text(message->data));
      if (after == After::going_away) return channel_.send_going_away();
      if (after == After::close) {
        channel_.send_close();
        return ok_status();
      }
    }
  }

 private:
  enum class Charge { taken, rate_exceeded, budget_unavailable };
  // What follows a text message: the next one, a close frame, or at the stop a close frame
  // 1001 "going away" without a reply, the message not run.
  enum class After { go_on, close, going_away };

  // One message's tokens: the connection's bucket first, then its address's, then the shared
  // one; a refusal spends nothing further on.
  Charge charge_message() {
    const MonotonicTime at = front_.clock();
    if (!messages_.take(at)) return Charge::rate_exceeded;
    auto limits = front_.limits->lock();
    if (limits.poisoned()) return Charge::budget_unavailable;
    if (!limits->addresses.take(address_, AddressBucket::messages, at)) return Charge::rate_exceeded;
    return limits->messages.take(at) ? Charge::taken : Charge::rate_exceeded;
  }

  Status end_refused(Charge charge) {
    if (charge == Charge::budget_unavailable) return Error("budget unavailable");
    BREVANE_TRY(send(Response::error("public request rate exceeded")));
    channel_.send_close();
    return ok_status();
  }

  // One text message, and what follows it.
  Result<After> serve_text(std::string_view text) {
    auto request = brevane_protocol::read_request_json_text(text);
    if (!request.ok()) {
      BREVANE_TRY(send(Response::error("invalid request JSON or command schema")));
      return After::go_on;
    }
    if (request->is<Request::ExportLedger>()) {
      BREVANE_ASSIGN_OR_RETURN(const bool allowed, take_export());
      if (!allowed) {
        BREVANE_TRY(send(Response::error("public ledger export rate exceeded; retry later")));
        return After::go_on;
      }
    }
    const bool connect = request->is<Request::Connect>();
    BREVANE_ASSIGN_OR_RETURN(std::optional<Response> reply, answer(std::move(request).value()));
    if (!reply) return After::going_away;
    BREVANE_TRY(send(*reply));
    if (connect && !reply->ok) ++strikes_;
    return strikes_ <= MAX_CONNECT_STRIKES ? After::go_on : After::close;
  }

  // The connection's export token, then its address's and the shared one; the first stays
  // spent when one of the others is refused.
  Result<bool> take_export() {
    const MonotonicTime at = front_.clock();
    if (!exports_.take(at)) return false;
    auto limits = front_.limits->lock();
    if (limits.poisoned()) return Error("budget unavailable");
    return limits->take_export(address_, at);
  }

  // The reply to one request, under the server lock; none when the stop came while it waited
  // for the lock: it has not begun, and is not run.
  Result<std::optional<Response>> answer(Request request) {
    auto server = front_.server->lock();
    if (front_.stop->requested()) return std::optional<Response>();
    if (server.poisoned()) return Error("server state lock poisoned");
    BREVANE_ASSIGN_OR_RETURN(Response reply, admit_and_run(*server, std::move(request)));
    return std::optional<Response>(std::move(reply));
  }

  // The public admission check, the registration limits (the address's, then the shared one)
  // for a new pilot, then the server itself; under the server lock.
  Result<Response> admit_and_run(Server& server, Request request) {
    auto admitted = server.check_public_request(pilot_, request, front_.public_pilot_cap);
    if (!admitted.ok()) return Response::error(admitted.error().message());
    const bool registering = *admitted;
    if (registering) {
      auto limits = front_.limits->lock();
      if (limits.poisoned()) return Error("budget unavailable");
      if (!limits->take_registration(address_, front_.clock())) {
        return Response::error("public registration rate exceeded; retry later");
      }
    }
    Response reply = server.handle(pilot_, std::move(request));
    // Only a connect that created its pilot keeps the tokens: one refused for its own reasons
    // (protocol version, name) must not let a client spend the sign-ups of everyone else, nor
    // its own. No other registration can come in between, as they are all taken under the
    // server lock.
    if (registering && !reply.ok) {
      auto limits = front_.limits->lock();
      if (!limits.poisoned()) limits->give_back_registration(address_);
    }
    return reply;
  }

  // The reply's text goes through buffers the connection keeps, so that a snapshot a client
  // polls for does not allocate and free its text at every request. Beyond kKeptReplyBytes
  // (a ledger export, a world of many pilots) they are given back, which bounds what 64 idle
  // connections hold.
  Status send(const Response& reply) {
    brevane_protocol::write_capped_response(reply, reply_text_, reply_scratch_);
    const Status sent = channel_.send_text(reply_text_);
    release_if_large(reply_text_);
    release_if_large(reply_scratch_);
    return sent;
  }

  static void release_if_large(std::string& buffer) {
    if (buffer.capacity() > kKeptReplyBytes) std::string().swap(buffer);
  }

  static constexpr std::size_t kKeptReplyBytes = std::size_t{1} << 20;

  MessageChannel& channel_;
  const PublicFrontEnd& front_;
  const ClientAddress& address_;
  PilotSlot& pilot_;
  Bucket messages_;
  Bucket exports_;
  std::uint32_t strikes_ = 0;
  std::string reply_text_;
  std::string reply_scratch_;
};

Error handshake_rejected() { return Error("WebSocket handshake rejected"); }

// The handshake from a complete head, then the message loop.
Status serve_websocket(DeadlineStream& stream, const std::string& head, const PublicFrontEnd& front,
                       const ClientAddress& address) {
  // A client must wait for the answer before it sends frames.
  if (head.find("\r\n\r\n") + 4 != head.size()) return handshake_rejected();
  std::optional<HeadRequest> request = parse_head(head);
  if (!request) return handshake_rejected();
  const UpgradeRequest upgrade = describe(*request);
  if (!upgrade.well_formed) return handshake_rejected();
  if (auto refusal = check_websocket_request(upgrade, *front.origins)) {
    (void)stream.write_all(*refusal);
    return handshake_rejected();
  }

  asio::io_context io(1);
  WebSocket ws(stream, io);
  ws.read_message_max(MAX_MESSAGE_BYTES);
  ws.auto_fragment(false);
  // The 101 answer names no library and version for a scanner to match against. Beast adds its
  // own when the answer has no Server field, so it gets the program's bare name.
  ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::response_type& answer) { answer.set(http::field::server, "brevane-server"); }));
  error_code ec;
  ws.accept(*request, ec);
  if (ec) return handshake_rejected();
  stream.budget.reset();

  TransportSession session(front.server, *front.stop);
  BeastChannel channel(ws, stream, front.reply_time);
  return run_message_loop(channel, front, address, session.pilot);
}

Result<std::optional<std::string>> read_head(DeadlineStream& stream) {
  std::string head;
  char chunk[1024];
  for (;;) {
    BREVANE_ASSIGN_OR_RETURN(const std::size_t n, stream.read_some(chunk, sizeof chunk));
    if (n == 0) return std::optional<std::string>();
    const std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(chunk, n);
    if (head.find("\r\n\r\n", from) != std::string::npos || !can_open_http_request(head)) {
      return std::optional<std::string>(std::move(head));
    }
  }
}

// The connection's HTTP head, then the answer it asks for. `answered` says whether a whole head
// came, or a first byte that no HTTP request (or, at a TLS listener, no TLS record) starts with,
// after which the client may have been told something.
Status serve_transport(Transport& transport, const PublicFrontEnd& front, const ClientAddress& address,
                       bool& answered) {
  DeadlineStream stream(transport, now() + HANDSHAKE_TIME);
  // As web servers answer plain HTTP sent to their HTTPS port: its client can tell the port
  // from a full server, which closes without a word.
  if (transport.plain_text_at_tls()) {
    answered = true;
    (void)stream.write_all(
        reject(400, "this port speaks TLS; use wss:// for the WebSocket endpoint /ws, https:// for /health"));
    return Error("not a TLS client: answered 400 Bad Request");
  }
  BREVANE_ASSIGN_OR_RETURN(std::optional<std::string> head, read_head(stream));
  if (!head) return ok_status();
  answered = true;
  if (!can_open_http_request(*head)) {
    (void)stream.write_all(reject(400, "not an HTTP request; the WebSocket endpoint is /ws"));
    return handshake_rejected();
  }
  if (is_readiness_request(*head)) return stream.write_all(readiness_answer(simulation_ready(*front.heartbeat, now())));
  return serve_websocket(stream, *head, front, address);
}

Status serve_connection(Socket socket, const PublicFrontEnd& front, const ClientAddress& address) {
  const int one = 1;
  if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return brevane_protocol::system_error(errno);
  }
  const int fd = socket.fd();
  // At the stop, a connection waiting for its client's bytes, in the TLS handshake, the HTTP head
  // or between messages, reads the end of its stream.
  BREVANE_ASSIGN_OR_RETURN(std::optional<Transport> transport,
                           Transport::accept(std::move(socket), front.identity.get(), HANDSHAKE_TIME, front.stop.get()));
  if (!transport) return ok_status();
  // The cut-off at the end of the stop's grace shuts the socket.
  const StopControl::Watch watch(*front.stop, fd, StopControl::Role::connection);
  bool answered = false;
  Status status = serve_transport(*transport, front, address, answered);
  transport->close();
  // Only an answer needs the drain, which a client that stays silent would hold up to its end:
  // a connection that ended before its head was whole was told nothing.
  if (answered) close_after_reply(fd);
  return status;
}

void run_ws_listener(const Socket& listener, const PublicFrontEnd& front, const std::shared_ptr<SessionSlots>& slots) {
  const StopControl::Watch watch(*front.stop, listener.fd(), StopControl::Role::listener);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    Socket client(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    if (front.stop->requested()) return;
    if (client.fd() < 0) continue;
    const ClientAddress address = ClientAddress::of(reinterpret_cast<const sockaddr*>(&peer), peer_length);
    if (!admit_connection(front, *slots, address)) continue;  // closes the socket
    auto body = [client = std::move(client), front, slots, address, peer]() mutable {
      const Status served = serve_ws(std::move(client), front, address);
      // Connections cut off by the stop end as it meant them to.
      if (!served.ok() && !front.stop->forced()) {
        std::fprintf(stderr, "WebSocket connection ended for %s: %s\n", address_text(peer).c_str(),
                     served.error().joined().c_str());
      }
      end_connection(front, *slots, address);
    };
    // A connection whose thread cannot start is dropped; the listener goes on.
    if (!spawn_detached(std::move(body))) end_connection(front, *slots, address);
  }
}

}  // namespace

Result<std::size_t> DeadlineStream::read_some(char* data, std::size_t size) {
  if (now() >= read_deadline) return Error("message deadline");
  transport_.socket().read_deadline = read_deadline;
  transport_.socket().write_deadline = write_deadline;
  if (budget && *budget == 0) return Error("handshake too large");
  const std::size_t limit = budget ? static_cast<std::size_t>(std::min<std::uint64_t>(size, *budget)) : size;
  BREVANE_ASSIGN_OR_RETURN(const std::size_t n, transport_.read_some(data, limit));
  if (budget) *budget -= n;
  return n;
}

Result<std::size_t> DeadlineStream::write_some(const char* data, std::size_t size) {
  if (now() >= write_deadline) return Error("write deadline");
  transport_.socket().read_deadline = read_deadline;
  transport_.socket().write_deadline = write_deadline;
  return transport_.write_some(data, size);
}

Status DeadlineStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    BREVANE_ASSIGN_OR_RETURN(const std::size_t n, write_some(bytes.data(), bytes.size()));
    if (n == 0) return Error("write zero");
    bytes.remove_prefix(n);
  }
  return ok_status();
}

bool simulation_ready(const SimulationHeartbeat& heartbeat, MonotonicTime at) {
  const std::uint64_t last_tick = heartbeat.last_tick.load();
  if (last_tick == 0) return false;
  const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(at - heartbeat.started).count();
  const std::uint64_t elapsed = since_start < 0 ? 0 : static_cast<std::uint64_t>(since_start);
  const std::uint64_t age = elapsed > last_tick - 1 ? elapsed - (last_tick - 1) : 0;
  return age <= READY_WITHIN_MS;
}

bool is_readiness_request(std::string_view head) { return head.rfind("GET /health HTTP/1.1\r\n", 0) == 0; }

std::string readiness_answer(bool ready) {
  const std::string_view status = ready ? "200 OK" : "503 Service Unavailable";
  const std::string_view body = ready ? R"({"simulation_ready":true})" : R"({"simulation_ready":false})";
  std::string answer = "HTTP/1.1 ";
  answer.append(status);
  answer.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  answer.append(std::to_string(body.size()));
  answer.append("\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
  answer.append(body);
  return answer;
}

Result<UpgradeRequest> parse_upgrade_request(std::string_view head) {
  std::optional<HeadRequest> request = parse_head(head);
  if (!request) return Error("malformed HTTP request head");
  return describe(*request);
}

std::string reject(int status, std::string_view text) {
  const char* reason = status == 404 ? "Not Found" : status == 403 ? "Forbidden" : status == 400 ? "Bad Request" : "";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n\r\n";
  answer.append(text);
  return answer;
}

std::optional<std::string> check_websocket_request(const UpgradeRequest& request,
                                                   const std::vector<std::string>& origins) {
  if (target_path(request.target) != "/ws" || request.target.find('?') != std::string::npos) {
    return reject(404, "WebSocket endpoint is /ws");
  }
  if (request.origin) {
    const std::string& origin = *request.origin;
    if (!is_visible_ascii(origin) || std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      return reject(403, "Origin not permitted");
    }
  }
  return std::nullopt;
}

Status run_message_loop(MessageChannel& channel, const PublicFrontEnd& front, const ClientAddress& address,
                        PilotSlot& pilot) {
  return PublicConnection(channel, front, address, pilot).run();
}

bool admit_connection(const PublicFrontEnd& front, SessionSlots& slots, const ClientAddress& address) {
  auto limits = front.limits->lock();
  if (limits.poisoned()) return false;
  const MonotonicTime at = front.clock();
  if (!limits->addresses.admit(address, at)) return false;
  // The shared accept token stays spent when no slot is free.
  if (limits->accept.take(at) && slots.try_take_public()) return true;
  limits->addresses.leave(address);
  return false;
}

void end_connection(const PublicFrontEnd& front, SessionSlots& slots, const ClientAddress& address) {
  {
    // Counted even under a poisoned lock, which turns every new connection away anyway.
    auto limits = front.limits->lock();
    limits->addresses.leave(address);
  }
  slots.release();
}

Status serve_ws(Socket socket, const PublicFrontEnd& front, const ClientAddress& address) {
  try {
    return serve_connection(std::move(socket), front, address);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("internal error");
  }
}

std::optional<std::thread> start_ws_listener(Socket listener, const PublicFrontEnd& front,
                                             const std::shared_ptr<SessionSlots>& slots) {
  return spawn([listener = std::move(listener), front, slots] {
    try {
      run_ws_listener(listener, front, slots);
    } catch (...) {
      std::fputs("WebSocket listener ended: internal error\n", stderr);
    }
  });
}

}  // namespace brevane_server
