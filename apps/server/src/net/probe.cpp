/*
 * Runs the TLS readiness probe. check_health loads the CA file into trust anchors, builds a client
 * config and checks the server name before opening any socket. It then connects to the first
 * resolved address within three seconds, starts a TLS session over a socket given a deadline three
 * seconds later, sends a fixed GET /health request and reads until judge_health_answer decides.
 * close_notify is sent whether the exchange succeeded or failed, and the write or read status is
 * what check_health returns.
 */
#include "net/probe.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "file_io.hpp"
#include "line_connection.hpp"
#include "net/tls.hpp"

namespace brevane_server::tls {

using brevane_protocol::system_error;

namespace {

constexpr auto PROBE_TIME = std::chrono::seconds(3);
// Connection: close asks the server to end after one answer; the Host header is localhost whatever
// address is probed.
constexpr std::string_view HEALTH_REQUEST = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr std::string_view READY_STATUS_LINE = "HTTP/1.1 200 OK\r\n";
// The exact body that counts as ready, 25 bytes long, which judge_health_answer waits for in full.
constexpr std::string_view READY_BODY = R"({"simulation_ready":true})";
// An answer that reaches this many bytes without a decision is given up as invalid, which bounds
// what is buffered.
constexpr std::size_t MAX_ANSWER_BYTES = 1024;

Result<std::vector<Certificate>> read_trust_anchors(const std::string& path) {
  // The file is read under the PEM size limit, and a read error gains the path as context.
  auto pem = brevane_protocol::read_regular_file(path, PEM_FILE_LIMIT_BYTES);
  if (!pem.ok()) return std::move(pem).error().context("cannot read CA file " + path);
  return read_certificates(*pem);
}

// The first address the resolver gives for HOST:PORT; only that one is tried.
Result<addrinfo> first_address(const std::string& address, std::unique_ptr<addrinfo, void (*)(addrinfo*)>& list) {
  BREVANE_ASSIGN_OR_RETURN(const brevane_protocol::HostPort parts, brevane_protocol::parse_host_port(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV requires the port to be numeric, so service names are never looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &found);
  // EAI_SYSTEM means the cause is in errno rather than in the resolver's own code.
  if (rc != 0) return Error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  list.reset(found);
  if (found == nullptr) return Error("health address did not resolve");
  return *found;
}

Result<Socket> connect_within(const addrinfo& address, std::chrono::milliseconds timeout) {
  // The socket is non-blocking so that connect can be bounded by poll instead of by the system's
  // own connect timeout.
  Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
  if (socket.fd() < 0) return system_error(errno);
  // A connect that completes at once is returned without polling.
  if (::connect(socket.fd(), address.ai_addr, address.ai_addrlen) == 0) return socket;
  if (errno != EINPROGRESS) return system_error(errno);
  pollfd p{socket.fd(), POLLOUT, 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return system_error(ETIMEDOUT);
  if (rc < 0) return system_error(errno);
  int error = 0;
  socklen_t length = sizeof error;
  // Writability alone does not mean success: SO_ERROR holds the outcome of the pending connect,
  // such as ECONNREFUSED.
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return system_error(errno);
  if (error != 0) return system_error(error);
  return socket;
}

// Every failure to reach the server names the address as given.
Result<Socket> connect_to(const std::string& address) {
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(nullptr, ::freeaddrinfo);
  Result<addrinfo> target = first_address(address, list);
  // A resolve error goes down the same path as a connect error, so both get the same context.
  Result<Socket> socket = target.ok() ? connect_within(*target, PROBE_TIME) : Result<Socket>(std::move(target).error());
  if (!socket.ok()) return std::move(socket).error().context("cannot connect to " + address);
  return socket;
}

Status write_request(Session& session) {
  std::string_view rest = HEALTH_REQUEST;
  while (!rest.empty()) {
    BREVANE_ASSIGN_OR_RETURN(const std::size_t n, session.write_some(rest.data(), rest.size()));
    // A zero-byte write would loop forever, so it ends the probe.
    if (n == 0) return Error("write zero");
    rest.remove_prefix(n);
  }
  return brevane_protocol::ok_status();
}

Status read_verdict(Session& session) {
  std::string answer;
  char chunk[256];
  for (;;) {
    BREVANE_ASSIGN_OR_RETURN(const std::size_t n, session.read_some(chunk, sizeof chunk));
    // The server closing before a verdict, for example after a short answer, counts as invalid.
    if (n == 0) return Error("invalid TLS health response");
    answer.append(chunk, n);
    switch (judge_health_answer(answer)) {
      case HealthVerdict::ready:
        return brevane_protocol::ok_status();
      case HealthVerdict::not_ready:
        return Error("simulation is not ready");
      case HealthVerdict::invalid:
        return Error("invalid TLS health response");
      case HealthVerdict::undecided:
        break;
    }
  }
}

bool is_label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

HealthVerdict judge_health_answer(std::string_view answer) {
  const auto blank = answer.find("\r\n\r\n");
  // A verdict comes only once at least 25 bytes follow the blank line, that is size - (blank+4) >
  // 24. For example, a 40-byte head ending in the blank line plus 25 body bytes gives 65 - 40 =
  // 25, which is over 24. Any bytes beyond the body make it unequal, so the answer is not ready.
  if (blank != std::string_view::npos && answer.size() - (blank + 4) > READY_BODY.size() - 1) {
    // Both the exact status line and the exact body are required; any other status, such as 503,
    // gives not_ready.
    const bool ready = answer.substr(0, READY_STATUS_LINE.size()) == READY_STATUS_LINE &&
                       answer.substr(blank + 4) == READY_BODY;
    return ready ? HealthVerdict::ready : HealthVerdict::not_ready;
  }
  // With no blank line yet, or a body still shorter than 25 bytes, the answer waits for more
  // unless it has hit the byte cap.
  return answer.size() >= MAX_ANSWER_BYTES ? HealthVerdict::invalid : HealthVerdict::undecided;
}

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  // Splits at each dot; a leading, trailing or doubled dot yields an empty label and fails.
  for (std::string_view rest = name;;) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_character)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status check_health(const std::string& address, const std::string& ca_path, const std::string& server_name) {
  BREVANE_ASSIGN_OR_RETURN(std::vector<Certificate> anchors, read_trust_anchors(ca_path));
  BREVANE_ASSIGN_OR_RETURN(Config config, client_config(anchors));
  // The name is checked after the CA and the config and before any connection, so a bad name opens
  // no socket.
  if (!is_ip_address(server_name) && !is_dns_name(server_name)) return Error("invalid dns name");
  BREVANE_ASSIGN_OR_RETURN(Socket socket, connect_to(address));
  TimedSocket timed(std::move(socket), std::chrono::steady_clock::now() + PROBE_TIME);
  BREVANE_ASSIGN_OR_RETURN(std::unique_ptr<Session> session, Session::connect(config.get(), timed, server_name, address));
  Status verdict = write_request(*session);
  if (verdict.ok()) verdict = read_verdict(*session);
  session->close_notify();
  return verdict;
}

}  // namespace brevane_server::tls
