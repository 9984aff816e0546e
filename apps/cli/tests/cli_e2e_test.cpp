// The real client program against the real server on loopback: creating and resuming a
// pilot through the credentials file, refusing a path before the pilot exists, a connect
// stopped by a signal, what each run prints (also into an output that fails), and the ledger
// export.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "command_line.hpp"
#include "credentials.hpp"
#include "e2e_support.hpp"
#include "fake_line_server.hpp"
#include "reply.hpp"
#include "first_difference.hpp"

#ifdef BREVANE_CLIENT_BINARY

namespace brevane {
namespace {

using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ProcessResult;
using brevane_testing::read_file;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;

namespace fs = std::filesystem;

class ClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(dir_.path() / "db" / "world.sqlite3");
    ASSERT_TRUE(server_->started());
    address_ = "127.0.0.1:" + std::to_string(server_->port());
    fs::create_directories(home_a_);
    fs::create_directories(home_b_);
  }

  // One run of the client in `cwd`, which resolves the default credentials path.
  ProcessResult client(std::vector<std::string> args, const fs::path& cwd) {
    Process process(BREVANE_CLIENT_BINARY, args, dir_.path(), "client" + std::to_string(++runs_), cwd);
    return process.wait();
  }

  std::vector<std::string> as_ada(std::vector<std::string> rest) const {
    std::vector<std::string> args = {"--server", address_, "--pilot", "ada"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  fs::path default_file(const fs::path& cwd) const {
    return cwd / default_credentials_path(sanitize_server_for_filename(address_), "ada");
  }

  // How many pilot_created entries the server's ledger holds for each pilot, as exported.
  std::map<std::string, int> pilots_created() {
    const fs::path file = dir_.path() / ("ledger" + std::to_string(runs_ + 1) + ".json");
    const ProcessResult exported = client({"--server", address_, "export", file.string()}, dir_.path());
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    const auto ledger = brevane_protocol::read_ledger_export_json(read_file(file));
    EXPECT_TRUE(ledger.ok()) << file;
    std::map<std::string, int> counts;
    if (!ledger.ok()) return counts;
    for (const brevane_protocol::LedgerEntry& entry : ledger->entries) {
      if (const auto* created = std::get_if<brevane_protocol::PilotCreated>(&entry.event)) ++counts[created->pilot];
    }
    return counts;
  }

  TempDir dir_;
  fs::path home_a_ = dir_.path() / "home-a";
  fs::path home_b_ = dir_.path() / "home-b";
  std::optional<ServerProcess> server_;
  std::string address_;
  int runs_ = 0;
};

// A socket listening on 127.0.0.1 at a port the system chose, that accepts nothing.
class Listener {
 public:
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
};

brevane_protocol::Response parsed_reply(const std::string& out) {
  auto reply = brevane_protocol::read_response_json(out);
  EXPECT_TRUE(reply.ok()) << out;
  return reply.ok() ? std::move(reply).value() : brevane_protocol::Response{};
}

TEST_F(ClientEndToEnd, APilotIsCreatedOnceAndResumedWithItsSavedToken) {
  const ProcessResult created = client(as_ada({"connect"}), home_a_);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string relative = default_credentials_path(sanitize_server_for_filename(address_), "ada");
  EXPECT_EQ(created.err, "Pilot credentials saved to " + relative + "\n");

  const fs::path file = default_file(home_a_);
  struct stat metadata {};
  ASSERT_EQ(::stat(file.c_str(), &metadata), 0);
  EXPECT_EQ(metadata.st_mode & 07777u, 0600u);
  const std::string bytes = read_file(file);
  const auto saved = read_credentials_json(bytes);
  ASSERT_TRUE(saved.ok()) << bytes;
  EXPECT_EQ(saved->server, address_);
  EXPECT_EQ(saved->pilot, "ada");
  EXPECT_FALSE(saved->resume_token.empty());
  EXPECT_EQ(bytes, credentials_file_text(*saved));

  // The token goes to the file only, never to standard output.
  const brevane_protocol::Response shown = parsed_reply(created.out);
  EXPECT_TRUE(shown.ok);
  EXPECT_FALSE(shown.resume_token.has_value());
  EXPECT_EQ(created.out.find(saved->resume_token), std::string::npos);
  EXPECT_EQ(created.out.back(), '\n');

  const ProcessResult resumed = client(as_ada({"inventory"}), home_a_);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  EXPECT_TRUE(parsed_reply(resumed.out).ok);
  EXPECT_EQ(read_file(file), bytes);
}

TEST_F(ClientEndToEnd, RunsThatCannotResumeAreRefusedAndWriteNothing) {
  ASSERT_EQ(client(as_ada({"connect"}), home_a_).exit_code, 0);
  const fs::path file = default_file(home_a_);

  // Same server, named by another text: the file does not belong to this run, and the refusal
  // says which file, what differs and what to do.
  const std::string localhost = "localhost:" + std::to_string(server_->port());
  const ProcessResult renamed =
      client({"--server", localhost, "--pilot", "ada", "--credentials", file.string(), "inventory"}, home_a_);
  EXPECT_EQ(renamed.exit_code, 1);
  EXPECT_EQ(renamed.err, "Brevane: credentials belong to another server or pilot: the credentials file " +
                             file.string() + " was written for server " + address_ + ", not " + localhost +
                             ": give --server " + address_ +
                             ", as when the pilot was created, or name another credentials file with "
                             "--credentials PATH\n");
  EXPECT_EQ(renamed.out, "");

  // Elsewhere there is no file, so the run asks to create a pilot that exists.
  const ProcessResult stranger = client(as_ada({"inventory"}), home_b_);
  EXPECT_EQ(stranger.exit_code, 1);
  EXPECT_EQ(stranger.err.rfind("Brevane: resume token required for existing pilot: ", 0), 0u) << stranger.err;
  EXPECT_EQ(stranger.out, "");
  EXPECT_TRUE(fs::is_empty(home_b_));
}

// The server's refusals of a token keep its words, and the client adds what it knows: the
// pilot and server, the credentials file it read or did not find, and what to do about it.
TEST_F(ClientEndToEnd, TheServersTokenRefusalsNameTheFileAndWhatToDo) {
  ASSERT_EQ(client(as_ada({"connect"}), home_a_).exit_code, 0);
  const std::string kept = read_file(default_file(home_a_));
  const fs::path other_token = home_b_ / "other-token.json";
  const fs::path ghost = home_b_ / "ghost.json";
  std::ofstream(other_token) << credentials_file_text({address_, "ada", std::string(64, '0')});
  std::ofstream(ghost) << credentials_file_text({address_, "ghost", std::string(64, '0')});
  const fs::path nowhere = home_b_ / "nowhere.json";
  const std::string default_path = default_credentials_path(sanitize_server_for_filename(address_), "ada");
  const std::string required = "resume token required for existing pilot: pilot ada exists on " + address_ +
                               ", and no credentials file was found at ";
  const std::string look = ": run brevane in the folder where the pilot was created, or name its credentials file "
                           "with --credentials PATH";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no file at the default path of another folder", as_ada({"inventory"}), required + default_path + look},
      {"no file at the path named", as_ada({"--credentials", nowhere.string(), "inventory"}),
       required + nowhere.string() + look},
      {"a file holding another token",
       {"--server", address_, "--pilot", "ada", "--credentials", other_token.string(), "inventory"},
       "invalid resume token: the credentials read from " + other_token.string() +
           " do not hold the token of pilot ada on " + address_ +
           ": name the file saved when the pilot was created with --credentials PATH"},
      {"a file for a pilot the world does not hold",
       {"--server", address_, "--pilot", "ghost", "--credentials", ghost.string(), "inventory"},
       "unknown pilot; omit resume token to create: pilot ghost does not exist on " + address_ +
           ", yet credentials for it were read from " + ghost.string() +
           " (kept from another world, or from before a restore): move that file aside to create the pilot anew"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult refused = client(c.args, home_b_);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Brevane: " + c.line + "\n");
    EXPECT_EQ(refused.out, "");
  }
  // Nothing was written, and the advice holds: the file that created the pilot resumes it.
  EXPECT_FALSE(fs::exists(home_b_ / "data"));
  EXPECT_FALSE(fs::exists(nowhere));
  const ProcessResult resumed = client(as_ada({"--credentials", default_file(home_a_).string(), "inventory"}), home_b_);
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(read_file(default_file(home_a_)), kept);
  EXPECT_EQ(pilots_created(), (std::map<std::string, int>{{"ada", 1}}));
}

// A credentials path that cannot be read, or that the token cannot safely go to, is refused
// before `connect`, naming the path, so the pilot is not created and its name stays free for a
// run with a good path.
TEST_F(ClientEndToEnd, ARefusedCredentialsPathLeavesThePilotUncreated) {
  const fs::path bad = dir_.path() / "bad";
  fs::create_directories(bad / "folder");
  fs::create_symlink(bad / "nowhere.json", bad / "dangling.json");
  fs::create_symlink(bad / "loop.json", bad / "loop.json");
  ASSERT_EQ(::mkfifo((bad / "fifo.json").c_str(), 0600), 0);
  std::ofstream(bad / "plain") << "x";
  std::ofstream(bad / "garbage.json") << "garbage";
  std::ofstream(bad / "empty.json") << "";
  std::ofstream(bad / "tokenless.json") << R"({"server":"s:1","pilot":"p"})";
  struct Case {
    std::string name;
    fs::path path;
    std::string reading;  // "read" or "write"
    std::string cause;
  };
  const std::string through_link = "refusing to write through a symbolic link";
  std::vector<Case> cases = {
      {"garbage", bad / "garbage.json", "read", "expected value at line 1 column 1"},
      {"empty file", bad / "empty.json", "read", "EOF while parsing a value at line 1 column 1"},
      {"member missing", bad / "tokenless.json", "read", "missing field `resume_token` at line 1 column 29"},
      {"FIFO", bad / "fifo.json", "read", "not a regular file"},
      {"directory", bad / "folder", "read", "not a regular file"},
      {"dangling symbolic link", bad / "dangling.json", "write", through_link},
      {"symbolic link to itself", bad / "loop.json", "write", through_link},
      {"folder below a plain file", bad / "plain" / "sub" / "c.json", "write", "Not a directory"},
      {"folder with an overlong name", bad / std::string(300, 'x') / "c.json", "write", "File name too long"},
  };
  // The superuser may write anywhere.
  if (::geteuid() != 0) {
    fs::create_directory(bad / "read-only");
    fs::permissions(bad / "read-only", fs::perms(0555));
    cases.push_back({"folder in a read-only folder", bad / "read-only" / "sub" / "c.json", "write", "Permission denied"});
  }
  const auto pilot_of = [](std::size_t i) { return "refused" + std::to_string(i); };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ProcessResult refused = client(
        {"--server", address_, "--pilot", pilot_of(i), "--credentials", cases[i].path.string(), "connect"}, home_a_);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Brevane: cannot " + cases[i].reading + " credentials: " + cases[i].path.string() + ": " +
                               cases[i].cause + "\n");
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_FALSE(fs::exists(bad / "nowhere.json"));
  std::map<std::string, int> created = pilots_created();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(created.count(pilot_of(i)), 0u) << cases[i].name;

  // Had the server created them, these runs would be refused for want of a resume token.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path good = home_b_ / (pilot_of(i) + ".json");
    const ProcessResult created_now = client(
        {"--server", address_, "--pilot", pilot_of(i), "--credentials", good.string(), "connect"}, home_a_);
    ASSERT_EQ(created_now.exit_code, 0) << created_now.err;
    EXPECT_EQ(created_now.err, "Pilot credentials saved to " + good.string() + "\n");
    const auto saved = read_credentials_json(read_file(good));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->resume_token.size(), 64u);
  }
  created = pilots_created();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(created[pilot_of(i)], 1) << cases[i].name;
}

