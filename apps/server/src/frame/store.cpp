#include "frame/store.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace brevane_server {

using brevane_protocol::LedgerEntry;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

// Waits out other programs that hold the database briefly, rather than failing at once.
constexpr int kBusyTimeoutMs = 5000;

// Large pages: the world row is one record of up to a few megabytes, rewritten whole at most
// commits, and SQLite writes, frees and checkpoints it page by page; at 1000 pilots 64 KiB pages
// make that about three times cheaper than 4 KiB ones. Only a new database takes the size.
constexpr std::string_view kSchema =
    "PRAGMA page_size=65536;\n"
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=FULL;\n"
    "CREATE TABLE IF NOT EXISTS world (id INTEGER PRIMARY KEY CHECK(id=1), json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS ledger (sequence INTEGER PRIMARY KEY, json TEXT NOT NULL);\n";

// Another program's database has tables of its own and no `world` table: refused before the
// schema would turn it to write-ahead logging and add tables to it. A new or empty database
// has no tables; every world database has its `world` table.
Status refuse_another_programs_database(Database& db, std::string_view path) {
  BREVANE_ASSIGN_OR_RETURN(Statement tables,
                           db.prepare("SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table'), "
                                      "EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND "
                                      "name = 'world' COLLATE NOCASE)"));
  BREVANE_ASSIGN_OR_RETURN(StepResult step, tables.step());
  if (step != StepResult::kRow) return brevane_protocol::Error("the database's tables could not be listed");
  if (tables.column_int64(0) == 0 || tables.column_int64(1) != 0) return brevane_protocol::ok_status();
  return brevane_protocol::Error(std::string(path) +
                                 " is not a world database: it has tables but no world table (another program's "
                                 "database?)");
}

}  // namespace

Result<Database> open_database(std::string_view path, OwnershipLock* lock) {
  // No mutex inside SQLite: the server's own lock serialises every use of the connection.
  BREVANE_ASSIGN_OR_RETURN(
      Database db, Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                            SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  // The file SQLite opened is under the lock before the first statement reads it.
  if (lock != nullptr) BREVANE_TRY(lock->confirm_opened(db.file_name()));
  BREVANE_TRY(db.set_busy_timeout(kBusyTimeoutMs));
  BREVANE_TRY(refuse_another_programs_database(db, path));
  if (lock != nullptr) BREVANE_TRY(lock->take_lock_file());
  BREVANE_TRY(db.exec(kSchema));
  BREVANE_TRY(db.exec("PRAGMA journal_size_limit=" + std::to_string(WAL_SIZE_LIMIT_BYTES) + ";"));
  db.take_over_checkpoints(WAL_FALLBACK_CHECKPOINT_PAGES);
  return db;
}

Result<std::string> read_world_row(Database& db) {
  std::string text;
  BREVANE_TRY(read_world_row_into(db, text));
  return text;
}

Status read_world_row_into(Database& db, std::string& text) {
  BREVANE_ASSIGN_OR_RETURN(Statement select, db.cached("SELECT json FROM world WHERE id=1"));
  BREVANE_ASSIGN_OR_RETURN(StepResult step, select.step());
  if (step != StepResult::kRow) return brevane_protocol::Error("world row is missing");
  BREVANE_ASSIGN_OR_RETURN(std::string_view column, select.column_text_checked(0));
  text.assign(column);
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
