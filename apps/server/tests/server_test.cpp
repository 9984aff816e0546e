// Opening the world database, the restart repair, validation and the ledger table, in process.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>

#include "e2e_support.hpp"
#include "assets.hpp"
#include "fixtures.hpp"
#include "mining.hpp"
#include "server.hpp"
#include "store.hpp"
#include "validate.hpp"
#include "first_difference.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Location;
using brevane_testing::TempDir;

// Reads SQLite's data_version for this connection; the value changes only when another connection
// commits to the file, so comparing two readings on an idle observer shows whether anyone wrote in
// between.
std::int64_t data_version(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  const std::int64_t version = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return version;
}

// Reads the world row through a fresh connection of its own, so the test sees what is on disk
// rather than what the server holds; on failure it marks the test failed and returns an empty
// string.
std::string stored_world(const std::filesystem::path& path) {
  auto db = open_database(path.string());
  EXPECT_TRUE(db.ok());
  auto text = read_world_row(*db);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

TEST(ServerOpenTest, FreshDatabaseGetsTheDefaultWorldAndReopeningWritesNothing) {
  TempDir dir;
  // The data directory does not exist yet, so opening must create it along with the database file.
  const auto path = dir.path() / "data" / "w.sqlite";
  {
    auto server = Server::open(path.string());
    ASSERT_TRUE(server.ok()) << server.error().joined();
  }
  // The lock file is checked after the first server has gone out of scope, so it stays on disk
  // once the server is gone.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "w.sqlite.lock"));
  auto world = read_world_json(stored_world(path));
  ASSERT_TRUE(world.ok());
  // A fresh database is seeded with the default world: 108 asteroids holding 100000 ore in the
  // belt reserve, and no pilots.
  EXPECT_EQ(world->asteroids.size(), 108u);
  EXPECT_EQ(world->belt_ore, 100000u);
  EXPECT_TRUE(world->pilots.empty());

  // The observer connection is opened before the reopen so that any commit the reopen makes would
  // change its data_version reading.
  sqlite3* observer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &observer), SQLITE_OK);
  const std::int64_t before = data_version(observer);
  {
    auto again = Server::open(path.string());
    ASSERT_TRUE(again.ok()) << again.error().joined();
    // While it is open, nobody else may own the database.
    auto second = Server::open(path.string());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "world database is already owned by another server (or ownership lock is unavailable)");
    // The refusal carries a two-level error chain: the ownership message and the error beneath it.
    EXPECT_EQ(second.error().chain().size(), 2u);
  }
  EXPECT_EQ(data_version(observer), before) << "reopening an unchanged world rewrote it";
  sqlite3_close(observer);
}

// A world left by a running server: a ship mining, one moving, one in warp transit, a lease.
World busy_world(std::uint64_t now) {
  // The miner sits 500 m off asteroid 0 along x with a lock on it, module 0 is mid-cycle (started
  // 1 s before now, due 5 s after) and module 1 idle, and it drifts at 5 m/s.
  World world = default_world();
  const auto& rock = world.asteroids[0];
  Pilot miner = fixtures::belt_pilot("miner", {rock.position[0] + 500.0, rock.position[1], rock.position[2]});
  miner.view.locked_asteroids = {rock.id};
  brevane_protocol::MiningModule active;
  active.module_id = 0;
  active.target_id = rock.id;
  active.cycle_started_at_ms = now - 1000;
  active.cycle_completes_at_ms = now + 5000;
  brevane_protocol::MiningModule idle;
  idle.module_id = 1;
  miner.view.mining_modules = {active, idle};
  miner.view.flight->velocity = {5.0, 0.0, 0.0};
  world.pilots["miner"] = miner;

  Pilot warper = fixtures::docked_pilot("warper");
  // The warper is turned from docked into a warp toward the belt arriving an hour later (3600000
  // ms), with a transit speed of 1000 m/s that the repair must leave alone.
  warper.view.location = Location::InTransit{brevane_protocol::Destination::Belt{}, now + 3600000};
  warper.view.flight = brevane_protocol::FlightState{};
  warper.view.flight->velocity = {1000.0, 0.0, 0.0};
  world.pilots["warper"] = warper;
  // A fleet link and a remote control between the two pilots; only the remote control is checked
  // by the repair test.
  world.fleet_links["warper"] = "miner";
  world.remote_controls["miner"] = "warper";
  return world;
}

