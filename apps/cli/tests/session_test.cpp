// The client's session against a scripted server on loopback: the exact request lines, the
// reply handling of every exchange, the waits and what the run prints.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "credentials.hpp"
#include "e2e_support.hpp"
#include "fake_line_server.hpp"
#include "json_indent.hpp"
#include "json_writer.hpp"
#include "session.hpp"
#include "waits.hpp"
#include "first_difference.hpp"

namespace brevane {
namespace {

using brevane_protocol::LedgerExport;
using brevane_protocol::MiningModule;
using brevane_protocol::PilotView;
using brevane_protocol::Request;
using brevane_protocol::Response;
using brevane_protocol::Snapshot;
using brevane_protocol::TargetLock;
using brevane_testing::FakeLineServer;
using brevane_testing::TempDir;

const std::string NEW_ADA_CONNECT =
    R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":1,"pilot":"ada","resume_token":null})";
const std::string SNAPSHOT_LINE = R"({"command":"snapshot"})";

// Every request line is compared byte for byte with what the fake server recorded, so field order
// and spacing matter. For a pilot without saved credentials the connect must carry a null
// resume_token.
std::string line_of(const Response& reply) { return brevane_protocol::to_json(reply) + "\n"; }

// Builds a successful reply with no snapshot. The default message "Snapshot" lets a poll's reply
// be told apart from a command's reply, whose message the tests set.
Response ok_reply(const std::string& message = "Snapshot") {
  Response reply;
  reply.ok = true;
  reply.message = message;
  return reply;
}

// Builds a successful reply whose snapshot holds exactly the given pilots under ledger hash
// "genesis". An empty list models a reply in which ada is missing.
Response reply_with(const std::vector<PilotView>& pilots, const std::string& message = "Snapshot") {
  Response reply = ok_reply(message);
  reply.snapshot = Snapshot{};
  reply.snapshot->ledger_hash = "genesis";
  reply.snapshot->pilots = pilots;
  return reply;
}

// Only the name is set; every other field keeps its default, so the pilot shows no locks and no
// mining.
PilotView pilot_named(const std::string& name) {
  PilotView view;
  view.name = name;
  return view;
}

// ada with the given locked and still-acquiring asteroids; the mirrors follow the first
// element of each list, as the server keeps them.
PilotView ada_locks(std::vector<std::uint64_t> locked, std::vector<std::uint64_t> acquiring) {
  // Worked example: ada_locks({1, 3}, {2}) gives locked_asteroids {1, 3} and locked_asteroid 1. It
  // also gives one TargetLock {2, 0, 0}, which is copied into target_lock.
  PilotView view = pilot_named("ada");
  view.locked_asteroids = locked;
  if (!locked.empty()) view.locked_asteroid = locked.front();
  for (std::uint64_t id : acquiring) view.target_locks.push_back(TargetLock{id, 0, 0});
  if (!view.target_locks.empty()) view.target_lock = view.target_locks.front();
  return view;
}

// Module 0 gets target 5 and module 1 gets target 6, but only when their flag is set. Otherwise
// target_id keeps its default, which the mining cases treat as an idle module.
PilotView ada_mining(bool module0, bool module1) {
  PilotView view = pilot_named("ada");
  MiningModule zero;
  zero.module_id = 0;
  if (module0) zero.target_id = 5;
  MiningModule one;
  one.module_id = 1;
  if (module1) one.target_id = 6;
  view.mining_modules = {zero, one};
  return view;
}

// Finds the value of "command" by plain text search. For SNAPSHOT_LINE it returns "snapshot", and
// it returns "" when there is no such key. It reads up to the next quote, so it only fits values
// without escaped quotes.
std::string command_of(const std::string& request_line) {
  const std::string key = R"("command":")";
  const auto at = request_line.find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  return request_line.substr(start, request_line.find('"', start) - start);
}

// Short waits, so that the deadline cases end quickly; no assertion depends on them.
WaitTiming fast_timing() {
  // A 1 ms poll keeps the loops quick. The 40 ms lock deadline is what ends the "still acquiring
  // at the deadline" case.
  WaitTiming timing;
  timing.lock_deadline = std::chrono::milliseconds(40);
  timing.lock_poll = std::chrono::milliseconds(1);
  timing.mining_poll = std::chrono::milliseconds(1);
  timing.navigation_poll = std::chrono::milliseconds(1);
  timing.second = std::chrono::milliseconds(20);
  return timing;
}

// By default a command has no wait, zero wait seconds and needs a pilot. Its word stays empty
// unless the caller sets it.
Command command_for(Request request, Wait wait = Wait::none, std::uint64_t seconds = 0, bool needs_pilot = true) {
  Command command;
  command.request = std::move(request);
  command.wait = wait;
  command.wait_seconds = seconds;
  command.needs_pilot = needs_pilot;
  return command;
}

// Needs no pilot, so with options that name none the run sends only the snapshot line and no
// connect. A single reply in the list form then answers that snapshot.
Command status_command() {
  Command command = command_for(Request(Request::Snapshot{}), Wait::none, 0, false);
  command.word = "status";
  return command;
}

// `text` with its "ADDRESS" put as the server's address.
std::string with_address(std::string text, const FakeLineServer& server) {
  // Replaces only the first "ADDRESS"; 7 is its length. Each expected text here holds at most one
  // placeholder.
  const std::size_t at = text.find("ADDRESS");
  if (at != std::string::npos) text.replace(at, 7, server.address());
  return text;
}

struct RunOutput {
  brevane_protocol::Status status;
  std::string out;
  std::string err;

