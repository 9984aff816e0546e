// Odd database paths given to the real server by mistake: each fault is refused with its file
// and the fault named, before anything of the file is read or anything new is made; every
// world database, new or old, opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

namespace fs = std::filesystem;
using brevane_testing::folder_contents;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ProcessResult;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

std::set<std::string> names_added(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after) {
  std::set<std::string> added;
  for (const auto& [name, what] : after) {
    if (!before.contains(name)) added.insert(name);
  }
  return added;
}

// Whether a file was read while watched (a read through any of its names).
class ReadWatch {
 public:
  explicit ReadWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_ACCESS), 0) << file;
  }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;
  ~ReadWatch() { ::close(fd_); }
  // The events of a process that has ended are all queued by now.
  bool read() const {
    alignas(inotify_event) char events[4096];
    return ::read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

// Locks the test holds while a case runs, as a server holds them.
class HeldLocks {
 public:
  HeldLocks() = default;
  HeldLocks(const HeldLocks&) = delete;
  HeldLocks& operator=(const HeldLocks&) = delete;
  ~HeldLocks() {
    for (int fd : fds_) ::close(fd);
  }
  void hold(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file;
    fds_.push_back(fd);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << file;
  }

 private:
  std::vector<int> fds_;
};

// pyf(x), x itself: a function of another program's own, which the server does not have.
void pyf(sqlite3_context* context, int, sqlite3_value** arguments) { sqlite3_result_value(context, arguments[0]); }

// Runs `sql` on `db` as another program, one that has the function pyf; with `as_killed`, one
// that dies with its commit in the -wal file, none of it folded into the database.
void run_sql(const fs::path& db, const char* sql, bool as_killed = false) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_create_function(raw, "pyf", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, pyf, nullptr, nullptr),
            SQLITE_OK);
  int kept = 0;
  if (as_killed) {
    ASSERT_EQ(sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &kept), SQLITE_OK);
  }
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

// A world database as the server made it before new ones took 64 KiB pages.
void store_older_world(const fs::path& db) {
  run_sql(db,
          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
          "CREATE TABLE IF NOT EXISTS world (id INTEGER PRIMARY KEY CHECK(id=1), json TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS ledger (sequence INTEGER PRIMARY KEY, json TEXT NOT NULL);");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO world(id,json) VALUES(1,?1)", -1, &insert, nullptr), SQLITE_OK);
  const std::string json = write_world_json(default_world());
  sqlite3_bind_text(insert, 1, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);
  sqlite3_close(raw);
}

// Another program's database in write-ahead-log mode whose writer died with a commit still in
// its -wal file, none of it folded into the file. A close told not to fold the log in leaves the
// files as a killed writer leaves them.
void leave_another_programs_log(const fs::path& db) {
  run_sql(db,
          "PRAGMA journal_mode=WAL; CREATE TABLE world (name TEXT, population INTEGER);"
          "INSERT INTO world VALUES ('Oslo', 709000);");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  int kept = 0;
  ASSERT_EQ(sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &kept), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO world VALUES ('Bergen', 291000);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
}

// The world row of the world database `db` made what `change` makes of it; with `as_killed`, by a
// writer that dies with its commit in the -wal file, none of it folded into the database.
void rewrite_world(const fs::path& db, const std::function<std::string(const std::string&)>& change, bool as_killed) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  int kept = 0;
  if (as_killed) {
    ASSERT_EQ(sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &kept), SQLITE_OK);
  }
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT json FROM world WHERE id=1", -1, &select, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  const std::string text = change(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
  sqlite3_finalize(select);
  sqlite3_stmt* update = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "UPDATE world SET json=?1 WHERE id=1", -1, &update, nullptr), SQLITE_OK);
  sqlite3_bind_text(update, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
  sqlite3_finalize(update);
  sqlite3_close(raw);
}

// A stored world with one unit of ore more in the belt than in its asteroids.
std::string with_ore_out_of_nowhere(const std::string& text) {
  auto world = read_world_json(text);
  EXPECT_TRUE(world.ok());
  if (!world.ok()) return text;
  ++world->belt_ore;
  return write_world_json(*world);
}

std::string unreadable(const std::string&) { return R"({"bad":1})"; }

// A server on `db` acknowledged three pilots and was killed: their commits are in its -wal file.
void kill_a_server_with_pilots(const fs::path& db) {
  ServerProcess server(db, {}, "killed");
  ASSERT_TRUE(server.started()) << server.process().err();
  for (const char* pilot : {"a1", "a2", "a3"}) {
    ASSERT_TRUE(Reply(LineClient(server.port()).request(connect_line(pilot))).ok());
  }
  server.process().kill();
  ASSERT_GT(fs::file_size(fs::path(db.string() + "-wal")), 0u);
}