TEST(ServerOpenTest, RestartRepairStopsWhatRanExceptShipsInTransit) {
  TempDir dir;
  const auto path = dir.path() / "w.sqlite";
  {
    auto db = open_database(path.string());
    ASSERT_TRUE(db.ok());
    // The busy world is written with a raw INSERT rather than through a server, so the first
    // server to see it must run the restart repair.
    auto text = serialize_world(busy_world(now_ms()));
    ASSERT_TRUE(text.ok());
    Statement insert = std::move(db->prepare("INSERT INTO world(id,json) VALUES(1,?1)")).value();
    ASSERT_TRUE(insert.bind_text(1, *text).ok());
    ASSERT_TRUE(insert.run().ok());
  }
  auto server = Server::open(path.string());
  ASSERT_TRUE(server.ok()) << server.error().joined();
  auto world = read_world_json(stored_world(path));
  ASSERT_TRUE(world.ok());
  // Repair clears every remote control, stops the running module with "Server restarted" and no
  // completion time, brings the miner to rest in Stop mode, keeps its asteroid lock, and leaves
  // the warping ship's velocity as it was.
  EXPECT_TRUE(world->remote_controls.empty());
  const auto& miner = world->pilots.at("miner").view;
  ASSERT_FALSE(miner.mining_modules.empty());
  EXPECT_EQ(miner.mining_modules[0].stop_reason, std::optional<std::string>("Server restarted"));
  EXPECT_FALSE(miner.mining_modules[0].cycle_completes_at_ms.has_value());
  EXPECT_EQ(miner.flight->velocity, (brevane_protocol::Vec3{0.0, 0.0, 0.0}));
  EXPECT_TRUE(miner.flight->mode.is<brevane_protocol::NavigationMode::Stop>());
  EXPECT_EQ(miner.locked_asteroids, std::vector<std::uint64_t>{world->asteroids[0].id});
  EXPECT_EQ(world->pilots.at("warper").view.flight->velocity, (brevane_protocol::Vec3{1000.0, 0.0, 0.0}));
}

TEST(ServerOpenTest, AnInvalidStoredWorldIsRefusedAndLeftAsItWas) {
  TempDir dir;
  const auto path = dir.path() / "w.sqlite";
  World world = default_world();
  // One unit missing from the reserve is enough for it to stop matching the asteroids' ore.
  world.belt_ore = 99999;
  const std::string text = write_world_json(world);
  {
    auto db = open_database(path.string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("INSERT INTO world(id,json) VALUES(1,'" + text + "')").ok());
  }
  auto server = Server::open(path.string());
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().message(), "asteroid reserve mismatch");
  // The stored text must match byte for byte: a refused open writes no repaired or reformatted
  // world.
  EXPECT_TRUE(stored_world(path) == text) << brevane_testing::first_difference(stored_world(path), text);
}

