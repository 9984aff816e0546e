/*
 * Wraps the SQLite C interface for the server. A Database owns one connection, a cache of prepared
 * statements keyed by their SQL text, its busy timeout and a hook that decides when the
 * write-ahead log is checkpointed. Statements either own their handle or borrow one from that
 * cache and hand it back when released. Transaction and Savepoint run their BEGIN, COMMIT,
 * SAVEPOINT and ROLLBACK through the same cache, and roll back when dropped without a commit or
 * release. BusyWaitLimit shortens the connection's busy timeout for a while and puts it back
 * afterwards.
 */
#include "frame/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

namespace brevane_server {

using brevane_protocol::Error;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

// SQLite's own text is the message: it is what a refused command shows its client
// ("database is locked"), and the operation adds nothing a reader needs.
Error sqlite_error(sqlite3* db, std::string /*operation*/) {
  // A null handle means sqlite3_open_v2 could not even allocate the connection, so no message
  // exists to read.
  return Error(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Only the low byte, the primary code, is compared, because open switches the connection to
// extended codes. An extended busy code and plain SQLITE_BUSY therefore match, and the
// connection's own message is used.
Error sqlite_error(sqlite3* db, std::string operation, int rc) {
  // Some failures (a bad parameter index, say) leave the connection's message unset.
  if (db == nullptr || (sqlite3_errcode(db) & 0xff) != (rc & 0xff)) {
    return Error(sqlite3_errstr(rc));
  }
  return sqlite_error(db, std::move(operation));
}

// Names used only in column_text_checked's message; "Unknown" is reached only by a value outside
// the enum.
const char* column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger: return "Integer";
    case ColumnType::kFloat: return "Real";
    case ColumnType::kText: return "Text";
    case ColumnType::kBlob: return "Blob";
    case ColumnType::kNull: return "Null";
  }
  return "Unknown";
}

// sqlite3_prepare_v3 takes the SQL length as an int, so a longer text is refused before the cast
// could truncate it.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

// This statement's own handle goes back to the cache, or is finalized, before the other's is
// taken. The other is left empty so its destructor does nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A borrowed statement (in_use_ set) belongs to the Database's cache: it is reset, unbound and
// marked free so cached() can lend it again. Clearing bindings means the next borrower starts with
// every parameter NULL. An owned statement is finalized instead.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // Back to the cache; a reset also ends any read the statement still holds open.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

// rc is passed on so that sqlite_error can fall back to rc's generic text when the connection
// holds no matching message.
Status Statement::bind_result(int rc, int index) const {
  if (rc == SQLITE_OK) return {};
  return sqlite_error(sqlite3_db_handle(stmt_),
                      "cannot bind statement parameter " + std::to_string(index), rc);
}

Status Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(sqlite3_bind_int64(stmt_, index, value), index);
}

// SQLite stores signed 64-bit integers. A value above INT64_MAX, 2^63 for example, is refused
// rather than cast into a negative number.
Status Statement::bind_uint64(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX)) {
    return Error("out of range integral type conversion attempted");
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

Status Statement::bind_double(int index, double value) {
  return bind_result(sqlite3_bind_double(stmt_, index, value), index);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away as soon as this
// returns.
Status Statement::bind_text(int index, std::string_view value) {
  return bind_result(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8),
                     index);
}

// SQLITE_STATIC lets SQLite keep the pointer without copying. The caller's bytes must stay alive
// and unchanged until the statement is rebound, reset or released.
Status Statement::bind_text_in_place(int index, std::string_view value) {
  return bind_result(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8),
                     index);
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  return bind_result(
      sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT), index);
}

Status Statement::bind_null(int index) {
  return bind_result(sqlite3_bind_null(stmt_, index), index);
}