// The server in `folder` with `args`, its own output kept elsewhere; when it listens, it is
// stopped as an operator stops it. One that neither listens nor ends within 20 s fails the test
// and is killed.
ProcessResult start_and_stop(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                             const fs::path& folder, const fs::path& logs) {
  std::vector<std::string> all(prefix.begin() + 1, prefix.end());
  all.insert(all.end(), args.begin(), args.end());
  Process server(prefix.front(), all, logs, "start", folder);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.running() && server.out().find("Brevane server listening on ") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the server neither listened nor ended within 20 s";
      server.kill();
      break;
    }
    ::usleep(10000);
  }
  if (server.running()) server.signal(SIGTERM);
  return server.wait();
}

// Gives the owner back the right to change every folder under `dir`, which a case may have
// taken away, so that the folder can be removed when the test runs as another user than root.
void let_owner_write(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.symlink_status().type() == fs::file_type::directory) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    }
  }
}

// The server, run where the system's file permissions bind it even when the tests run as root;
// none when root cannot give up overriding them here.
std::optional<std::vector<std::string>> bound_by_file_permissions() {
  if (::geteuid() != 0) return std::vector<std::string>{brevane_testing::server_binary()};
  const std::vector<std::string> wrapper = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
  if (std::system((wrapper[0] + " " + wrapper[1] + " /bin/true").c_str()) != 0) return std::nullopt;
  return std::vector<std::string>{wrapper[0], wrapper[1], brevane_testing::server_binary()};
}

constexpr const char* kOwned =
    "    0: world database is already owned by another server (or ownership lock is unavailable)\n"
    "    1: Resource temporarily unavailable\n";

std::string two_links(const std::string& name) {
  return "    " + name +
         " has 2 hard links, and SQLite keeps a -wal log for each name, so commits made under one name are lost "
         "under another: keep one name (the one with a -wal file beside it, if any) and remove the others; for "
         "a copy, use cp while no server runs, or VACUUM INTO\n";
}

// One start of the server on a database made for it.
struct StartCase {
  const char* name;
  // Makes the case in its folder; returns what --db names, relative to that folder.
  std::function<std::string(const fs::path& folder, HeldLocks& held)> prepare;
  // What follows "Caused by:" when the start is refused ("@" standing for the case's folder,
  // its canonical path); empty when the database opens.
  std::string causes;
  // What an opening start adds to the folder; a refused one adds nothing and changes no byte.
  std::set<std::string> made = {};
  // A file the refused start must not read a byte of.
  std::string unread = {};
  bool bound_by_permissions = false;
};

// Runs each case in a folder of its own under `dir`: a refused start says why, prints nothing
// on standard output and leaves its folder as it was, byte for byte; an opening one adds what
// the case says.
void check_starts(const fs::path& dir, const std::vector<StartCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const StartCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / ("case-" + std::to_string(i));
    const fs::path logs = dir / ("logs-" + std::to_string(i));
    fs::create_directories(folder);
    fs::create_directories(logs);
    HeldLocks held;
    const std::string db = c.prepare(folder, held);
    const auto before = folder_contents(folder);
    std::optional<ReadWatch> watch;
    if (!c.unread.empty()) watch.emplace(folder / c.unread);

    const auto program = c.bound_by_permissions ? bound_by_file_permissions()
                                                : std::vector<std::string>{brevane_testing::server_binary()};
    if (!program) {
      std::cout << "[ SKIPPED  ] " << c.name << ": root here cannot give up overriding file permissions\n";
      let_owner_write(folder);
      continue;
    }
    const ProcessResult result = start_and_stop(*program, {"--bind", "127.0.0.1:0", "--db", db}, folder, logs);
    // Looked at before the test itself reads every file.
    const bool unread_read = watch && watch->read();
    const auto after = folder_contents(folder);
    let_owner_write(folder);
    if (c.causes.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(names_added(before, after), c.made);
      continue;
    }
    EXPECT_EQ(result.exit_code, 1);
    std::string causes = c.causes;
    const std::string canonical = fs::canonical(folder).string();
    for (auto at = causes.find('@'); at != std::string::npos; at = causes.find('@', at + canonical.size())) {
      causes.replace(at, 1, canonical);
    }
    EXPECT_EQ(result.err, "Error: cannot open world database " + db + "\n\nCaused by:\n" + causes);
    EXPECT_EQ(result.out, "") << "it listened";
    EXPECT_EQ(names_added(before, after), std::set<std::string>{});
    EXPECT_TRUE(before == after) << "a byte changed";
    EXPECT_FALSE(unread_read) << "it read " << c.unread;
  }
}

