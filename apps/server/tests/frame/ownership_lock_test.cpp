#include "frame/ownership_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/database_name.hpp"

namespace brevane_server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwned =
    "world database is already owned by another server (or ownership lock is unavailable)";

class OwnershipLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brevane-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::current_path(previous_cwd_, ignored);
    fs::remove_all(dir_, ignored);
  }
  // Runs the rest of the test inside the temporary directory; TearDown goes back.
  void enter_dir() { fs::current_path(dir_); }

  std::string at(const std::string& relative) const { return (dir_ / relative).string(); }

  fs::path dir_;
  fs::path previous_cwd_ = fs::current_path();
};

TEST_F(OwnershipLockTest, SecondLockFailsWhileFirstIsHeld) {
  const std::string db = at("w.sqlite");
  auto first = OwnershipLock::acquire(db);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_TRUE(first->has_file());
  EXPECT_EQ(first->path(), db + ".lock");

  // Same process, second open file description: flock still excludes it.
  auto second = OwnershipLock::acquire(db);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), kOwned);
  ASSERT_EQ(second.error().causes().size(), 1u);
  EXPECT_EQ(second.error().causes()[0], "Resource temporarily unavailable");

  // Moving hands the lock on without a gap.
  OwnershipLock moved = std::move(first).value();
  EXPECT_FALSE(OwnershipLock::acquire(db).ok());
  moved = OwnershipLock();
  EXPECT_FALSE(moved.has_file());

  auto third = OwnershipLock::acquire(db);
  ASSERT_TRUE(third.ok()) << third.error().joined();
  EXPECT_TRUE(third->has_file());
}

TEST_F(OwnershipLockTest, OtherPathToSameDatabaseIsExcluded) {
  fs::create_directory(dir_ / "real");
  std::ofstream(dir_ / "real" / "w.sqlite").put('x');
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  fs::create_symlink(dir_ / "real" / "w.sqlite", dir_ / "link.sqlite");

  auto first = OwnershipLock::acquire(at("real/w.sqlite"));
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_TRUE(first->holds_database());
  ASSERT_TRUE(first->take_lock_file().ok());
  for (const std::string& other : {at("alias/w.sqlite"), at("link.sqlite"), at("real/../real/./w.sqlite"),
                                   "file:" + at("link.sqlite") + "?cache=private"}) {
    SCOPED_TRACE(other);
    auto second = OwnershipLock::acquire(other);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), kOwned);
  }
  // The file is locked, not changed.
  EXPECT_EQ(fs::file_size(dir_ / "real" / "w.sqlite"), 1u);

  // Its lock file alone, as an older server holds it, still keeps the next one off.
  first = OwnershipLock();
  const int older = ::open(at("real/w.sqlite.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(older, 0);
  ASSERT_EQ(::flock(older, LOCK_EX | LOCK_NB), 0);
  for (const std::string& name : {at("link.sqlite"), "file:" + at("real/w.sqlite")}) {
    auto beside_older = OwnershipLock::acquire(name);
    ASSERT_FALSE(beside_older.ok()) << name;
    EXPECT_EQ(beside_older.error().message(), kOwned);
  }
  ::close(older);
  EXPECT_TRUE(OwnershipLock::acquire(at("link.sqlite")).ok());
}

// SQLite keeps a log per name: a file with a second name is refused by either, before a file
// is made, and so is one that gets a second name while the database is being opened.
TEST_F(OwnershipLockTest, AFileWithASecondNameIsRefused) {
  std::ofstream(dir_ / "w.sqlite").put('x');
  fs::create_hard_link(dir_ / "w.sqlite", dir_ / "hard.sqlite");
  for (const char* name : {"w.sqlite", "hard.sqlite"}) {
    SCOPED_TRACE(name);
    auto lock = OwnershipLock::acquire(at(name));
    ASSERT_FALSE(lock.ok());
    const std::string start = at(name) + " has 2 hard links, and SQLite keeps a -wal log for each name";
    EXPECT_EQ(lock.error().message().rfind(start, 0), 0u) << lock.error().message();
  }
  EXPECT_FALSE(fs::exists(dir_ / "w.sqlite.lock"));
  EXPECT_FALSE(fs::exists(dir_ / "hard.sqlite.lock"));

  fs::remove(dir_ / "hard.sqlite");
  auto lock = OwnershipLock::acquire(at("w.sqlite"));
  ASSERT_TRUE(lock.ok()) << lock.error().joined();
  fs::create_hard_link(dir_ / "w.sqlite", dir_ / "late.sqlite");
  const auto confirmed = lock->confirm_opened(at("w.sqlite"));
  ASSERT_FALSE(confirmed.ok());
  EXPECT_EQ(confirmed.error().message().rfind(at("w.sqlite") + " has 2 hard links", 0), 0u);
}

// Two first starts under two names of a database not yet made: the name through a dangling
// link gets a lock file of its own, but both open the one new file and only one locks it.
TEST_F(OwnershipLockTest, TwoFirstStartsUnderTwoNamesMeetOnTheNewFile) {
  for (const bool link_first : {true, false}) {
    SCOPED_TRACE(link_first ? "the link first" : "the file first");
    const fs::path file = dir_ / (link_first ? "a.sqlite" : "b.sqlite");
    const fs::path link = dir_ / (link_first ? "a-link.sqlite" : "b-link.sqlite");
    fs::create_symlink(file, link);
    ASSERT_FALSE(fs::exists(file));

    auto first = OwnershipLock::acquire((link_first ? link : file).string());
    ASSERT_TRUE(first.ok()) << first.error().joined();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    auto second = OwnershipLock::acquire((link_first ? file : link).string());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), kOwned);
  }
}

