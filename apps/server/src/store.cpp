#include "store.hpp"

#include <sqlite3.h>

#include <utility>

namespace brevane_server {

using brevane_protocol::Result;

namespace {

// Waits out other programs that hold the database briefly, rather than failing at once.
constexpr int kBusyTimeoutMs = 5000;

constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=FULL;\n"
    "CREATE TABLE IF NOT EXISTS world (id INTEGER PRIMARY KEY CHECK(id=1), json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS ledger (sequence INTEGER PRIMARY KEY, json TEXT NOT NULL);\n";

}  // namespace

Result<Database> open_database(std::string_view path) {
  // No mutex inside SQLite: the server's own lock serialises every use of the connection.
  BREVANE_ASSIGN_OR_RETURN(
      Database db, Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                            SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  BREVANE_TRY(db.set_busy_timeout(kBusyTimeoutMs));
  BREVANE_TRY(db.exec(kSchema));
  return db;
}

}  // namespace brevane_server
