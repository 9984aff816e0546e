/*
 * Tests the SQLite wrapper: opening a Database, running batches and prepared or cached Statements,
 * binding and reading each column type, and the Transaction and Savepoint guards. Each fixture
 * test gets its own in-memory database with tables `t` and `kinds` created in SetUp. Failures are
 * checked through the error chain, where SQLite's own message is the last link and the wrapper may
 * add context links before it.
 */
#include "frame/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace brevane_server {
namespace {

using brevane_protocol::Error;

// Each call opens a separate ":memory:" database, which SQLite keeps only for the life of the
// connection, so tests share no rows.
Database open_memory() {
  auto db = Database::open(":memory:");
  EXPECT_TRUE(db.ok()) << db.error().joined();
  return std::move(db).value();
}

// ASSERT_TRUE inside a helper returns only from the helper, so a failing `must` records the
// failure with the joined error chain while the calling test body keeps running.
void must(const brevane_protocol::Status& status) {
  ASSERT_TRUE(status.ok()) << status.error().joined();
}

// The table name is pasted into the SQL text rather than bound, so it must be a fixed identifier;
// the count is the single column of the single row.
int64_t count_rows(Database& db, std::string_view table) {
  auto stmt = db.prepare("SELECT count(*) FROM " + std::string(table));
  EXPECT_TRUE(stmt.ok());
  auto step = stmt->step();
  EXPECT_TRUE(step.ok() && *step == StepResult::kRow);
  return stmt->column_int64(0);
}

class SqliteTest : public ::testing::Test {
 protected:
  // Column `n` has no declared type, so it keeps whatever type is stored in it, including NULL;
  // exec runs both CREATE statements as one batch.
  void SetUp() override {
    must(db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                  "CREATE TABLE kinds (i INTEGER, r REAL, s TEXT, b BLOB, n);"));
  }
  // Goes through `cached`, so repeated inserts reuse one prepared statement; the macros return the
  // first failing status, and `run` gives the insert's own result, such as a UNIQUE failure.
  brevane_protocol::Status insert(int64_t id, std::string_view value) {
    BREVANE_ASSIGN_OR_RETURN(Statement stmt, db_.cached("INSERT INTO t(id,v) VALUES(?1,?2)"));
    BREVANE_TRY(stmt.bind_int64(1, id));
    BREVANE_TRY(stmt.bind_text(2, value));
    return stmt.run();
  }

  // Initialised when the fixture is constructed, before SetUp creates the tables on it.
  Database db_ = open_memory();
};

TEST_F(SqliteTest, BindAndReadRoundTrip) {
  // The explicit length keeps the bytes after the embedded NUL, which the NUL-terminated
  // constructor would drop.
  const std::string text("caf\xc3\xa9\0tail\"\\", 11);
  // Zero bytes at both ends mean the blob's length has to come from its size, not from a
  // terminator.
  const std::vector<std::uint8_t> blob = {0x00, 0xff, 0x10, 0x00};
  struct Case {
    std::int64_t integer;
    double real;
  };
  // Pairs the int64 extremes and zero with a negative, a huge and a zero double; each round clears
  // `kinds` so the SELECT sees only that round's row.
  for (const Case c : {Case{std::numeric_limits<std::int64_t>::min(), -0.5},
                       Case{std::numeric_limits<std::int64_t>::max(), 1e300}, Case{0, 0.0}}) {
    must(db_.exec("DELETE FROM kinds"));
    auto insert_stmt = db_.prepare("INSERT INTO kinds VALUES(?1,?2,?3,?4,?5)");
    ASSERT_TRUE(insert_stmt.ok()) << insert_stmt.error().joined();
    must(insert_stmt->bind_int64(1, c.integer));
    must(insert_stmt->bind_double(2, c.real));
    must(insert_stmt->bind_text(3, text));
    must(insert_stmt->bind_blob(4, blob));
    must(insert_stmt->bind_null(5));
    must(insert_stmt->run());
    // `changes` reports the rows touched by the last statement: one insert, one row.
    EXPECT_EQ(db_.changes(), 1);

    auto select = db_.prepare("SELECT i, r, s, b, n FROM kinds");
    ASSERT_TRUE(select.ok());
    auto row = select->step();
    ASSERT_TRUE(row.ok() && *row == StepResult::kRow);
    ASSERT_EQ(select->column_count(), 5);
    EXPECT_EQ(select->column_type(0), ColumnType::kInteger);
    EXPECT_EQ(select->column_int64(0), c.integer);
    EXPECT_EQ(select->column_type(1), ColumnType::kFloat);
    EXPECT_EQ(select->column_double(1), c.real);
    EXPECT_EQ(select->column_type(2), ColumnType::kText);
    EXPECT_EQ(select->column_text(2), text);  // embedded NUL survives
    auto checked = select->column_text_checked(2);
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(*checked, text);
    EXPECT_EQ(select->column_type(3), ColumnType::kBlob);
    const auto read_blob = select->column_blob(3);
    EXPECT_EQ(std::vector<std::uint8_t>(read_blob.begin(), read_blob.end()), blob);
    EXPECT_EQ(select->column_type(4), ColumnType::kNull);
    // The table holds one row, so the second step ends the result with kDone.
    auto done = select->step();
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(*done, StepResult::kDone);
  }
}

