#include "frame/database_name.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace brevane_server {
namespace {

namespace fs = std::filesystem;
using brevane_protocol::Status;

// Each name read as SQLite reads it, checked against SQLite itself: the file it opens for the
// name (in an empty working folder, "@" standing for that folder), no file for an in-memory or
// temporary database, or its refusal.
TEST(DatabaseNameTest, TheFileOfANameIsTheOneSqliteOpens) {
  std::string pattern = (fs::temp_directory_path() / "brevane-name-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = fs::canonical(pattern);
  const fs::path previous = fs::current_path();
  fs::current_path(dir);

  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string refusal = {};
  };
  const Case cases[] = {
      {"w.sqlite", "w.sqlite"},
      {"./:memory:", "./:memory:"},
      {":memory:", std::nullopt},
      {"file:w.sqlite", "w.sqlite"},
      {"file:sub/w.sqlite?mode=rwc", "sub/w.sqlite"},
      {"file://@/w.sqlite", "@/w.sqlite"},
      {"file://localhost@/w.sqlite", "@/w.sqlite"},
      {"file:a%20b/w%2esqlite", "a b/w.sqlite"},
      {"file:w%2", "w%2"},
      {"file:w%zz.sqlite", "w%zz.sqlite"},
      {"file:w.sqlite#part?mode=memory", "w.sqlite"},
      {"file:w%00skipped/x.sqlite?mode=rwc", "w"},
      {"file:w.sqlite?mode=memory&mode=rwc", "w.sqlite"},
      {"file:w.sqlite?mode%3dmemory", "w.sqlite"},
      {"file:w.sqlite?mode=memory", std::nullopt},
      {"file:w.sqlite?cache=shared&mode=memory", std::nullopt},
      {"file:w.sqlite?=x&mode=memory", std::nullopt},
      {"file:w.sqlite?&mode=memory", std::nullopt},
      {"file:w.sqlite?vfs=memdb", std::nullopt},
      {"file::memory:?cache=shared", std::nullopt},
      {"file:", std::nullopt},
      {"file:?mode=rwc", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file://elsewhere/w.sqlite", std::nullopt, "invalid uri authority: elsewhere"},
      {"file://localhostx/w.sqlite", std::nullopt, "invalid uri authority: localhostx"},
  };
  const auto in_dir = [&](std::string text) {
    if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, dir.string());
    return text;
  };
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "a b");
  for (const Case& c : cases) {
    const std::string name = in_dir(c.name);
    SCOPED_TRACE(name);
    const auto file = database_file_path(name);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    const std::string opened = rc == SQLITE_OK && sqlite3_db_filename(db, "main") != nullptr
                                   ? sqlite3_db_filename(db, "main")
                                   : "";
    const std::string sqlite_error = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
    sqlite3_close(db);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().message(), c.refusal);
      EXPECT_EQ(sqlite_error, c.refusal);
      continue;
    }
    ASSERT_TRUE(file.ok()) << file.error().joined();
    ASSERT_EQ(rc, SQLITE_OK) << sqlite_error;
    if (!c.file) {
      EXPECT_EQ(*file, std::nullopt);
      EXPECT_FALSE(fs::exists(dir / "w.sqlite")) << "SQLite made a file for it";
      continue;
    }
    ASSERT_TRUE(file->has_value());
    EXPECT_EQ(**file, in_dir(*c.file));
    EXPECT_EQ(opened, (dir / **file).lexically_normal().string());
    std::error_code ignored;
    fs::remove(opened, ignored);
  }
  fs::current_path(previous);
  fs::remove_all(dir);
}

// What SQLite does with a database name: whether it keeps a write-ahead log, writes, and takes
// locks that another program's connection meets.
struct SqliteRuns {
  bool log = false;
  bool writes = false;
  bool locks = false;
};

std::string first_column(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string text;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
      sqlite3_column_text(stmt, 0) != nullptr) {
    text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return text;
}