// The file is opened before `connect`; when the server then creates nothing, neither the empty
// file nor the folders made for it stay behind.
TEST_F(ClientEndToEnd, AServerRefusalAfterTheFileWasOpenedLeavesNoFile) {
  ASSERT_EQ(client(as_ada({"connect"}), home_a_).exit_code, 0);
  struct Case {
    std::string name;
    std::string pilot;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"existing pilot without its token", "ada",
       "Brevane: resume token required for existing pilot: pilot ada exists on " + address_ +
           ", and no credentials file was found at " + (home_b_ / "new" / "folders" / "c.json").string() +
           ": run brevane in the folder where the pilot was created, or name its credentials file with "
           "--credentials PATH\n"},
      {"name longer than the server allows", std::string(25, 'n'),
       "Brevane: pilot name must be 1-24 ASCII letters, digits, underscore or hyphen\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home_b_ / "new" / "folders" / "c.json";
    const ProcessResult refused =
        client({"--server", address_, "--pilot", c.pilot, "--credentials", path.string(), "connect"}, home_b_);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, c.err);
    EXPECT_TRUE(fs::is_empty(home_b_));
  }
}

TEST_F(ClientEndToEnd, StatusNeedsNoPilotAndTouchesNoFile) {
  const ProcessResult status = client({"--server", address_}, home_b_);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.err, "");
  const brevane_protocol::Response reply = parsed_reply(status.out);
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.snapshot.has_value());
  EXPECT_TRUE(fs::is_empty(home_b_));

  const ProcessResult refused = client({"--server", address_, "inventory"}, home_b_);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Brevane: this command needs --pilot NAME\n");

  const ProcessResult help = client({"--help"}, home_b_);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out == HELP_TEXT) << brevane_testing::first_difference(help.out, HELP_TEXT);
}

