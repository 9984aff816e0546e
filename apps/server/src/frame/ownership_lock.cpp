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
#include <vector>

namespace brevane_server {

using brevane_protocol::Error;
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
constexpr std::string_view kUriPrefix = "file:";

// A path taken apart lexically: repeated separators and "." components after the first are
// dropped, so "data//w.sqlite/" and "data/./w.sqlite" both have parent "data" and file
// name "w.sqlite".
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> components;

  // The path without its last component; empty when there is none left.
  std::string parent() const {
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      if (i != 0) text.push_back('/');
      text.append(components[i]);
    }
    return text;
  }

  // The last component when it names a file (not ".", ".." or a root).
  std::optional<std::string_view> file_name() const {
    if (components.empty()) return std::nullopt;
    std::string_view last = components.back();
    if (last == "." || last == "..") return std::nullopt;
    return last;
  }
};

PathParts split_path(std::string_view path) {
  PathParts parts;
  parts.absolute = !path.empty() && path.front() == '/';
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.empty()) continue;
    // A leading "." stays: "./:memory:" is a file, not the in-memory database.
    if (component == "." && (parts.absolute || !parts.components.empty())) continue;
    parts.components.push_back(component);
  }
  return parts;
}

Error os_error(std::error_code code) { return Error(code.message()); }

Error errno_error(std::string outer, int error) {
  return Error(std::move(outer)).caused_by(std::system_category().message(error));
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
  if (rc != 0) return errno_error(std::string(kOwnedMessage), errno);
  return {};
}

}  // namespace

bool is_uri_database_path(std::string_view database_path) { return database_path.starts_with(kUriPrefix); }

bool is_memory_database_path(std::string_view database_path) {
  const PathParts parts = split_path(database_path);
  return !parts.absolute && parts.components.size() == 1 && parts.components[0] == ":memory:";
}

Status create_parent_directories(std::string_view database_path) {
  BREVANE_TRY(refuse_nul(database_path));
  const std::string parent = split_path(database_path).parent();
  if (parent.empty() || parent == "/") return {};
  std::error_code code;
  std::filesystem::create_directories(parent, code);
  if (code) return os_error(code);
  return {};
}

Result<std::string> ownership_lock_path(std::string_view database_path) {
  BREVANE_TRY(refuse_nul(database_path));
  // Refused before the file system is asked, so that a root or a ".." never yields a stray
  // lock file beside some directory.
  const PathParts parts = split_path(database_path);
  const std::optional<std::string_view> name = parts.file_name();
  if (!name) return Error("database path requires a filename");

  const std::filesystem::path path{std::string(database_path)};
  std::error_code code;
  std::filesystem::path base;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    base = std::filesystem::canonical(path, code);
    if (code) return os_error(code);
  } else {
    const std::string parent = parts.parent();
    base = std::filesystem::canonical(parent.empty() ? std::filesystem::path(".")
                                                     : std::filesystem::path(parent),
                                      code);
    if (code) return os_error(code);
    base /= std::string(*name);
  }
  std::string lock_path = base.native();
  lock_path.append(kLockSuffix);
  return lock_path;
}

Result<OwnershipLock> OwnershipLock::acquire(std::string_view database_path) {
  BREVANE_TRY(create_parent_directories(database_path));
  if (is_memory_database_path(database_path)) return OwnershipLock();
  BREVANE_ASSIGN_OR_RETURN(std::string lock_path, ownership_lock_path(database_path));

  // No truncation: the file stays empty and only the lock on it matters. O_NOFOLLOW keeps a
  // planted symbolic link from redirecting the open.
  const int fd = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
  if (fd < 0) return errno_error("cannot open database ownership lock", errno);

  OwnershipLock lock(fd, std::move(lock_path));
  BREVANE_TRY(lock_exclusively(fd));  // a failure closes the file
  if (!is_uri_database_path(database_path)) BREVANE_TRY(lock.cover(std::string(database_path)));
  return lock;
}

Status OwnershipLock::cover(const std::string& database_file) {
  if (!held() || holds_database() || database_file.empty()) return {};
  // Read-only is enough for the lock and asks for no more than SQLite's own open; links are
  // followed, since it is the file behind them that must be held, and a FIFO does not block.
  database_fd_ = open_retrying(database_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, kDatabaseFileMode);
  if (database_fd_ < 0) return errno_error("cannot open database ownership lock", errno);
  return lock_exclusively(database_fd_);
}

OwnershipLock::OwnershipLock(OwnershipLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      database_fd_(std::exchange(other.database_fd_, -1)),
      path_(std::move(other.path_)) {
  other.path_.clear();
}

OwnershipLock& OwnershipLock::operator=(OwnershipLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    database_fd_ = std::exchange(other.database_fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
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
}

}  // namespace brevane_server
