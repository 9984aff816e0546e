// The database ownership lock: an exclusive advisory lock on an empty file beside the world
// database, which keeps a second server off the same database for as long as it is held.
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

// Holds the lock while it lives; moving hands it on. The lock file is never removed.
class OwnershipLock {
 public:
  // Creates the database's parent directories, then takes the lock without waiting. For
  // ":memory:" no file is involved and the result holds nothing.
  static brevane_protocol::Result<OwnershipLock> acquire(std::string_view database_path);

  OwnershipLock() = default;
  OwnershipLock(OwnershipLock&& other) noexcept;
  OwnershipLock& operator=(OwnershipLock&& other) noexcept;
  OwnershipLock(const OwnershipLock&) = delete;
  OwnershipLock& operator=(const OwnershipLock&) = delete;
  ~OwnershipLock();

  bool held() const { return fd_ >= 0; }
  // The lock file's path; empty when nothing is held.
  const std::string& path() const { return path_; }

 private:
  OwnershipLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void release();

  int fd_ = -1;
  std::string path_;
};

}  // namespace brevane_server
