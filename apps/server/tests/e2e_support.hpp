// Runs the real brevane-server on loopback with a temporary database and talks to it over
// its line protocol, as players and operators do.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brevane_testing {

// A fresh directory removed with everything in it when the object dies. Its name carries the
// id of the test process, so that a later run can tell the folders of a process that died
// before removing them (a sanitizer abort, a kill) from those of test processes running beside
// it; the first TempDir of a process removes the dead ones.
class TempDir {
 public:
  TempDir() {
    static const bool swept = (remove_leftovers(), true);
    (void)swept;
    const std::string name = std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    std::string pattern = (std::filesystem::temp_directory_path() / name).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr std::string_view kPrefix = "brevane-e2e-";

  // The folders "brevane-e2e-PID-XXXXXX" whose process no longer exists.
  static void remove_leftovers() {
    std::error_code error;
    std::filesystem::directory_iterator entries(std::filesystem::temp_directory_path(), error);
    if (error) return;
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kPrefix, 0) != 0) continue;
      const std::string rest = name.substr(kPrefix.size());
      const auto dash = rest.find('-');
      if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
      const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
      if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }

  std::filesystem::path path_;
};

// What a finished process printed and how it ended.
struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything under `dir`: each entry's kind and, for a regular file, its bytes; what a start
// that fails must leave as it was.
inline std::map<std::string, std::string> folder_contents(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string what;
    switch (it->symlink_status().type()) {
      case fs::file_type::regular:
        what = "file " + read_file(it->path());
        break;
      case fs::file_type::directory:
        what = "folder";
        break;
      case fs::file_type::symlink:
        what = "link to " + fs::read_symlink(it->path()).string();
        break;
      default:
        what = "special file";
    }
    found[it->path().lexically_relative(dir).string()] = what;
  }
  return found;
}

// Every signal back to its default action and none blocked, as a program started from an
// interactive shell finds them: an ignored signal and the signal mask outlive exec, and a test
// process started as a background job of a script ignores SIGINT and SIGQUIT, under nohup
// SIGHUP. Only calls that are safe between fork and exec.
inline void default_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // SIGKILL, SIGSTOP and the C library's own signals refuse it; they are never ignored.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Where a started program's standard output goes: a file (the usual), a file that the program's
// file size limit binds as it binds the program's own (a shell's `> file` under `ulimit -f`), or
// an output that fails every write: a pipe whose reader is gone, or /dev/full.
enum class StandardOutput { file, limited_file, closed_pipe, full_device };

// A file size limit for a started program, set in it before exec as a start script's `ulimit -f`
// or a service manager's limit sets one (soft and hard); RLIM_INFINITY sets none, for a test that
// cuts the running program's limit later, as an operator's `prlimit --pid` does.
struct FileSizeLimit {
  rlim_t bytes = RLIM_INFINITY;
};

// Copies what a program writes to its standard output and error into their files through pipes,
// as a terminal or a journal takes it: a file size limit on the program does not reach them.
class OutputPipes {
 public:
  // The pipes' ends for the child, or -1 where that output is not piped.
  struct Ends {
    int out = -1;
    int err = -1;
  };

  OutputPipes(bool pipe_out, const std::filesystem::path& out, const std::filesystem::path& err) {
    open_stream(pipe_out, out, 0);
    open_stream(true, err, 1);
  }
  OutputPipes(const OutputPipes&) = delete;
  OutputPipes& operator=(const OutputPipes&) = delete;
  ~OutputPipes() {
    finish();
    for (Stream& stream : streams_) close_stream(stream);
  }

  Ends child_ends() const { return {streams_[0].write_end, streams_[1].write_end}; }

  // In the parent once the child has them: the copying starts, and ends when the child has
  // closed them (by its end).
  void start() {
    close_write_ends();
    copier_ = std::thread([this] { copy(); });
  }

  // Waits until everything the ended child wrote is in the files.
  void finish() {
    if (copier_.joinable()) copier_.join();
  }

 private:
  struct Stream {
    int read_end = -1;
    int write_end = -1;
    int file = -1;
  };

  static void close_stream(Stream& stream) {
    for (int fd : {stream.read_end, stream.write_end, stream.file}) {
      if (fd >= 0) ::close(fd);
    }
    stream = {};
  }

