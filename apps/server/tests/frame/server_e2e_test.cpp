// The server as players and operators see it: the real program on loopback, a temporary
// database, and the plain TCP line protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e_support.hpp"
#include "fixtures.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "ledger.hpp"
#include "line_world.hpp"
#include "other_programs.hpp"
#include "sha256.hpp"
#include "frame/sqlite.hpp"
#include "frame/store.hpp"
#include "net/command_line.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::JsonKind;
using brevane_protocol::JsonValue;
using brevane_testing::LineClient;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

class ServerE2eTest : public ::testing::Test {
 protected:
  void start() { start(db()); }
  void start(const std::filesystem::path& path) {
    server_.emplace(path);
    ASSERT_TRUE(server_->started()) << server_->process().err();
  }
  std::filesystem::path db() const { return dir_.path() / "data" / "world.sqlite"; }

  // Creates a pilot on a fresh connection and returns its resume token.
  std::string create(const std::string& pilot) {
    LineClient client(server_->port());
    Reply reply(client.request(connect_line(pilot)));
    EXPECT_TRUE(reply.ok()) << reply.text;
    return reply.token();
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
};

TEST_F(ServerE2eTest, CreateResumeAndConnectRefusals) {
  start();
  LineClient client(server_->port());
  Reply created(client.request(connect_line("miner")));
  ASSERT_TRUE(created.ok()) << created.text;
  EXPECT_EQ(created.message(), "Connected");
  const std::string token = created.token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(created.pilot_number("miner", "credits"), 1000u);
  EXPECT_EQ(created.online(), std::vector<std::string>{"miner"});
  EXPECT_EQ(created.text.rfind(R"({"assets":)", 0), 0u) << "a connected pilot's reply starts with its assets";

  LineClient other(server_->port());
  const struct {
    std::string line;
    const char* message;
  } refusals[] = {
      {R"({"command":"connect","supports_pioneer_interior":true,"protocol_version":2,"pilot":"bad name!"})",
       "unsupported protocol version"},
      {connect_line(std::string(25, 'a')), "pilot name must be 1-24 ASCII letters, digits, underscore or hyphen"},
      {connect_line(""), "pilot name must be 1-24 ASCII letters, digits, underscore or hyphen"},
      {connect_line("new-one", std::string(64, 'a')), "unknown pilot; omit resume token to create"},
      {connect_line("miner"), "resume token required for existing pilot"},
      {connect_line("miner", std::string(64, '0')), "invalid resume token"},
      {R"({"command":"place_sell","units":1,"unit_price":1})", "connect before issuing commands"},
  };
  for (const auto& r : refusals) {
    Reply reply(other.request(r.line));
    EXPECT_FALSE(reply.ok()) << r.line;
    EXPECT_EQ(reply.message(), r.message) << r.line;
    EXPECT_EQ(reply.text, R"({"ok":false,"message":")" + std::string(r.message) + "\"}");
  }
  Reply resumed(other.request(connect_line("miner", token)));
  ASSERT_TRUE(resumed.ok()) << resumed.text;
  EXPECT_EQ(resumed.token(), "");
  EXPECT_EQ(Reply(other.request(connect_line(std::string(24, 'z')))).ok(), true);

  Reply anonymous(LineClient(server_->port()).request(R"({"command":"snapshot"})"));
  EXPECT_TRUE(anonymous.ok());
  EXPECT_EQ(anonymous.text.rfind(R"({"ok":true,"message":"Snapshot")", 0), 0u);
}

TEST_F(ServerE2eTest, PresenceAcrossConnections) {
  start();
  const std::string token = create("vega");
  auto first = std::make_unique<LineClient>(server_->port());
  auto second = std::make_unique<LineClient>(server_->port());
  ASSERT_TRUE(Reply(first->request(connect_line("vega", token))).ok());
  ASSERT_TRUE(Reply(second->request(connect_line("vega", token))).ok());
  LineClient observer(server_->port());
  EXPECT_EQ(Reply(observer.request(R"({"command":"snapshot"})")).online(), std::vector<std::string>{"vega"});
  // Each close is seen by the server before the next look.
  ASSERT_TRUE(first->end_session()) << "the server did not end the first session";
  EXPECT_EQ(Reply(observer.request(R"({"command":"snapshot"})")).online(), std::vector<std::string>{"vega"});
  ASSERT_TRUE(second->end_session()) << "the server did not end the second session";
  EXPECT_TRUE(Reply(observer.request(R"({"command":"snapshot"})")).online().empty());
}