  // The whole error as one string, empty on success, so each case can compare a single value.
  std::string error() const { return status.ok() ? "" : status.error().joined(); }
};

// Each test gets a fresh TempDir. The credentials path under it starts absent, even its "creds"
// folder, so tests can check what a run creates.
class SessionTest : public ::testing::Test {
 protected:
  // The pilot defaults to "ada"; passing nullopt runs without a pilot, which skips the connect for
  // commands that do not need one.
  Options options_for(const FakeLineServer& server, std::optional<std::string> pilot = "ada") {
    Options options;
    options.server = server.address();
    options.pilot = std::move(pilot);
    options.credentials_path = credentials_path();
    return options;
  }

  std::string credentials_path() const { return (dir_.path() / "creds" / "ada.json").string(); }

  // The two streams are captured apart, so a test can check that a notice goes to err and the
  // printed reply to out.
  RunOutput run(const Options& options, const Command& command, const WaitTiming& timing = fast_timing()) {
    std::ostringstream out;
    std::ostringstream err;
    RunOutput result;
    result.status = run_invocation(options, command, out, err, timing);
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  TempDir dir_;
};

// ---- What goes on the wire ---------------------------------------------------------------

TEST_F(SessionTest, ANewPilotIsConnectedFirstAndItsCredentialsAreSaved) {
  Response created = ok_reply("Connected");
  // The token must reach the credentials file but never the printed output, which the last check
  // looks for.
  created.resume_token = "secret-token";
  // The list form closes the connection after the second reply, so the run must need exactly the
  // connect and one snapshot.
  FakeLineServer server({line_of(created), line_of(reply_with({pilot_named("ada")}))});
  Command inventory = command_for(Request(Request::Snapshot{}));

  const RunOutput result = run(options_for(server), inventory);

  ASSERT_EQ(result.error(), "");
  // A new pilot is connected before the command, with a null resume_token.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{NEW_ADA_CONNECT, SNAPSHOT_LINE}));
  EXPECT_EQ(result.err, "Pilot credentials saved to " + credentials_path() + "\n");
  const auto saved = load_credentials(credentials_path());
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ(**saved, (Credentials{server.address(), "ada", "secret-token"}));
  // Masking with perms::all drops the type bits and leaves just the access bits. Those must be
  // owner read and write only.
  EXPECT_EQ(std::filesystem::status(credentials_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(result.out.find("secret-token"), std::string::npos);
}

TEST_F(SessionTest, SavedCredentialsResumeWithTheirTokenAndAreLeftAlone) {
  FakeLineServer server({line_of(ok_reply("Connected")), line_of(reply_with({pilot_named("ada")}))});
  // A file matching this server and pilot, written before the run, makes the client resume rather
  // than create.
  ASSERT_TRUE(save_credentials(credentials_path(), Credentials{server.address(), "ada", "tok-1"}).ok());
  // Kept to show the run does not rewrite a file it only read.
  const std::string before = brevane_testing::read_file(credentials_path());

  const RunOutput result = run(options_for(server), command_for(Request(Request::Snapshot{})));

  ASSERT_EQ(result.error(), "");
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{
                R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":1,"pilot":"ada","resume_token":"tok-1"})",
                SNAPSHOT_LINE}));
  // No "credentials saved" notice when the pilot is resumed.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(brevane_testing::read_file(credentials_path()), before);
}

// Refusals that come from the client itself send nothing after connecting. A credentials file
// of another server or pilot is named, with what differs and what to do.
TEST_F(SessionTest, PilotChecksHappenBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::optional<std::string> pilot;
    bool needs_pilot;
    std::optional<Credentials> saved;  // what the credentials file holds; "ADDRESS" is the server's
    std::string error;                 // "PATH" is the credentials file
    std::vector<std::string> requests;
  };
  // The advice shared by both cases where the server differs; it names the saved server,
  // localhost:1.
  const std::string elsewhere = "give --server localhost:1, as when the pilot was created, or name another "
                                "credentials file with --credentials PATH";
  // The non-ASCII case has needs_pilot false and is still refused, so a pilot that is named is
  // checked even for a command that needs none. The first case sends one snapshot and no connect.
  const std::vector<Case> cases = {
      {"status without pilot sends one snapshot", std::nullopt, false, std::nullopt, "", {SNAPSHOT_LINE}},
      {"pilot command without pilot", std::nullopt, true, std::nullopt, "this command needs --pilot NAME", {}},
      {"empty pilot name", "", true, std::nullopt, "pilot name must use letters, numbers, '_' or '-'", {}},
      {"pilot name with a blank", "a b", true, std::nullopt, "pilot name must use letters, numbers, '_' or '-'", {}},
      {"pilot name with non-ASCII", "\xc3\xa9", false, std::nullopt,
       "pilot name must use letters, numbers, '_' or '-'", {}},
      {"credentials of another server", "ada", true, Credentials{"localhost:1", "ada", "t"},
       "credentials belong to another server or pilot: the credentials file PATH was written for server "
       "localhost:1, not ADDRESS: " + elsewhere,
       {}},
      {"credentials of another pilot", "ada", true, Credentials{"ADDRESS", "bob", "t"},
       "credentials belong to another server or pilot: the credentials file PATH was written for pilot bob, not "
       "ada: give --pilot bob, or name the credentials file of pilot ada with --credentials PATH",
       {}},
      {"credentials of another pilot on another server", "ada", true, Credentials{"localhost:1", "bob", "t"},
       "credentials belong to another server or pilot: the credentials file PATH was written for pilot bob on "
       "localhost:1, not pilot ada on ADDRESS: give --server localhost:1 --pilot bob, or name another "
       "credentials file with --credentials PATH",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own file in its own folder, so saved credentials do not carry over from
    // one case to the next.
    TempDir dir;
    // Two replies are offered although most cases expect no request at all. Any request sent would
    // show up in the requests compared below.
    FakeLineServer server({line_of(reply_with({})), line_of(reply_with({}))});
    Options options = options_for(server, c.pilot);
    options.credentials_path = (dir.path() / "c.json").string();
    if (c.saved) {
      Credentials saved = *c.saved;
      // Turns the "ADDRESS" placeholder in the saved server into this case's real address, so that
      // only the intended field differs.
      saved.server = with_address(saved.server, server);
      ASSERT_TRUE(save_credentials(*options.credentials_path, saved).ok());
    }
    const std::string before = c.saved ? brevane_testing::read_file(*options.credentials_path) : "";
    const RunOutput result = run(options, command_for(Request(Request::Snapshot{}), Wait::none, 0, c.needs_pilot));
    // Replaces only the "PATH" in "PATH was". For example, "the credentials file PATH was written"
    // becomes ".../c.json was written", while "--credentials PATH" in the advice stays literal.
    std::string error = with_address(c.error, server);
    const std::size_t path_at = error.find("PATH was");
    if (path_at != std::string::npos) error.replace(path_at, 4, *options.credentials_path);
    EXPECT_EQ(result.error(), error);
    // Every refused case expects an empty list, so not even the connect may go out.
    EXPECT_EQ(server.requests(), c.requests);
    if (c.saved) {
      EXPECT_EQ(brevane_testing::read_file(*options.credentials_path), before);
    }
  }
}

// The server's words come first; to a refused token the client adds its file and advice.
TEST_F(SessionTest, ARefusedConnectEndsTheRunWithTheServersMessage) {
  // causes counts what the client adds under the server's message. A refused token gets two (the
  // file and the advice); a refused name gets none.
  struct Case {
    std::string message;
    std::size_t causes;
  };
  const Case cases[] = {
      {"resume token required for existing pilot", 2},
      {"pilot name must be 1-24 ASCII letters, digits, underscore or hyphen", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // One reply and then a close, so any request after the connect would go unanswered.
    FakeLineServer server({line_of(Response::error(c.message))});
    const RunOutput result = run(options_for(server), command_for(Request(Request::Snapshot{})));
    ASSERT_FALSE(result.status.ok());
    EXPECT_EQ(result.status.error().message(), c.message);
    EXPECT_EQ(result.status.error().causes().size(), c.causes);
    EXPECT_EQ(server.requests(), std::vector<std::string>{NEW_ADA_CONNECT});
    // A refused connect must not leave credentials behind.
    EXPECT_FALSE(std::filesystem::exists(credentials_path()));
    EXPECT_EQ(result.out, "");
  }
}

// The credentials file is opened before `connect`; a connect that creates nothing takes away
// the empty file and the folder made for it, so a later run does not read them as broken
// credentials.
TEST_F(SessionTest, AConnectThatCreatesNoPilotLeavesNoFileBehind) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // after them the server closes the connection
    std::string error;                 // a prefix of the run's error; empty when it succeeds
  };
  // "connection closed" has no replies, so the fake server closes after reading the connect.
  // "accepted without a token" succeeds, but with no token there is nothing to save.
  const std::vector<Case> cases = {
      {"refused", {line_of(Response::error("resume token required for existing pilot"))},
       "resume token required for existing pilot"},
      {"connection closed", {}, "server disconnected: ADDRESS: closed without a reply"},
      {"unreadable reply", {"hello\n"}, "invalid server response"},
      {"accepted without a token", {line_of(ok_reply("Connected")), line_of(reply_with({}))}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLineServer server(c.replies);
    const RunOutput result = run(options_for(server), command_for(Request(Request::Snapshot{})));
    const std::string error = with_address(c.error, server);
    // A prefix comparison, because the parse error text goes on after the address. An empty
    // expected error matches any text, so the next check carries the success case.
    EXPECT_EQ(result.error().substr(0, error.size()), error) << result.error();
    EXPECT_EQ(result.status.ok(), c.error.empty()) << result.error();
    EXPECT_EQ(server.requests().front(), NEW_ADA_CONNECT);
    EXPECT_EQ(result.err, "");
    // Not even the folder made for the file may remain.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "creds"));
  }
}

// A path the client will not write the token to is refused before the server hears of the pilot.
TEST_F(SessionTest, ARefusedCredentialsPathSendsNothing) {
  // The link points at a file that does not exist, so writing through it would create
  // elsewhere.json.
  std::filesystem::create_symlink(dir_.path() / "elsewhere.json", dir_.path() / "link.json");
  FakeLineServer server({line_of(ok_reply("Connected"))});
  Options options = options_for(server);
  options.credentials_path = (dir_.path() / "link.json").string();
  const RunOutput result = run(options, command_for(Request(Request::Snapshot{})));
  EXPECT_EQ(result.error(), "cannot write credentials: " + *options.credentials_path +
                                ": refusing to write through a symbolic link");
  // Refused before the connect, so the server never hears of ada.
  EXPECT_EQ(server.requests(), std::vector<std::string>{});
  // The link's target must not be created by the refused write.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere.json"));
}

// ---- One exchange --------------------------------------------------------------------------

TEST_F(SessionTest, EveryKindOfBadReplyIsReportedInItsOwnWords) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: the server closes instead of answering
    std::string error_prefix;          // empty: the run succeeds
  };
  // In the last case the reply puts "message" first and adds "other". The printed form expected
  // below has only ok then message, and the list form closes right after the reply's last byte.
  const std::vector<Case> cases = {
      {"closed stream before any reply", std::nullopt, "server disconnected: ADDRESS: closed without a reply"},
      {"empty line", "\n", "invalid server response: ADDRESS: "},
      {"not JSON", "hello\n", "invalid server response: ADDRESS: "},
      {"ok missing", R"({"message":"Snapshot"})" "\n", "invalid server response: ADDRESS: missing field `ok`"},
      {"ok repeated", R"({"ok":true,"ok":true,"message":"m"})" "\n",
       "invalid server response: ADDRESS: duplicate field `ok`"},
      {"trailing garbage", R"({"ok":true,"message":"m"} x)" "\n", "invalid server response: ADDRESS: "},
      {"bytes that are not UTF-8", "\xff\xfe\n", "server response is not valid UTF-8: ADDRESS"},
      {"refusal", R"({"ok":false,"message":"unknown pilot; omit resume token to create"})" "\n",
       "unknown pilot; omit resume token to create"},
      {"last line without newline", R"({"message":"m","other":{"a":[1]},"ok":true})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list makes the fake server close as soon as the first request line arrives.
    FakeLineServer server(c.reply ? std::vector<std::string>{*c.reply} : std::vector<std::string>{});
    // Without a pilot, status sends only the snapshot, so the one reply answers it.
    const RunOutput result = run(options_for(server, std::nullopt), status_command());
    if (c.error_prefix.empty()) {
      EXPECT_EQ(result.error(), "");
      EXPECT_EQ(result.out, "{\n  \"ok\": true,\n  \"message\": \"m\"\n}\n");
    } else {
      const std::string prefix = with_address(c.error_prefix, server);
      EXPECT_EQ(result.error().substr(0, prefix.size()), prefix) << result.error();
      EXPECT_EQ(result.out, "");
    }
  }
}

// A stream that ends before a single byte of reply may be a full server, a stopping or crashed
// one, or no server at all: the message says what was seen and names a full server only as a
// possibility. Once the server has answered, a close is plainly "server disconnected". Either
// way the server is named.
TEST_F(SessionTest, AConnectionEndedBeforeAnyReplyIsReportedAsSeen) {
  struct Case {
    std::string name;
    bool reset;
    bool answered_first;  // the connect is answered, the next request is not
    std::string error;    // after "server disconnected: " and the server's address
  };
  // The wording used when not one byte of reply came back before the stream ended.
  const std::string unheard = "closed without a reply (a server at its connection limit does this)";
  const std::vector<Case> cases = {
      {"closed before any reply", false, false, ": " + unheard},
      {"reset before any reply", true, false, ": " + unheard + ": Connection reset by peer"},
      {"closed after a reply", false, true, ""},
      {"reset after a reply", true, true, ": Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returning nothing makes the fake server end the connection instead of answering.
    FakeLineServer server([&](const std::string&, std::size_t index) -> std::optional<std::string> {
      if (c.answered_first && index == 0) return line_of(ok_reply("Connected"));
      return std::nullopt;
    });
    // Set right after construction, before run connects, as end_with_reset asks.
    if (c.reset) server.end_with_reset();
    const RunOutput result = run(options_for(server), command_for(Request(Request::Snapshot{})));
    // The whole error is compared. A close after a reply is just "server disconnected:" and the
    // address.
    EXPECT_EQ(result.error(), "server disconnected: " + server.address() + c.error);
    EXPECT_EQ(result.out, "");
    // One request when even the connect went unanswered; otherwise the connect and the snapshot.
    EXPECT_EQ(server.requests().size(), c.answered_first ? 2u : 1u);
  }
}

TEST_F(SessionTest, ARefusalIsTheMessageAloneWithoutCauses) {
  FakeLineServer server({R"({"ok":false,"message":"insufficient ore"})" "\n"});
  const RunOutput result = run(options_for(server, std::nullopt), status_command());
  ASSERT_FALSE(result.status.ok());
  // The chain holds the server's message alone, with no cause added by the client.
  EXPECT_EQ(result.status.error().chain(), std::vector<std::string>{"insufficient ore"});
}

TEST_F(SessionTest, AReplyLineIsCappedAtItsLimitIncludingTheNewline) {
  struct Case {
    std::string reply;
    bool fits;
  };
  // 27 bytes of JSON plus the newline make 28, which is also the limit passed to Connection::open
  // below.
  const std::string exact = R"({"ok":true,"message":"abc"})" "\n";  // 28 bytes
  // "abcd" is one byte over, at 29. The line of spaces has no newline, so the cap must end it too.
  const std::vector<Case> cases = {
      {exact, true},
      {R"({"ok":true,"message":"abcd"})" "\n", false},
      {std::string(100, ' '), false},  // no newline at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeLineServer server({c.reply});
    // Opened directly with a 28-byte cap, so this exchange has no connect and no printing.
    auto connection = Connection::open(server.address(), exact.size());
    ASSERT_TRUE(connection.ok());
    // A single request and its reply, judged by the cap alone.
    const auto reply = exchange(*connection, Request(Request::Snapshot{}));
    if (c.fits) {
      EXPECT_TRUE(reply.ok());
    } else {
      ASSERT_FALSE(reply.ok());
      // The message quotes the cap in bytes.
      EXPECT_EQ(reply.error().message(), "server response exceeds 28 bytes limit");
    }
  }
}

TEST_F(SessionTest, AnEndlessReplyStopsAtSixtyFourMebibytes) {
  // One byte over the cap and no newline, so the client must give up before a line end could ever
  // arrive.
  FakeLineServer server([](const std::string&, std::size_t index) -> std::optional<std::string> {
    if (index != 0) return std::nullopt;
    return std::string(MAX_RESPONSE_LINE_BYTES + 1, 'a');
  });
  const RunOutput result = run(options_for(server, std::nullopt), status_command());
  // The message names the limit and the server's address.
  EXPECT_EQ(result.error(), "server response exceeds 64 MiB limit: " + server.address());
}

TEST_F(SessionTest, AServerThatCannotBeReachedIsNamedInTheError) {
  // A port that was just free is very likely still closed.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // The same port on the IPv6 loopback, written in bracket form.
  const std::string closed_v6 = "[::1]:" + std::to_string(ntohs(address.sin_port));
  struct Case {
    std::string server;
    std::string cause;  // empty: the text is an address, so the cause is the system's
  };
  // The port is read as the server and the verifier read it.
  const std::vector<Case> cases = {
      {closed, ""},
      {closed_v6, ""},
      {"localhost:1", ""},
      {"no-port-here", "invalid socket address"},
      {":7777", "invalid socket address"},
      {"127.0.0.1:99999", "invalid port value"},
      {"127.0.0.1:77777", "invalid port value"},
      {"127.0.0.1:", "invalid port value"},
      {"127.0.0.1:7x", "invalid port value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // No pilot and no credentials path, so the connection is the first thing that can fail.
    Options options;
    options.server = c.server;
    // Without a pilot a pilot-only word still reports the connection first.
    const RunOutput result = run(options, command_for(Request(Request::Snapshot{}), Wait::none, 0, true));
    ASSERT_FALSE(result.status.ok());
    EXPECT_EQ(result.status.error().message(), "cannot connect to " + c.server + "; start brevane-server first");
    // Exactly two links: the "cannot connect" message and one cause.
    ASSERT_EQ(result.status.error().chain().size(), 2u);
    const std::string& cause = result.status.error().chain()[1];
    // For a well-formed address the cause comes from the system's connect, so it is only checked
    // not to be a parse error.
    if (c.cause.empty()) {
      EXPECT_NE(cause, "invalid socket address");
      EXPECT_NE(cause, "invalid port value");
    } else {
      EXPECT_EQ(cause, c.cause);
    }
  }
}

// ---- Lock wait -------------------------------------------------------------------------------

// Replies to connect, then answers the lock and every poll with the next view of the list
// (the last one repeats); a missing view is a reply without ada.
struct LockCase {
  // asteroid is the id the lock command asks for; error is the expected whole error, empty on
  // success.
  std::string name;
  std::uint64_t asteroid;
  std::vector<std::optional<PilotView>> views;
  std::string error;
};

TEST_F(SessionTest, TheLockWaitJudgesByTheLockLists) {
  // In "third lock while another is pending", asteroid 3 moves into the locked list while 2 still
  // acquires, and that is enough. In "another asteroid locked instead", 8 is locked and 7 is in
  // neither list, which counts as cancelled.
  const std::vector<LockCase> cases = {
      {"confirmed in the command's own reply", 7, {ada_locks({7}, {})}, ""},
      {"confirmed after polls", 7, {ada_locks({}, {7}), ada_locks({}, {7}), ada_locks({7}, {})}, ""},
      {"second lock after a first", 2, {ada_locks({1}, {2}), ada_locks({1, 2}, {})}, ""},
      {"third lock while another is pending", 3, {ada_locks({1}, {2, 3}), ada_locks({1, 3}, {2})}, ""},
      {"acquisition dropped", 7, {ada_locks({}, {7}), ada_locks({}, {})},
       "target acquisition was cancelled before confirmation"},
      {"another asteroid locked instead", 7, {ada_locks({}, {7}), ada_locks({8}, {})},
       "target acquisition was cancelled before confirmation"},
      {"still acquiring at the deadline", 7, {ada_locks({}, {7})}, "target acquisition timed out"},
      {"pilot missing", 7, {std::nullopt}, "server did not return the targeting pilot"},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 is the connect; index i answers with view i - 1, clamped to the last view. With
    // three views, index 5 uses min(4, 2) = 2. bob always comes first, so the client must find ada
    // by name.
    FakeLineServer server([&](const std::string&, std::size_t index) -> std::optional<std::string> {
      if (index == 0) return line_of(ok_reply("Connected"));
      const auto& view = c.views[std::min(index - 1, c.views.size() - 1)];
      std::vector<PilotView> pilots = {pilot_named("bob")};
      if (view) pilots.push_back(*view);
      // Only the lock command's own reply says "Locking"; the polls say "Snapshot".
      return line_of(reply_with(pilots, index == 1 ? "Locking" : "Snapshot"));
    });
    const RunOutput result = run(options_for(server), command_for(Request(Request::LockAsteroid{c.asteroid}), Wait::lock));
    EXPECT_EQ(result.error(), c.error);

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], R"({"command":"lock_asteroid","id":)" + std::to_string(c.asteroid) + "}");
    // Only polls follow: a timed-out attempt is left running on the server.
    for (std::size_t i = 2; i < requests.size(); ++i) EXPECT_EQ(requests[i], SNAPSHOT_LINE);
    // How many polls fit before the deadline depends on timing, so only the other cases fix the
    // count.
    if (c.error != "target acquisition timed out") {
      // The views are the command's reply plus one per poll, and the requests add the connect.
      // Three views thus mean connect, lock and two polls.
      EXPECT_EQ(requests.size(), c.views.size() + 1);
    }
    if (c.error.empty()) {
      // On success the printed reply is a snapshot that shows ada's lock list.
      EXPECT_NE(result.out.find("\"locked_asteroids\""), std::string::npos);
    } else {
      EXPECT_EQ(result.out, "");
    }
  }
}

TEST_F(SessionTest, AFailedPollEndsAWaitWithoutAStopRequest) {
  for (Wait wait : {Wait::lock, Wait::mining, Wait::navigation}) {
    SCOPED_TRACE(static_cast<int>(wait));
    // The command's reply shows the activity under way; the first poll is never answered.
    const PilotView busy = wait == Wait::lock ? ada_locks({}, {4}) : ada_mining(true, false);
    // Index 2 is the first poll; returning nothing closes the connection there.
    FakeLineServer server([&](const std::string&, std::size_t index) -> std::optional<std::string> {
      if (index == 0) return line_of(ok_reply("Connected"));
      if (index == 1) return line_of(reply_with({busy}));
      return std::nullopt;
    });
    // Mining is the default; the lock and navigation waits swap in their own request.
    Request request = Request(Request::StartMining{0, 4});
    if (wait == Wait::lock) request = Request(Request::LockAsteroid{4});
    if (wait == Wait::navigation) request = Request(Request::Navigate{});
    // 60 seconds is far more than needed, since the closed poll ends the wait long before.
    const RunOutput result = run(options_for(server), command_for(request, wait, 60));
    // A reply had already come, so the error is the plain disconnect with no cause.
    EXPECT_EQ(result.error(), "server disconnected: " + server.address());
    // Connect, command and one poll; no stop request is attempted on a closed connection.
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests().back(), SNAPSHOT_LINE);
  }
}

