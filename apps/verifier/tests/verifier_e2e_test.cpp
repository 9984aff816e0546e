// The verifier program against a real server, and against a stand-in server whose one reply
// the test chooses; for the replies without an export, the client's `export` beside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint.hpp"
#include "e2e_support.hpp"
#include "reply.hpp"

namespace brevane_verifier {
namespace {

namespace fs = std::filesystem;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ProcessResult;
using brevane_testing::read_file;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;

const std::string kReportTail =
    "Economic consistency, not proof mining occurred or operator honesty. Locations are not audited.\n";

ProcessResult run_verifier(const std::vector<std::string>& args, const fs::path& dir, const std::string& name) {
  Process verifier(BREVANE_VERIFIER_BINARY, args, dir, name);
  return verifier.wait();
}

std::string connect_line(const std::string& pilot) {
  return R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":1,"pilot":")" + pilot +
         R"(","resume_token":null})";
}

// Creates each pilot on its own connection, closed again before the verifier runs.
void create_pilots(int port, const std::vector<std::string>& pilots) {
  for (const std::string& pilot : pilots) {
    LineClient client(port);
    ASSERT_TRUE(client.connected());
    const std::string reply = client.request(connect_line(pilot));
    ASSERT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;
  }
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The head of a saved export: its last entry.
Checkpoint saved_head(const fs::path& saved) {
  const auto ledger = brevane_protocol::read_ledger_export_json(read_file(saved));
  if (!ledger.ok() || ledger->entries.empty()) return {};
  return {ledger->entries.back().sequence, ledger->entries.back().hash};
}

TEST(VerifierE2E, PinsTheServersHistoryThenAdvancesIt) {
  TempDir dir;
  ServerProcess server(dir.path() / "world.db");
  ASSERT_TRUE(server.started());
  create_pilots(server.port(), {"ada", "bob"});
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const fs::path saved = dir.path() / "verified.json";
  const fs::path pin = dir.path() / "pin.json";

  const ProcessResult first =
      run_verifier({"--server", address, "--save", saved.string(), "--checkpoint", pin.string()}, dir.path(), "first");
  EXPECT_EQ(first.err, "");
  ASSERT_EQ(first.exit_code, 0);
  Checkpoint head = saved_head(saved);
  EXPECT_EQ(head.sequence, 2u);
  EXPECT_EQ(first.out, "VERIFIED: 2 accounts, 0 trades, 2000 credits, 100000 belt ore, 0 stored ore\n"
                       "Head: 2 " + head.hash + "\n"
                       "First checkpoint pinned; prior history has no independently trusted anchor.\n" + kReportTail);
  EXPECT_EQ(read_file(pin), checkpoint_file_text(head));

  create_pilots(server.port(), {"cyd"});
  const ProcessResult second =
      run_verifier({"--checkpoint", pin.string(), "--save", saved.string(), "--server", address}, dir.path(), "second");
  EXPECT_EQ(second.err, "");
  ASSERT_EQ(second.exit_code, 0);
  head = saved_head(saved);
  EXPECT_EQ(head.sequence, 3u);
  EXPECT_EQ(second.out, "VERIFIED: 3 accounts, 0 trades, 3000 credits, 100000 belt ore, 0 stored ore\n"
                        "Head: 3 " + head.hash + "\n"
                        "Pinned history matched; checkpoint advanced after complete verification.\n" + kReportTail);
  EXPECT_EQ(read_file(pin), checkpoint_file_text(head));

  // The saved export verifies on its own, without the server.
  const ProcessResult offline = run_verifier({"--file", saved.string()}, dir.path(), "offline");
  EXPECT_EQ(offline.exit_code, 0);
  EXPECT_EQ(offline.out, "VERIFIED: 3 accounts, 0 trades, 3000 credits, 100000 belt ore, 0 stored ore\n"
                         "Head: 3 " + head.hash + "\n"
                         "No checkpoint: coherent history rewrites and rollbacks cannot be detected.\n" + kReportTail);

  // A pin that the server's history no longer contains fails and stays as it was.
  struct Case {
    std::string pin_text;
    std::string line;
  };
  const fs::path tampered = dir.path() / "tampered.json";
  const std::vector<Case> cases = {
      {checkpoint_file_text({1, std::string(64, 'a')}), "history rewrite: pinned checkpoint differs"},
      {checkpoint_file_text({3, std::string(64, 'a')}), "history rewrite: pinned checkpoint differs"},
      {checkpoint_file_text({4, head.hash}), "rollback: export ends before pinned checkpoint"},
      {R"({"sequence":1})", "invalid checkpoint: " + tampered.string() + ": missing field `hash` at line 1 column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write_text(tampered, c.pin_text);
    const ProcessResult refused = run_verifier(
        {"--server", address, "--save", (dir.path() / "other.json").string(), "--checkpoint", tampered.string()},
        dir.path(), "refused");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "VERIFICATION FAILED: " + c.line + "\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(read_file(tampered), c.pin_text);
    EXPECT_FALSE(fs::exists(dir.path() / "other.json"));
  }
}

TEST(VerifierE2E, UnreachableServerFailsToConnect) {
  TempDir dir;
  // A port that was just free and is no longer listened on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  const ProcessResult result =
      run_verifier({"--server", "127.0.0.1:" + std::to_string(port)}, dir.path(), "unreachable");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "VERIFICATION FAILED: connect to ledger server: 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
  EXPECT_EQ(result.out, "");
}

// Listens on loopback, takes one request line and answers it with fixed bytes, then closes the
// connection, or resets it when asked.
class OneReplyServer {
 public:
  explicit OneReplyServer(std::string reply, bool reset = false) : reply_(std::move(reply)), reset_(reset) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  OneReplyServer(const OneReplyServer&) = delete;
  OneReplyServer& operator=(const OneReplyServer&) = delete;
  ~OneReplyServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  // What the client sent, once it has been answered.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Bounded waits only keep a broken client from hanging the test.
  void serve() {
    pollfd listening{listener_, POLLIN, 0};
    if (::poll(&listening, 1, 20000) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    while (request_.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string_view left = reply_;
    while (!left.empty()) {
      const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the client stopped reading
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (reset_) {
      // Bytes already sent reach the client before the reset does, which would discard them.
      if (!reply_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
      ::shutdown(fd, SHUT_WR);
    }
    ::close(fd);
  }

  std::string reply_;
  bool reset_ = false;
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Both tools, the verifier and the client's `export`, send the one request export_ledger and
// read one reply; a reply they cannot use is said with the server's address, in each tool's
// words. The stand-in answers each as chosen; one row is the real server's WebSocket port.
TEST(VerifierE2E, RepliesWithoutAnExportNameTheServerInBothTools) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: the real server's WebSocket port answers
    bool reset;
    std::string verifier;  // the failure lines; "ADDRESS" stands for the server's address
    std::string client;
  };
  // Closed without a byte: a full server does that, and so does a stopping one or another
  // program; the line says what was seen.
  const std::string unheard = "ADDRESS: closed without a reply (a server at its connection limit does this)";
  const std::string http =
      "invalid server response: ADDRESS: this address speaks HTTP/WebSocket, not the line protocol; give --server "
      "the address of brevane-server --bind";
  const std::vector<Case> cases = {
      {"a refusal", "{\"ok\":false,\"message\":\"m\"}\n", false, "server rejected export: m", "m"},
      // The reply may end with the stream instead of a newline; what follows a newline is not read.
      {"no ledger", R"({"ok":true,"message":"done"})", false, "response missing ledger: ADDRESS",
       "server did not return a ledger: ADDRESS"},
      {"a second line", "{\"ok\":false,\"message\":\"first\"}\n{\"ok\":true}\n", false,
       "server rejected export: first", "first"},
      {"closed unheard", "", false, "connect to ledger server: " + unheard, "server disconnected: " + unheard},
      {"reset unheard", "", true, "connect to ledger server: " + unheard + ": Connection reset by peer",
       "server disconnected: " + unheard + ": Connection reset by peer"},
      // Cut off in the middle of the reply: the failure names the server too.
      {"reset midway", R"({"ok":true,"message":)", true,
       "fetch export from ledger server: ADDRESS: Connection reset by peer",
       "server disconnected: ADDRESS: Connection reset by peer"},
      {"not JSON", "hello\n", false, "invalid server response: ADDRESS: expected value at line 1 column 1",
       "invalid server response: ADDRESS: expected value at line 1 column 1"},
      {"an HTTP answer (a web server, a proxy)", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false,
       http, http},
      {"the server's own WebSocket port", std::nullopt, false, http, http},
      {"over 64 MiB", std::string(67108865, ' '), false, "export exceeds 64 MiB limit: ADDRESS",
       "server response exceeds 64 MiB limit: ADDRESS"},
  };
  TempDir dir;
  ServerProcess server(dir.path() / "world.db", {"--ws-bind", "127.0.0.1:0"});
  ASSERT_TRUE(server.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line_of = [](std::string line, const std::string& address) {
      if (const auto at = line.find("ADDRESS"); at != std::string::npos) line.replace(at, 7, address);
      return line;
    };
    // One stand-in for each tool; each takes one connection.
    std::optional<OneReplyServer> for_verifier, for_client;
    std::string verifier_address = "127.0.0.1:" + std::to_string(server.ws_port());
    std::string client_address = verifier_address;
    if (c.reply) {
      for_verifier.emplace(*c.reply, c.reset);
      for_client.emplace(*c.reply, c.reset);
      ASSERT_GT(for_verifier->port(), 0);
      ASSERT_GT(for_client->port(), 0);
      verifier_address = "127.0.0.1:" + std::to_string(for_verifier->port());
      client_address = "127.0.0.1:" + std::to_string(for_client->port());
    }

    const ProcessResult verified =
        run_verifier({"--server", verifier_address, "--checkpoint", (dir.path() / "pin.json").string()}, dir.path(),
                     "verifier");
    EXPECT_EQ(verified.exit_code, 1);
    EXPECT_EQ(verified.err, "VERIFICATION FAILED: " + line_of(c.verifier, verifier_address) + "\n");
    EXPECT_EQ(verified.out, "");
    EXPECT_FALSE(fs::exists(dir.path() / "pin.json"));

    Process client(BREVANE_CLIENT_BINARY, {"--server", client_address, "export", "ledger.json"}, dir.path(), "client",
                   dir.path());
    const ProcessResult exported = client.wait();
    EXPECT_EQ(exported.exit_code, 1);
    EXPECT_EQ(exported.err, "Brevane: " + line_of(c.client, client_address) + "\n");
    EXPECT_EQ(exported.out, "");
    EXPECT_FALSE(fs::exists(dir.path() / "ledger.json"));

    if (c.reply) {
      EXPECT_EQ(for_verifier->request(), "{\"command\":\"export_ledger\"}\n");
      EXPECT_EQ(for_client->request(), "{\"command\":\"export_ledger\"}\n");
    }
  }
}

// A closed or full standard output, or a file for it past the file size limit (a shell's `> file`
// under `ulimit -f`), fails the run with a line that says whether the verification itself passed;
// by then the checkpoint has moved. Never a silent death by SIGPIPE or SIGXFSZ.
TEST(VerifierE2E, AStandardOutputThatFailsIsReported) {
  using brevane_testing::FileSizeLimit;
  using brevane_testing::StandardOutput;
  TempDir dir;
  ServerProcess server(dir.path() / "world.db");
  ASSERT_TRUE(server.started());
  create_pilots(server.port(), {"ada"});
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const std::string passed =
      "VERIFICATION FAILED: the ledger verified, but writing the report to standard output failed: ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    StandardOutput output;
    std::string err;
    std::optional<FileSizeLimit> limit;
  };
  const fs::path pin = dir.path() / "pin.json";
  const std::vector<Case> cases = {
      {"report into a closed pipe", {"--server", address}, StandardOutput::closed_pipe, passed + "Broken pipe\n",
       std::nullopt},
      {"report into a full device", {"--server", address}, StandardOutput::full_device,
       passed + "No space left on device\n", std::nullopt},
      {"pinned report into a closed pipe", {"--server", address, "--checkpoint", pin.string()},
       StandardOutput::closed_pipe, passed + "Broken pipe\n", std::nullopt},
      {"usage into a closed pipe", {"--help"}, StandardOutput::closed_pipe,
       "VERIFICATION FAILED: cannot write to standard output: Broken pipe\n", std::nullopt},
      {"usage into a full device", {"--help"}, StandardOutput::full_device,
       "VERIFICATION FAILED: cannot write to standard output: No space left on device\n", std::nullopt},
      {"report into a file, under a limit a part fits", {"--server", address}, StandardOutput::limited_file,
       passed + "File too large\n", FileSizeLimit{64}},
      {"usage into a file, under a limit of nothing", {"--help"}, StandardOutput::limited_file,
       "VERIFICATION FAILED: cannot write to standard output: File too large\n", FileSizeLimit{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process verifier(BREVANE_VERIFIER_BINARY, c.args, dir.path(), "verifier", {}, c.output, c.limit);
    const ProcessResult result = verifier.wait();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
  }
  const auto pinned = read_checkpoint_json(read_file(pin));
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->sequence, 1u);
}

// A file size limit (a start script's `ulimit -f`, a service manager's limit) fails the write of
// the saved export or of the checkpoint as a full disk fails it, also after a part of the file
// was written: the file named, status 1, nothing on standard output, and the folder as it was:
// no temporary file, no saved export, the checkpoint not moved.
TEST(VerifierE2E, AFileSizeLimitFailsTheWriteAndLeavesTheFolderAsItWas) {
  TempDir dir;
  ServerProcess server(dir.path() / "world.db");
  ASSERT_TRUE(server.started());
  create_pilots(server.port(), {"ada"});
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  const ProcessResult pinned = run_verifier({"--server", address, "--checkpoint", (work / "pin.json").string()},
                                            dir.path(), "pinned");
  ASSERT_EQ(pinned.exit_code, 0) << pinned.err;
  create_pilots(server.port(), {"bob"});  // the next run would move the checkpoint
  struct Case {
    std::string name;
    std::vector<std::string> args;
    rlim_t limit;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the saved export, under a limit of nothing", {"--server", address, "--save", "saved.json"}, 0,
       "saving the export failed: saved.json: File too large"},
      {"the checkpoint moved, under a limit a part fits", {"--server", address, "--checkpoint", "pin.json"}, 32,
       "writing the checkpoint failed: pin.json: File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = brevane_testing::folder_contents(work);
    Process verifier(BREVANE_VERIFIER_BINARY, c.args, dir.path(), "limited", work,
                     brevane_testing::StandardOutput::file, brevane_testing::FileSizeLimit{c.limit});
    const ProcessResult result = verifier.wait();
    EXPECT_EQ(result.exit_code, 1) << "128 + " << SIGXFSZ << " is death by the limit's signal";
    EXPECT_EQ(result.err, "VERIFICATION FAILED: the ledger verified, but " + c.failure + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(brevane_testing::folder_contents(work) == before) << "a file was left or changed";
  }
}

}  // namespace
}  // namespace brevane_verifier