TEST(DatabasePathE2eTest, OddPathsAreRefusedUntouchedAndWorldDatabasesOpen) {
  TempDir dir;
  check_starts(dir.path(), {
      {"a second name, the first one's -wal file holding commits",
       [](const fs::path& folder, HeldLocks&) {
         kill_a_server_with_pilots(folder / "w.sqlite");
         fs::create_hard_link(folder / "w.sqlite", folder / "hl.sqlite");
         return "hl.sqlite";
       },
       two_links("hl.sqlite"), {}, "w.sqlite"},
      {"the first name of a file that has a second",
       [](const fs::path& folder, HeldLocks&) {
         store_world(folder / "w.sqlite", default_world());
         fs::create_hard_link(folder / "w.sqlite", folder / "hl.sqlite");
         return "w.sqlite";
       },
       two_links("w.sqlite"), {}, "w.sqlite"},
      {"a URI of a file a server owns",
       [](const fs::path& folder, HeldLocks& held) {
         store_world(folder / "w.sqlite", default_world());
         held.hold(folder / "w.sqlite.lock");
         held.hold(folder / "w.sqlite");
         return "file:./w.sqlite?cache=private";
       },
       kOwned, {}, "w.sqlite"},
      {"a URI of a file an older server owns by its lock file alone",
       [](const fs::path& folder, HeldLocks& held) {
         store_world(folder / "w.sqlite", default_world());
         held.hold(folder / "w.sqlite.lock");
         return "file:w.sqlite";
       },
       kOwned, {}, "w.sqlite"},
      {"a URI with a folder and a mode",
       [](const fs::path& folder, HeldLocks&) {
         fs::create_directory(folder / "sub");
         return "file:sub/w.sqlite?mode=rwc";
       },
       "", {"sub/w.sqlite", "sub/w.sqlite.lock"}},
      {"a URI with the localhost authority, an escape and a fragment",
       [](const fs::path& folder, HeldLocks&) {
         fs::create_directory(folder / "a b");
         return "file://localhost" + folder.string() + "/a%20b/w.sqlite#part";
       },
       "", {"a b/w.sqlite", "a b/w.sqlite.lock"}},
      {"a URI of a missing folder", [](const fs::path&, HeldLocks&) { return "file:nowhere/w.sqlite"; },
       "    nowhere: No such file or directory\n"},
      {"a URI of another host", [](const fs::path&, HeldLocks&) { return "file://elsewhere/w.sqlite"; },
       "    invalid uri authority: elsewhere\n"},
      {"a directory",
       [](const fs::path& folder, HeldLocks&) {
         fs::create_directories(folder / "d" / "world.sqlite");
         return "d/world.sqlite";
       },
       "    d/world.sqlite: not a regular file\n"},
      {"a file the server may not read",
       [](const fs::path& folder, HeldLocks&) {
         store_world(folder / "w.sqlite", default_world());
         fs::permissions(folder / "w.sqlite", fs::perms::none);
         return "w.sqlite";
       },
       "    w.sqlite: Permission denied\n", {}, "", true},
      {"a symbolic link loop",
       [](const fs::path& folder, HeldLocks&) {
         fs::create_symlink("loop.sqlite", folder / "loop.sqlite");
         return "loop.sqlite";
       },
       "    loop.sqlite: Too many levels of symbolic links\n"},
      {"a FIFO",
       [](const fs::path& folder, HeldLocks&) {
         EXPECT_EQ(::mkfifo((folder / "f.sqlite").c_str(), 0600), 0);
         return "f.sqlite";
       },
       "    f.sqlite: not a regular file\n"},
      {"another program's database",
       [](const fs::path& folder, HeldLocks&) {
         run_sql(folder / "notes.db",
                 "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes(text) VALUES ('kept');");
         return "notes.db";
       },
       "    notes.db is not a world database: it has 1 table but no world table (another program's database?)\n"},
      {"a new empty file",
       [](const fs::path& folder, HeldLocks&) {
         std::ofstream(folder / "empty.sqlite").flush();
         return "empty.sqlite";
       },
       "", {"empty.sqlite.lock"}},
      {"a world database of an older server",
       [](const fs::path& folder, HeldLocks&) {
         store_older_world(folder / "old.sqlite");
         return "old.sqlite";
       },
       "", {"old.sqlite.lock"}},
  });
}

constexpr const char* kUnreadable =
    "    0: stored world cannot be read\n"
    "    1: missing field `pilots` at line 1 column 10\n";

constexpr const char* kServersWorldTable =
    "CREATE TABLE world (id INTEGER PRIMARY KEY CHECK(id=1), json TEXT NOT NULL)";

// The refusal of another program's database at `db`, saying what it holds.
std::string not_a_world(const std::string& db, const std::string& found) {
  return "    " + db + " is not a world database: " + found + " (another program's database?)\n";
}

std::string other_world(const std::string& db, const std::string& object, const std::string& statement) {
  return not_a_world(db,
                     "its " + object + " is \"" + statement + "\", not the server's \"" + kServersWorldTable + "\"");
}

// The case's database, "w.db", as another program made it with `sql`.
std::function<std::string(const fs::path&, HeldLocks&)> made_with(const char* sql) {
  return [sql](const fs::path& folder, HeldLocks&) {
    run_sql(folder / "w.db", sql);
    return std::string("w.db");
  };
}