TEST(ValidateTest, GlobalInvariantsInOrder) {
  World base = default_world();
  for (const char* name : {"a", "b", "c"}) base.pilots[name] = fixtures::docked_pilot(name);
  assets::ensure_accounts(base);
  mining::ensure_modules(base);
  // The base world has three docked pilots with their accounts and mining modules filled in, and
  // every case below starts from a copy of it.
  ASSERT_TRUE(validate(base).ok()) << validate(base).error().message();

  const struct {
    const char* what;
    void (*breaks)(World&);
    const char* message;
  } cases[] = {
      {"credits lost", [](World& w) { w.pilots["c"].view.credits = 999; }, "economic conservation invariant failed"},
      {"ore out of thin air", [](World& w) { w.pilots["a"].view.ore = 1; }, "economic conservation invariant failed"},
      {"ore moved without the belt", [](World& w) {
         // The asteroid and the pilot balance each other, so only the belt reserve disagrees, and
         // that is the message reported.
         w.asteroids[0].ore -= 1;
         w.pilots["a"].view.ore = 1;
       },
       "asteroid reserve mismatch"},
      {"overfull pioneer", [](World& w) { w.pilots["a"].view.ore = 1001; }, "active cargo exceeds hull capacity"},
      {"credits that would wrap 64 bits", [](World& w) {
         // Modulo 2^64 these three balances sum to 2*(2^64-1)+3002 = 3000, so a sum that wrapped
         // would look conserved; validation must refuse it all the same.
         w.pilots["a"].view.credits = UINT64_MAX;
         w.pilots["b"].view.credits = UINT64_MAX;
         w.pilots["c"].view.credits = 3002;
       },
       "economic conservation invariant failed"},
  };
  // Each case breaks a fresh copy of the valid base, so no case depends on what an earlier one
  // changed.
  for (const auto& c : cases) {
    World world = base;
    c.breaks(world);
    Status status = validate(world);
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.error().message(), c.message) << c.what;
  }
  // Ore in a full pioneer hold, or escrowed in an order, keeps the world valid.
  World full = base;
  // 1000 units leave the belt, 600 from asteroid 0 and 400 from asteroid 1, and the reserve drops
  // by the same 1000; pilot a holds 600 and the other 400 sit in sell order 1 at unit price 5.
  full.asteroids[0].ore -= 600;
  full.asteroids[1].ore -= 400;
  full.belt_ore -= 1000;
  full.pilots["a"].view.ore = 600;
  full.orders[1] = brevane_protocol::SellOrder{1, "a", 400, 5};
  EXPECT_TRUE(validate(full).ok()) << validate(full).error().message();
}

TEST(SerializeWorldTest, RefusesANonFiniteFloat) {
  World world = default_world();
  world.pilots["a"] = fixtures::belt_pilot("a", {1.0, 2.0, 3.0});
  // NaN is put in one component only; the error names the member so the faulty field can be found.
  world.pilots["a"].view.flight->velocity[1] = std::nan("");
  auto text = serialize_world(world);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "world holds a non-finite number in member `velocity`");
  world.pilots["a"].view.flight->velocity[1] = 0.0;
  EXPECT_TRUE(serialize_world(world).ok());
}

