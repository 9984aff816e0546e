/*
 * Starts the server binary as a child process and finds its address by reading the child's
 * standard output until the listening line appears. Once started, it reads the child's /proc files
 * for CPU time, page faults, peak memory and thread count. Each object owns one child pid:
 * destruction sends SIGTERM and reaps the child, and a move leaves the source at -1 so only one
 * object stops it.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace brevane_loadgen {

using brevane_protocol::Error;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

constexpr std::string_view kListening = "Brevane server listening on ";
constexpr auto kStartTimeout = std::chrono::seconds(60);

Error os_error(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Reads the child's standard output until the listening line; its address, or none when the
// child closed its output or took too long.
Result<std::string> await_address(int fd) {
  // Text builds up across reads, since the listening line may arrive in pieces.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    const auto at = out.find(kListening);
    const auto end = at == std::string::npos ? std::string::npos : out.find('\n', at);
    if (end != std::string::npos) return out.substr(at + kListening.size(), end - at - kListening.size());
    // The time left is recomputed each round, so the 60 s limit covers all reads together.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("the server did not say where it listens");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return os_error("poll");
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file means every write end is closed; the parent closed its own copy before waiting,
    // so this happens when the child exits or closes its output.
    if (n == 0) return Error("the server ended before it listened (see its log)");
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<ServerProcess> ServerProcess::start(const std::string& binary, const std::string& db, const std::string& log) {
  int out[2];
  // O_CLOEXEC keeps these descriptors out of the exec'd server; the dup2 copies lack the flag, so
  // its stdout and stderr stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return os_error("pipe");
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) return os_error("open log");
  // Port 0 lets the kernel choose a free port, which is why the address has to be read from the
  // server's output.
  std::vector<std::string> args = {binary, "--bind", "127.0.0.1:0", "--db", db};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return os_error("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err);
  // Built before waiting, so that an error return runs the destructor, which kills and reaps the
  // child.
  ServerProcess server(pid, "");
  auto address = await_address(out[0]);
  ::close(out[0]);
  if (!address.ok()) return std::move(address).error();
  server.address_ = std::move(address).value();
  return server;
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), address_(std::move(other.address_)) {}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Retried on EINTR so the child is always reaped, not left as a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<ProcessUsage> ServerProcess::usage() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields counted here follow its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return Error("cannot read the server's /proc stat");
  // Skipping ") " makes f[0] the state, field 3, so field n is f[n-3]: minflt f[7], utime f[11],
  // stime f[12].
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // From the state (field 3): minflt is field 10, utime 14, stime 15.
  if (f.size() < 13) return Error("short /proc stat");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessUsage usage;
  usage.minor_faults = std::stoull(f[7]);
  // The times are in clock ticks: 250 + 50 ticks at 100 per second give 3.0 s.
  usage.cpu_seconds = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / ticks;
  return usage;
}

Result<std::uint64_t> ServerProcess::status_field(std::string_view name) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon check stops a prefix from matching a longer name; stoull skips the tab and stops
    // at " kB".
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return Error("no " + std::string(name) + " in the server's /proc status");
}

Result<std::uint64_t> ServerProcess::peak_rss_kib() const { return status_field("VmHWM"); }

Result<std::uint64_t> ServerProcess::threads() const { return status_field("Threads"); }

Status ServerProcess::reset_peak_rss() const {
  std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
  // Writing 5 to clear_refs resets the kernel's peak resident set to the current one.
  out << "5";
  out.flush();
  if (!out) return Error("cannot reset the server's peak resident set");
  return brevane_protocol::ok_status();
}

}  // namespace brevane_loadgen