// The case's world database, "w.sqlite", left by a killed server (its -wal and -shm files and
// its lock file beside it) or closed cleanly (neither log nor lock file), its world row then
// made what `change` makes of it.
std::function<std::string(const fs::path&, HeldLocks&)> world_changed(std::string (*change)(const std::string&),
                                                                      bool killed) {
  return [change, killed](const fs::path& folder, HeldLocks&) {
    const fs::path db = folder / "w.sqlite";
    if (killed) {
      kill_a_server_with_pilots(db);
    } else {
      store_world(db, default_world());
    }
    rewrite_world(db, change, killed);
    EXPECT_EQ(fs::exists(folder / "w.sqlite-wal"), killed);
    return std::string("w.sqlite");
  };
}

constexpr const char* kServersLedgerTable =
    "CREATE TABLE ledger (sequence INTEGER PRIMARY KEY, json TEXT NOT NULL)";

std::string other_ledger(const std::string& db, const std::string& object, const std::string& statement) {
  return not_a_world(db,
                     "its " + object + " is \"" + statement + "\", not the server's \"" + kServersLedgerTable + "\"");
}

// The case's world database, "w.sqlite", holding the default world, then changed by another
// program with `sql`.
std::function<std::string(const fs::path&, HeldLocks&)> world_then(const char* sql) {
  return [sql](const fs::path& folder, HeldLocks&) {
    store_world(folder / "w.sqlite", default_world());
    run_sql(folder / "w.sqlite", sql);
    return std::string("w.sqlite");
  };
}

// The case's world database, "w.sqlite", left by a killed server with three ledger entries, whose
// ledger another program then changed with `sql`: a program killed too (its commit in the -wal
// file with the server's), or one closed cleanly (every commit folded into the file).
std::function<std::string(const fs::path&, HeldLocks&)> ledger_then(const char* sql, bool killed) {
  return [sql, killed](const fs::path& folder, HeldLocks&) {
    const fs::path db = folder / "w.sqlite";
    kill_a_server_with_pilots(db);
    run_sql(db, sql, killed);
    EXPECT_EQ(fs::exists(folder / "w.sqlite-wal"), killed);
    return std::string("w.sqlite");
  };
}

// The refusal of the world database "w.sqlite" for another program's trigger on one of its tables.
std::string another_trigger(const std::string& trigger, const std::string& table, const std::string& statement,
                            const std::string& more = "") {
  return "    w.sqlite: its trigger " + trigger + " on " + table +
         " would run another program's SQL at the server's writes: \"" + statement + "\"" + more + "\n";
}

// The refusal of the world database "w.sqlite" for another program's index on one of its tables.
std::string another_index(const std::string& index, const std::string& table, const std::string& statement,
                          const std::string& more = "") {
  return "    w.sqlite: its index " + index + " on " + table +
         " would run another program's SQL at the server's writes: \"" + statement + "\"" + more + "\n";
}

// The refusal of a world database whose last ledger entry, stored as `sequence`, does not read.
std::string unreadable_head(int sequence, const std::string& why) {
  return "    0: w.sqlite: the last ledger entry, stored as sequence " + std::to_string(sequence) +
         ", cannot be read\n    1: " + why + "\n";
}