// Every failure of the connection names the server as it was given, and says what was seen:
// the real client against the real server at its connection limit, and against listeners that
// fail as a server can (nothing there, a close or a reset before any reply, a close after a
// reply, no answer at all).
TEST_F(ClientEndToEnd, EveryFailureOfTheConnectionNamesTheServer) {
  // A port that was just free is very likely still closed.
  const std::string nothing_there = Listener().address();
  // Listens but never accepts: the system takes the connection and the request, and no reply
  // ever comes.
  const Listener silent;
  const std::string silent_address = silent.address();
  brevane_testing::FakeLineServer closing(std::vector<std::string>{});
  brevane_testing::FakeLineServer resetting(std::vector<std::string>{});
  resetting.end_with_reset();
  brevane_testing::FakeLineServer answers_once([](const std::string&, std::size_t index) -> std::optional<std::string> {
    if (index == 0) return R"({"ok":true,"message":"Connected"})" "\n";
    return std::nullopt;
  });
  // The real server with every slot taken; a reply proves that a connection holds one.
  std::vector<std::unique_ptr<LineClient>> held;
  for (int attempt = 0; held.size() < 64 && attempt < 200; ++attempt) {
    auto line = std::make_unique<LineClient>(server_->port());
    if (!line->request("x").empty()) held.push_back(std::move(line));
  }
  ASSERT_EQ(held.size(), 64u);

  const std::string unheard = "closed without a reply (a server at its connection limit does this)";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // what standard error may read, each line whole
  };
  const auto status_of = [](const std::string& server) { return std::vector<std::string>{"--server", server}; };
  const std::vector<Case> cases = {
      {"nothing listens", status_of(nothing_there),
       {"cannot connect to " + nothing_there + "; start brevane-server first: Connection refused"}},
      {"a port beyond 65535", status_of("127.0.0.1:77777"),
       {"cannot connect to 127.0.0.1:77777; start brevane-server first: invalid port value"}},
      {"the server at its connection limit", status_of(address_),
       // Closed unread: a close, or a reset when the request was already in.
       {"server disconnected: " + address_ + ": " + unheard,
        "server disconnected: " + address_ + ": " + unheard + ": Connection reset by peer"}},
      {"closed before any reply", status_of(closing.address()),
       {"server disconnected: " + closing.address() + ": " + unheard}},
      {"reset before any reply", status_of(resetting.address()),
       {"server disconnected: " + resetting.address() + ": " + unheard + ": Connection reset by peer"}},
      {"closed after a reply",
       {"--server", answers_once.address(), "--pilot", "ada", "--credentials", (home_b_ / "c.json").string(), "status"},
       {"server disconnected: " + answers_once.address()}},
      {"no answer within the 10 s", status_of(silent_address),
       {"timed out waiting for the server's reply: " + silent_address + ": no reply within 10 s"}},
  };
  // All at once: the silent listener's case takes its 10 s, the others meanwhile.
  std::vector<std::unique_ptr<Process>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::make_unique<Process>(BREVANE_CLIENT_BINARY, c.args, dir_.path(),
                                             "failing" + std::to_string(runs.size()), home_b_));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ProcessResult result = runs[i]->wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    std::vector<std::string> accepted;
    for (const std::string& line : cases[i].lines) accepted.push_back("Brevane: " + line + "\n");
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), result.err), accepted.end()) << result.err;
  }
}

