// The world database: its connection settings and schema (both tables, write-ahead logging
// with a bounded log, full synchronisation), the world row, and the ledger table with its hash
// chain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger.hpp"

#include "result.hpp"
#include "frame/ownership_lock.hpp"
#include "frame/sqlite.hpp"

namespace brevane_server {

// What the write-ahead log (the -wal file) is cut back to once it has been folded into the
// database. It grows past this only while a reader holds an old snapshot, or when the commits
// of one tick's interval write more than it holds.
inline constexpr std::int64_t WAL_SIZE_LIMIT_BYTES = std::int64_t{16} << 20;
// The server's tick folds the log into the database once it holds this many pages (8 MiB of
// 64 KiB pages), so that no command waits for that copy and its sync.
inline constexpr int WAL_CHECKPOINT_PAGES = 128;
// A program that never folds the log itself has each commit do it past this many (32 MiB).
inline constexpr int WAL_FALLBACK_CHECKPOINT_PAGES = 512;

// Where the server folds the log into the database, in pages: the tick, before its transaction,
// once the log holds `tick_pages` or more, and a commit that leaves it holding `commit_pages` or
// more.
struct LogFoldPoints {
  int tick_pages = WAL_CHECKPOINT_PAGES;
  int commit_pages = WAL_FALLBACK_CHECKPOINT_PAGES;
  bool operator==(const LogFoldPoints&) const = default;
};

// The fold points under a file size limit of `limit_bytes` (none: the two above), for pages of
// `page_bytes`. The log must stay within the limit, or every commit fails: it is a 32-byte header
// and a frame for each page written, the page and a 24-byte header. A commit folds it in once it
// holds half the frames that fit, so that no commit starts on a log that full and any commit of up
// to the other half fits (once a fold has copied the whole log, SQLite starts it over at the next
// write). The tick folds at a quarter, so that the commands between two ticks seldom reach the
// commit's point and wait for the copy. Neither point rises above its value without a limit
// (for 64 KiB pages the tick's stays at 8 MiB under a limit of 32 MiB or more, the commit's at
// 32 MiB under one of 64 MiB or more), nor falls below one page.
LogFoldPoints log_fold_points(std::optional<std::uint64_t> limit_bytes, int page_bytes);

// What the opener makes of the stored world before anything is written: the world row's text,
// none when the database holds no world yet. An error refuses the database as it was found.
using StoredWorldCheck = std::function<brevane_protocol::Status(std::optional<std::string> stored)>;

// Opens (creating when missing) the database at `path`, which may be an SQLite URI filename,
// and creates the `world` and `ledger` tables if they are absent; the write-ahead log is kept
// within WAL_SIZE_LIMIT_BYTES, and folded into the database by the caller (see
// WAL_CHECKPOINT_PAGES) or past WAL_FALLBACK_CHECKPOINT_PAGES. A database that holds anything
// but has no `world` and `ledger` tables as the server creates them is another program's, and is
// refused as it was found, and so is one with a trigger or an index on either table (another
// program's SQL in the server's transactions), one whose last ledger entry does not read, and
// one whose stored world `check` refuses: neither it nor its -wal file changes, and no file is
// made beside them. A folder SQLite may not make the log's files in is named as the cause. With
// `lock`, the file SQLite opened is under it before anything is read from it, and a folder that
// does not let the server make a missing lock file is named before SQLite opens the database as
// every connection does; the lock file is the caller's to take (OwnershipLock::take_lock_file),
// once it holds the write lock.
brevane_protocol::Result<Database> open_database(std::string_view path, OwnershipLock* lock = nullptr,
                                                 const StoredWorldCheck& check = {});

// The database's page size in bytes, which only a new database takes.
brevane_protocol::Result<int> page_size(Database& db);

// The stored world document, as text.
brevane_protocol::Result<std::string> read_world_row(Database& db);
// The same into `text`, replacing what it held (its memory is reused).
brevane_protocol::Status read_world_row_into(Database& db, std::string& text);
// SQLite's count of commits by other connections ("PRAGMA data_version"); inside a
// transaction, as of its start.
brevane_protocol::Result<std::int64_t> data_version(Database& db);
// The world row and the ledger are written only inside a transaction the caller holds open:
// SQLite may roll one back whole on a failed write, and a write after that would commit alone.
// Both writers refuse when none is open.

// Replaces the stored world document.
brevane_protocol::Status write_world_row(Database& db, std::string_view json);

// The ledger entries in sequence order: all of them, or only the newest (none when empty).
brevane_protocol::Result<std::vector<brevane_protocol::LedgerEntry>> load_entries(Database& db, bool all);

// Chains `event` after the last of `entries`, inserts it inside the caller's transaction and,
// on success, appends it to `entries`.
brevane_protocol::Status append_event(Database& db, std::vector<brevane_protocol::LedgerEntry>& entries,
                                      brevane_protocol::EconomicEvent event, std::uint64_t now_ms);

}  // namespace brevane_server
