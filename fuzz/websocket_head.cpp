// The HTTP head of a WebSocket upgrade, as anyone who reaches the public port sends it, and
// the handshake checks made on it. Beside "no crash": a head found well-formed is one that
// Beast's accept takes (so that a request we let through is never answered by Beast's own
// refusal), and one Beast takes is well-formed unless it lacks the one 16-byte nonce as its
// key, which we refuse too; a refusal is one of our two answers; a head written from what was
// read reads back the same.
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/evp.h>

#include "fuzz_support.hpp"
#include "net/command_line.hpp"
#include "net/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using brevane_server::UpgradeRequest;

// A peer that sends nothing more and keeps what the server writes.
class RecordingStream {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit RecordingStream(asio::io_context& io) : io_(&io) {}
  executor_type get_executor() { return io_->get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers&, error_code& ec) {
    ec = asio::error::eof;
    return 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    const std::size_t before = written.size();
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer buffer = *it;
      written.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    return written.size() - before;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    return read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }

  std::string written;

 private:
  asio::io_context* io_;
};

// Beast finds this by argument-dependent lookup when it closes the stream.
[[maybe_unused]] void teardown(beast::role_type, RecordingStream&, error_code& ec) { ec = {}; }

struct BeastVerdict {
  bool accepted = false;
  bool one_nonce = false;  // exactly one Sec-WebSocket-Key, the base64 of 16 bytes
  std::string answer;
};

// Beast's accept of the head, parsed as the listener parses it. Nullopt when Beast does not
// read a head at all.
std::optional<BeastVerdict> beast_accepts(std::string_view head) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(brevane_server::HANDSHAKE_BUDGET_BYTES));
  parser.eager(false);
  error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  const auto request = parser.release();
  BeastVerdict verdict;
  const auto key = request.find(http::field::sec_websocket_key);
  if (request.count(http::field::sec_websocket_key) == 1 && key->value().size() == 24 &&
      key->value().find('=') == 22 && key->value().ends_with("==")) {
    // OpenSSL's decoder as a second opinion: 24 digits give 18 bytes, the last two padding.
    unsigned char decoded[18];
    verdict.one_nonce = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key->value().data()), 24) == 18;
  }
  asio::io_context io(1);
  beast::websocket::stream<RecordingStream, false> ws(io);
  ws.accept(request, ec);
  verdict.accepted = !ec;
  verdict.answer = std::move(ws.next_layer().written);
  return verdict;
}

// A well-formed upgrade head asking for what `upgrade` names.
std::string head_for(const UpgradeRequest& upgrade) {
  std::string head = "GET " + upgrade.target + " HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n";
  head += "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (upgrade.origin) head += "Origin: " + *upgrade.origin + "\r\n";
  return head + "\r\n";
}

void check_answer(const std::string& answer) {
  const bool ours = answer.starts_with("HTTP/1.1 404 Not Found\r\n\r\n") ||
                    answer.starts_with("HTTP/1.1 403 Forbidden\r\n\r\n");
  brevane_fuzz::require(ours, "a refusal that is not ours", answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head = brevane_fuzz::as_text(data, size);
  const auto upgrade = brevane_server::parse_upgrade_request(head);
  const std::optional<BeastVerdict> beast = beast_accepts(head);
  brevane_fuzz::require(upgrade.ok() == beast.has_value(), "head read differently from Beast", head);
  if (!upgrade.ok()) return 0;
  const std::string both = std::string(head) + "\n---\n" + beast->answer;
  if (upgrade->well_formed) brevane_fuzz::require(beast->accepted, "well-formed but Beast refuses", both);
  if (beast->accepted && !upgrade->well_formed) {
    brevane_fuzz::require(!beast->one_nonce, "Beast accepts what is not well-formed", both);
  }

  const auto refusal = brevane_server::check_websocket_request(*upgrade, brevane_server::built_in_origins());
  if (refusal) check_answer(*refusal);

  const std::string rewritten = head_for(*upgrade);
  const auto again = brevane_server::parse_upgrade_request(rewritten);
  brevane_fuzz::require(again.ok() && again->well_formed, "a head written from the request is refused", rewritten);
  brevane_fuzz::require(again->target == upgrade->target && again->origin == upgrade->origin,
                        "a head written from the request reads back differently", rewritten);
  const auto second = brevane_server::check_websocket_request(*again, brevane_server::built_in_origins());
  brevane_fuzz::require(second == refusal, "the check differs on the same request", rewritten);
  return 0;
}