TEST_F(ServerE2eTest, LineProtocolFraming) {
  start();
  LineClient client(server_->port());
  const std::string invalid = R"({"ok":false,"message":"invalid request JSON or command schema"})";
  EXPECT_EQ(client.request(""), invalid);
  EXPECT_EQ(client.request("{\"command\":"), invalid);
  EXPECT_EQ(client.request(R"({"command":"snapshot"} {"command":"snapshot"})"), invalid);
  EXPECT_EQ(client.request(R"({"command":"Snapshot"})"), invalid);
  EXPECT_TRUE(Reply(client.request("{\"command\":\"snapshot\"}\r")).ok()) << "CRLF line end";
  // Two requests in one write get two replies in order.
  ASSERT_TRUE(client.send_raw("{\"command\":\"snapshot\"}\n\n"));
  EXPECT_TRUE(Reply(client.read_line().value_or("")).ok());
  EXPECT_EQ(client.read_line().value_or(""), invalid);

  // A line of exactly 16384 bytes with its line feed is read; one byte more is refused and closes.
  std::string padded = R"({"command":"snapshot","pad":")";
  padded += std::string(16384 - padded.size() - 3, 'x') + "\"}";
  ASSERT_EQ(padded.size() + 1, 16384u);
  EXPECT_TRUE(Reply(client.request(padded)).ok());
  LineClient big(server_->port());
  ASSERT_TRUE(big.send_raw(std::string(20000, ' ')));
  EXPECT_EQ(big.read_line().value_or(""), R"({"ok":false,"message":"request exceeds 16384 bytes"})");
  EXPECT_TRUE(big.closed_by_peer());

  // A client that shuts its side right after a complete line still gets its reply.
  LineClient half(server_->port());
  ASSERT_TRUE(half.send_raw("{\"command\":\"snapshot\"}\n"));
  half.shutdown_write();
  EXPECT_TRUE(Reply(half.read_line().value_or("")).ok());
}