// A database is a world database only when nothing is in it yet or its world and ledger tables
// are the ones the server makes, and the last ledger entry, which the next one is chained to,
// reads; anything else, and a world database whose world does not read or is not sound, is
// refused before a byte of it, or of its log, changes.
TEST(DatabasePathE2eTest, AnotherProgramsDatabaseOrAnUnsoundWorldIsRefusedUntouched) {
  TempDir dir;
  check_starts(dir.path(), {
      {"a world table of its own",
       made_with("CREATE TABLE world (name TEXT, population INTEGER); INSERT INTO world VALUES ('Oslo', 709000);"),
       other_world("w.db", "table world", "CREATE TABLE world (name TEXT, population INTEGER)")},
      {"the server's columns in a table named in another case",
       made_with("CREATE TABLE WORLD (id INTEGER PRIMARY KEY CHECK(id=1), json TEXT NOT NULL);"),
       other_world("w.db", "table WORLD",
                   "CREATE TABLE WORLD (id INTEGER PRIMARY KEY CHECK(id=1), json TEXT NOT NULL)")},
      {"a world(id, json) table holding another program's row",
       made_with("CREATE TABLE world (id, json); INSERT INTO world VALUES (7, 'theirs');"),
       other_world("w.db", "table world", "CREATE TABLE world (id, json)")},
      {"the server's columns without the check",
       made_with("CREATE TABLE world (id INTEGER PRIMARY KEY, json TEXT NOT NULL);"),
       other_world("w.db", "table world", "CREATE TABLE world (id INTEGER PRIMARY KEY, json TEXT NOT NULL)")},
      {"only a view and a trigger on it",
       made_with("CREATE VIEW totals AS SELECT 1 AS n;"
                 "CREATE TRIGGER keep INSTEAD OF INSERT ON totals BEGIN SELECT 1; END;"),
       not_a_world("w.db", "it has 1 view and 1 trigger but no world table")},
      {"a log whose writer died with a commit in it",
       [](const fs::path& folder, HeldLocks&) {
         leave_another_programs_log(folder / "w.db");
         return "w.db";
       },
       other_world("w.db", "table world", "CREATE TABLE world (name TEXT, population INTEGER)")},
      {"a database in write-ahead-log mode closed by its writer",
       made_with("PRAGMA journal_mode=WAL; CREATE TABLE notes (text TEXT);"),
       not_a_world("w.db", "it has 1 table but no world table")},
      {"a world row that does not read, in a database closed cleanly", world_changed(unreadable, false),
       kUnreadable},
      {"a world row that does not read, in a database whose server was killed", world_changed(unreadable, true),
       kUnreadable},
      {"a world that fails validation, in a database closed cleanly", world_changed(with_ore_out_of_nowhere, false),
       "    asteroid reserve mismatch\n"},
      {"a world that fails validation, in a database whose server was killed",
       world_changed(with_ore_out_of_nowhere, true), "    asteroid reserve mismatch\n"},
      {"the server's world table beside a ledger of other columns",
       world_then("DROP TABLE ledger; CREATE TABLE ledger(a, b);"),
       other_ledger("w.sqlite", "table ledger", "CREATE TABLE ledger(a, b)")},
      {"the server's world table beside a ledger view",
       world_then("DROP TABLE ledger; CREATE VIEW ledger AS SELECT 1 AS sequence, '{}' AS json;"),
       other_ledger("w.sqlite", "view ledger", "CREATE VIEW ledger AS SELECT 1 AS sequence, '{}' AS json")},
      {"the server's ledger columns in a table named in another case",
       world_then("DROP TABLE ledger; CREATE TABLE LEDGER (sequence INTEGER PRIMARY KEY, json TEXT NOT NULL);"),
       other_ledger("w.sqlite", "table LEDGER",
                    "CREATE TABLE LEDGER (sequence INTEGER PRIMARY KEY, json TEXT NOT NULL)")},
      {"a stored world without a ledger table", world_then("DROP TABLE ledger;"),
       not_a_world("w.sqlite", "it has the server's world table but no ledger table")},
      {"the server's world table alone, without a row",
       made_with("CREATE TABLE world (id INTEGER PRIMARY KEY CHECK(id=1), json TEXT NOT NULL);"),
       not_a_world("w.db", "it has the server's world table but no ledger table")},
      {"a last ledger entry another program appended that does not read, closed cleanly",
       ledger_then(R"(INSERT INTO ledger VALUES (4, '{"x":1}');)", false),
       unreadable_head(4, "missing field `sequence` at line 1 column 8")},
      {"a last ledger entry another program appended that does not read, its writer killed",
       ledger_then(R"(INSERT INTO ledger VALUES (4, '{"x":1}');)", true),
       unreadable_head(4, "missing field `sequence` at line 1 column 8")},
      {"a last ledger entry that is no text", ledger_then("INSERT INTO ledger VALUES (4, X'7b7d');", true),
       unreadable_head(4, "invalid column type Blob at index 1, name: json")},
      {"a last ledger entry whose sequence is not its row's",
       ledger_then("INSERT INTO ledger SELECT 4, json FROM ledger WHERE sequence = 3;", true),
       "    w.sqlite: the last ledger entry, stored as sequence 4, gives its sequence as 3\n"},
      {"another program's trigger on the ledger",
       world_then("CREATE TRIGGER t AFTER INSERT ON ledger BEGIN DELETE FROM ledger; END;"),
       another_trigger("t", "ledger", "CREATE TRIGGER t AFTER INSERT ON ledger BEGIN DELETE FROM ledger; END")},
      {"another program's trigger on the world",
       world_then("CREATE TRIGGER keep BEFORE UPDATE ON world BEGIN SELECT RAISE(IGNORE); END;"),
       another_trigger("keep", "world", "CREATE TRIGGER keep BEFORE UPDATE ON world BEGIN SELECT RAISE(IGNORE); END")},
      {"a trigger on the ledger named in another case, its writer killed with the server's commits in the log",
       ledger_then("CREATE TRIGGER \"gone\" AFTER DELETE ON \"LEDGER\" BEGIN SELECT 1; END;", true),
       another_trigger("gone", "LEDGER", "CREATE TRIGGER \"gone\" AFTER DELETE ON \"LEDGER\" BEGIN SELECT 1; END")},
      {"two triggers on the server's tables",
       world_then("CREATE TRIGGER a BEFORE DELETE ON world BEGIN SELECT 1; END;"
                  "CREATE TRIGGER b AFTER UPDATE ON ledger BEGIN SELECT 1; END;"),
       another_trigger("a", "world", "CREATE TRIGGER a BEFORE DELETE ON world BEGIN SELECT 1; END",
                       " (and 1 more on world or ledger)")},
      {"a trigger on another program's table beside a world: the server never writes that table",
       world_then("CREATE TABLE notes (text TEXT);"
                  "CREATE TRIGGER n AFTER INSERT ON notes BEGIN DELETE FROM ledger; END;"),
       "", {"w.sqlite.lock"}},
      {"an index on the ledger whose expression overflows at the first entry that holds \"zed\", its writer killed "
       "with the server's commits in the log",
       ledger_then("CREATE INDEX other ON ledger(abs(-9223372036854775807 - (instr(json, 'zed') > 0)));", true),
       another_index("other", "ledger",
                     "CREATE INDEX other ON ledger(abs(-9223372036854775807 - (instr(json, 'zed') > 0)))")},
      {"an index on the world whose expression overflows once a pilot \"zed\" is in it, on the table named in "
       "another case",
       world_then("CREATE INDEX chosen ON World(abs(-9223372036854775807 - (instr(json, '\"zed\"') > 0)));"),
       another_index("chosen", "world",
                     "CREATE INDEX chosen ON World(abs(-9223372036854775807 - (instr(json, '\"zed\"') > 0)))")},
      {"an index on the ledger calling a function the server does not have",
       ledger_then("CREATE INDEX theirs ON ledger(pyf(json));", false),
       another_index("theirs", "ledger", "CREATE INDEX theirs ON ledger(pyf(json))")},
      {"a partial UNIQUE index on the ledger that refuses a second new pilot",
       ledger_then("CREATE UNIQUE INDEX once ON ledger(instr(json, '\"pilot_created\"') > 0) WHERE sequence > 3;",
                   true),
       another_index("once", "ledger",
                     "CREATE UNIQUE INDEX once ON ledger(instr(json, '\"pilot_created\"') > 0) WHERE sequence > 3")},
      {"a plain index on the world's columns, which a collation or a UNIQUE would make one that fails",
       world_then("CREATE INDEX by_json ON world(json);"),
       another_index("by_json", "world", "CREATE INDEX by_json ON world(json)")},
      {"an index and a trigger on the server's tables, the index made first",
       world_then("CREATE INDEX i ON ledger(json);"
                  "CREATE TRIGGER t BEFORE DELETE ON world BEGIN SELECT 1; END;"),
       another_index("i", "ledger", "CREATE INDEX i ON ledger(json)", " (and 1 more on world or ledger)")},
      {"an index on another program's table beside a world: the server never writes that table",
       world_then("CREATE TABLE notes (text TEXT); CREATE UNIQUE INDEX one_note ON notes(pyf(text));"),
       "", {"w.sqlite.lock"}},
      {"a broken ledger entry below a sound last one: only the last one is read",
       ledger_then(R"(UPDATE ledger SET json = '{"x":1}' WHERE sequence = 1;)", true), "", {}},
      {"a path where nothing is yet", [](const fs::path&, HeldLocks&) { return "w.sqlite"; }, "",
       {"w.sqlite", "w.sqlite.lock"}},
      {"a world database of this server",
       [](const fs::path& folder, HeldLocks&) {
         store_world(folder / "w.sqlite", default_world());
         return "w.sqlite";
       },
       "", {"w.sqlite.lock"}},
      {"a world database whose server was killed, its commits in the log",
       [](const fs::path& folder, HeldLocks&) {
         kill_a_server_with_pilots(folder / "w.sqlite");
         return "w.sqlite";
       },
       "", {}},
  });
}