  void close_write_ends() {
    for (Stream& stream : streams_) {
      if (stream.write_end >= 0) ::close(stream.write_end);
      stream.write_end = -1;
    }
  }

  void open_stream(bool piped, const std::filesystem::path& path, int index) {
    int ends[2] = {-1, -1};
    if (!piped || ::pipe2(ends, O_CLOEXEC) != 0) return;
    streams_[index] = {ends[0], ends[1], ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  }

  void copy() {
    for (;;) {
      pollfd polled[2];
      Stream* polled_streams[2];
      nfds_t count = 0;
      for (Stream& stream : streams_) {
        if (stream.read_end < 0) continue;
        polled[count] = {stream.read_end, POLLIN, 0};
        polled_streams[count++] = &stream;
      }
      if (count == 0) return;
      if (::poll(polled, count, -1) < 0 && errno != EINTR) return;
      for (nfds_t i = 0; i < count; ++i) {
        if (polled[i].revents == 0) continue;
        Stream& stream = *polled_streams[i];
        char chunk[65536];
        const ssize_t n = ::read(stream.read_end, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          close_stream(stream);
          continue;
        }
        for (ssize_t written = 0; written < n && stream.file >= 0;) {
          const ssize_t w = ::write(stream.file, chunk + written, static_cast<std::size_t>(n - written));
          if (w <= 0) break;
          written += w;
        }
      }
    }
  }

  Stream streams_[2];
  std::thread copier_;
};

// Starts `program` with `args`, standard output and error going to files in `dir`, and every
// signal at its default, so that a signal the test sends does to it what it does to a program
// the operator starts, however the test process itself was started. Under a file size limit its
// standard output (unless a limited file) and error reach their files through pipes.
class Process {
 public:
  // `cwd`, when not empty, is the child's working directory (the client resolves its default
  // credentials path against it).
  Process(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir,
          const std::string& name = "process", const std::filesystem::path& cwd = {},
          StandardOutput output = StandardOutput::file, std::optional<FileSizeLimit> limit = std::nullopt)
      : out_path_(std::filesystem::absolute(dir / (name + ".out"))),
        err_path_(std::filesystem::absolute(dir / (name + ".err"))) {
    // A previous run's output must not be mistaken for this one's.
    std::filesystem::remove(out_path_);
    std::filesystem::remove(err_path_);
    if (limit) pipes_.emplace(output == StandardOutput::file, out_path_, err_path_);
    const OutputPipes::Ends piped = pipes_ ? pipes_->child_ends() : OutputPipes::Ends{};
    // The reader end is closed before the child exists, so no process ever reads the pipe.
    int pipe_ends[2] = {-1, -1};
    if (output == StandardOutput::closed_pipe && ::pipe2(pipe_ends, O_CLOEXEC) == 0) ::close(pipe_ends[0]);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child dies with the test process (strictly: with the thread that started it, which
      // outlives this object), so that a run that aborts leaves no server listening. A parent
      // that died before the request took hold is seen as a changed parent.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
      default_signals();
      int out = pipe_ends[1];
      if (output == StandardOutput::file || output == StandardOutput::limited_file) {
        out = piped.out >= 0 ? piped.out : ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      }
      if (output == StandardOutput::full_device) out = ::open("/dev/full", O_WRONLY);
      const int err = piped.err >= 0 ? piped.err : ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::dup2(in, 0);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      const rlimit file_size{limit ? limit->bytes : RLIM_INFINITY, limit ? limit->bytes : RLIM_INFINITY};
      if (file_size.rlim_cur != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ::_exit(124);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
    if (pipes_) pipes_->start();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(); }

  // Waits for the process to end by itself, at most `timeout`.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (pid_ > 0) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill();
        break;
      }
      ::usleep(5000);
    }
    if (pipes_) pipes_->finish();
    return {exit_code_, read_file(out_path_), read_file(err_path_)};
  }

  // Sends `signal` to the running process.
  void signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_code_ = 128 + SIGKILL;
      pid_ = -1;
    }
    if (pipes_) pipes_->finish();
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    return true;
  }

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  // The running process's id; -1 once it has ended.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  std::optional<OutputPipes> pipes_;
};

inline std::string server_binary() { return BREVANE_SERVER_BINARY; }