// Opens `name`, the URI of the empty file `file`, as the server would, and tries what the server
// needs: the log, a write, and a write lock that another program (the usual VFS, by the plain
// path) runs into.
SqliteRuns run_sqlite(const std::string& name, const fs::path& file) {
  SqliteRuns runs;
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (opened == SQLITE_OK) {
    runs.log = first_column(db, "PRAGMA journal_mode=WAL") == "wal";
    runs.writes = sqlite3_exec(db, "CREATE TABLE t(a); BEGIN IMMEDIATE; INSERT INTO t VALUES(1);", nullptr, nullptr,
                               nullptr) == SQLITE_OK;
  }
  if (runs.writes) {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const int rc = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    runs.locks = (rc & 0xff) == SQLITE_BUSY;
    sqlite3_close(other);
  }
  sqlite3_close(db);
  return runs;
}

// A VFS that a newer SQLite might bring, judged by nobody: here a copy of the default one under
// a name of its own, registered for the test's life.
class StandInVfs {
 public:
  StandInVfs() : vfs_(*sqlite3_vfs_find(nullptr)) {
    vfs_.zName = "unix-newer";
    vfs_.pNext = nullptr;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 0), SQLITE_OK);
  }
  StandInVfs(const StandInVfs&) = delete;
  StandInVfs& operator=(const StandInVfs&) = delete;
  ~StandInVfs() { sqlite3_vfs_unregister(&vfs_); }

 private:
  sqlite3_vfs vfs_;
};

// Every URI parameter the linked SQLite reads and every VFS it has: a name is refused, by name,
// exactly when SQLite run on it leaves the server without its log, unable to write, without
// locks that other programs meet (their writes and the server's would break each other), or
// without its file (the world kept in memory). A boolean counts as SQLite reads it. A VFS is
// served only when the table judges it so: any other the library has, a newer one's included,
// is refused by name.
TEST(DatabaseNameTest, ANameIsRefusedExactlyWhenSqliteWouldRunWithoutItsLocksItsLogWritingOrItsFile) {
  std::string pattern = (fs::temp_directory_path() / "brevane-name-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = fs::canonical(pattern);
  const StandInVfs newer;

  struct Case {
    std::string query;    // "@" stands for the case's file
    std::string refusal;  // empty: served
  };
  const std::string no_locks = ": SQLite would take no locks, so another program's writes and the server's would break "
                               "each other";
  const std::string immutable =
      ": SQLite would take the database for one that never changes, and the server writes to it";
  const std::string in_memory =
      ": SQLite would keep the world in memory, not in a file, and lose everything played at the stop (the "
      "in-memory world is named :memory:)";
  const Case cases[] = {
      {"vfs=unix", ""},
      {"vfs=unix-excl", ""},
      {"vfs=unix-none", "vfs=unix-none: that VFS takes no locks, so another program's writes and the server's would "
                        "break each other"},
      {"vfs=unix-dotfile", "vfs=unix-dotfile: that VFS locks with a folder named as the server's lock file"},
      {"vfs=memdb", "vfs=memdb" + in_memory},
      {"vfs=memdb&vfs=unix", ""},
      {"mode=rw", ""},
      {"mode=rwc", ""},
      {"mode=ro", "mode=ro: the server cannot run on a database it may only read"},
      {"mode=memory", "mode=memory" + in_memory},
      {"cache=shared&mode=memory", "mode=memory" + in_memory},
      {"mode=rwc&mode=memory", "mode=memory" + in_memory},
      {"mode=memory&mode=rwc", ""},
      {"cache=shared", ""},
      {"cache=private", ""},
      {"psow=0", ""},
      {"psow=1", ""},
      {"modeof=@", ""},
      {"nolock=1", "nolock=1" + no_locks},
      {"nolock=yes", "nolock=yes" + no_locks},
      {"nolock=ON", "nolock=ON" + no_locks},
      {"nolock=true", "nolock=true" + no_locks},
      {"nolock=2", "nolock=2" + no_locks},
      {"n%6flock=1", "nolock=1" + no_locks},
      {"nolock=1&nolock=0", "nolock=1" + no_locks},
      {"nolock=0&nolock=1", ""},
      {"nolock=0", ""},
      {"nolock=no", ""},
      {"nolock=off", ""},
      {"nolock=256", ""},
      {"nolock=maybe", ""},
      {"nolock", ""},
      {"immutable=1", "immutable=1" + immutable},
      {"immutable=True", "immutable=True" + immutable},
      {"immutable=0", ""},
      {"readonly_shm=1", "readonly_shm=1: SQLite would open the -shm file read-only, and the server writes to its "
                         "database"},
      {"readonly_shm=0", ""},
  };
  const auto refusal_of = [&](const fs::path& file, const std::string& query) {
    const Status refused = refuse_unservable_name("file:" + file.string() + "?" + query);
    return refused.ok() ? std::string() : refused.error().message();
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.query);
    const fs::path file = dir / ("w" + std::to_string(i) + ".sqlite");
    std::ofstream(file).flush();
    std::string query = c.query;
    if (const auto at = query.find('@'); at != std::string::npos) query.replace(at, 1, file.string());
    EXPECT_EQ(refusal_of(file, query), c.refusal);
    const SqliteRuns runs = run_sqlite("file:" + file.string() + "?" + query, file);
    EXPECT_EQ(runs.log && runs.writes && runs.locks, c.refusal.empty())
        << "log " << runs.log << ", writes " << runs.writes << ", locks " << runs.locks;
  }
  // A VFS of the library's that the table does not judge is refused by name, whatever it does.
  const fs::path file = dir / "vfs.sqlite";
  bool newer_seen = false;
  for (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr); vfs != nullptr; vfs = vfs->pNext) {
    const std::string query = std::string("vfs=") + vfs->zName;
    SCOPED_TRACE(query);
    newer_seen = newer_seen || query == "vfs=unix-newer";
    if (std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.query == query; })) continue;
    EXPECT_EQ(refusal_of(file, query),
              query + ": not a VFS the server runs under; only unix and unix-excl are known to keep SQLite's locks, "
                      "its log and writing");
  }
  EXPECT_TRUE(newer_seen);
  fs::remove_all(dir);
}