// A moved-from or released statement has no handle, and stepping it is an error rather than a call
// into SQLite with null.
Result<StepResult> Statement::step() {
  if (stmt_ == nullptr) return Error("cannot step statement").caused_by("no prepared statement");
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::kRow;
  if (rc == SQLITE_DONE) return StepResult::kDone;
  return sqlite_error(sqlite3_db_handle(stmt_), "cannot step statement", rc);
}

// Steps until SQLITE_DONE, discarding any rows. The statement is reset on both the failing and the
// finishing path, so it holds no read open and can run again.
Status Statement::run() {
  for (;;) {
    Result<StepResult> stepped = step();
    if (!stepped.ok()) {
      reset();
      return std::move(stepped).error();
    }
    if (*stepped == StepResult::kDone) break;
  }
  reset();
  return {};
}

void Statement::reset() {
  // The error of a failed step is reported by step() itself; reset only repeats it.
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Reads the type in the current row; SQLITE_NULL and any code not listed become kNull.
ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::kInteger;
    case SQLITE_FLOAT: return ColumnType::kFloat;
    case SQLITE_TEXT: return ColumnType::kText;
    case SQLITE_BLOB: return ColumnType::kBlob;
    default: return ColumnType::kNull;
  }
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// SQLite's rule is to ask for the text before its byte count so the size matches the converted
// text. The view stays valid only until the next step, reset or conversion of that column. NULL
// gives the same empty view as empty text.
std::string_view Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  const int size = sqlite3_column_bytes(stmt_, column);
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::span<const std::uint8_t> Statement::column_blob(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  if (blob == nullptr) return {};
  const int size = sqlite3_column_bytes(stmt_, column);
  return {static_cast<const std::uint8_t*>(blob), static_cast<std::size_t>(size)};
}

// Any column that is not text, NULL included, is refused. The message names the type, the index
// and the column's name when SQLite has one, for example "invalid column type Integer at index 2,
// name: x".
Result<std::string_view> Statement::column_text_checked(int column) const {
  const ColumnType type = column_type(column);
  if (type != ColumnType::kText) {
    std::string message = "invalid column type " + std::string(column_type_name(type)) +
                          " at index " + std::to_string(column);
    if (const char* name = sqlite3_column_name(stmt_, column); name != nullptr) {
      message += ", name: ";
      message += name;
    }
    return Error(std::move(message));
  }
  return column_text(column);
}

// ---- Database ----

struct Database::CachedStatement {
  // Entries are heap-allocated by cached(), so the in_use address lent to a Statement stays put
  // while the cache grows or the Database moves.
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// NOMUTEX puts the connection in SQLite's multi-thread mode: it must never be used by two threads
// at once. URI lets the path be a file: URI with query parameters.
const int Database::kDefaultOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Database::Database(sqlite3* db) : db_(db) {}

// c_str() would end the path at an embedded NUL and open some other file, so such a path is
// refused first.
Result<Database> Database::open(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) {
    return Error("cannot open database").caused_by("path contains a NUL byte");
  }
  const std::string path_text(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path_text.c_str(), &raw, flags, nullptr);
  // SQLite hands back a connection even when the open fails, so it is always closed here.
  Database db(raw);
  if (rc != SQLITE_OK) return sqlite_error(raw, "cannot open database", rc);
  // With extended codes on, sqlite3_errcode can return extended values; the checks in this file
  // mask with 0xff wherever they want the primary code.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_timeout_ms_(other.busy_timeout_ms_),
      cache_(std::move(other.cache_)),
      wal_(std::move(other.wal_)) {
  // The moved-from cache is cleared so that its destructor, which finalizes whatever is in cache_,
  // finalizes nothing the new owner holds.
  other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
    busy_timeout_ms_ = other.busy_timeout_ms_;
    cache_ = std::move(other.cache_);
    other.cache_.clear();
    wal_ = std::move(other.wal_);
  }
  return *this;
}

