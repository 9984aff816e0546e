#include "frame/ownership_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "file_io.hpp"
#include "frame/database_name.hpp"

namespace brevane_server {

using brevane_protocol::Error;
using brevane_protocol::FileDescriptor;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kOwnedMessage =
    "world database is already owned by another server (or ownership lock is unavailable)";
// Only the server's own user needs the lock file; anyone who can open it can also hold the
// lock, and so keep the server from starting.
constexpr mode_t kLockFileMode = 0600;
// What SQLite gives a database file it creates.
constexpr mode_t kDatabaseFileMode = 0644;

std::string system_text(int error) { return std::system_category().message(error); }

// "PATH: the system's error", the fault of one file.
Error file_error(std::string_view path, int error) { return Error(std::string(path) + ": " + system_text(error)); }

Error lock_file_error(std::string_view path, int error) {
  return Error("cannot open database ownership lock").caused_by(std::string(path) + ": " + system_text(error));
}

bool is_missing(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool refused_by_permissions(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A lock file that its folder does not let the server make: the folder is named, which the
// system's error alone does not name. The folder as the path gives it: canonical, for a path
// that ownership_lock_path() made.
Error folder_refuses_lock_file(const std::string& path, int error) {
  return Error("cannot open database ownership lock")
      .caused_by(path + ": the server may not make the lock file in its folder " + split_path(path).parent())
      .caused_by(system_text(error));
}

Status refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Error("file name contained an unexpected NUL byte");
  }
  return {};
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// An exclusive BSD lock on the whole file, without waiting; the system's error when refused.
Status lock_exclusively(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error(std::string(kOwnedMessage)).caused_by(system_text(errno));
  return {};
}

// The database file opened to hold its lock, or -1 when it does not exist, by the one reader
// of files named from outside: links followed, since it is the file behind them that must be
// held; read-only, which is enough for the lock and asks for no more than SQLite's own open;
// and what is not a regular file refused before it is opened (no device opened, no FIFO
// waited on).
Result<int> open_database_file(const std::string& path) {
  Result<std::optional<FileDescriptor>> file = brevane_protocol::open_regular_file_if_present(path);
  if (!file.ok()) return Error(path + ": " + file.error().message());
  if (!*file) return -1;
  return (*file)->release();
}

// Makes a missing database file, empty, as SQLite would make it; a file made meanwhile is left
// as it is. It is then opened as any database file is. A folder that refuses the file is named:
// the system's error alone names neither.
Status create_database_file(const std::string& path) {
  const int fd =
      open_retrying(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kDatabaseFileMode);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    const int error = errno;
    return Error(folder_refuses_new_file(path)).caused_by(system_text(error));
  }
  if (fd < 0) return file_error(path, errno);
  ::close(fd);
  return {};
}

// SQLite names the write-ahead log after the name it is given: under two names one file has
// two logs, and whatever one name's log holds is lost to the other, or folded in over it.
Status refuse_second_names(int fd, std::string_view path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return file_error(path, errno);
  if (info.st_nlink <= 1) return {};
  return Error(std::string(path) + " has " + std::to_string(info.st_nlink) +
               " hard links, and SQLite keeps a -wal log for each name, so commits made under one name are lost "
               "under another: keep one name (the one with a -wal file beside it, if any) and remove the others; "
               "for a copy, use cp while no server runs, or VACUUM INTO");
}

bool same_file(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Refused when another process holds an exclusive lock on the file at `path`. A shared lock
// asks, so that two starts looking at once do not refuse each other; a file that is missing or
// cannot be looked at is acquire()'s to judge.
Status refuse_if_locked(const std::string& path) {
  Result<std::optional<brevane_protocol::FileDescriptor>> file = brevane_protocol::open_regular_file_if_present(path);
  if (!file.ok() || !*file) return {};
  int rc;
  do {
    rc = ::flock((*file)->get(), LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) return Error(std::string(kOwnedMessage)).caused_by(system_text(errno));
  return {};
}

}  // namespace

Status refuse_if_owned(std::string_view database_name) {
  if (database_name.find('\0') != std::string_view::npos) return {};
  Result<std::optional<std::string>> file = database_file_path(database_name);
  if (!file.ok() || !*file) return {};
  BREVANE_TRY(refuse_if_locked(**file));
  Result<std::string> lock_path = ownership_lock_path(**file);
  if (!lock_path.ok()) return {};
  return refuse_if_locked(*lock_path);
}

Result<std::optional<FileDescriptor>> lock_named_file(const std::string& path, bool create,
                                                      const LockFileOpened& opened) {
  for (int tries = 0; tries < LOCK_FILE_TRIES; ++tries) {
    // No truncation: the file stays empty and only the lock on it matters. O_NOFOLLOW keeps a
    // planted symbolic link from redirecting the open.
    const int fd = open_retrying(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), kLockFileMode);
    if (fd < 0) {
      if (!create && errno == ENOENT) return std::optional<FileDescriptor>();
      return lock_file_error(path, errno);
    }
    FileDescriptor file(fd);
    if (opened) opened(file.get());
    BREVANE_TRY(lock_exclusively(file.get()));
    if (same_file(file.get(), path)) return std::optional<FileDescriptor>(std::move(file));
  }
  return Error("cannot open database ownership lock")
      .caused_by(path + ": replaced each of the " + std::to_string(LOCK_FILE_TRIES) + " times it was locked");
}

Status create_parent_directories(std::string_view database_path) {
  BREVANE_TRY(refuse_nul(database_path));
  const std::string parent = split_path(database_path).parent();
  if (parent.empty() || parent == "/") return {};
  std::error_code code;
  std::filesystem::create_directories(parent, code);
  if (code) return Error(std::string(database_path) + ": cannot make its folder " + parent).caused_by(code.message());
  return {};
}

Result<std::string> ownership_lock_path(std::string_view file_path) {
  BREVANE_TRY(refuse_nul(file_path));
  // Refused before the file system is asked, so that a root or a ".." never yields a stray
  // lock file beside some directory.
  const PathParts parts = split_path(file_path);
  const std::optional<std::string_view> name = parts.file_name();
  if (!name) return Error("database path requires a filename");

  const std::filesystem::path path{std::string(file_path)};
  std::error_code code;
  std::filesystem::path base;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    base = std::filesystem::canonical(path, code);
    if (code) return Error(std::string(file_path) + ": " + code.message());
  } else {
    const std::string parent = parts.parent().empty() ? "." : parts.parent();
    base = std::filesystem::canonical(parent, code);
    if (code) return Error(parent + ": " + code.message());
    base /= std::string(*name);
  }
  std::string lock_path = base.native();
  lock_path.append(kLockSuffix);
  return lock_path;
}