TEST_F(SqliteTest, Uint64BindingIsCheckedAgainstSignedRange) {
  auto stmt = db_.prepare("SELECT ?1");
  ASSERT_TRUE(stmt.ok());
  // int64 max is the largest unsigned value that still fits the signed column type SQLite stores.
  const std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  must(stmt->bind_uint64(1, largest));
  ASSERT_EQ(*stmt->step(), StepResult::kRow);
  EXPECT_EQ(stmt->column_int64(0), std::numeric_limits<std::int64_t>::max());
  // Resetting after the step lets the same statement be bound again.
  stmt->reset();
  // One past int64 max and uint64 max are both refused at bind time, with a conversion error
  // rather than a wrapped value.
  for (std::uint64_t value : {largest + 1, std::numeric_limits<std::uint64_t>::max()}) {
    auto status = stmt->bind_uint64(1, value);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), Error("out of range integral type conversion attempted"));
  }
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessage) {
  struct Case {
    const char* what;
    brevane_protocol::Status status;
    std::vector<std::string> chain;
  };
  // Row 1 exists so the later insert of id 1 hits the primary key.
  must(insert(1, "one"));
  auto bad_prepare = db_.prepare("SELEC 1");
  // Parameter 3 on a statement with a single `?1` is outside the statement's parameter range.
  auto bind_range = [&]() -> brevane_protocol::Status {
    BREVANE_ASSIGN_OR_RETURN(Statement stmt, db_.prepare("SELECT ?1"));
    return stmt.bind_int64(3, 1);
  };
  std::vector<Case> cases;
  // A prepare that unexpectedly succeeded becomes a default Status, which the loop's ASSERT_FALSE
  // then reports under this case's name.
  cases.push_back({"prepare", bad_prepare.ok() ? brevane_protocol::Status() : bad_prepare.error(),
                   {"near \"SELEC\": syntax error"}});
  cases.push_back({"duplicate key",
                   insert(1, "again"),
                   {"UNIQUE constraint failed: t.id"}});
  // The first INSERT runs and commits before the second names a missing table, which is why `t`
  // ends with rows 1 and 2.
  cases.push_back({"batch", db_.exec("INSERT INTO t(id,v) VALUES(2,'x'); INSERT INTO missing VALUES(1);"),
                   {"no such table: missing"}});
  cases.push_back({"bind range", bind_range(), {"column index out of range"}});
  // Whitespace-only SQL fails with two links: the context "cannot prepare statement" first, then
  // the cause.
  cases.push_back({"empty", [&]() -> brevane_protocol::Status {
                     auto stmt = db_.prepare("  ");
                     if (stmt.ok()) return {};
                     return stmt.error();
                   }(),
                   {"cannot prepare statement", "empty statement"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.error().chain(), c.chain);
  }
  // A batch stops at its failing statement; what ran before it stays (autocommit).
  EXPECT_EQ(count_rows(db_, "t"), 2);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  // Both kinds are put through the same three scopes; the table is emptied at the start of each
  // round.
  for (TransactionKind kind : {TransactionKind::kImmediate, TransactionKind::kDeferred}) {
    must(db_.exec("DELETE FROM t"));
    {
      auto tx = Transaction::begin(db_, kind);
      ASSERT_TRUE(tx.ok()) << tx.error().joined();
      EXPECT_TRUE(db_.in_transaction());
      must(insert(1, "dropped"));
    }
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(count_rows(db_, "t"), 0);

    {
      auto tx = Transaction::begin(db_, kind);
      ASSERT_TRUE(tx.ok());
      must(insert(2, "kept"));
      // A failed statement inside leaves the transaction open for the guard to end.
      EXPECT_FALSE(insert(2, "duplicate").ok());
      // The guard moved out of the result is the one that commits; once ended it is inactive and a
      // second commit fails.
      Transaction moved = std::move(tx).value();
      must(moved.commit());
      EXPECT_FALSE(moved.active());
      EXPECT_FALSE(moved.commit().ok());
    }
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(count_rows(db_, "t"), 1);

    {
      auto tx = Transaction::begin(db_, kind);
      ASSERT_TRUE(tx.ok());
      must(insert(3, "rolled back"));
      // Rollback ends the transaction; the second call finds nothing open and still succeeds.
      must(tx->rollback());
      must(tx->rollback());  // once ended, nothing more to do
      EXPECT_FALSE(db_.in_transaction());
    }
    EXPECT_EQ(count_rows(db_, "t"), 1);
  }
}

TEST_F(SqliteTest, NestedBeginFailsAndLeavesOuterTransaction) {
  auto outer = Transaction::begin(db_, TransactionKind::kImmediate);
  ASSERT_TRUE(outer.ok());
  // SQLite refuses a BEGIN while one is open; the outer transaction stays open and still takes
  // writes and a commit.
  auto inner = Transaction::begin(db_, TransactionKind::kDeferred);
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().chain(),
            (std::vector<std::string>{"cannot start a transaction within a transaction"}));
  EXPECT_TRUE(db_.in_transaction());
  must(insert(1, "x"));
  must(outer->commit());
  EXPECT_EQ(count_rows(db_, "t"), 1);
}