// SQLite calls this after each commit in WAL mode with the log's size in pages. Example: with
// fold_pages 1000, a commit that leaves 1200 pages runs a passive checkpoint, which copies only
// frames no reader still needs. Returning SQLITE_OK keeps the commit from being reported as
// failed.
int Database::note_wal(void* state, sqlite3* db, const char* schema, int pages) {
  auto& wal = *static_cast<WalState*>(state);
  wal.pages = pages;
  if (pages >= wal.fold_pages) {
    // What SQLite's own automatic checkpoint does; its outcome is not the commit's.
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

// Installing a WAL hook replaces SQLite's automatic checkpoint, so this hook alone now decides
// when to fold. WalState lives on the heap so the pointer SQLite keeps survives a move of the
// Database.
void Database::take_over_checkpoints(int fold_pages) {
  if (db_ == nullptr) return;
  if (wal_ == nullptr) wal_ = std::make_unique<WalState>();
  wal_->fold_pages = fold_pages;
  sqlite3_wal_hook(db_, note_wal, wal_.get());
}

// It only changes the threshold once take_over_checkpoints has installed the hook; before that it
// does nothing.
void Database::set_commit_fold_pages(int fold_pages) {
  if (wal_ != nullptr) wal_->fold_pages = fold_pages;
}

Status Database::checkpoint() {
  if (db_ == nullptr) return Error("cannot checkpoint").caused_by("database is closed");
  // A passive checkpoint never waits for readers or writers and may copy only part of the log.
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, "cannot checkpoint", rc);
  return {};
}

// Success means every log frame was copied. Example: if the passive try reports 40 of 40 frames,
// it is done; if it reports 30 of 40, a full checkpoint follows, waiting up to the busy timeout
// for the writer and for readers.
Status Database::fold_log() {
  if (db_ == nullptr) return Error("database is closed");
  int log_frames = -1;
  int folded_frames = -1;
  // First without waiting: a full checkpoint would wait for a writer that holds no frame back,
  // only to copy the same frames once its wait is over.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &folded_frames);
  if (rc == SQLITE_OK && folded_frames >= log_frames) return brevane_protocol::ok_status();
  rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, &log_frames, &folded_frames);
  // -1 frames: after success the database keeps no log; after SQLITE_BUSY the checkpoint never
  // ran (another connection was running one), and the counts say nothing about the file.
  if (rc == SQLITE_OK && folded_frames >= log_frames) return brevane_protocol::ok_status();
  // The full checkpoint ran but readers still needed later frames; the message says how many were
  // copied, such as "30 of the log's 40 frames folded in".
  if (rc == SQLITE_OK) {
    return Error(std::to_string(folded_frames) + " of the log's " + std::to_string(log_frames) +
                 " frames folded in");
  }
  // Kept from the writer's lock by another connection, the checkpoint still copies what it can:
  // the file holds every commit if it copied every frame.
  if (rc == SQLITE_BUSY && folded_frames >= 0 && folded_frames == log_frames) return brevane_protocol::ok_status();
  std::string reason = sqlite_error(db_, "cannot fold the log", rc).message();
  // What SQLite means by busy, where it says only "database is locked".
  if ((rc & 0xff) == SQLITE_BUSY) reason += " by another connection";
  return Error(reason + " (SQLite result code " + std::to_string(rc) + ")");
}

Database::~Database() { (void)close(); }

// Cached statements are finalized before the connection closes. db_ is cleared first, so a second
// close, including the one in the destructor, returns ok without doing anything.
Status Database::close() {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry->stmt);
  cache_.clear();
  sqlite3* db = std::exchange(db_, nullptr);
  if (db == nullptr) return brevane_protocol::ok_status();
  // close_v2 defers the close, rather than failing, should a statement still be open.
  const int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
  return brevane_protocol::ok_status();
}

// This is the main schema's file; the name is empty when the connection is closed or SQLite
// reports no file.
std::string Database::file_name() const {
  const char* name = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
  return name != nullptr ? std::string(name) : std::string();
}