constexpr const char* kInMemoryMode =
    "    mode=memory: SQLite would keep the world in memory, not in a file, and lose everything played at the stop "
    "(the in-memory world is named :memory:)\n";

// The refusal of `name`, a URI that names no file.
std::string no_file(const std::string& name) {
  return "    " + name +
         ": names no file, so SQLite would keep the world in a temporary database, deleted at the stop with "
         "everything played (the in-memory world is named :memory:)\n";
}

// Makes `path` a folder its owner may read and enter but not write.
void read_only_folder(const fs::path& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
}

// The case's folder "ro", which the server may not write, `name` naming a new file in it.
std::function<std::string(const fs::path&, HeldLocks&)> in_read_only_folder(const char* name) {
  return [name](const fs::path& folder, HeldLocks&) {
    read_only_folder(folder / "ro");
    return std::string(name);
  };
}

// The case's world database, "w.sqlite", holding the default world, given to the server as `name`.
std::function<std::string(const fs::path&, HeldLocks&)> world_named(const char* name) {
  return [name](const fs::path& folder, HeldLocks&) {
    store_world(folder / "w.sqlite", default_world());
    return std::string(name);
  };
}

// Names that SQLite would open otherwise than the server locks, or that no server can run on,
// are refused before anything is made; every spelling of the in-memory database is SQLite's own.
TEST(DatabasePathE2eTest, NamesTheServerCannotKeepAreRefusedBeforeAnythingIsMade) {
  TempDir dir;
  check_starts(dir.path(), {
      {"a URI of a new file, ending in a separator",
       [](const fs::path&, HeldLocks&) { return "file:new.sqlite/"; },
       "    new.sqlite/: names a folder (it ends in \"/\"), not a database file\n"},
      {"a path in a new folder, ending in \"/.\"",
       [](const fs::path&, HeldLocks&) { return "data/w.sqlite/."; },
       "    data/w.sqlite/.: names a folder (it ends in \"/.\"), not a database file\n"},
      {"the in-memory database as a URI ending in a separator",
       [](const fs::path&, HeldLocks&) { return "file::memory:/"; },
       "    :memory:/: names a folder (it ends in \"/\"), not a database file\n"},
      {"a world opened read-only",
       [](const fs::path& folder, HeldLocks&) {
         store_world(folder / "w.sqlite", default_world());
         return "file:w.sqlite?mode=ro";
       },
       "    mode=ro: the server cannot run on a database it may only read\n"},
      {"a world on read-only media",
       [](const fs::path& folder, HeldLocks&) {
         store_world(folder / "w.sqlite", default_world());
         return "file:w.sqlite?immutable=1";
       },
       "    immutable=1: SQLite would take the database for one that never changes, and the server writes to it\n"},
      {"a new path on read-only media", [](const fs::path&, HeldLocks&) { return "file:new.sqlite?immutable=1"; },
       "    immutable=1: SQLite would take the database for one that never changes, and the server writes to it\n"},
      {"a killed server's world with its -shm file opened read-only",
       [](const fs::path& folder, HeldLocks&) {
         kill_a_server_with_pilots(folder / "w.sqlite");
         return "file:w.sqlite?readonly_shm=1";
       },
       "    readonly_shm=1: SQLite would open the -shm file read-only, and the server writes to its database\n"},
      {"a new path without SQLite's locks", [](const fs::path&, HeldLocks&) { return "file:n.sqlite?nolock=1"; },
       "    nolock=1: SQLite would take no locks, so another program's writes and the server's would break each "
       "other\n"},
      {"a world without SQLite's locks, by SQLite's spelling of true",
       [](const fs::path& folder, HeldLocks&) {
         store_world(folder / "w.sqlite", default_world());
         return "file:w.sqlite?nolock=Yes";
       },
       "    nolock=Yes: SQLite would take no locks, so another program's writes and the server's would break each "
       "other\n"},
      {"a new path under the VFS without locks",
       [](const fs::path&, HeldLocks&) { return "file:n.sqlite?vfs=unix-none"; },
       "    vfs=unix-none: that VFS takes no locks, so another program's writes and the server's would break each "
       "other\n"},
      {"a world under the VFS without locks",
       [](const fs::path& folder, HeldLocks&) {
         store_world(folder / "w.sqlite", default_world());
         return "file:w.sqlite?vfs=unix-none";
       },
       "    vfs=unix-none: that VFS takes no locks, so another program's writes and the server's would break each "
       "other\n"},
      {"a world in a folder the server may not write",
       [](const fs::path& folder, HeldLocks&) {
         store_world(folder / "ro" / "w.sqlite", default_world());
         read_only_folder(folder / "ro");
         return "ro/w.sqlite";
       },
       "    0: ro/w.sqlite: the server may not write in its folder @/ro, where SQLite makes the -wal and -shm files "
       "it needs\n    1: attempt to write a readonly database\n",
       {}, "", true},
      {"a new path under the VFS that locks other programs out, SQLite's locks and log left on",
       [](const fs::path&, HeldLocks&) {
         return "file:n.sqlite?vfs=unix-excl&psow=0&cache=shared&nolock=0&immutable=no&readonly_shm=off";
       },
       "", {"n.sqlite", "n.sqlite.lock"}},
      {"a world the server may only read",
       [](const fs::path& folder, HeldLocks&) {
         store_world(folder / "w.sqlite", default_world());
         fs::permissions(folder / "w.sqlite", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         return "w.sqlite";
       },
       "    w.sqlite: SQLite opened it read-only, and the server writes to its database\n", {}, "", true},
      {"a missing file opened for reading and writing but not creating",
       [](const fs::path&, HeldLocks&) { return "file:w.sqlite?mode=rw"; },
       "    0: w.sqlite: there is no such file, and mode=rw never creates one (mode=rwc does)\n"
       "    1: unable to open database file\n"},
      {"a world whose files would take the permissions of a missing file",
       world_named("file:w.sqlite?modeof=/nonexistent/x"),
       "    modeof=/nonexistent/x: SQLite would give the database's files the owner and permissions of "
       "/nonexistent/x, which cannot be looked at: No such file or directory\n",
       {}, "w.sqlite"},
      // SQLite looks at the first modeof a name gives, not the last.
      {"a world whose first modeof names a missing file and whose second names the world",
       world_named("file:w.sqlite?modeof=/nonexistent/x&modeof=w.sqlite"),
       "    modeof=/nonexistent/x: SQLite would give the database's files the owner and permissions of "
       "/nonexistent/x, which cannot be looked at: No such file or directory\n",
       {}, "w.sqlite"},
      {"a new path in a folder the server may not write",
       in_read_only_folder("ro/n.sqlite"),
       "    0: ro/n.sqlite: the server may not make the database file in its folder @/ro\n"
       "    1: Permission denied\n",
       {}, "", true},
      {"a URI of a new file in a folder the server may not write",
       in_read_only_folder("file:ro/n.sqlite"),
       "    0: ro/n.sqlite: the server may not make the database file in its folder @/ro\n"
       "    1: unable to open database file\n",
       {}, "", true},
      {"a killed server's world, its lock file gone, in a folder the server may not write",
       [](const fs::path& folder, HeldLocks&) {
         kill_a_server_with_pilots(folder / "ro" / "w.sqlite");
         EXPECT_TRUE(fs::remove(folder / "ro" / "w.sqlite.lock"));
         read_only_folder(folder / "ro");
         return "ro/w.sqlite";
       },
       "    0: cannot open database ownership lock\n"
       "    1: @/ro/w.sqlite.lock: the server may not make the lock file in its folder @/ro\n"
       "    2: Permission denied\n",
       {}, "", true},
      {"a new path in a new folder inside one the server may not write",
       in_read_only_folder("ro/sub/n.sqlite"),
       "    0: ro/sub/n.sqlite: cannot make its folder ro/sub\n"
       "    1: Permission denied\n",
       {}, "", true},
      {"a world named as an in-memory database",
       world_named("file:w.sqlite?mode=memory"),
       kInMemoryMode, {}, "w.sqlite"},
      {"a world named as a shared in-memory database",
       [](const fs::path& folder, HeldLocks&) {
         kill_a_server_with_pilots(folder / "w.sqlite");
         return "file:w.sqlite?mode=memory&cache=shared";
       },
       kInMemoryMode, {}, "w.sqlite"},
      {"a world under the in-memory VFS",
       world_named("file:w.sqlite?vfs=memdb"),
       "    vfs=memdb: SQLite would keep the world in memory, not in a file, and lose everything played at the stop "
       "(the in-memory world is named :memory:)\n",
       {}, "w.sqlite"},
      {"a new path named as an in-memory database",
       [](const fs::path&, HeldLocks&) { return "file:n.sqlite?mode=memory"; }, kInMemoryMode},
      {"a new path under a VFS the server does not know",
       [](const fs::path&, HeldLocks&) { return "file:n.sqlite?vfs=unix-newer"; },
       "    vfs=unix-newer: not a VFS the server runs under; only unix and unix-excl are known to keep SQLite's "
       "locks, its log and writing\n"},
      {"the in-memory database as SQLite's URI of it", [](const fs::path&, HeldLocks&) { return "file::memory:"; },
       "", {}},
      {"the in-memory database as a shared URI",
       [](const fs::path&, HeldLocks&) { return "file::memory:?cache=shared"; }, "", {}},
      {"a VFS that locks with a folder named as the server's lock file",
       [](const fs::path&, HeldLocks&) { return "file:n.sqlite?vfs=unix-dotfile"; },
       "    vfs=unix-dotfile: that VFS locks with a folder named as the server's lock file\n"},
      {"the in-memory database with a trailing separator", [](const fs::path&, HeldLocks&) { return ":memory:/"; },
       "", {}},
      {"the in-memory database as a URI that also names it so by its mode",
       [](const fs::path&, HeldLocks&) { return "file::memory:?mode=memory"; }, "", {}},
      {"the in-memory database as a URI under the in-memory VFS",
       [](const fs::path&, HeldLocks&) { return "file::memory:?vfs=memdb"; }, "", {}},
      {"a URI of no file at all", [](const fs::path&, HeldLocks&) { return "file:"; }, no_file("file:")},
      {"a URI of no file, with a mode", [](const fs::path&, HeldLocks&) { return "file:?mode=rwc"; },
       no_file("file:?mode=rwc")},
      {"a URI of no file, by the localhost authority alone",
       [](const fs::path&, HeldLocks&) { return "file://localhost"; }, no_file("file://localhost")},
      {"a URI whose path an escaped NUL ends before it begins",
       world_named("file:%00w.sqlite"), no_file("file:%00w.sqlite"), {}, "w.sqlite"},
      {"a world whose files would take the permissions of a file named by an empty value",
       world_named("file:w.sqlite?modeof="),
       "    modeof=: SQLite would give the database's files the owner and permissions of the file that modeof names, "
       "and its value is empty\n",
       {}, "w.sqlite"},
      {"the in-memory database with a trailing \"/.\"", [](const fs::path&, HeldLocks&) { return ":memory:/."; },
       "", {}},
  });
}

}  // namespace
}  // namespace brevane_server