// A savepoint belongs inside an open transaction: opened outside one, SQLite would start a
// transaction for it that its release commits alone. One whose transaction SQLite rolled back
// whole (an interrupted write) can neither be undone nor kept: both say so.
TEST_F(SqliteTest, ASavepointLivesOnlyInsideAnOpenTransaction) {
  auto outside = Savepoint::begin(db_);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "cannot open a savepoint outside a transaction");
  EXPECT_FALSE(db_.in_transaction());

  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "rollback");
    auto tx = Transaction::begin(db_, TransactionKind::kImmediate);
    ASSERT_TRUE(tx.ok());
    must(insert(1, "before the savepoint"));
    auto savepoint = Savepoint::begin(db_);
    ASSERT_TRUE(savepoint.ok()) << savepoint.error().joined();
    // A progress handler that runs every opcode and returns nonzero makes SQLite abort the next
    // statement as interrupted; it is cleared right after so later statements run.
    sqlite3_progress_handler(db_.handle(), 1, [](void*) { return 1; }, nullptr);
    const auto interrupted = insert(2, "interrupted");
    sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
    ASSERT_FALSE(interrupted.ok());
    EXPECT_EQ(interrupted.error().message(), "interrupted");
    // The interrupted write made SQLite roll the whole transaction back, taking the row inserted
    // before the savepoint with it.
    EXPECT_FALSE(db_.in_transaction()) << "SQLite kept the transaction";

    // Both ways of ending the savepoint are tried, one per round, and both report that its
    // transaction has ended.
    const auto ended = release ? savepoint->release() : savepoint->rollback();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message(), "the savepoint's transaction has already ended");
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(count_rows(db_, "t"), 0) << "the row before the savepoint survived";
  }
}

