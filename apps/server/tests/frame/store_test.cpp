#include "frame/store.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brevane_server {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevane-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string pragma(Database& db, const char* name) {
    auto stmt = db.prepare(std::string("PRAGMA ") + name);
    EXPECT_TRUE(stmt.ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row == StepResult::kRow);
    return std::string(stmt->column_text(0));
  }

  std::filesystem::path dir_;
};

TEST_F(StoreTest, AppliesSettingsAndCreatesBothTables) {
  const std::string path = (dir_ / "w.sqlite").string();
  for (int open = 0; open < 2; ++open) {  // the schema batch is safe to run again
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.error().joined();
    EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*db, "synchronous"), "2");  // FULL
    EXPECT_EQ(pragma(*db, "busy_timeout"), "5000");
    EXPECT_EQ(page_size(*db).value(), 65536);
    EXPECT_FALSE(db->in_transaction());

    auto tables = db->prepare("SELECT group_concat(name, ',') FROM "
                              "(SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)");
    ASSERT_TRUE(tables.ok());
    ASSERT_EQ(*tables->step(), StepResult::kRow);
    EXPECT_EQ(tables->column_text(0), "ledger,world");
    if (open == 0) {
      ASSERT_TRUE(db->exec("INSERT INTO world(id,json) VALUES(1,'{}')").ok());
    }
  }
  auto db = open_database(path);
  ASSERT_TRUE(db.ok());
  // The table refuses any row but id 1, and the first open's row is still there.
  auto second_row = db->exec("INSERT INTO world(id,json) VALUES(2,'{}')");
  ASSERT_FALSE(second_row.ok());
  EXPECT_EQ(second_row.error().message(), "CHECK constraint failed: id=1");
  auto stmt = db->prepare("SELECT json FROM world WHERE id=1");
  ASSERT_TRUE(stmt.ok());
  ASSERT_EQ(*stmt->step(), StepResult::kRow);
  EXPECT_EQ(stmt->column_text(0), "{}");
}

// Outside a transaction a write would commit by itself; after SQLite rolled a transaction back
// on its own, that is a write the rest of the step never joins.
TEST_F(StoreTest, TheWorldRowAndTheLedgerAreWrittenOnlyInsideATransaction) {
  auto db = open_database((dir_ / "w.sqlite").string());
  ASSERT_TRUE(db.ok()) << db.error().joined();
  ASSERT_TRUE(db->exec("INSERT INTO world(id,json) VALUES(1,'{}')").ok());
  std::vector<brevane_protocol::LedgerEntry> entries;

  const auto world = write_world_row(*db, "[]");
  ASSERT_FALSE(world.ok());
  EXPECT_EQ(world.error().message(), "cannot write the world outside a transaction");
  const auto ledger = append_event(*db, entries, brevane_protocol::PilotCreated{"a"}, 1);
  ASSERT_FALSE(ledger.ok());
  EXPECT_EQ(ledger.error().message(), "cannot append to the ledger outside a transaction");
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(read_world_row(*db).value(), "{}");
  EXPECT_TRUE(load_entries(*db, true).value().empty());

  auto transaction = Transaction::begin(*db, TransactionKind::kDeferred);
  ASSERT_TRUE(transaction.ok());
  ASSERT_TRUE(write_world_row(*db, "[]").ok());
  ASSERT_TRUE(append_event(*db, entries, brevane_protocol::PilotCreated{"a"}, 1).ok());
  ASSERT_TRUE(transaction->commit().ok());
  EXPECT_EQ(read_world_row(*db).value(), "[]");
  EXPECT_EQ(load_entries(*db, true).value().size(), 1u);
}

TEST_F(StoreTest, AcceptsUriFilenames) {
  const std::string uri = "file:" + (dir_ / "uri.sqlite").string() + "?cache=private";
  auto db = open_database(uri);
  ASSERT_TRUE(db.ok()) << db.error().joined();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "uri.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "file:"));
}

// What a database holds is first looked at alone, which keeps a -shm file as it is; another
// program that has the database open (a sqlite3 shell) stands in the way of that, and the look
// is then taken as every reader takes it.
TEST_F(StoreTest, AWorldDatabaseAnotherProgramHasOpenStillOpens) {
  const std::string path = (dir_ / "w.sqlite").string();
  ASSERT_TRUE(open_database(path).ok());
  auto other = Database::open(path);
  ASSERT_TRUE(other.ok());
  // In write-ahead-log mode a connection keeps its shared lock on the file once it has read.
  ASSERT_TRUE(other->exec("SELECT count(*) FROM world;").ok());
  auto db = open_database(path);
  ASSERT_TRUE(db.ok()) << db.error().joined();
  EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
}

TEST_F(StoreTest, OpenFailureCarriesSqliteMessage) {
  auto db = open_database((dir_ / "missing" / "w.sqlite").string());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "unable to open database file");
}

