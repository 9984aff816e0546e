// Thin RAII layer over the SQLite C interface: connections, prepared statements with
// positional parameters and transaction guards, reporting failures with SQLite's own text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brevane_server {

enum class StepResult { kRow, kDone };

enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

// A prepared statement. Parameters and columns are numbered as in SQL: parameters from 1
// (?1, ?2, ...), columns from 0. A statement borrowed from the connection's cache goes back
// to it, reset and unbound, when this object dies; an uncached one is finalized.
// Text and blob views returned by the column getters stay valid until the next step(),
// reset() or the statement's end.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  brevane_protocol::Status bind_int64(int index, std::int64_t value);
  // SQLite integers are signed; a value above the signed 64-bit range is refused.
  brevane_protocol::Status bind_uint64(int index, std::uint64_t value);
  brevane_protocol::Status bind_double(int index, double value);
  // Text and blobs are copied, so the caller's buffer need not outlive the binding.
  brevane_protocol::Status bind_text(int index, std::string_view value);
  // Not copied: the caller keeps `value` unchanged until the statement has run and been reset.
  // For large texts, which SQLite would otherwise copy whole once more.
  brevane_protocol::Status bind_text_in_place(int index, std::string_view value);
  brevane_protocol::Status bind_blob(int index, std::span<const std::uint8_t> value);
  brevane_protocol::Status bind_null(int index);

  brevane_protocol::Result<StepResult> step();
  // Steps until the statement is done, ignoring any rows, then resets it.
  brevane_protocol::Status run();
  // Rewinds to run again; bindings stay.
  void reset();
  void clear_bindings();

  int column_count() const;
  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string_view column_text(int column) const;
  std::span<const std::uint8_t> column_blob(int column) const;
  // The column's text, or an error naming the column when it holds another type.
  brevane_protocol::Result<std::string_view> column_text_checked(int column) const;

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  void release();
  brevane_protocol::Status bind_result(int rc, int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  // Set while the statement is lent out of the connection's cache; null when owned.
  bool* in_use_ = nullptr;
};

// Whose a failure is, by SQLite's result code: what a caller waits, keeps work for later or
// gives it up by.
enum class Blame {
  // Another connection's lock or a table's (SQLITE_BUSY, SQLITE_LOCKED): waiting may see it go.
  kLock,
  // The database's own state, which every transaction meets alike until it passes: a disk that
  // fails or is full, a file that is read-only, cannot be opened or is damaged, no memory.
  kDatabase,
  // The work itself: a constraint, a trigger's refusal, an SQL error, or an error of our own
  // after every call succeeded.
  kWork,
};

// One SQLite connection. Not thread-safe: the caller serialises every use. Every Statement
// taken from a Database must end before the Database does.
class Database {
 public:
  // SQLite open flags (SQLITE_OPEN_*).
  static const int kDefaultOpenFlags;  // read-write, create, URI names, no internal mutex

  static brevane_protocol::Result<Database> open(std::string_view path,
                                                 int flags = kDefaultOpenFlags);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of semicolon-separated statements.
  brevane_protocol::Status exec(std::string_view sql);
  // A fresh statement of its own.
  brevane_protocol::Result<Statement> prepare(std::string_view sql);
  // A statement from the per-connection cache keyed by its text, prepared on first use; if
  // that statement is already lent out, a fresh one is prepared instead.
  brevane_protocol::Result<Statement> cached(std::string_view sql);