// A URI's file is locked as a path's is, and its lock file lies beside it; a new one is SQLite's
// to make, and locked once SQLite has made it. Only the file that is locked may be the one SQLite
// opened.
TEST_F(OwnershipLockTest, AUriDatabaseIsLockedBesideItsFile) {
  enter_dir();
  fs::create_directory(dir_ / "a b");
  const std::string file = at("a b/u.sqlite");
  auto lock = OwnershipLock::acquire("file:a%20b/u.sqlite?mode=rwc#part");
  ASSERT_TRUE(lock.ok()) << lock.error().joined();
  EXPECT_TRUE(lock->has_file());
  EXPECT_FALSE(lock->holds_database());
  EXPECT_EQ(lock->path(), file + ".lock");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".lock"));
  std::ofstream(file).flush();  // as SQLite makes it
  ASSERT_TRUE(lock->confirm_opened(file).ok());
  EXPECT_TRUE(lock->holds_database());
  ASSERT_TRUE(lock->confirm_opened(file).ok());  // held already
  ASSERT_TRUE(lock->take_lock_file().ok());
  EXPECT_TRUE(fs::exists(file + ".lock"));
  EXPECT_EQ(fs::directory_iterator(dir_)->path(), dir_ / "a b") << "nothing made beside the folder";

  auto plain = OwnershipLock::acquire(file);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), kOwned);

  std::ofstream(at("other.sqlite")).flush();
  auto mismatched = OwnershipLock::acquire("file:other.sqlite");
  ASSERT_TRUE(mismatched.ok());
  const auto confirmed = mismatched->confirm_opened(file);
  ASSERT_FALSE(confirmed.ok());
  EXPECT_EQ(confirmed.error().message(),
            "SQLite opened " + file + ", not the database file that is locked, other.sqlite");

  // An in-memory or temporary database has no file.
  for (const char* name : {"file::memory:", "file:v.sqlite?mode=memory", "file:", "file:?cache=shared"}) {
    auto none = OwnershipLock::acquire(name);
    ASSERT_TRUE(none.ok()) << name;
    EXPECT_FALSE(none->has_file());
    EXPECT_TRUE(none->confirm_opened("").ok());
    EXPECT_TRUE(none->take_lock_file().ok());
  }
  EXPECT_FALSE(fs::exists(at("v.sqlite")));
}

TEST_F(OwnershipLockTest, CreatesParentDirectoriesAndEmptyPrivateLockFile) {
  enter_dir();
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  auto lock = OwnershipLock::acquire("data/nested/w.sqlite");
  ASSERT_TRUE(lock.ok()) << lock.error().joined();
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "nested"));
  // The lock file only once the database is known to be kept.
  const fs::path lock_file = dir_ / "data" / "nested" / "w.sqlite.lock";
  EXPECT_FALSE(fs::exists(lock_file));
  ASSERT_TRUE(lock->take_lock_file().ok());
  // The database file too, empty, as SQLite would make it: it holds the lock for every name.
  const fs::path database = dir_ / "data" / "nested" / "w.sqlite";
  EXPECT_EQ(fs::file_size(database), 0u);
  struct stat database_info {};
  ASSERT_EQ(::stat(database.c_str(), &database_info), 0);
  EXPECT_EQ(database_info.st_mode & 0777, 0644u & ~umask_now);
  EXPECT_EQ(lock->path(), lock_file.string());
  EXPECT_EQ(fs::file_size(lock_file), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(lock_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);

  // A lock file, once made, stays when its lock ends, however the start that made it ended: a
  // program waiting on it meanwhile then holds the one that the next start meets.
  *lock = OwnershipLock();
  ASSERT_TRUE(fs::exists(lock_file));

  // Re-taking after release neither truncates nor needs the directories anew, nor removes it.
  std::ofstream(lock_file, std::ios::app) << "kept";
  *lock = OwnershipLock();
  auto again = OwnershipLock::acquire("data/nested/w.sqlite");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->holds_lock_file());
  EXPECT_EQ(fs::file_size(lock_file), 4u);
  *again = OwnershipLock();
  EXPECT_EQ(fs::file_size(lock_file), 4u);

  // A lock file an older server made and locked meanwhile keeps this one off at the last step.
  auto before_older = OwnershipLock::acquire("data/nested/new.sqlite");
  ASSERT_TRUE(before_older.ok());
  const int older = ::open(before_older->path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(older, 0);
  ASSERT_EQ(::flock(older, LOCK_EX | LOCK_NB), 0);
  const auto taken = before_older->take_lock_file();
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), kOwned);
  ::close(older);
}