TEST_F(ClientEndToEnd, TheServersRefusalIsPrintedAsItsMessage) {
  ASSERT_EQ(client(as_ada({"connect"}), home_a_).exit_code, 0);
  const auto saved = read_credentials_json(read_file(default_file(home_a_)));
  ASSERT_TRUE(saved.ok());

  // The message the server gives for the same request on a connection of its own.
  LineClient direct(server_->port());
  ASSERT_TRUE(direct.connected());
  const auto connected = brevane_protocol::read_response_json(direct.request(
      R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":1,"pilot":"ada","resume_token":")" +
      saved->resume_token + "\"}"));
  ASSERT_TRUE(connected.ok() && connected->ok);
  const auto expected = brevane_protocol::read_response_json(direct.request(R"({"command":"cancel_sell","order_id":999})"));
  ASSERT_TRUE(expected.ok());
  ASSERT_FALSE(expected->ok);
  direct.close();

  const ProcessResult refused = client(as_ada({"cancel", "999"}), home_a_);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Brevane: " + expected->message + "\n");
  EXPECT_EQ(refused.out, "");
}

TEST_F(ClientEndToEnd, ExportSavesAFileThatReadsAsALedgerExport) {
  ASSERT_EQ(client(as_ada({"connect"}), home_a_).exit_code, 0);

  const ProcessResult exported = client({"--server", address_, "export", "audit.json"}, home_b_);
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const fs::path file = home_b_ / "audit.json";
  const std::string text = read_file(file);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  const auto ledger = brevane_protocol::read_ledger_export_json(text);
  ASSERT_TRUE(ledger.ok()) << ledger.error().joined();
  EXPECT_FALSE(ledger->entries.empty());
  EXPECT_EQ(exported.out, "Saved " + std::to_string(ledger->entries.size()) + " economic events to audit.json\n");
  EXPECT_EQ(exported.err, "");

  const ProcessResult nowhere = client({"--server", address_, "export", "missing/audit.json"}, home_b_);
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_EQ(nowhere.err, "Brevane: cannot write export: missing/audit.json: No such file or directory\n");
  EXPECT_EQ(nowhere.out, "");
  EXPECT_FALSE(fs::exists(home_b_ / "missing"));

  // What the client saved is what an outsider checks.
  Process verifier(BREVANE_VERIFIER_BINARY, {"--file", file.string()}, dir_.path(), "verifier", home_b_);
  const ProcessResult verified = verifier.wait();
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out.rfind("VERIFIED: ", 0), 0u) << verified.out;
}

