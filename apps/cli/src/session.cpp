#include "session.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "credentials.hpp"
#include "json_writer.hpp"
#include "waits.hpp"

namespace brevane {

using brevane_protocol::Error;
using brevane_protocol::Request;
using brevane_protocol::Response;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

Error system_error(int error_number) { return Error(std::strerror(error_number)); }

Error cannot_connect(const std::string& server, std::string cause) {
  return Error("cannot connect to " + server + "; start brevane-server first").caused_by(std::move(cause));
}

struct HostPort {
  std::string host;
  std::string port;
};

// "HOST:PORT" split at its last colon; a bracketed host is an IPv6 address.
std::optional<HostPort> split_host_port(const std::string& server) {
  const std::size_t colon = server.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = server.substr(0, colon);
  std::string port = server.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (std::stoul(port) > 65535) return std::nullopt;
  return HostPort{std::move(host), std::move(port)};
}

Status set_timeout(int fd, int option) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(IO_TIMEOUT.count());
  if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) return system_error(errno);
  return {};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, lowest = 0x80, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, lowest = 0x800, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, lowest = 0x10000, code = lead & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string describe_limit(std::size_t bytes) {
  constexpr std::size_t mebibyte = 1024 * 1024;
  if (bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection(int fd, std::size_t max_line_bytes)
    : fd_(fd), max_line_bytes_(max_line_bytes), buffer_(READ_BUFFER_BYTES) {}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      max_line_bytes_(other.max_line_bytes_),
      buffer_(std::move(other.buffer_)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    max_line_bytes_ = other.max_line_bytes_;
    buffer_ = std::move(other.buffer_);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Connection> Connection::open(const std::string& server, std::size_t max_line_bytes) {
  const std::optional<HostPort> parts = split_host_port(server);
  if (!parts) return cannot_connect(server, "invalid socket address");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &found);
  if (resolved != 0) {
    return cannot_connect(server, resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved));
  }

  int fd = -1;
  int last_error = ECONNREFUSED;
  for (const addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    const int candidate = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (candidate < 0) {
      last_error = errno;
      continue;
    }
    const int connected = ::connect(candidate, address->ai_addr, address->ai_addrlen);
    if (connected != 0) {
      last_error = errno;
      ::close(candidate);
      continue;
    }
    fd = candidate;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return cannot_connect(server, std::strerror(last_error));

  Connection connection(fd, max_line_bytes);
  BREVANE_TRY(set_timeout(fd, SO_RCVTIMEO));
  BREVANE_TRY(set_timeout(fd, SO_SNDTIMEO));
  return connection;
}

Status Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("timed out sending to the server");
      return system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::optional<std::string>> Connection::read_line() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("timed out waiting for the server's reply");
        return system_error(errno);
      }
      if (n == 0) break;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* start = buffer_.data() + begin_;
    const char* stop = buffer_.data() + end_;
    const char* newline = std::find(start, stop, '\n');
    const bool complete = newline != stop;
    const auto take = static_cast<std::size_t>((complete ? newline + 1 : stop) - start);
    if (take > max_line_bytes_ - line.size()) {
      return Error("server response exceeds " + describe_limit(max_line_bytes_) + " limit");
    }
    line.append(start, take);
    begin_ += take;
    if (complete) break;
  }
  if (line.empty()) return std::optional<std::string>();
  if (!is_valid_utf8(line)) return Error("server response is not valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

// ---- Exchange -----------------------------------------------------------------------------

Result<Response> exchange(Connection& connection, const Request& request) {
  std::string line = brevane_protocol::to_json(request);
  line.push_back('\n');
  BREVANE_TRY(connection.write_all(line));
  BREVANE_ASSIGN_OR_RETURN(std::optional<std::string> reply_line, connection.read_line());
  if (!reply_line) return Error("server disconnected");
  Result<Response> reply = brevane_protocol::read_response_json(*reply_line);
  if (!reply.ok()) return std::move(reply).error().context("invalid server response");
  if (!reply->ok) return Error(reply->message);
  return reply;
}

// ---- Session ------------------------------------------------------------------------------

Status check_pilot_name(std::string_view pilot) {
  const bool allowed = !pilot.empty() && std::all_of(pilot.begin(), pilot.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!allowed) return Error("pilot name must use letters, numbers, '_' or '-'");
  return {};
}

Result<Connection> open_session(const Options& options, const Command& command, std::ostream& err) {
  BREVANE_ASSIGN_OR_RETURN(Connection connection, Connection::open(options.server));
  if (!options.pilot) {
    if (command.needs_pilot) return Error("this command needs --pilot NAME");
    return connection;
  }
  const std::string& pilot = *options.pilot;
  BREVANE_TRY(check_pilot_name(pilot));
  const std::string path = options.credentials_path
                               ? *options.credentials_path
                               : default_credentials_path(sanitize_server_for_filename(options.server), pilot);

  BREVANE_ASSIGN_OR_RETURN(std::optional<Credentials> saved, load_credentials(path));
  Request::Connect connect;
  connect.supports_pioneer_interior = false;
  connect.protocol_version = 1;
  connect.pilot = pilot;
  if (saved) {
    if (saved->server != options.server || saved->pilot != pilot) {
      return Error("credentials belong to another server or pilot");
    }
    connect.resume_token = saved->resume_token;
  }

  BREVANE_ASSIGN_OR_RETURN(Response reply, exchange(connection, Request(std::move(connect))));
  if (reply.resume_token) {
    BREVANE_TRY(save_credentials(path, Credentials{options.server, pilot, *reply.resume_token}));
    err << "Pilot credentials saved to " << path << "\n";
  }
  return connection;
}

Status run_invocation(const Options& options, const Command& command, std::ostream& out, std::ostream& err,
                      const WaitTiming& timing) {
  BREVANE_ASSIGN_OR_RETURN(Connection connection, open_session(options, command, err));
  return finish_command(connection, options.pilot, command, out, timing);
}

Status run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  BREVANE_ASSIGN_OR_RETURN(Invocation invocation, parse_command_line(args));
  if (invocation.help) {
    out << HELP_TEXT;
    out.flush();
    if (!out) return Error("cannot write to standard output");
    return {};
  }
  return run_invocation(invocation.options, invocation.command, out, err);
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Status status = run(args, out, err);
  if (status.ok()) return 0;
  err << "Brevane: " << status.error().joined() << "\n";
  err.flush();
  return 1;
}

}  // namespace brevane