// The lock file is locked only while its path still names it: one removed or replaced between
// its open and its lock (by a start of an older version that failed and removed the one it
// made, say) is opened again, so that the lock held is the one the next start meets.
TEST_F(OwnershipLockTest, ALockFileReplacedBetweenItsOpenAndItsLockIsOpenedAgain) {
  const fs::path path = dir_ / "w.sqlite.lock";
  // Puts a new file at `path`, locked by another holder when `holder` is given.
  const auto replace = [&path](int* holder) {
    const fs::path next = path.string() + ".next";
    const int fd = ::open(next.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (holder != nullptr) {
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      *holder = fd;
    } else {
      ::close(fd);
    }
    fs::rename(next, path);
  };
  int holder = -1;
  struct Case {
    const char* name;
    bool create;
    std::function<void()> change;  // at the first open only, unless `every_open`
    bool every_open;
    enum { locked, missing, owned, given_up } outcome;
  };
  const Case cases[] = {
      {"removed, to be made", true, [&] { fs::remove(path); }, false, Case::locked},
      {"removed, not to be made", false, [&] { fs::remove(path); }, false, Case::missing},
      {"replaced", false, [&] { replace(nullptr); }, false, Case::locked},
      {"replaced, to be made", true, [&] { replace(nullptr); }, false, Case::locked},
      {"replaced by one another holds", false, [&] { replace(&holder); }, false, Case::owned},
      {"replaced at every open", true, [&] { replace(nullptr); }, true, Case::given_up},
  };
  // One case; its fatal failures end only that case.
  const auto run = [&](const Case& c) {
    std::ofstream(path).flush();
    int opens = 0;
    auto locked = lock_named_file(path.string(), c.create, [&](int) {
      if (opens++ == 0 || c.every_open) c.change();
    });
    switch (c.outcome) {
      case Case::locked: {
        ASSERT_TRUE(locked.ok()) << locked.error().joined();
        ASSERT_TRUE(locked->has_value());
        struct stat held {};
        struct stat named {};
        ASSERT_EQ(::fstat((*locked)->get(), &held), 0);
        ASSERT_EQ(::stat(path.c_str(), &named), 0);
        EXPECT_TRUE(held.st_dev == named.st_dev && held.st_ino == named.st_ino) << "a lock on a file the path left";
        EXPECT_EQ(opens, 2);
        break;
      }
      case Case::missing:
        ASSERT_TRUE(locked.ok()) << locked.error().joined();
        EXPECT_FALSE(locked->has_value()) << "a lock on a file the path left";
        EXPECT_FALSE(fs::exists(path));
        break;
      case Case::owned:
        ASSERT_FALSE(locked.ok()) << "a lock on a file the path left";
        EXPECT_EQ(locked.error().message(), kOwned);
        break;
      case Case::given_up:
        ASSERT_FALSE(locked.ok()) << "a lock on a file the path left";
        EXPECT_EQ(locked.error().chain(),
                  (std::vector<std::string>{"cannot open database ownership lock",
                                            path.string() + ": replaced each of the " + std::to_string(LOCK_FILE_TRIES) +
                                                " times it was locked"}));
        EXPECT_EQ(opens, LOCK_FILE_TRIES);
        break;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
    if (holder >= 0) ::close(holder);
    holder = -1;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

TEST_F(OwnershipLockTest, LockPathIsCanonicalAndAbsolute) {
  enter_dir();
  fs::create_directory(dir_ / "data");
  std::ofstream(dir_ / "target.sqlite").put('x');
  fs::create_symlink(dir_ / "target.sqlite", dir_ / "data" / "link.sqlite");
  struct Case {
    const char* path;
    fs::path lock;
  };
  const std::vector<Case> cases = {
      {"w.sqlite", dir_ / "w.sqlite.lock"},
      {"./w.sqlite", dir_ / "w.sqlite.lock"},
      {"data//w.sqlite/", dir_ / "data" / "w.sqlite.lock"},
      {"data/./w.sqlite", dir_ / "data" / "w.sqlite.lock"},
      {"data/../w.sqlite", dir_ / "w.sqlite.lock"},
      {"data/link.sqlite", dir_ / "target.sqlite.lock"},  // an existing file: links resolved
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto path = ownership_lock_path(c.path);
    ASSERT_TRUE(path.ok()) << path.error().joined();
    EXPECT_EQ(*path, c.lock.string());
  }
}

TEST_F(OwnershipLockTest, RefusesPathsWithoutUsableFileName) {
  enter_dir();
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/", "database path requires a filename"},
      {".", "database path requires a filename"},
      {"..", "database path requires a filename"},
      {"data/..", "database path requires a filename"},
      {"", "database path requires a filename"},
      {"missing/w.sqlite", "missing: No such file or directory"},
      {std::string("w\0x", 3), "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto path = ownership_lock_path(c.path);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), c.message);
  }
  // "data/.." names no file: refused before anything is made.
  auto lock = OwnershipLock::acquire("data/..");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(), "database path requires a filename");
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(OwnershipLockTest, MemoryDatabaseTakesNoLock) {
  enter_dir();
  for (const char* path : {":memory:", ":memory:/"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(is_memory_database_path(path));
    auto first = OwnershipLock::acquire(path);
    auto second = OwnershipLock::acquire(path);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_FALSE(first->has_file());
    EXPECT_TRUE(first->path().empty());
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  for (const char* path : {"./:memory:", "x/:memory:", "/:memory:", ":memory:x"}) {
    EXPECT_FALSE(is_memory_database_path(path)) << path;
  }
}

// The look a start takes before it binds its ports: a database that another server holds, by
// either of its two locks, is refused, whatever name reaches it; a look held meanwhile by
// another start is not; and nothing is ever made.
TEST_F(OwnershipLockTest, TheLookBeforeTheStartRefusesOnlyAHeldDatabaseAndMakesNothing) {
  enter_dir();
  for (const char* name : {"w.sqlite", "new/w.sqlite", ":memory:", "file:w.sqlite", ""}) {
    EXPECT_TRUE(refuse_if_owned(name).ok()) << name;
  }
  EXPECT_TRUE(fs::is_empty(dir_)) << "the look made something";

  std::ofstream(dir_ / "w.sqlite").put('x');
  fs::create_symlink(dir_ / "w.sqlite", dir_ / "link.sqlite");
  // Opens `file` and takes `how` on it without waiting, as another process would hold it.
  const auto hold = [](const std::string& file, int how) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, how | LOCK_NB), 0) << file;
    return fd;
  };
  struct Case {
    const char* name;
    std::string file;  // held
    int how;
    bool refused;
  };
  const Case cases[] = {
      {"a server's lock on the file", at("w.sqlite"), LOCK_EX, true},
      {"an older server's lock on the lock file alone", at("w.sqlite.lock"), LOCK_EX, true},
      {"another start's look", at("w.sqlite"), LOCK_SH, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = hold(c.file, c.how);
    for (const char* name : {"w.sqlite", "link.sqlite", "file:w.sqlite?mode=rw"}) {
      const auto looked = refuse_if_owned(name);
      EXPECT_EQ(!looked.ok(), c.refused) << name;
      if (!looked.ok()) {
        EXPECT_EQ(looked.error().message(), kOwned);
      }
    }
    ::close(fd);
  }
  EXPECT_TRUE(refuse_if_owned("w.sqlite").ok()) << "a lock outlived its holder";
}

TEST_F(OwnershipLockTest, ReportsFileSystemFailures) {
  std::ofstream(dir_ / "plain").put('x');
  // A regular file where a parent directory should go.
  auto blocked = OwnershipLock::acquire(at("plain/sub/w.sqlite"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().joined(), at("plain/sub/w.sqlite") + ": cannot make its folder " + at("plain/sub") +
                                         ": Not a directory");

  // A symbolic link planted where the lock file goes is not followed.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "w.sqlite.lock");
  auto planted = OwnershipLock::acquire(at("w.sqlite"));
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error().chain(),
            (std::vector<std::string>{"cannot open database ownership lock",
                                      at("w.sqlite.lock") + ": Too many levels of symbolic links"}));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "w.sqlite"));
}

}  // namespace
}  // namespace brevane_server