// A connect stopped by a signal while the server has not answered (a listener that takes the
// request and never replies) leaves nothing at the credentials path, so the same command then
// creates the pilot, and the next one resumes it. What it does leave, its temporary file, is
// never read.
TEST_F(ClientEndToEnd, AConnectStoppedBySignalLeavesNothingThatBlocksTheNextRun) {
  const std::pair<int, std::string> stops[] = {{SIGTERM, "sigterm"}, {SIGINT, "sigint"}};
  for (const auto& [signal_number, name] : stops) {
    SCOPED_TRACE(name);
    const fs::path path = home_a_ / name / "c.json";
    const auto connect = [&](const std::string& server, const std::string& word) {
      return std::vector<std::string>{"--server", server, "--pilot", name, "--credentials", path.string(), word};
    };
    {
      std::atomic<bool> ended{false};
      brevane_testing::FakeLineServer silent([&](const std::string&, std::size_t) -> std::optional<std::string> {
        while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::nullopt;
      });
      // Declared after the listener, so it lets the listener go before the listener is joined.
      const struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
      } release{ended};
      Process stopped(BREVANE_CLIENT_BINARY, connect(silent.address(), "connect"), dir_.path(), name, home_a_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (silent.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(silent.requests().size(), 1u) << "the client never sent its connect";
      stopped.signal(signal_number);
      EXPECT_EQ(stopped.wait().exit_code, 128 + signal_number);
    }
    EXPECT_FALSE(fs::exists(path));

    const ProcessResult created = client(connect(address_, "connect"), home_a_);
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(created.err, "Pilot credentials saved to " + path.string() + "\n");
    const auto saved = read_credentials_json(read_file(path));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->pilot, name);
    const ProcessResult resumed = client(connect(address_, "inventory"), home_a_);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(resumed.err, "");

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) left.push_back(entry.path().filename().string());
    ASSERT_EQ(left.size(), 2u);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left[0].rfind(".c.json.", 0), 0u) << left[0];
    EXPECT_EQ(left[1], "c.json");
  }
  EXPECT_EQ(pilots_created(), (std::map<std::string, int>{{"sigint", 1}, {"sigterm", 1}}));
}