// sqlite3_exec may run several statements separated by semicolons. Its message is allocated by
// SQLite, copied into the Error and then freed.
Status Database::exec(std::string_view sql) {
  if (db_ == nullptr) return Error("cannot execute SQL").caused_by("database is closed");
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error = Error(message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return error;
}

// The statement is owned, not cached, and is finalized when released. SQLITE_OK with a null handle
// means the text held no statement, only whitespace or comments.
Result<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return Error("cannot prepare statement").caused_by("database is closed");
  if (!fits_int(sql.size())) {
    return Error("cannot prepare statement").caused_by("statement too long");
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, "cannot prepare statement", rc);
  if (stmt == nullptr) return Error("cannot prepare statement").caused_by("empty statement");
  return Statement(stmt, nullptr);
}

// The key is the exact SQL text, so two texts that differ only in spacing get separate entries.
// PERSISTENT tells SQLite the statement will be kept and reused.
Result<Statement> Database::cached(std::string_view sql) {
  if (db_ == nullptr) return Error("cannot prepare statement").caused_by("database is closed");
  auto found = cache_.find(std::string(sql));
  if (found != cache_.end()) {
    CachedStatement& entry = *found->second;
    // A statement already lent out (a nested use of the same SQL) cannot be shared.
    if (entry.in_use) return prepare(sql);
    entry.in_use = true;
    return Statement(entry.stmt, &entry.in_use);
  }
  if (!fits_int(sql.size())) {
    return Error("cannot prepare statement").caused_by("statement too long");
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, "cannot prepare statement", rc);
  if (stmt == nullptr) return Error("cannot prepare statement").caused_by("empty statement");
  auto entry = std::make_unique<CachedStatement>();
  entry->stmt = stmt;
  entry->in_use = true;
  bool* in_use = &entry->in_use;
  cache_.emplace(std::string(sql), std::move(entry));
  return Statement(stmt, in_use);
}

// The timeout is recorded only after SQLite accepted it, so BusyWaitLimit's restore always puts
// back a value SQLite was given.
Status Database::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return sqlite_error(db_, "cannot set busy timeout", rc);
  busy_timeout_ms_ = milliseconds;
  return {};
}

bool Database::read_only() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

// Reflects only the most recent failing call on this connection, read as its primary code.
bool Database::busy() const { return db_ != nullptr && (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY; }

bool Database::folder_read_only() const {
  return db_ != nullptr && sqlite3_extended_errcode(db_) == SQLITE_READONLY_DIRECTORY;
}

// Sorts the last error three ways: lock contention (busy or locked), a fault of storage or the
// file itself, or anything else, counted against the work. A closed connection counts as the work.
Blame Database::blame() const {
  if (db_ == nullptr) return Blame::kWork;
  switch (sqlite3_extended_errcode(db_) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Blame::kLock;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOLFS:
      return Blame::kDatabase;
    default:
      return Blame::kWork;
  }
}

// SQLite reports the resulting setting through set. Only 1 means close will leave the -wal file
// unfolded.
Status Database::keep_log_on_close() {
  if (db_ == nullptr) return Error("database is closed");
  int set = 0;
  const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &set);
  if (rc != SQLITE_OK) return sqlite_error(db_, "cannot keep the log", rc);
  if (set != 1) return Error("SQLite would fold the log in on close all the same");
  return {};
}

// Counts rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// SQLite leaves autocommit mode while a transaction is open, so 0 means one is open.
bool Database::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// The remaining time is rounded up, so 0.4 ms left becomes 1 ms, and a past deadline clamps to 0,
// which means no waiting. The timeout is only ever shortened. Example: with a 5000 ms timeout and
// 1200 ms left, SQLite waits at most 1200 ms until the destructor restores 5000.
BusyWaitLimit::BusyWaitLimit(Database& db, std::chrono::steady_clock::time_point until) : db_(db) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  const std::int64_t limit = std::max<std::int64_t>(0, left.count());
  if (db_.handle() == nullptr || limit >= db_.busy_timeout()) return;
  sqlite3_busy_timeout(db_.handle(), static_cast<int>(limit));
  shortened_ = true;
}