// The server's close at the operator's stop: the database file alone then holds every commit
// (a copy of it is a complete backup), and the database is free for the next server, unless
// another program still has the database open, which keeps SQLite from folding its log in.
TEST(ServerCloseTest, ClosingFoldsTheLogIntoTheFileUnlessAnotherProgramHasItOpen) {
  // The same scenario runs twice: once with the server alone, once with a second connection
  // holding the file open.
  for (const bool other_program : {false, true}) {
    SCOPED_TRACE(other_program ? "another program has the database open" : "the server alone");
    TempDir dir;
    const auto path = dir.path() / "w.sqlite";
    auto server = Server::open(path.string());
    ASSERT_TRUE(server.ok()) << server.error().joined();
    sqlite3* observer = nullptr;
    if (other_program) {
      ASSERT_EQ(sqlite3_open(path.c_str(), &observer), SQLITE_OK);
      // Opening a connection alone may not touch the file, so a query is run to make the observer
      // really use the database.
      ASSERT_EQ(sqlite3_exec(observer, "SELECT count(*) FROM world", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    PilotSlot session;
    auto request = brevane_protocol::read_request_json(
        R"({"command":"connect","supports_pioneer_interior":true,"protocol_version":1,"pilot":"kept"})");
    ASSERT_TRUE(request.ok());
    // A connect command commits a new pilot, which in WAL mode leaves a -wal file beside the
    // database.
    ASSERT_TRUE(server->handle(session, std::move(request).value()).ok);
    ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));

    auto closed = server->close();
    ASSERT_TRUE(closed.ok()) << closed.error().joined();
    // close() reports whether the log was folded in: true with the server alone, false while the
    // observer stays open, and in that case the -wal and -shm files remain.
    EXPECT_EQ(*closed, !other_program);
    EXPECT_EQ(std::filesystem::exists(path.string() + "-wal"), other_program);
    EXPECT_EQ(std::filesystem::exists(path.string() + "-shm"), other_program);
    PilotSlot later;
    // A closed server refuses further requests instead of using its released connection.
    EXPECT_FALSE(server->handle(later, brevane_protocol::Request{brevane_protocol::Request::Snapshot{}}).ok);
    if (!other_program) {
      // Copied alone, before any other server opens it.
      const auto copy = dir.path() / "copy.sqlite";
      std::filesystem::copy_file(path, copy);
      EXPECT_TRUE(stored_world(copy).find(R"("name":"kept")") != std::string::npos);
    }
    // In both passes a new server can open the file, so close releases the ownership lock even
    // when the log could not be folded.
    auto next = Server::open(path.string());
    EXPECT_TRUE(next.ok()) << "the ownership lock was kept: " << next.error().joined();
    if (observer != nullptr) sqlite3_close(observer);
  }
}

TEST(LedgerTableTest, AppendsChainAndSurviveReopening) {
  TempDir dir;
  const auto path = dir.path() / "w.sqlite";
  std::vector<brevane_protocol::LedgerEntry> entries;
  {
    auto db = open_database(path.string());
    ASSERT_TRUE(db.ok());
    // Passing false loads only the head entry; on an empty table this is empty, and append_event
    // pushes each new entry onto this same vector.
    auto head = load_entries(*db, false);
    ASSERT_TRUE(head.ok());
    EXPECT_TRUE(head->empty());
    ASSERT_TRUE(append_event(*db, *head, brevane_protocol::PilotCreated{"a"}, 5000).ok());
    // A clock that went back keeps the head's time.
    ASSERT_TRUE(append_event(*db, *head, brevane_protocol::PilotCreated{"b"}, 1000).ok());
    entries = *head;
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sequence, 1u);
  // The first entry has sequence 1 and chains from a previous hash of 64 zeros.
  EXPECT_EQ(entries[0].previous_hash, std::string(64, '0'));
  EXPECT_EQ(entries[0].timestamp_ms, 5000u);
  EXPECT_EQ(entries[1].previous_hash, entries[0].hash);
  EXPECT_EQ(entries[1].timestamp_ms, 5000u);
  auto db = open_database(path.string());
  ASSERT_TRUE(db.ok());
  auto all = load_entries(*db, true);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(*all == entries) << "the ledger read back differs from the entries appended";
  auto head = load_entries(*db, false);
  ASSERT_TRUE(head.ok());
  // Reading with false returns only the last entry, which later appends chain from.
  EXPECT_TRUE(*head == std::vector<brevane_protocol::LedgerEntry>{entries[1]}) << "the head is not the last entry";

  // A head at the largest sequence cannot be followed, and nothing is inserted.
  std::vector<brevane_protocol::LedgerEntry> at_end = {entries[1]};
  // A head with sequence UINT64_MAX has no next sequence, so the append fails before writing.
  at_end[0].sequence = UINT64_MAX;
  Status overflow = append_event(*db, at_end, brevane_protocol::PilotCreated{"c"}, 6000);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "ledger sequence overflow");
  std::vector<brevane_protocol::LedgerEntry> beyond_sql = {entries[1]};
  // The next sequence, 2^63, fits in uint64 but not in SQLite's signed 64-bit integer, so the
  // conversion for binding fails and nothing is stored.
  beyond_sql[0].sequence = 9223372036854775807u;
  Status too_big = append_event(*db, beyond_sql, brevane_protocol::PilotCreated{"c"}, 6000);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), "out of range integral type conversion attempted");
  // Both failed appends left the table at its two rows.
  EXPECT_EQ(load_entries(*db, true)->size(), 2u);
}

// A world of `pilots` pilots named p0, p1, ..., `own_orders` open orders of "p0" and
// `other_orders` of "p1", and a ledger of `entries` rows.
struct PublicWorld {
  std::size_t pilots = 2;
  std::size_t own_orders = 0;
  std::size_t other_orders = 0;
  std::size_t entries = 0;
};