// A reader that holds an old snapshot keeps every later commit in the -wal file. Once it lets
// go, the log is folded into the database at the next commit and cut back to its limit at the
// one after: it does not stay at the size it reached.
TEST_F(StoreTest, TheWriteAheadLogShrinksToItsLimitOnceAReaderLetsGo) {
  const std::string path = (dir_ / "w.sqlite").string();
  const std::filesystem::path wal = path + "-wal";
  auto db = open_database(path);
  ASSERT_TRUE(db.ok()) << db.error().joined();
  EXPECT_EQ(pragma(*db, "journal_size_limit"), std::to_string(WAL_SIZE_LIMIT_BYTES));
  ASSERT_TRUE(db->exec("INSERT INTO world(id,json) VALUES(1,'{}')").ok());
  std::uint64_t written = 0;
  // Every byte differs from the last row's: SQLite writes only the pages that change.
  auto row = [&] { return std::string(std::size_t{1} << 20, static_cast<char>('a' + written % 26)); };
  auto write = [&] {
    ++written;
    auto transaction = Transaction::begin(*db, TransactionKind::kImmediate);
    ASSERT_TRUE(transaction.ok());
    ASSERT_TRUE(write_world_row(*db, row()).ok());
    ASSERT_TRUE(transaction->commit().ok());
  };

  auto reader = Database::open(path);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM world;").ok());
  while (std::filesystem::file_size(wal) <= static_cast<std::uintmax_t>(WAL_SIZE_LIMIT_BYTES) + (4u << 20)) write();
  ASSERT_TRUE(reader->exec("COMMIT").ok());

  ASSERT_TRUE(db->checkpoint().ok());  // folds the log into the database, as the tick does
  write();  // starts the log again from its beginning, and cuts it back
  EXPECT_LE(std::filesystem::file_size(wal), static_cast<std::uintmax_t>(WAL_SIZE_LIMIT_BYTES));
  EXPECT_EQ(read_world_row(*db).value(), row());
}

// Commits only note how much the log holds: none copies it into the database until it holds
// the fallback's pages, so no command waits for that; a checkpoint (the tick's) then starts it
// over.
TEST_F(StoreTest, CommitsLeaveTheLogToTheCheckpointUntilItIsLong) {
  auto db = open_database((dir_ / "w.sqlite").string());
  ASSERT_TRUE(db.ok()) << db.error().joined();
  ASSERT_TRUE(db->exec("INSERT INTO world(id,json) VALUES(1,'{}')").ok());
  // Half a megabyte a row, eight pages of 64 KiB, of another size each time: written whole.
  const std::string row(std::size_t{1} << 19, 'w');
  std::size_t writes = 0;
  auto write = [&] {
    auto transaction = Transaction::begin(*db, TransactionKind::kImmediate);
    return transaction.ok() && write_world_row(*db, row.substr(0, row.size() - ++writes % 2)).ok() &&
           transaction->commit().ok();
  };
  // A row and what freeing its predecessor writes.
  constexpr int kFewPages = 24;

  int last = 0;
  while (db->wal_pages() < WAL_CHECKPOINT_PAGES) {
    ASSERT_TRUE(write());
    ASSERT_GT(db->wal_pages(), last) << "a commit copied the log";
    last = db->wal_pages();
  }
  ASSERT_TRUE(db->checkpoint().ok());
  ASSERT_TRUE(write());
  EXPECT_LT(db->wal_pages(), kFewPages);

  // Past the fallback's pages, the commit itself copies the log, and the next starts it over.
  while (db->wal_pages() < WAL_FALLBACK_CHECKPOINT_PAGES) ASSERT_TRUE(write());
  ASSERT_TRUE(write());
  EXPECT_LT(db->wal_pages(), kFewPages);

  // And so past a point set later, as under a file size limit.
  db->set_commit_fold_pages(kFewPages);
  while (db->wal_pages() < kFewPages) ASSERT_TRUE(write());
  ASSERT_TRUE(write());
  EXPECT_LT(db->wal_pages(), kFewPages);
}

// Under a file size limit the log must stay within it, frames and headers counted: a commit that
// leaves the log at the commit's fold point folds it in, so a log one page short of that point
// and a commit of the point's pages fit; and neither point passes its value without a limit,
// whatever the limit, nor falls below one page.
TEST(LogFoldPointsTest, KeepTheLogWithinTheLimit) {
  constexpr std::uint64_t kPage = 65536;
  constexpr std::uint64_t kFrame = kPage + 24;
  const LogFoldPoints unlimited{WAL_CHECKPOINT_PAGES, WAL_FALLBACK_CHECKPOINT_PAGES};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    LogFoldPoints points;
  };
  const Case cases[] = {
      {"no limit", std::nullopt, unlimited},
      {"the largest limit", UINT64_MAX - 1, unlimited},
      {"a limit the unlimited points fit", 32 + 2 * WAL_FALLBACK_CHECKPOINT_PAGES * kFrame, unlimited},
      {"8 MiB: 127 frames fit", std::uint64_t{8} << 20, {31, 63}},
      {"3 MiB: 47 frames fit", std::uint64_t{3} << 20, {11, 23}},
      {"one frame short of 16", 32 + 16 * kFrame - 1, {3, 7}},
      {"exactly 16 frames", 32 + 16 * kFrame, {4, 8}},
      {"less than a frame", kPage, {1, 1}},
      {"less than the log's header", 31, {1, 1}},
      {"nothing", 0, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogFoldPoints points = log_fold_points(c.limit, static_cast<int>(kPage));
    EXPECT_EQ(points, c.points);
    if (!c.limit || *c.limit < 32 + 2 * kFrame) continue;
    const std::uint64_t log = static_cast<std::uint64_t>(points.commit_pages) - 1;
    EXPECT_LE(32 + (log + log + 1) * kFrame, *c.limit);
  }
}

}  // namespace
}  // namespace brevane_server