BusyWaitLimit::~BusyWaitLimit() {
  if (shortened_ && db_.handle() != nullptr) sqlite3_busy_timeout(db_.handle(), db_.busy_timeout());
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db, TransactionKind kind) {
  // IMMEDIATE takes the write lock at BEGIN. DEFERRED takes no lock until the first read, and the
  // write lock only at the first write.
  const char* sql = kind == TransactionKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  Result<Statement> stmt = db.cached(sql);
  if (!stmt.ok()) return std::move(stmt).error();
  Status status = stmt->run();
  if (!status.ok()) return std::move(status).error();
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    rollback_quietly();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() { rollback_quietly(); }

// db_ is cleared only after COMMIT succeeds. A failed commit, busy for instance, leaves the
// transaction active for the destructor to roll back.
Status Transaction::commit() {
  if (db_ == nullptr) return Error("cannot commit transaction").caused_by("transaction is not active");
  Result<Statement> stmt = db_->cached("COMMIT");
  if (!stmt.ok()) return std::move(stmt).error();
  Status status = stmt->run();
  if (!status.ok()) return std::move(status).error();
  db_ = nullptr;
  return {};
}

// db_ is cleared before ROLLBACK runs, so it is tried once even if it fails, and the destructor
// does not try again.
Status Transaction::rollback() {
  if (db_ == nullptr) return {};
  Database* db = std::exchange(db_, nullptr);
  // A failed statement may already have ended the transaction inside SQLite.
  if (!db->in_transaction()) return {};
  Result<Statement> stmt = db->cached("ROLLBACK");
  if (!stmt.ok()) return std::move(stmt).error();
  Status status = stmt->run();
  if (!status.ok()) return std::move(status).error();
  return {};
}

void Transaction::rollback_quietly() {
  // Nothing can report from a destructor; SQLite rolls back on close in the worst case.
  (void)rollback();
}

// ---- Savepoint ----

namespace {

Status run_cached(Database& db, std::string_view sql) {
  Result<Statement> stmt = db.cached(sql);
  if (!stmt.ok()) return std::move(stmt).error();
  return stmt->run();
}

Error transaction_ended() { return Error("the savepoint's transaction has already ended"); }

}  // namespace

// Every savepoint is named "nested". SQLite's ROLLBACK TO and RELEASE act on the most recent
// savepoint of that name, so nested savepoints unwind innermost first.
Result<Savepoint> Savepoint::begin(Database& db) {
  // Outside a transaction SQLite would open one for the savepoint, and its release would
  // commit it alone.
  if (!db.in_transaction()) return Error("cannot open a savepoint outside a transaction");
  Status status = run_cached(db, "SAVEPOINT nested");
  if (!status.ok()) return std::move(status).error();
  return Savepoint(&db);
}

Savepoint::Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Savepoint::~Savepoint() {
  // Nothing can report from a destructor; callers that must know use rollback().
  (void)rollback();
}

// ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE that follows removes
// it.
Status Savepoint::rollback() {
  if (db_ == nullptr) return {};
  Database* db = std::exchange(db_, nullptr);
  // SQLite rolls the whole transaction back by itself after some failed writes (an interrupt,
  // an I/O error, a full disk): what came before the savepoint is gone too, so this is no undo.
  if (!db->in_transaction()) return transaction_ended();
  BREVANE_TRY(run_cached(*db, "ROLLBACK TO nested"));
  return run_cached(*db, "RELEASE nested");
}

// Release folds the changes into the enclosing transaction; they become durable only when that
// transaction commits.
Status Savepoint::release() {
  if (db_ == nullptr) return Error("cannot release savepoint").caused_by("savepoint is not active");
  Database* db = std::exchange(db_, nullptr);
  if (!db->in_transaction()) return transaction_ended();
  return run_cached(*db, "RELEASE nested");
}

}  // namespace brevane_server
