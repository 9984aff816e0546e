/*
 * Opens a TCP connection from a "HOST:PORT" text and exchanges newline-ended lines over it under a
 * byte cap. parse_host_port splits and checks the text; open then resolves it with getaddrinfo,
 * keeps the first address that connects, and sets both socket time-outs. read_line reads through
 * one fixed buffer whose unread span [begin_, end_) lasts across calls, so bytes after a newline
 * start the next line. write_all and read_line each clear fault_ first, and fault_of sets it on
 * failure, using heard_ (true once any byte has arrived) to tell an unheard close from a later
 * one.
 */
#include "line_connection.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "file_io.hpp"

namespace brevane_protocol {

namespace {

constexpr std::size_t kReadBufferBytes = 8192;

// A receive or send that runs past an SO_RCVTIMEO or SO_SNDTIMEO limit fails with one of these two
// codes, which may or may not be equal.
bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

Status set_timeout(int fd, int option, std::chrono::seconds timeout) {
  timeval limit{};
  // Whole seconds only; tv_usec stays 0 from the value-initialisation. A zero timeout sets no
  // limit, so the call can block forever.
  limit.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) return system_error(errno);
  return ok_status();
}

std::optional<HostPort> split_host_port(std::string_view host_port) {
  // Splitting at the last colon keeps IPv6 colons in the host: "[::1]:7000" gives host "[::1]" and
  // port "7000".
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = host_port.substr(0, colon);
  // Only a host wrapped in both brackets loses them, so "[::1]" becomes "::1", while a lone "["
  // stays as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(host_port.substr(colon + 1))};
}

bool is_port_number(std::string_view port) {
  // The length check runs before stoul, so stoul never sees a number it cannot hold. "host:" fails
  // here as empty, and "99999" passes the digit test but fails the 65535 bound.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(port)) <= 65535;
}

}  // namespace

Result<HostPort> parse_host_port(std::string_view host_port) {
  std::optional<HostPort> parts = split_host_port(host_port);
  if (!parts) return Error("invalid socket address");
  if (!is_port_number(parts->port)) return Error("invalid port value");
  return std::move(*parts);
}

Error closed_without_reply(std::string_view address, const Error* reset) {
  Error error =
      Error(std::string(address)).caused_by("closed without a reply (a server at its connection limit does this)");
  // With no reset, the error is the address plus the note; with one, the system's message goes
  // beneath the note.
  if (reset != nullptr) error = std::move(error).caused_by(reset->message());
  return error;
}

Error invalid_reply(std::string_view address, Error reader_error, std::string_view line) {
  // Every HTTP answer begins with its version; no JSON value can.
  if (line.rfind("HTTP/", 0) == 0) {
    reader_error = Error("this address speaks HTTP/WebSocket, not the line protocol; give --server the address of "
                         "brevane-server --bind");
  }
  return std::move(reader_error).context(std::string(address)).context("invalid server response");
}

LineConnection::LineConnection(int fd, std::size_t max_line_bytes)
    : fd_(fd), max_line_bytes_(max_line_bytes), buffer_(kReadBufferBytes) {}

// The moved-from object gets fd -1 and an empty span, so its destructor does not close the socket
// now owned here.
LineConnection::LineConnection(LineConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      max_line_bytes_(other.max_line_bytes_),
      buffer_(std::move(other.buffer_)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      heard_(other.heard_),
      fault_(other.fault_) {}

LineConnection& LineConnection::operator=(LineConnection&& other) noexcept {
  if (this != &other) {
    // Closes this object's own socket before taking the other's, so the old descriptor is not
    // leaked.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    max_line_bytes_ = other.max_line_bytes_;
    buffer_ = std::move(other.buffer_);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    heard_ = other.heard_;
    fault_ = other.fault_;
  }
  return *this;
}

LineConnection::~LineConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LineConnection> LineConnection::open(std::string_view host_port, std::chrono::seconds io_timeout,
                                            std::size_t max_line_bytes) {
  BREVANE_ASSIGN_OR_RETURN(const HostPort parts, parse_host_port(host_port));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &found);
  // EAI_SYSTEM means the cause is in errno rather than in getaddrinfo's own code.
  if (resolved != 0) return Error(resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved));

  int fd = -1;
  // Reported if the resolver gives an empty list and no socket or connect call ever fails.
  int last_error = ECONNREFUSED;
  // The loop ends at the first connected socket. A failed socket call has nothing to close, and a
  // failed connect closes its candidate.
  for (const addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    const int candidate = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (candidate < 0) {
      last_error = errno;
      continue;
    }
    if (::connect(candidate, address->ai_addr, address->ai_addrlen) != 0) {
      last_error = errno;
      ::close(candidate);
      continue;
    }
    fd = candidate;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return system_error(last_error);

  // Built before the time-outs are set, so that if setsockopt fails, the early return destroys the
  // connection and closes fd.
  LineConnection connection(fd, max_line_bytes);
  BREVANE_TRY(set_timeout(fd, SO_RCVTIMEO, io_timeout));
  BREVANE_TRY(set_timeout(fd, SO_SNDTIMEO, io_timeout));
  return connection;
}

Status LineConnection::write_all(std::string_view bytes) {
  fault_ = Fault::kNone;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. A
    // partial send loops on the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fault_of(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Result<std::optional<std::string>> LineConnection::read_line() {
  fault_ = Fault::kNone;
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      // One byte past the cap is enough to see that a line is too long; taking no more than
      // that bounds what a peer can make us read.
      const std::size_t room = max_line_bytes_ - line.size();
      // line.size() never exceeds the cap, so room does not wrap. With a cap of 100 and 90 bytes
      // held, room is 10 and want is 11.
      const std::size_t want = room < buffer_.size() ? room + 1 : buffer_.size();
      const ssize_t n = ::recv(fd_, buffer_.data(), want, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fault_of(errno);
      }
      // A return of 0 is end of stream: whatever the line holds is returned without a newline, and
      // it is nothing if no bytes came.
      if (n == 0) {
        if (!heard_) fault_ = Fault::kClosedUnheard;
        break;
      }
      heard_ = true;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* start = buffer_.data() + begin_;
    const char* stop = buffer_.data() + end_;
    const char* newline = std::find(start, stop, '\n');
    const bool complete = newline != stop;
    // take counts through the newline when there is one, otherwise all buffered bytes.
    const auto take = static_cast<std::size_t>((complete ? newline + 1 : stop) - start);
    // With a cap of 10, 8 bytes held and 3 buffered without a newline, 3 > 2, so the line is too
    // long.
    if (take > max_line_bytes_ - line.size()) {
      fault_ = Fault::kLineTooLong;
      return Error("line exceeds " + std::to_string(max_line_bytes_) + " bytes");
    }
    line.append(start, take);
    begin_ += take;
    if (complete) break;
  }
  // Empty only when the stream ended before any byte of this line; the caller gets none rather
  // than "".
  if (line.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

Error LineConnection::fault_of(int error_number) {
  if (would_block(error_number)) fault_ = Fault::kTimedOut;
  const bool closed = error_number == ECONNRESET || error_number == EPIPE;
  // A reset or broken pipe after a byte has been heard leaves fault_ at kNone, so closed_unheard()
  // stays false.
  if (closed && !heard_) fault_ = Fault::kClosedUnheard;
  return system_error(error_number);
}

}  // namespace brevane_protocol
