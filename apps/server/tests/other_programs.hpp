// Other programs on the server's database, played by the test process: a connection that has
// it open, reads an older state of it or holds its write lock, another program folding its log,
// one holding the write lock from a process of its own, the server's wait for such a lock (on its
// connection, or seen from outside), and a look at what the database file alone holds, as a copy
// of it without its -wal file would.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace brevane_testing {

// A connection of another program to `db`. Its own close leaves the log as it found it.
inline sqlite3* open_other(const std::filesystem::path& db) {
  sqlite3* other = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  return other;
}

// Another program folding the log, as `PRAGMA wal_checkpoint(FULL)` in an operator's shell
// does: SQLite's checkpoint lock is its own from the start, and it waits there for a reader of
// an older state, until the test lets it give up. Built only once that reader reads.
class WaitingFold {
 public:
  explicit WaitingFold(const std::filesystem::path& db) : db_(open_other(db)) {
    // A connection that has read nothing yet knows of no log to fold.
    EXPECT_EQ(sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_busy_handler(db_, &WaitingFold::wait, this);
    thread_ = std::thread([this] {
      (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
      std::lock_guard<std::mutex> hold(mutex_);
      finished_ = true;
      changed_.notify_all();
    });
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return waiting_ || finished_; });
    EXPECT_TRUE(waiting_) << "the fold found no reader in its way";
  }
  WaitingFold(const WaitingFold&) = delete;
  WaitingFold& operator=(const WaitingFold&) = delete;
  // Gives up the wait: the checkpoint copies what the reader leaves it and ends.
  ~WaitingFold() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
    sqlite3_close(db_);
  }

 private:
  // SQLite's busy handler: called with the checkpoint lock held, when a reader is in the way.
  static int wait(void* self, int) {
    auto& fold = *static_cast<WaitingFold*>(self);
    std::unique_lock<std::mutex> hold(fold.mutex_);
    fold.waiting_ = true;
    fold.changed_.notify_all();
    fold.changed_.wait(hold, [&fold] { return fold.released_; });
    return 0;
  }

  sqlite3* db_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool released_ = false;
  bool finished_ = false;
};

// Another program holding the write lock of `db` (its transaction begun, nothing written), in a
// process of its own, until `release` or the object's end. A process of its own, so that the
// test may read the database's files meanwhile: a process that closes any descriptor of a file
// loses every SQLite lock it holds on that file.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::filesystem::path& db) {
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // It dies with the test process, and ends without closing the database: its lock goes
      // with it, and the files stay as they are.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* other = nullptr;
      const char held = sqlite3_open(db.c_str(), &other) == SQLITE_OK &&
                        sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (::write(ready[1], &held, 1) != 1) ::_exit(126);
      char byte = 0;
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    pollfd p{ready[0], POLLIN, 0};
    char held = 0;
    held_ = pid_ > 0 && ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &held, 1) == 1 && held == 1;
    ::close(ready[0]);
  }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;
  ~WriteLockHolder() { release(); }

  bool held() const { return held_; }

  // Ends the program, and with it its transaction and lock; waits for its end, at most 20 s.
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(5000);
    }
    pid_ = -1;
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// SQLite's wait on the server's connection for another program's lock, watched by the test:
// it sees the wait begin, lets the other program go, and the statement that waited goes ahead.
class WatchedWait {
 public:
  explicit WatchedWait(sqlite3* db) { sqlite3_busy_handler(db, &WatchedWait::on_busy, this); }
  WatchedWait(const WatchedWait&) = delete;
  WatchedWait& operator=(const WatchedWait&) = delete;

  // Waits until the server waits for the lock or has `finished` without, 20 s at most, so that
  // a server that does neither fails the test rather than hanging it; whether it waits.
  bool await_wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, kDeadline, [this] { return waiting_ || finished_; });
    return waiting_;
  }
  void release() { set(released_); }
  void finished() { set(finished_); }

 private:
  void set(bool& flag) {
    std::lock_guard<std::mutex> hold(mutex_);
    flag = true;
    changed_.notify_all();
  }
  static int on_busy(void* self, int tries) {
    auto& wait = *static_cast<WatchedWait*>(self);
    std::unique_lock<std::mutex> hold(wait.mutex_);
    wait.waiting_ = true;
    wait.changed_.notify_all();
    // A test that never lets go (it failed on the way) leaves SQLite to fail the statement.
    if (!wait.changed_.wait_for(hold, kDeadline, [&wait] { return wait.released_; })) return 0;
    return tries < 100 ? 1 : 0;  // the lock is free now; a few more tries, never forever
  }

  static constexpr std::chrono::seconds kDeadline{20};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool released_ = false;
  bool finished_ = false;
};

// Whether the thread `tid` (a process's own id for its main thread) sleeps, as SQLite's wait for
// another program's lock does between its tries: seen from outside, with no seam in the server,
// which sleeps nowhere else on its way to a world that is open.
inline bool sleeping(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;  // "running", or no such thread
#ifdef SYS_nanosleep
  if (number == SYS_nanosleep) return true;
#endif
  return number == SYS_clock_nanosleep;
}

// Whether a copy of the database file `db` alone, made now before anything else opens it, holds
// a pilot named `pilot` in its world row. A file whose log was folded in only in part can even
// be unreadable alone.
inline bool file_alone_holds_pilot(const std::filesystem::path& db, const std::string& pilot) {
  const auto copy = db.parent_path() / "copy-of-the-file-alone.sqlite";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + suffix);
  std::filesystem::copy_file(db, copy);
  const std::string name = "\"name\":\"" + pilot + "\"";
  sqlite3* opened = nullptr;
  bool found = false;
  if (sqlite3_open(copy.c_str(), &opened) == SQLITE_OK) {
    const auto look = [](void* out, int, char** values, char**) {
      auto& [wanted, held] = *static_cast<std::pair<const std::string*, bool*>*>(out);
      *held = values[0] != nullptr && std::strstr(values[0], wanted->c_str()) != nullptr;
      return 0;
    };
    std::pair<const std::string*, bool*> out{&name, &found};
    (void)sqlite3_exec(opened, "SELECT json FROM world WHERE id = 1", look, &out, nullptr);
  }
  sqlite3_close(opened);
  return found;
}

}  // namespace brevane_testing
