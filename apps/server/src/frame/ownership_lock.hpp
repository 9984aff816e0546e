// The database ownership lock: exclusive advisory locks on an empty file beside the world
// database and on the database file itself, which keep a second server off the same database,
// by whatever name, for as long as they are held.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace brevane_server {

// True for SQLite's private in-memory database, ":memory:" (a trailing separator ignored).
bool is_memory_database_path(std::string_view database_path);

// Creates the parent directory of `database_path` and its missing ancestors (mode 0777
// before the umask); a path without a directory part needs none.
brevane_protocol::Status create_parent_directories(std::string_view database_path);

// The lock file's name: the canonical absolute path of the database file (of its parent
// directory joined with its file name while the file does not exist yet) plus ".lock".
brevane_protocol::Result<std::string> ownership_lock_path(std::string_view database_path);

// True for a name SQLite reads as a URI ("file:..."), whose file only SQLite can name.
bool is_uri_database_path(std::string_view database_path);

// Holds the lock while it lives; moving hands it on. The lock file is never removed.
//
// The lock file keeps off a server that names the database as this one does (by its canonical
// path), as servers always have; the database file's own lock keeps off one that names it
// otherwise (a hard link). That second lock is a BSD lock, which SQLite's POSIX byte-range
// locks do not meet; but closing any descriptor of the file drops every POSIX lock the process
// holds on it, SQLite's included, so the descriptor is closed only with the lock, and the lock
// must outlive every connection to the database.
class OwnershipLock {
 public:
  // Creates the database's parent directories, then takes both locks without waiting, the
  // database file's created empty when missing (SQLite takes an empty file for a new
  // database), so that two first starts meet on it too. For a URI only the lock file is taken
  // here (see cover). For ":memory:" no file is involved and the result holds nothing.
  static brevane_protocol::Result<OwnershipLock> acquire(std::string_view database_path);

  // Locks `database_file`, the file SQLite opened for the database, unless it is held already
  // or there is none (an in-memory or temporary database): for a URI, after SQLite named it and
  // before anything reads or writes it.
  brevane_protocol::Status cover(const std::string& database_file);

  OwnershipLock() = default;
  OwnershipLock(OwnershipLock&& other) noexcept;
  OwnershipLock& operator=(OwnershipLock&& other) noexcept;
  OwnershipLock(const OwnershipLock&) = delete;
  OwnershipLock& operator=(const OwnershipLock&) = delete;
  ~OwnershipLock();

  bool held() const { return fd_ >= 0; }
  // Whether the database file itself is locked.
  bool holds_database() const { return database_fd_ >= 0; }
  // The lock file's path; empty when nothing is held.
  const std::string& path() const { return path_; }

 private:
  OwnershipLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void release();

  int fd_ = -1;
  int database_fd_ = -1;
  std::string path_;
};

}  // namespace brevane_server