// ---- Mining wait -------------------------------------------------------------------------------

TEST_F(SessionTest, TheMiningWaitEndsWhenModuleZeroStopsOrAtTheDeadline) {
  struct Case {
    std::string name;
    std::vector<std::optional<PilotView>> views;  // the command's reply, then the polls
    std::string error;
    std::string printed_message;
    bool stop_sent;
    // Only the case that waits out its deadline has a short one: the others end on a reply,
    // and a short deadline would race the polls on a loaded machine.
    std::uint64_t seconds = 60;
  };
  // In "module 1 alone does not count", module 0 is idle, so the wait ends at once and prints the
  // command's reply. In "still running at the deadline", the stop is sent and its reply is what
  // gets printed.
  const std::vector<Case> cases = {
      {"already over in the command's reply", {ada_mining(false, false)}, "", "Mining", false},
      {"module 1 alone does not count", {ada_mining(false, true)}, "", "Mining", false},
      {"stopped by the server", {ada_mining(true, false), ada_mining(true, true), ada_mining(false, true)}, "",
       "Snapshot", false},
      {"still running at the deadline", {ada_mining(true, false)}, "", "Mining stopped", true, 1},
      {"pilot missing", {ada_mining(true, false), std::nullopt}, "missing mining pilot", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLineServer server([&](const std::string& request, std::size_t index) -> std::optional<std::string> {
      if (index == 0) return line_of(ok_reply("Connected"));
      // The stop is answered by its command, whatever its index, with module 0 idle.
      if (command_of(request) == "stop_mining") return line_of(reply_with({ada_mining(false, false)}, "Mining stopped"));
      const auto& view = c.views[std::min(index - 1, c.views.size() - 1)];
      return line_of(reply_with(view ? std::vector<PilotView>{*view} : std::vector<PilotView>{},
                                index == 1 ? "Mining" : "Snapshot"));
    });
    const RunOutput result = run(options_for(server), command_for(Request(Request::StartMining{0, 5}), Wait::mining, c.seconds));
    EXPECT_EQ(result.error(), c.error);
    if (c.error.empty()) {
      // The printed message shows which reply was printed: the command's, the last poll's or the
      // stop's.
      EXPECT_NE(result.out.find("\"message\": \"" + c.printed_message + "\""), std::string::npos);
    }

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], R"({"command":"start_mining","module_id":0,"target_id":5})");
    // A stop counts only if it is the last request and names module 0.
    const bool stopped = requests.back() == R"({"command":"stop_mining","module_id":0})";
    EXPECT_EQ(stopped, c.stop_sent);
    // Every request between the command and the optional stop must be a poll.
    for (std::size_t i = 2; i + (stopped ? 1 : 0) < requests.size(); ++i) EXPECT_EQ(requests[i], SNAPSHOT_LINE);
  }
}

