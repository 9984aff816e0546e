// The database ownership lock: exclusive advisory locks on the world database file itself and
// on an empty file beside it, which keep a second server off the same database, by whatever
// name, for as long as they are held.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "file_io.hpp"
#include "result.hpp"

namespace brevane_server {

// Creates the parent directory of `database_path` and its missing ancestors (mode 0777
// before the umask); a path without a directory part needs none.
brevane_protocol::Status create_parent_directories(std::string_view database_path);

// The lock file's name for the database file at `file_path` (a path, not a URI): its canonical
// absolute path (its parent directory's joined with its file name while it does not exist
// yet) plus ".lock".
brevane_protocol::Result<std::string> ownership_lock_path(std::string_view file_path);

// Refuses, as acquire() would, a database that another server holds (the file's lock or its
// lock file's), without making or changing anything: a start asks before it binds its ports,
// so that a second start of a running server hears that the database is owned, not that its
// port is in use. Every other fault of the name is left to acquire(). Only for a process that
// has not opened the database: closing a descriptor of the file drops SQLite's locks on it.
brevane_protocol::Status refuse_if_owned(std::string_view database_name);

// Called with the lock file's descriptor between its open and its lock: where a test replaces
// the file.
using LockFileOpened = std::function<void(int fd)>;

// How many times lock_named_file() opens a lock file found replaced before it gives up.
inline constexpr int LOCK_FILE_TRIES = 8;

// Opens the lock file at `path`, making it empty when it is missing and `create` says so, and
// locks it without waiting; then makes sure that the path still names the file locked (device
// and inode), and opens it again when it does not: a lock on a file removed or replaced
// meanwhile would keep nobody off. None when the file is missing and is not to be made. Refused
// as owned when another holds the lock, and after LOCK_FILE_TRIES opens that each found the file
// replaced.
brevane_protocol::Result<std::optional<brevane_protocol::FileDescriptor>> lock_named_file(
    const std::string& path, bool create, const LockFileOpened& opened = {});

// Holds the locks while it lives; moving hands them on. A lock file, once made, is never
// removed: a program waiting on it (a server of an older version) would otherwise hold the lock
// of a file that the next start no longer meets.
//
// The database file's own lock keeps off a server that names it by any name; the lock file
// keeps off one of an older version, which locks only that, and a second name (a hard link) is
// refused outright, since SQLite keeps a log per name. The file's lock is a BSD lock, which
// SQLite's POSIX byte-range locks do not meet; but closing any descriptor of the file drops
// every POSIX lock the process holds on it, SQLite's included, so the descriptor is closed only
// with the lock, and the lock must outlive every connection to the database.
//
// A start refused for its database path, for the file's names or for what it holds makes
// nothing new: every check that needs no SQLite comes before the first file is made, and a
// missing lock file is made only by take_lock_file(), which the opener calls once nothing more
// can fail on another program's lock (it holds the database's write lock), just before its
// first write of the world.
class OwnershipLock {
 public:
  // For the file that `database_name` (a path or a URI) makes SQLite open: refuses a name
  // ending in a separator, and what is not a regular file or has more than one name, and takes
  // the file's lock and, when it exists, the lock file's, without waiting. For a path, the
  // parent directories and a missing database file are created first (SQLite takes an empty
  // file for a new database), so that two first starts meet on it; a URI's new file is SQLite's
  // to make (see confirm_opened). For an in-memory or temporary database no file is involved
  // and the result holds nothing.
  static brevane_protocol::Result<OwnershipLock> acquire(std::string_view database_name);

  // Once SQLite opened the database as `opened_file` (its absolute name, empty for none), and
  // before any statement: locks the file SQLite made for a URI, refuses a second name made
  // meanwhile, and makes sure SQLite opened the very file that is locked.
  brevane_protocol::Status confirm_opened(const std::string& opened_file);

  // Refuses, its folder named, a missing lock file that its folder does not let the server make,
  // which take_lock_file() would meet only once SQLite has opened the database as every
  // connection does: the first after a kill rewrites the -shm file. Makes nothing.
  brevane_protocol::Status refuse_unmakeable_lock_file() const;

  // Creates the lock file when it is missing and takes its lock: once the database and its world
  // are known to be ones the server keeps, and the opener holds the database's write lock, so
  // that a start that fails waiting for that lock makes none.
  brevane_protocol::Status take_lock_file();

  OwnershipLock() = default;
  OwnershipLock(OwnershipLock&& other) noexcept;
  OwnershipLock& operator=(OwnershipLock&& other) noexcept;
  OwnershipLock(const OwnershipLock&) = delete;
  OwnershipLock& operator=(const OwnershipLock&) = delete;
  ~OwnershipLock();

  // Whether a database file is in its care (none for an in-memory or temporary database).
  bool has_file() const { return !file_.empty(); }
  // Whether the database file itself is locked.
  bool holds_database() const { return database_fd_ >= 0; }
  // Whether the lock file is locked.
  bool holds_lock_file() const { return fd_ >= 0; }
  // The lock file's path; empty when nothing is held.
  const std::string& path() const { return path_; }

 private:
  brevane_protocol::Status hold_database();
  brevane_protocol::Status hold_lock_file(bool create);
  void release();

  int fd_ = -1;
  int database_fd_ = -1;
  std::string path_;
  std::string file_;
};

}  // namespace brevane_server