// A second server on the same database file, by whatever name, exits before it touches the
// file (a name of its own would get a log and a shared-memory file of its own beside it), and
// the first goes on.
TEST_F(ServerE2eTest, ASecondServerOnTheSameDatabaseFileIsRefusedWhateverItsName) {
  start();
  const std::string token = create("first");
  const std::filesystem::path data = db().parent_path();
  std::filesystem::create_hard_link(db(), data / "hard.sqlite");
  std::filesystem::create_symlink(db(), data / "soft.sqlite");
  std::filesystem::create_directory(data / "sub");
  const std::string owned =
      "\n\nCaused by:\n    0: world database is already owned by another server (or ownership lock is unavailable)\n"
      "    1: ";
  struct Case {
    const char* name;
    std::string path;
    bool own_log;  // SQLite would keep this name's log beside it, not the first server's
  };
  const Case cases[] = {
      {"the same path", db().string(), false},
      {"a hard link", (data / "hard.sqlite").string(), true},
      {"a symbolic link", (data / "soft.sqlite").string(), false},
      {"another path", (data / "sub" / ".." / "world.sqlite").string(), false},
      {"a URI", "file:" + db().string() + "?cache=private", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brevane_testing::Process second(brevane_testing::server_binary(), {"--bind", "127.0.0.1:0", "--db", c.path},
                                    dir_.path(), "second", dir_.path());
    const auto result = second.wait();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error: cannot open world database " + c.path + owned, 0), 0u) << result.err;
    if (c.own_log) {
      EXPECT_FALSE(std::filesystem::exists(c.path + "-wal"));
      EXPECT_FALSE(std::filesystem::exists(c.path + "-shm"));
    }
    EXPECT_TRUE(Reply(LineClient(server_->port()).request(connect_line("first", token))).ok());
  }
}

// A world that cannot be opened names the database and, when it cannot be read, where in it.
TEST_F(ServerE2eTest, AStartThatCannotOpenTheWorldNamesTheDatabaseAndThePlace) {
  const auto run_sql = [](const std::filesystem::path& path, const std::string& sql) {
    auto database = Database::open(path.string());
    ASSERT_TRUE(database.ok());
    ASSERT_TRUE(database->exec(sql).ok()) << sql;
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string causes;  // the start of what follows "Caused by:", "@" standing for the case's folder
  };
  const Case cases[] = {
      {"a folder on the way that is a file",
       [](const std::filesystem::path& path) { std::ofstream(path.parent_path().string()) << "not a folder"; },
       "    0: @/data/world.sqlite: cannot make its folder @/data\n    1: Not a directory\n"},
      // The token reset with a mistyped name: json_set makes a pilot of a token hash alone.
      {"a half-built pilot",
       [&](const std::filesystem::path& path) {
         store_world(path, default_world());
         run_sql(path, "UPDATE world SET json = json_set(json, '$.pilots.\"keepr\".token_hash', 'ab') WHERE id = 1");
       },
       "    0: stored world cannot be read at $.pilots.\"keepr\"\n    1: missing field `view` at line 1 column "},
      {"a stored world that is not JSON",
       [&](const std::filesystem::path& path) {
         store_world(path, default_world());
         run_sql(path, "UPDATE world SET json = 'world' WHERE id = 1");
       },
       "    0: stored world cannot be read\n    1: expected value at line 1 column 1\n"},
      {"a stored world that fails validation",
       [](const std::filesystem::path& path) {
         World world = default_world();
         world.belt_ore -= 1;
         store_world(path, world);
       },
       "    asteroid reserve mismatch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_.path() / c.name;
    const auto path = folder / "data" / "world.sqlite";
    std::filesystem::create_directories(folder);
    c.prepare(path);
    brevane_testing::Process server(brevane_testing::server_binary(), {"--bind", "127.0.0.1:0", "--db", path.string()},
                                    folder, "refused");
    const auto result = server.wait();
    EXPECT_EQ(result.exit_code, 1);
    std::string causes = c.causes;
    for (auto at = causes.find('@'); at != std::string::npos; at = causes.find('@', at + folder.string().size())) {
      causes.replace(at, 1, folder.string());
    }
    const std::string expected = "Error: cannot open world database " + path.string() + "\n\nCaused by:\n" + causes;
    EXPECT_EQ(result.err.substr(0, expected.size()), expected) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.out, "") << "it listened";
  }
}

// The help text goes whole to standard output; an output that fails every write (a closed
// pipe, a full device) is said as a failure, with exit status 1, as every other error is.
TEST_F(ServerE2eTest, TheHelpTextIsWrittenOrItsFailureSaid) {
  using brevane_testing::StandardOutput;
  struct Case {
    const char* name;
    StandardOutput output;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {"into a file", StandardOutput::file, 0, ""},
      {"into a closed pipe", StandardOutput::closed_pipe, 1,
       "Error: cannot write to standard output\n\nCaused by:\n    Broken pipe\n"},
      {"into a full device", StandardOutput::full_device, 1,
       "Error: cannot write to standard output\n\nCaused by:\n    No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brevane_testing::Process help(brevane_testing::server_binary(), {"--help"}, dir_.path(), "help", {}, c.output);
    const auto result = help.wait();
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
    if (c.output == StandardOutput::file) {
      EXPECT_EQ(result.out, SERVER_HELP_TEXT);
    }
  }
}

TEST_F(ServerE2eTest, RestartKeepsPilotsAndTokens) {
  start();
  const std::string token = create("keeper");
  server_.reset();
  start();
  LineClient client(server_->port());
  Reply resumed(client.request(connect_line("keeper", token)));
  EXPECT_TRUE(resumed.ok()) << resumed.text;
  EXPECT_EQ(resumed.pilot_number("keeper", "credits"), 1000u);
}

// A world seeded through the records: `seller` holds 300 ore taken from the belt.
void seed_world(const std::filesystem::path& db, const std::string& seller_token, const std::string& buyer_token) {
  World world = default_world();
  world.pilots["seller"] = seeded_pilot("seller", seller_token, 300);
  world.pilots["buyer"] = seeded_pilot("buyer", buyer_token);
  take_from_belt(world, 300);
  store_world(db, world);
}

TEST_F(ServerE2eTest, MarketTradesOnASeededWorld) {
  const std::string seller_token(64, 'a');
  const std::string buyer_token(64, 'b');
  seed_world(db(), seller_token, buyer_token);
  start();
  LineClient seller(server_->port());
  LineClient buyer(server_->port());
  ASSERT_TRUE(Reply(seller.request(connect_line("seller", seller_token))).ok());
  ASSERT_TRUE(Reply(buyer.request(connect_line("buyer", buyer_token))).ok());

  const struct {
    LineClient* client;
    std::string line;
    const char* message;
  } steps[] = {
      {&seller, R"({"command":"place_sell","units":301,"unit_price":2})", "insufficient ore"},
      {&seller, R"({"command":"place_sell","units":2,"unit_price":18446744073709551615})", "price overflow"},
      {&seller, R"({"command":"place_sell","units":0,"unit_price":2})", "quantity and price must be positive"},
      {&seller, R"({"command":"place_sell","units":100,"unit_price":3})", "Sell order placed"},
      {&seller, R"({"command":"buy","order_id":1,"units":1})", "cannot buy own order"},
      {&buyer, R"({"command":"buy","order_id":2,"units":1})", "order not found"},
      {&buyer, R"({"command":"buy","order_id":1,"units":101})", "invalid buy quantity"},
      {&buyer, R"({"command":"buy","order_id":1,"units":40})", "Trade committed"},
      {&buyer, R"({"command":"cancel_sell","order_id":1})", "only seller can cancel"},
      {&seller, R"({"command":"cancel_sell","order_id":1})", "Sell order cancelled"},
      {&seller, R"({"command":"cancel_sell","order_id":1})", "order not found"},
  };
  for (const auto& step : steps) {
    Reply reply(step.client->request(step.line));
    EXPECT_EQ(reply.message(), step.message) << step.line;
  }
  Reply after(buyer.request(R"({"command":"snapshot"})"));
  EXPECT_EQ(after.pilot_number("seller", "ore"), 260u);
  EXPECT_EQ(after.pilot_number("seller", "credits"), 1120u);
  EXPECT_EQ(after.pilot_number("buyer", "ore"), 40u);
  EXPECT_EQ(after.pilot_number("buyer", "credits"), 880u);

  // The export chains every entry, and its hashes are computed from the values.
  Reply exported(seller.request(R"({"command":"export_ledger"})"));
  ASSERT_TRUE(exported.ok());
  const JsonValue* ledger = member(exported.value, "ledger");
  ASSERT_NE(ledger, nullptr);
  auto parsed = brevane_protocol::read_buffered<brevane_protocol::LedgerExport>(*ledger);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->entries.size(), 3u);  // sell placed, trade, cancel
  std::string previous(brevane_protocol::genesis_hash);
  for (std::size_t i = 0; i < parsed->entries.size(); ++i) {
    const auto& entry = parsed->entries[i];
    EXPECT_EQ(entry.sequence, i + 1);
    EXPECT_EQ(entry.previous_hash, previous);
    EXPECT_EQ(entry.hash, entry.calculate_hash());
    previous = entry.hash;
  }
  EXPECT_EQ(parsed->snapshot.ledger_sequence, 3u);
  EXPECT_EQ(parsed->snapshot.ledger_hash, previous);
}

// A market set up so that each refusal below has its cause: full holds, a pilot out in the
// belt, an order whose seller is gone and order ids that have run out.
World refusal_world() {
  World world = default_world();
  world.pilots["seller"] = seeded_pilot("seller", std::string(64, 'a'), 990);
  world.pilots["buyer"] = seeded_pilot("buyer", std::string(64, 'b'), 990);
  Pilot spacer = fixtures::belt_pilot("spacer", {0.0, 0.0, 0.0});
  spacer.view.ore = 10;
  spacer.token_hash = token_hash(std::string(64, 'c'));
  world.pilots["spacer"] = spacer;
  world.orders[1] = brevane_protocol::SellOrder{1, "seller", 20, 1};
  world.orders[2] = brevane_protocol::SellOrder{2, "ghost", 5, 1};
  world.next_order = UINT64_MAX;
  take_from_belt(world, 990 + 990 + 10 + 20 + 5);
  return world;
}

TEST_F(ServerE2eTest, ARefusedCommandLeavesTheWorldRowAndTheLedgerAsTheyWere) {
  store_world(db(), refusal_world());
  start();
  LineClient seller(server_->port());
  LineClient buyer(server_->port());
  LineClient spacer(server_->port());
  LineClient anonymous(server_->port());
  ASSERT_TRUE(Reply(seller.request(connect_line("seller", std::string(64, 'a')))).ok());
  ASSERT_TRUE(Reply(buyer.request(connect_line("buyer", std::string(64, 'b')))).ok());
  ASSERT_TRUE(Reply(spacer.request(connect_line("spacer", std::string(64, 'c')))).ok());
  // A ledger row that a refusal must leave alone; the connection stays open so that no session
  // end writes the world between two readings.
  LineClient witness(server_->port());
  ASSERT_TRUE(Reply(witness.request(connect_line("witness"))).ok());
  ASSERT_EQ(read_stored_rows(db()).ledger.size(), 1u);

  const struct {
    const char* what;
    LineClient* client;
    std::string line;
    const char* message;
  } refusals[] = {
      {"place_sell out in the belt", &spacer, R"({"command":"place_sell","units":5,"unit_price":2})", "must be docked"},
      {"buy out in the belt", &spacer, R"({"command":"buy","order_id":1,"units":1})", "must be docked"},
      {"cancel_sell out in the belt", &spacer, R"({"command":"cancel_sell","order_id":1})", "must be docked"},
      {"buy past the hold's capacity", &buyer, R"({"command":"buy","order_id":1,"units":20})",
       "cargo capacity exceeded"},
      {"cancel_sell into a full hold", &seller, R"({"command":"cancel_sell","order_id":1})",
       "cargo capacity exceeded"},
      {"buy from a vanished seller, refused after the buyer paid", &buyer,
       R"({"command":"buy","order_id":2,"units":5})", "seller missing"},
      {"place_sell without an order id left, refused after the ore left the hold", &seller,
       R"({"command":"place_sell","units":1,"unit_price":1})", "order id overflow"},
      {"a market command without a session", &anonymous, R"({"command":"buy","order_id":1,"units":1})",
       "connect before issuing commands"},
      {"creating a pilot with a resume token", &anonymous, connect_line("newcomer", std::string(64, 'd')),
       "unknown pilot; omit resume token to create"},
      {"a wrapped command without a lease", &seller,
       R"({"command":"remote_control","pilot":"buyer","request":{"command":"dock"}})",
       "remote control lease does not match requested pilot"},
  };
  for (const auto& r : refusals) {
    const StoredRows before = read_stored_rows(db());
    Reply reply(r.client->request(r.line));
    EXPECT_FALSE(reply.ok()) << r.what;
    EXPECT_EQ(reply.message(), r.message) << r.what;
    EXPECT_TRUE(read_stored_rows(db()) == before) << r.what << ": the refusal changed the stored world or ledger";
  }
  Reply after(buyer.request(R"({"command":"snapshot"})"));
  EXPECT_EQ(after.pilot_number("buyer", "credits"), 1000u);
  EXPECT_EQ(after.pilot_number("seller", "ore"), 990u);
  EXPECT_EQ(after.pilot("newcomer"), nullptr);
}

// Rewrites the newest or the first stored ledger row with `edit`, as a tool working on the
// file while the server is down might; returns the row's new text.
std::string edit_ledger_row(const std::filesystem::path& db, bool newest, std::string (*edit)(std::string)) {
  auto database = Database::open(db.string());
  EXPECT_TRUE(database.ok());
  if (!database.ok()) return "";
  // A server may be running, its tick holding the write lock for a moment.
  EXPECT_TRUE(database->set_busy_timeout(5000).ok());
  const std::string where = newest ? "(SELECT MAX(sequence) FROM ledger)" : "(SELECT MIN(sequence) FROM ledger)";
  auto select = database->prepare("SELECT json FROM ledger WHERE sequence=" + where);
  const bool found = select.ok() && select->step().ok();
  EXPECT_TRUE(found);
  if (!found) return "";
  const std::string edited = edit(std::string(select->column_text(0)));
  auto update = database->prepare("UPDATE ledger SET json=?1 WHERE sequence=" + where);
  EXPECT_TRUE(update.ok() && update->bind_text(1, edited).ok() && update->run().ok());
  return edited;
}

std::string rename_event_kind(std::string json) {
  const std::string kind = "\"pilot_created\"";
  return json.replace(json.find(kind), kind.size(), "\"pilot_erased\"");
}

std::string restore_event_kind(std::string json) {
  const std::string kind = "\"pilot_erased\"";
  return json.replace(json.find(kind), kind.size(), "\"pilot_created\"");
}

std::string forge_hash(std::string json) {
  const std::string key = "\"hash\":\"";
  return json.replace(json.rfind(key) + key.size(), 64, std::string(64, 'f'));
}

// The message with which a stored ledger row's text is refused, or "" when it reads.
std::string entry_error(const std::string& text) {
  auto entry = brevane_protocol::read_document<brevane_protocol::LedgerEntry>(text);
  return entry.ok() ? "" : entry.error().message();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// A world whose ticks always have work: `charging` starts with an empty capacitor.
World charging_world() {
  World world = default_world();
  world.pilots["seller"] = seeded_pilot("seller", std::string(64, 'a'), 300);
  Pilot charging = seeded_pilot("charging", std::string(64, 'c'));
  charging.view.power = brevane_protocol::PowerState{0, 240000, 1200, now_ms(), 0};
  world.pilots["charging"] = charging;
  take_from_belt(world, 300);
  return world;
}

// Commands and ticks read only the newest ledger row, an export reads them all, and none of
// them checks the chain while reading. A start reads the newest row and refuses one that does
// not read, changing nothing; one that another program makes unreadable while the server runs
// stops every command and tick.
TEST_F(ServerE2eTest, ALedgerRowEditedWhileTheServerWasDown) {
  const struct {
    const char* what;
    bool newest;
    std::string (*edit)(std::string);
    bool head_reads;
    bool all_read;
    std::string (*undo)(std::string);  // for a newest row that does not read
  } cases[] = {
      {"nothing edited", true, [](std::string json) { return json; }, true, true, nullptr},
      {"newest row's event kind renamed", true, rename_event_kind, false, false, restore_event_kind},
      {"first row's event kind renamed", false, rename_event_kind, true, false, nullptr},
      {"newest row's hash forged", true, forge_hash, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir_.path() / c.what / "world.sqlite";
    store_world(path, charging_world());
    ASSERT_NO_FATAL_FAILURE(start(path));
    create("alpha");
    create("beta");
    server_.reset();
    const std::string edited = edit_ledger_row(path, c.newest, c.edit);
    const std::string head = read_stored_rows(path).ledger.back().second;
    const std::string head_error = entry_error(head);
    const std::string export_error = entry_error(edited);
    ASSERT_EQ(head_error.empty(), c.head_reads) << head_error;
    ASSERT_EQ(export_error.empty(), c.all_read) << export_error;
    if (!head_error.empty()) {
      const auto before = brevane_testing::folder_contents(path.parent_path());
      ServerProcess refused(path, {}, "refused");
      const brevane_testing::ProcessResult result = refused.process().wait();
      EXPECT_EQ(result.exit_code, 1);
      const std::string file = path.string();
      EXPECT_EQ(result.err, "Error: cannot open world database " + file + "\n\nCaused by:\n    0: " + file +
                                ": the last ledger entry, stored as sequence 2, cannot be read\n    1: " + head_error +
                                "\n");
      auto after = brevane_testing::folder_contents(path.parent_path());
      // Its own output aside.
      after.erase("refused.out");
      after.erase("refused.err");
      EXPECT_TRUE(after == before) << "the refused start changed a file";
      // The same row, written while the server runs.
      edit_ledger_row(path, true, c.undo);
      ASSERT_NO_FATAL_FAILURE(start(path));
      edit_ledger_row(path, true, c.edit);
    } else {
      ASSERT_NO_FATAL_FAILURE(start(path));
    }

    // Ticks: the capacitor charges unless every tick fails on the ledger's head.
    const std::string world_at_start = read_stored_rows(path).world;
    if (head_error.empty()) {
      EXPECT_TRUE(eventually([&] { return read_stored_rows(path).world != world_at_start; }))
          << "ticks stopped advancing the world";
      EXPECT_EQ(server_->process().err().find("Flight tick failed"), std::string::npos) << server_->process().err();
    } else {
      const std::string failure = "Flight tick failed: " + head_error + "\n";
      EXPECT_TRUE(eventually([&] { return occurrences(server_->process().err(), failure) >= 3; }))
          << server_->process().err();
      EXPECT_EQ(read_stored_rows(path).world, world_at_start) << "a failed tick wrote the world";
    }

    // Commands: each fails with the reader's own message while the head cannot be read.
    LineClient seller(server_->port());
    LineClient newcomer(server_->port());
    const struct {
      LineClient* client;
      std::string line;
      std::string success;
      std::string error;
    } steps[] = {
        {&seller, R"({"command":"snapshot"})", "Snapshot", head_error},
        {&seller, connect_line("seller", std::string(64, 'a')), "Connected", head_error},
        // A refused connect leaves the connection logged out.
        {&seller, R"({"command":"place_sell","units":10,"unit_price":2})", "Sell order placed",
         head_error.empty() ? "" : "connect before issuing commands"},
        {&newcomer, connect_line("newcomer"), "Connected", head_error},
        {&seller, R"({"command":"export_ledger"})", "Snapshot", export_error},
    };
    std::optional<Reply> exported;  // the last step's reply
    for (const auto& step : steps) {
      Reply reply(step.client->request(step.line));
      EXPECT_EQ(reply.ok(), step.error.empty()) << step.line << " -> " << reply.text;
      EXPECT_EQ(reply.message(), step.error.empty() ? step.success : step.error) << step.line;
      exported.emplace(std::move(reply));
    }
    EXPECT_EQ(read_stored_rows(path).ledger.size(), head_error.empty() ? 4u : 2u);
    if (!export_error.empty()) continue;

    // New entries follow the head as it is stored, forged or not.
    const JsonValue* ledger = member(exported->value, "ledger");
    ASSERT_NE(ledger, nullptr);
    auto parsed = brevane_protocol::read_buffered<brevane_protocol::LedgerExport>(*ledger);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    ASSERT_EQ(parsed->entries.size(), 4u);
    const auto stored_head = brevane_protocol::read_document<brevane_protocol::LedgerEntry>(head);
    ASSERT_TRUE(stored_head.ok());
    EXPECT_EQ(parsed->entries[1], *stored_head);
    EXPECT_EQ(parsed->entries[2].previous_hash, stored_head->hash);
  }
}

// Every live connection holds one of 64 slots: the 65th is closed before anything is read or
// sent, and a slot comes back when a connection ends.
TEST_F(ServerE2eTest, TheSixtyFifthConnectionIsClosedUntilASlotFrees) {
  start();
  const std::string snapshot = R"({"command":"snapshot"})";
  std::vector<std::unique_ptr<LineClient>> live;
  for (int i = 0; i < 64; ++i) {
    live.push_back(std::make_unique<LineClient>(server_->port()));
    ASSERT_TRUE(Reply(live.back()->request(snapshot)).ok()) << "connection " << i + 1;
  }
  LineClient refused(server_->port());
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closed_by_peer()) << "the 65th connection was kept open or sent data";
  EXPECT_TRUE(Reply(live.back()->request(snapshot)).ok()) << "the refusal disturbed a live connection";

  live.front().reset();
  // The slot is free once the server has seen the close; a client arriving before is refused.
  EXPECT_TRUE(eventually([&] {
    LineClient later(server_->port());
    return Reply(later.request(snapshot)).ok();
  }));
}

// A connect on a connection already logged in moves its session: the old pilot loses one
// session, and with its last one it goes offline and its interior block ends.
TEST_F(ServerE2eTest, ASecondConnectOnOneConnectionMovesThePresence) {
  const std::string first_token(64, 'a');
  const std::string second_token(64, 'b');
  const std::string snapshot = R"({"command":"snapshot"})";
  const std::string interior_refusal =
      "Close older or terminal clients, then disconnect and reconnect all sessions for this pilot before entering "
      "the interior";
  using Names = std::vector<std::string>;
  const struct {
    const char* what;
    bool first_online_elsewhere;
    std::string switch_line;
    bool switched;
    Names online_after_switch;
    bool interior_still_blocked;
    Names online_after_close;
  } cases[] = {
      {"to another pilot", false, connect_line("second", second_token), true, {"second"}, false, {}},
      {"to another pilot while the first is online elsewhere", true, connect_line("second", second_token), true,
       {"first", "second"}, true, {"first"}},
      {"to the same pilot again", false, connect_line("first", first_token), true, {"first"}, true, {}},
      {"refused for a wrong token", false, connect_line("second", first_token), false, {"first"}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir_.path() / c.what / "world.sqlite";
    World world = default_world();
    world.pilots["first"] = seeded_pilot("first", first_token);
    world.pilots["second"] = seeded_pilot("second", second_token);
    store_world(path, world);
    ASSERT_NO_FATAL_FAILURE(start(path));
    LineClient observer(server_->port());
    LineClient elsewhere(server_->port());
    if (c.first_online_elsewhere) {
      ASSERT_TRUE(Reply(elsewhere.request(connect_line("first", first_token))).ok());
    }

    // Logged in without interior support, which blocks the first pilot's interior.
    auto switching = std::make_unique<LineClient>(server_->port());
    ASSERT_TRUE(Reply(switching->request(connect_line("first", first_token, false))).ok());
    Reply switched(switching->request(c.switch_line));
    EXPECT_EQ(switched.ok(), c.switched) << switched.text;
    if (c.switched) {
      EXPECT_EQ(switched.online(), c.online_after_switch);
    }
    EXPECT_EQ(Reply(observer.request(snapshot)).online(), c.online_after_switch);

    auto probe = std::make_unique<LineClient>(server_->port());
    ASSERT_TRUE(Reply(probe->request(connect_line("first", first_token))).ok());
    Reply entered(probe->request(R"({"command":"enter_interior"})"));
    EXPECT_EQ(entered.message() == interior_refusal, c.interior_still_blocked) << entered.text;

    // Closing ends the session the connection holds now, once per connection.
    probe.reset();
    switching.reset();
    Names online;
    EXPECT_TRUE(eventually([&] {
      online = Reply(observer.request(snapshot)).online();
      return online == c.online_after_close;
    })) << "still online: " << ::testing::PrintToString(online);
  }
}

// Whether the server has read everything `client` sent, up to the end of its stream: its side
// of the connection has seen the client's close (CLOSE_WAIT) with nothing left unread. The server
// reads the end only as the connection ends, and the connection adds its pilot's departure at
// once, before it waits for anything.
bool server_read_to_the_end(const LineClient& client, int server_port) {
  sockaddr_in own{};
  socklen_t size = sizeof own;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &size) != 0) return false;
  const unsigned client_port = ntohs(own.sin_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto port_of = [](const std::string& address) {
      const auto colon = address.find(':');
      return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
    };
    if (port_of(local) != static_cast<unsigned long>(server_port) || port_of(remote) != client_port) continue;
    const auto colon = queues.find(':');
    const bool nothing_unread = colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
    return state == "08" && nothing_unread;
  }
  return false;
}

// Two pilots' only connections close one after the other while another program holds the
// database's write lock: the first end waits the lock out, as a command does, and the second,
// queued for the server lock behind the first or behind a tick, joined the departures when its
// pilot left, so that the first transaction to get the world at the release ends both before
// anything advances it. Each ship is at rest in the file where it was when its pilot left, not
// where it would have flown since.
TEST_F(ServerE2eTest, ALastSessionsEndWaitsOutABriefWriteOfAnotherProgram) {
  start();
  LineClient flyer(server_->port());
  LineClient wingman(server_->port());
  for (auto [client, pilot] : {std::pair{&flyer, "flyer"}, std::pair{&wingman, "wingman"}}) {
    for (const std::string& line : {connect_line(pilot), std::string(R"({"command":"undock"})"),
                                    std::string(R"({"command":"navigate","mode":{"mode":"fly_to",)"
                                                R"("position":[-4500.0,300000.0,0.0]}})")}) {
      Reply reply(client->request(line));
      ASSERT_TRUE(reply.ok()) << pilot << ": " << line << ": " << reply.text;
    }
  }
  sqlite3* other = brevane_testing::open_other(db());
  sqlite3_busy_timeout(other, 20000);  // its turn behind a tick that is writing
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Nobody else can commit now: the file holds the ships as they are when their pilots leave.
  const brevane_protocol::FlightState left = stored_flight(db(), "flyer");
  const brevane_protocol::FlightState wingman_left = stored_flight(db(), "wingman");
  ASSERT_TRUE(left.mode.is<brevane_protocol::NavigationMode::FlyTo>());
  // Each leaves with a byte the server must read before it can see the end of the stream.
  for (LineClient* client : {&flyer, &wingman}) {
    ASSERT_TRUE(client->send_raw("x"));
    client->shutdown_write();
    EXPECT_TRUE(eventually([&] { return server_read_to_the_end(*client, server_->port()); }))
        << "the server did not see its client leave";
  }
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(flyer.closed_by_peer(std::chrono::seconds(20))) << "the server did not end the session";
  EXPECT_TRUE(wingman.closed_by_peer(std::chrono::seconds(20))) << "the server did not end the second session";

  for (auto [pilot, was] : {std::pair{"flyer", &left}, std::pair{"wingman", &wingman_left}}) {
    SCOPED_TRACE(pilot);
    const brevane_protocol::FlightState rested = stored_flight(db(), pilot);
    EXPECT_TRUE(rested.mode.is<brevane_protocol::NavigationMode::Stop>()) << "the ship flies on in the file";
    EXPECT_EQ(rested.velocity, (brevane_protocol::Vec3{0.0, 0.0, 0.0}));
    EXPECT_EQ(rested.position, was->position) << "the ship flew on after its pilot left";
  }
  server_->process().signal(SIGTERM);
  const brevane_testing::ProcessResult stopped = server_->process().wait(std::chrono::seconds(60));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err.find("Could not persist disconnected flight stop"), std::string::npos) << stopped.err;
}

}  // namespace
}  // namespace brevane_server