// A running server on 127.0.0.1 with its ports read from its listening lines; the WebSocket
// port too when `extra` asks for a WebSocket listener.
class ServerProcess {
 public:
  explicit ServerProcess(const std::filesystem::path& db, std::vector<std::string> extra = {},
                         const std::string& name = "server", std::optional<FileSizeLimit> limit = std::nullopt)
      : dir_(db.parent_path()) {
    std::filesystem::create_directories(dir_);
    const bool websocket = std::find(extra.begin(), extra.end(), "--ws-bind") != extra.end();
    std::vector<std::string> args = {"--bind", "127.0.0.1:0", "--db", db.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    process_.emplace(server_binary(), args, dir_, name, std::filesystem::path(), StandardOutput::file, limit);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
      const std::string out = process_->out();
      port_ = port_after(out, "Brevane server listening on 127.0.0.1:", "\n");
      if (websocket) ws_port_ = port_after(out, "Brevane WebSocket listening on 127.0.0.1:", " /ws\n");
      if (port_ > 0 && (!websocket || ws_port_ > 0)) return;
      ::usleep(10000);
    }
    port_ = 0;
  }
  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  int ws_port() const { return ws_port_; }
  Process& process() { return *process_; }

 private:
  // The port written between `prefix` and `suffix` on a complete line, or 0.
  static int port_after(const std::string& out, const std::string& prefix, const std::string& suffix) {
    const auto at = out.find(prefix);
    const auto end = at == std::string::npos ? std::string::npos : out.find(suffix, at);
    if (end == std::string::npos) return 0;
    return std::atoi(out.substr(at + prefix.size(), end - at - prefix.size()).c_str());
  }

  std::filesystem::path dir_;
  std::optional<Process> process_;
  int port_ = 0;
  int ws_port_ = 0;
};

// A TCP connection to 127.0.0.1:`port` from the loopback address `source` (another loopback
// address stands for another client; the server budgets some things per address); -1 when it
// cannot be made.
inline int connect_loopback_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects to 127.0.0.1:`port` and closes again: 0 when the connection was made, else the error
// that kept it from being made (ECONNREFUSED where nothing listens).
inline int connect_error(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int error = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// The payload of the first whole WebSocket frame from the server at the front of `received`,
// taken off it; none until all of it is there.
inline std::optional<std::string> take_server_frame(std::string& received) {
  if (received.size() < 2) return std::nullopt;
  std::size_t size = static_cast<unsigned char>(received[1]) & 0x7f;
  const std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
  if (received.size() < 2 + extended) return std::nullopt;
  if (extended != 0) size = 0;
  for (std::size_t i = 0; i < extended; ++i) size = (size << 8) | static_cast<unsigned char>(received[2 + i]);
  if (received.size() < 2 + extended + size) return std::nullopt;
  std::string payload = received.substr(2 + extended, size);
  received.erase(0, 2 + extended + size);
  return payload;
}

// One plain TCP connection speaking the line protocol, to 127.0.0.1 from `source`.
class LineClient {
 public:
  explicit LineClient(int port, const char* source = "127.0.0.1")
      : fd_(connect_loopback_from(source, port)) {}
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  ~LineClient() { close(); }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  bool send_raw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line without its line feed, or nothing at the end of the stream or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Everything that arrives until the peer closes (what is left unread of a line included),
  // at most `timeout` of silence.
  std::string read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string all = std::exchange(buffer_, std::string());
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return all;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Whether the server closed the connection (end of stream within the time-out).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[256];
    return ::recv(fd_, chunk, sizeof chunk, 0) == 0;
  }

  // Closes this side and waits until the server has closed its own: it does so only once it
  // has ended the connection's session, so the server has seen the close when this is true.
  bool end_session(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ended = n == 0;
        break;
      }
    }
    close();
    return ended;
  }

  // Sends one request line and returns the reply line.
  std::string request(const std::string& json) {
    if (!send_raw(json + "\n")) return "";
    return read_line().value_or("");
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Reads from the socket `fd` into `bytes` until `done` says so: "done", or how the stream ended
// before ("end" at its clean end, the error's text at a reset, "silence" after 20 s without a
// byte).
inline std::string receive_until(int fd, std::string& bytes, const std::function<bool()>& done) {
  while (!done()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return "silence";
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return "end";
    if (n < 0) return std::strerror(errno);
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return "done";
}

}  // namespace brevane_testing
