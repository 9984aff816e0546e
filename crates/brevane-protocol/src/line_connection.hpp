// The one plain-TCP line transport that the client and the verifier speak: connecting to
// HOST:PORT with read and write time-outs, and exchanging newline-ended lines under a byte cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace brevane_protocol {

struct HostPort {
  std::string host;
  std::string port;
};

// "HOST:PORT" split at its last colon, a bracketed host ("[::1]") losing its brackets, its
// port one to five decimal digits naming at most 65535, so that no resolver reads a service
// name or wraps a number: a text without a colon is an "invalid socket address", a port that
// is not one an "invalid port value". The host is not checked.
Result<HostPort> parse_host_port(std::string_view host_port);

// What the tools say of a connection to `address` that ended before a single byte of reply:
// the address, what was seen, and beneath it the system's error when the end was a reset
// (`reset`, or none for a plain close). A server with no free slot does that, but so does one
// that is stopping or crashing, or a program that is not this server: the note names the one
// case as a possibility only. Each tool puts its own words before it.
Error closed_without_reply(std::string_view address, const Error* reset);

// What the tools say of a reply line from `address` that does not read as a reply: "invalid
// server response", the address, then the reader's error; or, for an HTTP answer, which no
// reader's words would explain, that the address speaks HTTP (the server's WebSocket listener,
// a web server, a proxy) rather than the line protocol.
Error invalid_reply(std::string_view address, Error reader_error, std::string_view line);

class LineConnection {
 public:
  // Resolves HOST:PORT and tries every address in turn; when none connects, the last
  // system error is reported. A text without a colon is an "invalid socket address", a port
  // that is not a number up to 65535 an "invalid port value".
  static Result<LineConnection> open(std::string_view host_port, std::chrono::seconds io_timeout,
                                     std::size_t max_line_bytes);

  LineConnection(LineConnection&& other) noexcept;
  LineConnection& operator=(LineConnection&& other) noexcept;
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;
  ~LineConnection();

  Status write_all(std::string_view bytes);

  // The bytes up to and including the next "\n", or up to the end of the stream; none when
  // the stream ended before a single byte. Bytes after the newline stay for the next call.
  // A line longer than the cap is an error, found after taking at most one byte past it.
  Result<std::optional<std::string>> read_line();

  // Why the last call failed, for callers that word these failures themselves: the peer
  // stayed silent past the time-out, or the line went past the cap.
  bool timed_out() const { return fault_ == Fault::kTimedOut; }
  bool line_too_long() const { return fault_ == Fault::kLineTooLong; }
  // Why the last call failed or found the end of the stream: the peer closed or reset the
  // connection before it ever sent a byte.
  bool closed_unheard() const { return fault_ == Fault::kClosedUnheard; }

 private:
  enum class Fault { kNone, kTimedOut, kLineTooLong, kClosedUnheard };

  // Notes a failed send or receive; the error to return.
  Error fault_of(int error_number);

  LineConnection(int fd, std::size_t max_line_bytes);

  int fd_ = -1;
  std::size_t max_line_bytes_ = 0;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // unread bytes of buffer_ are [begin_, end_)
  std::size_t end_ = 0;
  bool heard_ = false;  // a byte has arrived
  Fault fault_ = Fault::kNone;
};

}  // namespace brevane_protocol
