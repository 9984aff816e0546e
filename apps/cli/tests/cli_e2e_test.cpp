// The real client program against the real server on loopback: creating and resuming a
// pilot through the credentials file, what each run prints, and the ledger export.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "command_line.hpp"
#include "credentials.hpp"
#include "e2e_support.hpp"
#include "reply.hpp"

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

  TempDir dir_;
  fs::path home_a_ = dir_.path() / "home-a";
  fs::path home_b_ = dir_.path() / "home-b";
  std::optional<ServerProcess> server_;
  std::string address_;
  int runs_ = 0;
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

  // Same server, named by another text: the file does not belong to this run.
  const ProcessResult renamed = client(
      {"--server", "localhost:" + std::to_string(server_->port()), "--pilot", "ada", "--credentials", file.string(),
       "inventory"},
      home_a_);
  EXPECT_EQ(renamed.exit_code, 1);
  EXPECT_EQ(renamed.err, "Brevane: credentials belong to another server or pilot\n");
  EXPECT_EQ(renamed.out, "");

  // Elsewhere there is no file, so the run asks to create a pilot that exists.
  const ProcessResult stranger = client(as_ada({"inventory"}), home_b_);
  EXPECT_EQ(stranger.exit_code, 1);
  EXPECT_EQ(stranger.err, "Brevane: resume token required for existing pilot\n");
  EXPECT_EQ(stranger.out, "");
  EXPECT_TRUE(fs::is_empty(home_b_));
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
  EXPECT_EQ(help.out, HELP_TEXT);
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
  EXPECT_EQ(nowhere.out, "");
  EXPECT_FALSE(fs::exists(home_b_ / "missing"));

  // What the client saved is what an outsider checks.
  Process verifier(BREVANE_VERIFIER_BINARY, {"--file", file.string()}, dir_.path(), "verifier", home_b_);
  const ProcessResult verified = verifier.wait();
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out.rfind("VERIFIED: ", 0), 0u) << verified.out;
}

}  // namespace
}  // namespace brevane

#endif  // BREVANE_CLIENT_BINARY