// Orders take ids from next_order; the first own_orders belong to p0 and the rest to p1, each of 1
// unit at unit price 1.
void store_public_world(Server& server, const PublicWorld& shape) {
  World world = default_world();
  for (std::size_t i = 0; i < shape.pilots; ++i) {
    const std::string name = "p" + std::to_string(i);
    world.pilots[name] = fixtures::docked_pilot(name);
  }
  for (std::size_t i = 0; i < shape.own_orders + shape.other_orders; ++i) {
    const std::uint64_t id = world.next_order++;
    world.orders[id] = brevane_protocol::SellOrder{id, i < shape.own_orders ? "p0" : "p1", 1, 1};
  }
  auto text = serialize_world(world);
  ASSERT_TRUE(text.ok());
  // The row is written straight through write_world_row, so the shapes can go past limits the
  // server itself would not accept.
  ASSERT_TRUE(write_world_row(server.database(), *text).ok());
  if (shape.entries > 0) {
    // A recursive CTE generates sequences 1..entries, each with '{}' as its text; entries = 3
    // inserts rows 1, 2 and 3. The rows exist only to be counted.
    const std::string insert =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(shape.entries) +
        ") INSERT INTO ledger SELECT i, '{}' FROM n";
    ASSERT_TRUE(server.database().exec(insert).ok());
  }
}

TEST(PublicAdmissionTest, CapacityLimitsAndMessages) {
  const std::string export_ledger = R"({"command":"export_ledger"})";
  const std::string place_sell = R"({"command":"place_sell","units":1,"unit_price":1})";
  // Builds a connect line by concatenation, adding a resume token only when one is given.
  auto connect = [](const std::string& pilot, const std::string& token = "") {
    std::string text = R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":1,"pilot":")" +
                       pilot + "\"";
    if (!token.empty()) text += R"(,"resume_token":")" + token + "\"";
    return text + "}";
  };
  struct Case {
    const char* name;
    PublicWorld world;
    std::string request;
    PilotSlot session;
    // cap is the registration limit handed to check_public_request; the ledger and order limits
    // are fixed.
    std::uint64_t cap;
    std::string expected;  // "registers", "admitted" or the refusal
  };
  const Case cases[] = {
      {"an export of 10000 entries", {.entries = 10000}, export_ledger, {}, 256, "admitted"},
      {"an export of 10001 entries", {.entries = 10001}, export_ledger, {},
       256, "ledger exceeds public export limit; request an operator export"},
      {"a sell order beside 1023 open ones", {.other_orders = 1023}, place_sell, "p0", 256, "admitted"},
      {"a sell order beside 1024 open ones, whoever asks", {.other_orders = 1024}, place_sell, std::nullopt, 256,
       "public open-order capacity reached"},
      {"a pilot's 64th order", {.own_orders = 63}, place_sell, "p0", 256, "admitted"},
      {"a pilot's 65th order", {.own_orders = 64}, place_sell, "p0", 256, "pilot open-order capacity reached"},
      {"another pilot's orders do not count", {.own_orders = 64}, place_sell, "p1", 256, "admitted"},
      {"a new pilot below the cap", {.pilots = 2}, connect("newcomer"), {}, 3, "registers"},
      {"a new pilot at the cap", {.pilots = 3}, connect("newcomer"), {}, 3,
       "public world registration capacity reached"},
      {"an existing name without a token is left to the command", {.pilots = 3}, connect("p2"), {}, 3, "admitted"},
      {"a resuming connect at the cap", {.pilots = 3}, connect("newcomer", std::string(64, 'a')), {}, 3, "admitted"},
      {"other commands", {.entries = 10001}, R"({"command":"snapshot"})", {}, 1, "admitted"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Each case gets its own temporary database, so worlds never carry over between cases.
    auto server = Server::open((dir.path() / "w.sqlite").string());
    ASSERT_TRUE(server.ok()) << c.name;
    store_public_world(*server, c.world);
    auto request = brevane_protocol::read_request_json_text(c.request);
    ASSERT_TRUE(request.ok()) << c.name;
    auto admitted = server->check_public_request(c.session, *request, c.cap);
    // check_public_request returns an error for a refusal, true for a connect that would register
    // a new pilot, and false for anything else it admits.
    const std::string got = !admitted.ok() ? admitted.error().message() : *admitted ? "registers" : "admitted";
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace brevane_server