  // How long a statement waits for another connection's lock before it fails with "database is
  // locked".
  brevane_protocol::Status set_busy_timeout(int milliseconds);
  int busy_timeout() const { return busy_timeout_ms_; }
  // Whether SQLite opened the database for reading only (a read-only file, or a URI's
  // "immutable").
  bool read_only() const;
  // Whether the last failed call was kept off by another connection's lock (SQLITE_BUSY).
  bool busy() const;
  // Whether the last failed call needed a file made beside the database (its -wal, -shm or
  // rollback journal) in a folder that may not be written (SQLITE_READONLY_DIRECTORY).
  bool folder_read_only() const;
  // Whose the last failed call's failure is (see Blame).
  Blame blame() const;
  // Leaves the write-ahead log as it is when the connection closes: neither folded into the
  // database file nor removed, though this is the last connection.
  brevane_protocol::Status keep_log_on_close();
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }
  // The database file's absolute path; empty for an in-memory or temporary database.
  std::string file_name() const;
  // Closes the connection: the last one to close a database in write-ahead-log mode folds the
  // log into the file and removes it (and the shared-memory file), unless another connection
  // still has it open. Every later use fails with "database is closed".
  brevane_protocol::Status close();

  // Takes over the write-ahead log's checkpoints from SQLite, which otherwise makes the commit
  // that fills the log copy it into the database: the log's size is noted at each commit, and
  // a commit copies it only once it holds `fold_pages`.
  void take_over_checkpoints(int fold_pages);
  // Where a commit copies the log from now on, once taken over.
  void set_commit_fold_pages(int fold_pages);
  // Pages in the write-ahead log as of the last commit (0 before any, or when not taken over).
  int wal_pages() const { return wal_ == nullptr ? 0 : wal_->pages; }
  // Copies what it can of the log into the database, without waiting for readers.
  brevane_protocol::Status checkpoint();
  // Copies the whole log into the database file and syncs it, waiting up to the busy timeout
  // only for other connections that hold frames back (a reader of an older state), not for a
  // writer that has not committed. Success: the file alone holds every commit. A checkpoint
  // that could not run (another connection was running one) or left frames behind fails with
  // SQLite's reason and its result code.
  brevane_protocol::Status fold_log();

 private:
  struct CachedStatement;
  // Beside the connection and not inside the object, which moves: SQLite keeps its address.
  struct WalState {
    int pages = 0;
    int fold_pages = 0;
  };
  explicit Database(sqlite3* db);
  // Called by SQLite after each commit in write-ahead-log mode, with the log's size in pages.
  static int note_wal(void* state, sqlite3* db, const char* schema, int pages);

  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = 0;
  std::unordered_map<std::string, std::unique_ptr<CachedStatement>> cache_;
  std::unique_ptr<WalState> wal_;
};

// While it lives, the connection waits for another connection's lock no later than `until`,
// nor longer than its busy timeout; the busy timeout is back at its end. Shortening the wait
// replaces a busy handler set on the handle by other means.
class BusyWaitLimit {
 public:
  BusyWaitLimit(Database& db, std::chrono::steady_clock::time_point until);
  BusyWaitLimit(const BusyWaitLimit&) = delete;
  BusyWaitLimit& operator=(const BusyWaitLimit&) = delete;
  ~BusyWaitLimit();

 private:
  Database& db_;
  bool shortened_ = false;
};

enum class TransactionKind { kImmediate, kDeferred };

// An open transaction that rolls back when it ends without commit().
class Transaction {
 public:
  static brevane_protocol::Result<Transaction> begin(Database& db, TransactionKind kind);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  brevane_protocol::Status commit();
  brevane_protocol::Status rollback();
  bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(Database* db) : db_(db) {}
  void rollback_quietly();

  Database* db_ = nullptr;
};

// A savepoint inside an open transaction: what is done after it is undone, and the savepoint
// ended, when it ends without release().
class Savepoint {
 public:
  // Refused outside an open transaction.
  static brevane_protocol::Result<Savepoint> begin(Database& db);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // Keeps what was done, as part of the enclosing transaction.
  brevane_protocol::Status release();
  // Undoes what was done since the savepoint and ends it. A failure leaves the enclosing
  // transaction holding what was done, or finds it already rolled back whole by SQLite (the
  // transaction no longer open): either way the caller must not go on to commit.
  brevane_protocol::Status rollback();

 private:
  explicit Savepoint(Database* db) : db_(db) {}

  Database* db_ = nullptr;
};

}  // namespace brevane_server
