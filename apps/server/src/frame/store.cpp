#include "frame/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/database_name.hpp"

namespace brevane_server {

using brevane_protocol::LedgerEntry;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

// Waits out other programs that hold the database briefly, rather than failing at once.
constexpr int kBusyTimeoutMs = 5000;

// No mutex inside SQLite: the server's own lock serialises every use of the connection.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// The two tables' definitions, as the schema creates them; SQLite keeps each in sqlite_schema as
// "CREATE TABLE NAME " followed by this text, by which a world database is known. Every version
// of the server has created them so.
constexpr std::string_view kWorldDefinition = "(id INTEGER PRIMARY KEY CHECK(id=1), json TEXT NOT NULL)";
constexpr std::string_view kLedgerDefinition = "(sequence INTEGER PRIMARY KEY, json TEXT NOT NULL)";

std::string table_statement(std::string_view name, std::string_view definition) {
  return "CREATE TABLE " + std::string(name) + " " + std::string(definition);
}

// Large pages: the world row is one record of up to a few megabytes, rewritten whole at most
// commits, and SQLite writes, frees and checkpoints it page by page; at 1000 pilots 64 KiB pages
// make that about three times cheaper than 4 KiB ones. Only a new database takes the size. The
// two tables are made in one transaction: a database never holds one without the other.
std::string schema() {
  return "PRAGMA page_size=65536;\n"
         "PRAGMA journal_mode=WAL;\n"
         "PRAGMA synchronous=FULL;\n"
         "BEGIN;\n"
         "CREATE TABLE IF NOT EXISTS world " +
         std::string(kWorldDefinition) +
         ";\n"
         "CREATE TABLE IF NOT EXISTS ledger " +
         std::string(kLedgerDefinition) +
         ";\n"
         "COMMIT;\n";
}

// One entry of sqlite_schema.
struct SchemaObject {
  std::string kind;  // "table", "view", "index" or "trigger"
  std::string name;
  std::string table;  // what it belongs to: a trigger's table, say
  std::string statement;
};

// Whether `name` is the server's table `table`: SQLite's names ignore case.
bool names_table(const std::string& name, const char* table) { return sqlite3_stricmp(name.c_str(), table) == 0; }

// What a database holds, as far as telling a world database from another program's needs.
struct SchemaFound {
  // How many schema objects there are of each kind.
  std::map<std::string, int> kinds;
  // The tables, views or indexes named "world" and "ledger" in any case (they share one name
  // space), if any.
  std::optional<SchemaObject> world;
  std::optional<SchemaObject> ledger;
  // The triggers and indexes on "world" or "ledger" that another program made, in the schema's
  // order.
  std::vector<SchemaObject> foreign;
};

// Whether `object` is a trigger or an index on the server's tables that another program made.
// The server makes neither; the indexes that SQLite makes itself, for a table's UNIQUE or PRIMARY
// KEY constraint, keep no statement, and the server's two tables have none.
bool foreign_to_own_tables(const SchemaObject& object) {
  if (object.kind != "trigger" && !(object.kind == "index" && !object.statement.empty())) return false;
  return names_table(object.table, "world") || names_table(object.table, "ledger");
}

Result<SchemaFound> list_schema(Database& db) {
  BREVANE_ASSIGN_OR_RETURN(Statement select, db.prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema"));
  SchemaFound found;
  for (;;) {
    BREVANE_ASSIGN_OR_RETURN(StepResult step, select.step());
    if (step == StepResult::kDone) return found;
    SchemaObject object{std::string(select.column_text(0)), std::string(select.column_text(1)),
                        std::string(select.column_text(2)), std::string(select.column_text(3))};
    ++found.kinds[object.kind];
    if (foreign_to_own_tables(object)) found.foreign.push_back(object);
    if (object.kind == "trigger") continue;
    if (names_table(object.name, "world")) found.world = std::move(object);
    else if (names_table(object.name, "ledger")) found.ledger = std::move(object);
  }
}

// A database's -wal file may hold commits that are in no other file: a connection that only
// looks must not fold it into the database and remove it when it closes. Where there is none,
// the close removes the empty one that reading a database in write-ahead-log mode makes.
Status keep_log_as_found(Database& db) {
  const std::string file = db.file_name();
  if (file.empty()) return brevane_protocol::ok_status();
  struct stat info {};
  if (::lstat((file + "-wal").c_str(), &info) != 0 && errno == ENOENT) return brevane_protocol::ok_status();
  return db.keep_log_on_close();
}

// "1 table, 2 views and 1 trigger".
std::string counted(const std::map<std::string, int>& kinds) {
  std::vector<std::string> parts;
  for (const auto& [kind, plural] : {std::pair<std::string, std::string>{"table", "tables"},
                                     {"view", "views"}, {"index", "indexes"}, {"trigger", "triggers"}}) {
    const auto it = kinds.find(kind);
    if (it == kinds.end()) continue;
    parts.push_back(std::to_string(it->second) + " " + (it->second == 1 ? kind : plural));
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

// A statement of another program's, shown on one line.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// What differs in `found` from the server's table `name`; empty when it is the server's own.
std::string unlike_own_table(const SchemaObject& found, std::string_view name, std::string_view definition) {
  const std::string own = table_statement(name, definition);
  if (found.kind == "table" && found.statement == own) return {};
  return "its " + found.kind + " " + one_line(found.name) + " is \"" + one_line(found.statement) +
         "\", not the server's \"" + own + "\"";
}

// A world database is a new one (nothing in it) or one whose `world` and `ledger` tables are the
// server's own; anything else is another program's, and is refused as it was found, before the
// schema would turn it to write-ahead logging, add tables to it or write a world into it.
Status refuse_another_programs_database(const SchemaFound& found, std::string_view path) {
  if (found.kinds.empty()) return brevane_protocol::ok_status();
  std::string what;
  if (!found.world) {
    what = "it has " + counted(found.kinds) + " but no world table";
  } else {
    what = unlike_own_table(*found.world, "world", kWorldDefinition);
    if (what.empty() && !found.ledger) what = "it has the server's world table but no ledger table";
    if (what.empty() && found.ledger) what = unlike_own_table(*found.ledger, "ledger", kLedgerDefinition);
  }
  if (what.empty()) return brevane_protocol::ok_status();
  return brevane_protocol::Error(std::string(path) + " is not a world database: " + what +
                                 " (another program's database?)");
}

// A trigger or an index on the world or the ledger runs another program's SQL inside every
// command's and tick's transaction: a trigger could empty the ledger behind the hash chain, or
// undo the world's writes; an index is kept up at every write, and its expression, a function
// that only that program has, a collation or a UNIQUE can fail the write. The server makes
// neither, so any there is refused, named.
Status refuse_foreign_sql(const SchemaFound& found, std::string_view path) {
  if (found.foreign.empty()) return brevane_protocol::ok_status();
  const SchemaObject& first = found.foreign.front();
  std::string text = std::string(path) + ": its " + first.kind + " " + one_line(first.name) + " on " +
                     one_line(first.table) + " would run another program's SQL at the server's writes: \"" +
                     one_line(first.statement) + "\"";
  if (found.foreign.size() > 1) {
    text += " (and " + std::to_string(found.foreign.size() - 1) + " more on world or ledger)";
  }
  return brevane_protocol::Error(std::move(text));
}

// The last ledger entry, which the next append chains to, must read as the entry of its row: one
// that does not would fail every command and tick that appends. Only that row is read, however
// long the ledger: a broken entry below it fails only an export, as ever.
Status refuse_unreadable_head(Database& db, std::string_view path) {
  BREVANE_ASSIGN_OR_RETURN(Statement select,
                           db.prepare("SELECT sequence, json FROM ledger ORDER BY sequence DESC LIMIT 1"));
  BREVANE_ASSIGN_OR_RETURN(StepResult step, select.step());
  if (step != StepResult::kRow) return brevane_protocol::ok_status();
  const std::int64_t row = select.column_int64(0);
  const std::string head = std::string(path) + ": the last ledger entry, stored as sequence " + std::to_string(row);
  Result<std::string_view> text = select.column_text_checked(1);
  Result<LedgerEntry> entry =
      text.ok() ? brevane_protocol::read_document<LedgerEntry>(*text) : Result<LedgerEntry>(std::move(text).error());
  if (!entry.ok()) return std::move(entry).error().context(head + ", cannot be read");
  // The next append inserts the row after the entry's own sequence.
  if (row < 0 || entry->sequence != static_cast<std::uint64_t>(row)) {
    return brevane_protocol::Error(head + ", gives its sequence as " + std::to_string(entry->sequence));
  }
  return brevane_protocol::ok_status();
}

// SQLite's failure, with the folder named when it is the cause: the database needs files beside
// it (the log's -wal and -shm), and SQLite only says "attempt to write a readonly database".
brevane_protocol::Error name_read_only_folder(const Database& db, brevane_protocol::Error error,
                                              std::string_view path) {
  if (!db.folder_read_only()) return error;
  const std::string folder = std::filesystem::path(db.file_name()).parent_path().string();
  return std::move(error).context(std::string(path) + ": the server may not write in its folder " + folder +
                                  ", where SQLite makes the -wal and -shm files it needs");
}

// SQLite's failure to open `name` when its file does not exist yet, with the cause named that
// SQLite's "unable to open database file" does not name: "mode=rw", which never creates the file,
// or a folder that does not let the server make it. SQLite's text stays beneath.
brevane_protocol::Error name_missing_file_cause(std::string_view name, brevane_protocol::Error error) {
  Result<std::optional<std::string>> file = database_file_path(name);
  struct stat info {};
  if (!file.ok() || !*file || ::stat((*file)->c_str(), &info) == 0 || errno != ENOENT) return error;
  if (uri_parameter(name, "mode") == "rw") {
    return std::move(error).context(**file + ": there is no such file, and mode=rw never creates one (mode=rwc does)");
  }
  const std::string parent = split_path(**file).parent();
  if (::faccessat(AT_FDCWD, parent.empty() ? "." : parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS)) {
    return std::move(error).context(folder_refuses_new_file(**file));
  }
  return error;
}

// The world row's text into `text`; false, and `text` as it was, when there is no row.
Result<bool> read_world_row_if_present(Database& db, std::string& text) {
  BREVANE_ASSIGN_OR_RETURN(Statement select, db.cached("SELECT json FROM world WHERE id=1"));
  BREVANE_ASSIGN_OR_RETURN(StepResult step, select.step());
  if (step != StepResult::kRow) return false;
  BREVANE_ASSIGN_OR_RETURN(std::string_view column, select.column_text_checked(0));
  text.assign(column);
  return true;
}

// The stored world of a world database (with `with_world`; none for a database without one
// yet), read from the database SQLite opens for `name` (given as `path`) without changing a byte
// of its file or its -wal file and without making a file beside them (a hot rollback journal is
// rolled back, as by every reader); another program's database is refused before its rows are
// read. First alone (exclusive locking): SQLite then keeps the log's index in its own memory and
// neither makes nor touches a -shm file; with another connection in the way, as every reader
// does. A database SQLite can only read is refused before it is read: the server could not
// write it.
Result<std::optional<std::string>> read_untouched(const std::string& name, std::string_view path, OwnershipLock* lock,
                                                  bool with_world) {
  for (const bool alone : {true, false}) {
    Result<Database> opened = Database::open(name, kOpenFlags);
    if (!opened.ok()) return name_missing_file_cause(name, std::move(opened).error());
    Database db = std::move(opened).value();
    // The file SQLite opened is under the lock before the first statement reads it.
    if (lock != nullptr) BREVANE_TRY(lock->confirm_opened(db.file_name()));
    if (db.read_only()) {
      return brevane_protocol::Error(std::string(path) +
                                     ": SQLite opened it read-only, and the server writes to its database");
    }
    BREVANE_TRY(keep_log_as_found(db));
    BREVANE_TRY(alone ? db.exec("PRAGMA locking_mode=EXCLUSIVE;") : db.set_busy_timeout(kBusyTimeoutMs));
    Result<SchemaFound> found = list_schema(db);
    if (alone && !found.ok() && db.busy()) continue;
    if (!found.ok()) return name_read_only_folder(db, std::move(found).error(), path);
    BREVANE_TRY(refuse_another_programs_database(*found, path));
    BREVANE_TRY(refuse_foreign_sql(*found, path));
    if (!found->kinds.empty()) BREVANE_TRY(refuse_unreadable_head(db, path));
    std::optional<std::string> world;
    if (!with_world || !found->world) return world;
    std::string text;
    BREVANE_ASSIGN_OR_RETURN(const bool present, read_world_row_if_present(db, text));
    if (present) world = std::move(text);
    return world;
  }
  return brevane_protocol::Error("the database's schema could not be read");
}

}  // namespace

Result<Database> open_database(std::string_view path, OwnershipLock* lock, const StoredWorldCheck& check) {
  const std::string name = sqlite_database_name(path);
  BREVANE_ASSIGN_OR_RETURN(std::optional<std::string> stored, read_untouched(name, path, lock, check != nullptr));
  if (lock != nullptr) BREVANE_TRY(lock->refuse_unmakeable_lock_file());
  if (check) BREVANE_TRY(check(std::move(stored)));
  BREVANE_ASSIGN_OR_RETURN(Database db, Database::open(name, kOpenFlags));
  if (lock != nullptr) BREVANE_TRY(lock->confirm_opened(db.file_name()));
  BREVANE_TRY(db.set_busy_timeout(kBusyTimeoutMs));
  if (Status made = db.exec(schema()); !made.ok()) return name_read_only_folder(db, std::move(made).error(), path);
  BREVANE_TRY(db.exec("PRAGMA journal_size_limit=" + std::to_string(WAL_SIZE_LIMIT_BYTES) + ";"));
  db.take_over_checkpoints(WAL_FALLBACK_CHECKPOINT_PAGES);
  return db;
}

LogFoldPoints log_fold_points(std::optional<std::uint64_t> limit_bytes, int page_bytes) {
  if (!limit_bytes) return {};
  constexpr std::uint64_t kLogHeaderBytes = 32;
  constexpr std::uint64_t kFrameHeaderBytes = 24;
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(std::max(page_bytes, 0)) + kFrameHeaderBytes;
  const std::uint64_t frames = *limit_bytes < kLogHeaderBytes ? 0 : (*limit_bytes - kLogHeaderBytes) / frame_bytes;
  const auto fold_at = [](std::uint64_t share, int without_limit) {
    return static_cast<int>(std::clamp<std::uint64_t>(share, 1, static_cast<std::uint64_t>(without_limit)));
  };
  return {fold_at(frames / 4, WAL_CHECKPOINT_PAGES), fold_at(frames / 2, WAL_FALLBACK_CHECKPOINT_PAGES)};
}

Result<int> page_size(Database& db) {
  BREVANE_ASSIGN_OR_RETURN(Statement pragma, db.prepare("PRAGMA page_size"));
  BREVANE_ASSIGN_OR_RETURN(StepResult step, pragma.step());
  const std::int64_t bytes = step == StepResult::kRow ? pragma.column_int64(0) : 0;
  // SQLite's page sizes are the powers of two from 512 to 65536.
  if (bytes < 512 || bytes > 65536) {
    return brevane_protocol::Error("SQLite gives the page size as " + std::to_string(bytes) + " bytes");
  }
  return static_cast<int>(bytes);
}

Result<std::string> read_world_row(Database& db) {
  std::string text;
  BREVANE_TRY(read_world_row_into(db, text));
  return text;
}

Status read_world_row_into(Database& db, std::string& text) {
  BREVANE_ASSIGN_OR_RETURN(const bool present, read_world_row_if_present(db, text));
  if (!present) return brevane_protocol::Error("world row is missing");
  return brevane_protocol::ok_status();
}

Result<std::int64_t> data_version(Database& db) {
  BREVANE_ASSIGN_OR_RETURN(Statement pragma, db.cached("PRAGMA data_version"));
  BREVANE_ASSIGN_OR_RETURN(StepResult step, pragma.step());
  if (step != StepResult::kRow) return brevane_protocol::Error("data_version gave no row");
  return pragma.column_int64(0);
}

Status write_world_row(Database& db, std::string_view json) {
  if (!db.in_transaction()) return brevane_protocol::Error("cannot write the world outside a transaction");
  BREVANE_ASSIGN_OR_RETURN(Statement update, db.cached("UPDATE world SET json=?1 WHERE id=1"));
  // The text outlives the statement's run, which resets it: no copy of megabytes.
  BREVANE_TRY(update.bind_text_in_place(1, json));
  return update.run();
}

Result<std::vector<LedgerEntry>> load_entries(Database& db, bool all) {
  BREVANE_ASSIGN_OR_RETURN(Statement select,
                           db.cached(all ? "SELECT json FROM ledger ORDER BY sequence"
                                         : "SELECT json FROM ledger ORDER BY sequence DESC LIMIT 1"));
  std::vector<LedgerEntry> entries;
  for (;;) {
    BREVANE_ASSIGN_OR_RETURN(StepResult step, select.step());
    if (step == StepResult::kDone) return entries;
    BREVANE_ASSIGN_OR_RETURN(std::string_view text, select.column_text_checked(0));
    BREVANE_ASSIGN_OR_RETURN(LedgerEntry entry, brevane_protocol::read_document<LedgerEntry>(text));
    entries.push_back(std::move(entry));
  }
}

Status append_event(Database& db, std::vector<LedgerEntry>& entries, brevane_protocol::EconomicEvent event,
                    std::uint64_t now_ms) {
  if (!db.in_transaction()) return brevane_protocol::Error("cannot append to the ledger outside a transaction");
  BREVANE_ASSIGN_OR_RETURN(LedgerEntry entry, brevane_protocol::next_ledger_entry(
                                                  entries.empty() ? nullptr : &entries.back(), std::move(event), now_ms));
  BREVANE_ASSIGN_OR_RETURN(Statement insert, db.cached("INSERT INTO ledger(sequence,json) VALUES(?1,?2)"));
  BREVANE_TRY(insert.bind_uint64(1, entry.sequence));
  BREVANE_TRY(insert.bind_text(2, brevane_protocol::to_json(entry)));
  BREVANE_TRY(insert.run());
  entries.push_back(std::move(entry));
  return brevane_protocol::ok_status();
}

}  // namespace brevane_server