// A URI that names no file is served only where SQLite keeps its private in-memory database for
// it, as for ":memory:"; where SQLite opens a temporary database, deleted at its close, it is
// refused by name. Each judged by SQLite: its journal mode is "memory" for the one and not for
// the other.
TEST(DatabaseNameTest, ANameOfNoFileIsServedOnlyAsSqlitesInMemoryDatabase) {
  const std::string temporary =
      ": names no file, so SQLite would keep the world in a temporary database, deleted at the stop with everything "
      "played (the in-memory world is named :memory:)";
  struct Case {
    std::string name;
    bool served;
  };
  const Case cases[] = {
      {"file::memory:", true},
      {"file::memory:?mode=memory", true},
      {"file::memory:?vfs=memdb", true},
      {"file::memory:?cache=shared&mode=memory&vfs=memdb", true},
      {"file:%3amemory%3a", true},
      {"file:?mode=memory", true},
      {"file:?mode=memory&cache=shared", true},
      {"file:%00w.sqlite?mode=memory", true},
      {"file:", false},
      {"file:?mode=rwc", false},
      {"file://localhost", false},
      {"file://", false},
      {"file:%00w.sqlite", false},
      {"file:%00", false},
      {"file:#w.sqlite", false},
      {"file:?cache=shared", false},
      {"file:?mode=memory&mode=rwc", false},
      {"file:?vfs=memdb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status refused = refuse_unservable_name(c.name);
    EXPECT_EQ(refused.ok() ? "" : refused.error().message(), c.served ? "" : c.name + temporary);
    const auto file = database_file_path(c.name);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*file, std::nullopt) << "names a file";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(c.name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                              nullptr),
              SQLITE_OK);
    EXPECT_EQ(std::string(sqlite3_db_filename(db, "main")), "");
    EXPECT_EQ(first_column(db, "PRAGMA journal_mode") == "memory", c.served) << "SQLite's in-memory database or not";
    sqlite3_close(db);
  }
}

}  // namespace
}  // namespace brevane_server