Result<OwnershipLock> OwnershipLock::acquire(std::string_view database_name) {
  BREVANE_TRY(refuse_nul(database_name));
  BREVANE_ASSIGN_OR_RETURN(std::optional<std::string> file, database_file_path(database_name));
  if (!file) return OwnershipLock();
  const std::optional<std::string_view> name = split_path(*file).file_name();
  if (!name) return Error("database path requires a filename");
  // SQLite opens "w.sqlite/" (or "w.sqlite/.") as "w.sqlite", which that name does not reach:
  // refused before any folder or file is made for it.
  const std::size_t name_end = static_cast<std::size_t>(name->data() - file->data()) + name->size();
  if (name_end != file->size()) {
    return Error(*file + ": names a folder (it ends in \"" + file->substr(name_end) + "\"), not a database file");
  }
  // SQLite makes no folder for a URI, and neither does the server.
  const bool uri = is_uri_database_path(database_name);
  if (!uri) BREVANE_TRY(create_parent_directories(*file));

  OwnershipLock lock;
  lock.file_ = *file;
  BREVANE_ASSIGN_OR_RETURN(lock.database_fd_, open_database_file(lock.file_));
  if (lock.holds_database()) BREVANE_TRY(lock.hold_database());
  BREVANE_ASSIGN_OR_RETURN(lock.path_, ownership_lock_path(lock.file_));
  BREVANE_TRY(lock.hold_lock_file(false));
  if (!lock.holds_database() && !uri) {
    BREVANE_TRY(create_database_file(lock.file_));
    BREVANE_ASSIGN_OR_RETURN(lock.database_fd_, open_database_file(lock.file_));
    if (!lock.holds_database()) return file_error(lock.file_, ENOENT);
    BREVANE_TRY(lock.hold_database());
  }
  return lock;
}

Status OwnershipLock::confirm_opened(const std::string& opened_file) {
  if (!has_file()) return {};
  if (holds_database()) {
    BREVANE_TRY(refuse_second_names(database_fd_, file_));
  } else {
    BREVANE_ASSIGN_OR_RETURN(database_fd_, open_database_file(file_));
    if (holds_database()) BREVANE_TRY(hold_database());
  }
  if (!holds_database() || opened_file.empty() || !same_file(database_fd_, opened_file)) {
    return Error("SQLite opened " + (opened_file.empty() ? std::string("no file") : opened_file) +
                 ", not the database file that is locked, " + file_);
  }
  return {};
}

Status OwnershipLock::refuse_unmakeable_lock_file() const {
  if (!has_file() || holds_lock_file() || !is_missing(path_)) return {};
  const std::string folder = split_path(path_).parent();
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  const int error = errno;
  if (!refused_by_permissions(error)) return {};
  return folder_refuses_lock_file(path_, error);
}

Status OwnershipLock::take_lock_file() {
  if (!has_file() || holds_lock_file()) return {};
  return hold_lock_file(true);
}

Status OwnershipLock::hold_database() {
  BREVANE_TRY(lock_exclusively(database_fd_));
  return refuse_second_names(database_fd_, file_);
}

Status OwnershipLock::hold_lock_file(bool create) {
  BREVANE_ASSIGN_OR_RETURN(std::optional<FileDescriptor> file, lock_named_file(path_, create));
  if (file) fd_ = file->release();
  return {};
}

OwnershipLock::OwnershipLock(OwnershipLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      database_fd_(std::exchange(other.database_fd_, -1)),
      path_(std::exchange(other.path_, std::string())),
      file_(std::exchange(other.file_, std::string())) {}

OwnershipLock& OwnershipLock::operator=(OwnershipLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    database_fd_ = std::exchange(other.database_fd_, -1);
    path_ = std::exchange(other.path_, std::string());
    file_ = std::exchange(other.file_, std::string());
  }
  return *this;
}

OwnershipLock::~OwnershipLock() { release(); }

void OwnershipLock::release() {
  // Closing the only descriptor of a file description drops its lock.
  if (database_fd_ >= 0) ::close(database_fd_);
  database_fd_ = -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  file_.clear();
}

}  // namespace brevane_server