TEST_F(SessionTest, MineTakesItsTargetFromTheLockedAsteroid) {
  struct Case {
    std::string name;
    Response first;
    std::string error;
  };
  // Two locked asteroids: the start must target 9, the first one.
  PilotView locked = ada_locks({9, 3}, {});
  // "no snapshot" gets a reply without a snapshot at all. In "nothing locked", asteroid 9 is only
  // acquiring, which does not count as locked.
  const std::vector<Case> cases = {
      {"no snapshot", ok_reply(), "missing snapshot"},
      {"pilot missing", reply_with({pilot_named("bob")}), "missing pilot"},
      {"nothing locked", reply_with({ada_locks({}, {9})}), "lock an asteroid before activating a mining module"},
      {"locked", reply_with({locked}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third reply answers start_mining. It shows module 0 idle, so the wait ends without
    // polls.
    FakeLineServer server({line_of(ok_reply("Connected")), line_of(c.first), line_of(reply_with({locked}, "Mining"))});
    // The target stays empty here; target_from_lock tells the run to fill it from the snapshot.
    Command mine = command_for(Request(Request::StartMining{}), Wait::mining, 60);
    mine.target_from_lock = true;
    const RunOutput result = run(options_for(server), mine);
    EXPECT_EQ(result.error(), c.error);
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    // A snapshot goes before start_mining to find the lock.
    EXPECT_EQ(requests[1], SNAPSHOT_LINE);
    if (c.error.empty()) {
      ASSERT_EQ(requests.size(), 3u);
      EXPECT_EQ(requests[2], R"({"command":"start_mining","module_id":0,"target_id":9})");
    } else {
      // A failed lookup sends nothing after the snapshot.
      EXPECT_EQ(requests.size(), 2u);
    }
  }
}

// ---- Navigation wait -------------------------------------------------------------------------

TEST_F(SessionTest, TheNavigationWaitAlwaysEndsWithAStopAndPrintsItsReply) {
  // Index 1 answers the navigate request. After that, any request with a mode (the stop) gets
  // "Stopped", and every poll gets a reply without ada.
  FakeLineServer server([](const std::string& request, std::size_t index) -> std::optional<std::string> {
    if (index == 0) return line_of(ok_reply("Connected"));
    if (index == 1) return line_of(reply_with({pilot_named("ada")}, "Navigating"));
    if (request.find(R"("mode":)") != std::string::npos) return line_of(reply_with({pilot_named("ada")}, "Stopped"));
    return line_of(reply_with({}, "Poll"));  // ada gone: the navigation wait does not look
  });
  Request::Navigate approach;
  approach.mode = brevane_protocol::NavigationMode::Approach{};
  // One wait second: the wait runs out and must still send the stop.
  const RunOutput result = run(options_for(server), command_for(Request(approach), Wait::navigation, 1));

  ASSERT_EQ(result.error(), "");
  // The printed reply is the stop's, not the navigate's or a poll's.
  EXPECT_NE(result.out.find("\"message\": \"Stopped\""), std::string::npos);
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 3u);
  Request::Navigate stop;
  stop.mode = brevane_protocol::NavigationMode::Stop{};
  // The last request must be exactly the stop serialized by the protocol's own writer.
  EXPECT_EQ(requests.back(), brevane_protocol::to_json(Request(stop)));
  EXPECT_EQ(command_of(requests[1]), "navigate");
  // Only polls may come between the navigate and the stop.
  for (std::size_t i = 2; i + 1 < requests.size(); ++i) EXPECT_EQ(requests[i], SNAPSHOT_LINE);
}

// ---- Output ------------------------------------------------------------------------------------

TEST_F(SessionTest, ThePrintedReplyIsIndentedAndNeverCarriesTheResumeToken) {
  Response reply = reply_with({pilot_named("ada")});
  reply.resume_token = "must-not-leak";
  // A status without a pilot, so this single reply answers the snapshot.
  FakeLineServer server({line_of(reply)});
  const RunOutput result = run(options_for(server, std::nullopt), status_command());

  ASSERT_EQ(result.error(), "");
  Response shown = reply;
  shown.resume_token.reset();
  // The expected output is the same reply with the token removed, indented, plus one newline.
  const std::string expected = brevane_protocol::indent_json(brevane_protocol::to_json(shown)) + "\n";
  // On a mismatch, first_difference shows where the two texts part.
  EXPECT_TRUE(result.out == expected) << brevane_testing::first_difference(result.out, expected);
  EXPECT_EQ(result.out.find("resume_token"), std::string::npos);
  EXPECT_EQ(result.out.find("must-not-leak"), std::string::npos);
}

TEST_F(SessionTest, ExportWritesTheLedgerWithoutATrailingNewline) {
  Response with_ledger = ok_reply();
  with_ledger.ledger = LedgerExport{};
  // Two entries with sequences 1 and 2; the saved message below must count 2.
  with_ledger.ledger->entries.resize(2);
  with_ledger.ledger->entries[0].sequence = 1;
  with_ledger.ledger->entries[1].sequence = 2;
  with_ledger.ledger->snapshot.ledger_hash = "h";

  struct Case {
    std::string name;
    Response reply;
    std::string path;
    std::string error;  // empty: saved
  };
  const std::string good = (dir_.path() / "audit.json").string();
  const std::vector<Case> cases = {
      {"saved", with_ledger, good, ""},
      {"no ledger in the reply", ok_reply(), (dir_.path() / "none.json").string(),
       "server did not return a ledger: ADDRESS"},
      {"missing directory", with_ledger, (dir_.path() / "missing" / "audit.json").string(),
       "cannot write export: " + (dir_.path() / "missing" / "audit.json").string() + ": No such file or directory"},
      {"a directory", with_ledger, (dir_.path() / "folder").string(),
       "cannot write export: " + (dir_.path() / "folder").string() + ": Is a directory"},
  };
  // Made before the loop, so the "a directory" case finds a directory at its path.
  std::filesystem::create_directory(dir_.path() / "folder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLineServer server({line_of(c.reply)});
    Command command = command_for(Request(Request::ExportLedger{}), Wait::none, 0, false);
    command.export_path = c.path;
    const RunOutput result = run(options_for(server, std::nullopt), command);
    if (c.error.empty()) {
      ASSERT_EQ(result.error(), "");
      EXPECT_EQ(result.out, "Saved 2 economic events to " + c.path + "\n");
      const std::string text = brevane_testing::read_file(c.path);
      // The file must hold exactly the indented ledger, with no newline added.
      const std::string expected = brevane_protocol::indent_json(brevane_protocol::to_json(*with_ledger.ledger));
      EXPECT_TRUE(text == expected) << brevane_testing::first_difference(text, expected);
      ASSERT_FALSE(text.empty());
      EXPECT_NE(text.back(), '\n');
      // Reading the file back must give the ledger that was sent.
      const auto read_back = brevane_protocol::read_ledger_export_json(text);
      ASSERT_TRUE(read_back.ok());
      EXPECT_TRUE(*read_back == *with_ledger.ledger) << "the export read back differs from the one sent";
    } else {
      EXPECT_EQ(result.error(), with_address(c.error, server));
      EXPECT_EQ(result.out, "");
      // For the directory case, the folder stays but no regular file may appear at the path.
      EXPECT_FALSE(std::filesystem::is_regular_file(c.path));
    }
    // An export needs no pilot, so the only request is export_ledger, with no connect.
    EXPECT_EQ(server.requests(), std::vector<std::string>{R"({"command":"export_ledger"})"});
  }
}

// ---- The program's front ----------------------------------------------------------------------

TEST_F(SessionTest, MainReportsTheWholeChainAndTheExitStatus) {
  {
    std::ostringstream out, err;
    // --help exits 0 and prints the help text even with an unknown option after it.
    EXPECT_EQ(main({"--help", "--bogus"}, out, err), 0);
    EXPECT_TRUE(out.str() == HELP_TEXT) << brevane_testing::first_difference(out.str(), HELP_TEXT);
    EXPECT_EQ(err.str(), "");
  }
  {
    std::ostringstream out, err;
    // "nowhere" has no port, so the connect fails and the exit status is 1.
    EXPECT_EQ(main({"--server", "nowhere", "status"}, out, err), 1);
    EXPECT_EQ(out.str(), "");
    // Standard error starts with "Brevane: " and the message, followed by the chain's causes.
    EXPECT_EQ(err.str().rfind("Brevane: cannot connect to nowhere; start brevane-server first: ", 0), 0u) << err.str();
    EXPECT_EQ(err.str().back(), '\n');
  }
  {
    FakeLineServer server({"not json\n"});
    std::ostringstream out, err;
    // With no command word, the run sends a snapshot, the only request recorded. The unreadable
    // reply makes the exit status 1.
    EXPECT_EQ(main({"--server", server.address()}, out, err), 1);
    EXPECT_EQ(err.str().rfind("Brevane: invalid server response: ", 0), 0u) << err.str();
    EXPECT_EQ(server.requests(), std::vector<std::string>{SNAPSHOT_LINE});
  }
}

}  // namespace
}  // namespace brevane