// A file size limit (a start script's `ulimit -f`, a service manager's limit) fails the write of a
// new pilot's credentials as a full disk fails it, also after a part of the file was written: the
// file named, status 1, and nothing left at the path, no temporary file and no folder made for
// it. The server made the pilot, whose token is lost with the run, as on a full disk.
TEST_F(ClientEndToEnd, AFileSizeLimitFailsTheCredentialsWriteAndLeavesNothing) {
  struct Case {
    std::string name;
    std::string pilot;
    std::vector<std::string> credentials;  // the options that name the file, if any
    std::string path;                      // as the failure names it
    rlim_t limit;
  };
  const std::vector<Case> cases = {
      {"a file named, under a limit of nothing", "bob", {"--credentials", "c2.json"}, "c2.json", 0},
      {"the default path, its folder made, under a limit a part fits", "cyd", {},
       default_credentials_path(sanitize_server_for_filename(address_), "cyd"), 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--server", address_, "--pilot", c.pilot};
    args.insert(args.end(), c.credentials.begin(), c.credentials.end());
    args.push_back("connect");
    Process run(BREVANE_CLIENT_BINARY, args, dir_.path(), "limited", home_b_, brevane_testing::StandardOutput::file,
                brevane_testing::FileSizeLimit{c.limit});
    const ProcessResult result = run.wait();
    EXPECT_EQ(result.exit_code, 1) << "128 + " << SIGXFSZ << " is death by the limit's signal";
    EXPECT_EQ(result.err, "Brevane: cannot write credentials: " + c.path + ": File too large\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs::is_empty(home_b_));
  }
  EXPECT_EQ(pilots_created(), (std::map<std::string, int>{{"bob", 1}, {"cyd", 1}}));
}

// A closed or full standard output, or a file for it past the file size limit (a shell's
// `> file` under `ulimit -f`), is a failure like any other: said on standard error, exit 1, never
// a silent death by SIGPIPE or SIGXFSZ.
TEST_F(ClientEndToEnd, AStandardOutputThatFailsIsReported) {
  using brevane_testing::FileSizeLimit;
  using brevane_testing::StandardOutput;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    StandardOutput output;
    std::string cause;
    std::optional<FileSizeLimit> limit;
  };
  const std::vector<Case> cases = {
      {"status into a closed pipe", {"--server", address_, "status"}, StandardOutput::closed_pipe, "Broken pipe",
       std::nullopt},
      {"status into a full device", {"--server", address_, "status"}, StandardOutput::full_device,
       "No space left on device", std::nullopt},
      {"help into a closed pipe", {"--help"}, StandardOutput::closed_pipe, "Broken pipe", std::nullopt},
      {"help into a full device", {"--help"}, StandardOutput::full_device, "No space left on device", std::nullopt},
      {"export into a closed pipe", {"--server", address_, "export", "audit.json"}, StandardOutput::closed_pipe,
       "Broken pipe", std::nullopt},
      {"help into a file, under a limit of nothing", {"--help"}, StandardOutput::limited_file, "File too large",
       FileSizeLimit{0}},
      {"help into a file, under a limit a part fits", {"--help"}, StandardOutput::limited_file, "File too large",
       FileSizeLimit{64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process run(BREVANE_CLIENT_BINARY, c.args, dir_.path(), "failing-output", home_b_, c.output, c.limit);
    const ProcessResult result = run.wait();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Brevane: cannot write to standard output: " + c.cause + "\n");
  }
  // The file was written before the line that tells of it.
  EXPECT_TRUE(brevane_protocol::read_ledger_export_json(read_file(home_b_ / "audit.json")).ok());
}

}  // namespace
}  // namespace brevane

#endif  // BREVANE_CLIENT_BINARY