TEST_F(SqliteTest, CachedStatementsComeBackResetAndUnbound) {
  // Rows 1, 2 and 3, so `id >= 2` first yields 2 and then 3.
  for (int id = 1; id <= 3; ++id) must(insert(id, "v" + std::to_string(id)));
  const char* sql = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";
  sqlite3_stmt* first_handle = nullptr;
  {
    auto stmt = db_.cached(sql);
    ASSERT_TRUE(stmt.ok());
    first_handle = stmt->handle();
    must(stmt->bind_int64(1, 2));
    ASSERT_EQ(*stmt->step(), StepResult::kRow);
    EXPECT_EQ(stmt->column_int64(0), 2);

    // The same text while the first is lent out: an independent statement.
    auto nested = db_.cached(sql);
    ASSERT_TRUE(nested.ok());
    EXPECT_NE(nested->handle(), first_handle);
    must(nested->bind_int64(1, 1));
    ASSERT_EQ(*nested->step(), StepResult::kRow);
    EXPECT_EQ(nested->column_int64(0), 1);
    // The outer statement carries on to row 3 after the nested one ran, so their cursors are
    // independent.
    ASSERT_EQ(*stmt->step(), StepResult::kRow);
    EXPECT_EQ(stmt->column_int64(0), 3);
  }
  // Once the first statement went back to the cache at the end of the scope, the same SQL returns
  // that same handle.
  auto again = db_.cached(sql);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->handle(), first_handle);
  // Unbound ?1 is NULL, which matches no row: the old binding is gone.
  EXPECT_EQ(*again->step(), StepResult::kDone);
  // The statement has run to kDone, so it is reset before a new value is bound.
  again->reset();
  must(again->bind_int64(1, 3));
  ASSERT_EQ(*again->step(), StepResult::kRow);
  EXPECT_EQ(again->column_int64(0), 3);
}

TEST_F(SqliteTest, CheckedTextNamesTheColumnOfAnotherType) {
  // Row 1 with NULL in `v`, so column 0 reads as Null and column 1 as Integer.
  must(db_.exec("INSERT INTO t(id,v) VALUES(1,NULL)"));
  auto stmt = db_.prepare("SELECT v AS json, id FROM t");
  ASSERT_TRUE(stmt.ok());
  ASSERT_EQ(*stmt->step(), StepResult::kRow);
  auto null_text = stmt->column_text_checked(0);
  ASSERT_FALSE(null_text.ok());
  // The message names the column by its alias `json`, not by `v`.
  EXPECT_EQ(null_text.error().message(), "invalid column type Null at index 0, name: json");
  auto integer_text = stmt->column_text_checked(1);
  ASSERT_FALSE(integer_text.ok());
  EXPECT_EQ(integer_text.error().message(), "invalid column type Integer at index 1, name: id");
}

TEST(SqliteOpenTest, RefusesPathWithNulByte) {
  // The view's explicit length of 3 carries the NUL; the wrapper refuses the path with a context
  // link and a cause.
  auto db = Database::open(std::string_view("a\0b", 3));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().chain(),
            (std::vector<std::string>{"cannot open database", "path contains a NUL byte"}));
}

TEST(SqliteOpenTest, ReportsFailedOpen) {
  // A parent directory that does not exist makes SQLite's open fail, and its message is the only
  // link.
  auto db = Database::open("/nonexistent-dir-for-brevane-test/w.sqlite");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().chain(),
            (std::vector<std::string>{"unable to open database file"}));
}

TEST(SqliteOpenTest, MovedDatabaseKeepsConnectionAndCache) {
  Database db = open_memory();
  must(db.exec("CREATE TABLE t (x)"));
  {
    // This statement goes back to the cache before the move, so the moved Database must still hand
    // it out and the table ends with 2 rows.
    auto stmt = db.cached("INSERT INTO t VALUES(1)");
    ASSERT_TRUE(stmt.ok());
    must(stmt->run());
  }
  Database moved = std::move(db);
  auto stmt = moved.cached("INSERT INTO t VALUES(1)");
  ASSERT_TRUE(stmt.ok());
  must(stmt->run());
  EXPECT_EQ(count_rows(moved, "t"), 2);
}

}  // namespace
}  // namespace brevane_server
