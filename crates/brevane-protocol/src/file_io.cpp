#include "file_io.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace brevane_protocol {

Error system_error(int error_number) { return Error(std::strerror(error_number)); }

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status sync_directory(const std::string& directory) {
  int fd = -1;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error(errno);
  Status status = ok_status();
  if (::fsync(fd) != 0) status = system_error(errno);
  if (::close(fd) != 0 && status.ok()) status = system_error(errno);
  return status;
}

Result<std::optional<FileDescriptor>> open_regular_file_if_present(const std::string& path) {
  // Judged by the path first, so that a device is never opened (opening one can act: a tape
  // rewinds, a terminal becomes the process's own).
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<FileDescriptor>();
    return system_error(errno);
  }
  if (!S_ISREG(info.st_mode)) return Error(NOT_A_REGULAR_FILE);
  int fd = -1;
  do {
    // Something else may take the path's place meanwhile: the open must not wait on a FIFO.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FileDescriptor>();
    return system_error(errno);
  }
  FileDescriptor file(fd);
  if (::fstat(fd, &info) != 0) return system_error(errno);
  if (!S_ISREG(info.st_mode)) return Error(NOT_A_REGULAR_FILE);
  return std::optional<FileDescriptor>(std::move(file));
}

Result<FileDescriptor> open_regular_file(const std::string& path) {
  BREVANE_ASSIGN_OR_RETURN(std::optional<FileDescriptor> file, open_regular_file_if_present(path));
  if (!file) return system_error(ENOENT);
  return std::move(*file);
}

namespace {

void wipe(std::string& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Moves `bytes` into a buffer of at least `capacity` bytes, wiping the one it leaves.
void grow(std::string& bytes, std::size_t capacity) {
  std::string larger;
  larger.reserve(capacity);
  larger.assign(bytes);
  wipe(bytes);
  bytes.swap(larger);
}

}  // namespace

Result<std::string> read_up_to(int fd, std::size_t limit) {
  constexpr std::size_t kStep = 65536;
  std::string bytes;
  // Room for a regular file and the read that finds its end, so that it is read in place.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size) + 1, limit);
    bytes.reserve(static_cast<std::size_t>(wanted));
  }
  while (bytes.size() < limit) {
    const std::size_t at = bytes.size();
    if (at == bytes.capacity()) grow(bytes, at + std::min(std::max(at, kStep), limit - at));
    const std::size_t room = std::min(bytes.capacity(), limit) - at;
    bytes.resize(at + room);
    ssize_t n = -1;
    do {
      n = ::read(fd, bytes.data() + at, room);
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      wipe(bytes);
      return system_error(error);
    }
    if (n == 0) break;
  }
  return bytes;
}

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::string> read_within(int fd, std::size_t limit) {
  // One byte past the limit tells a longer file from one of exactly the limit.
  const std::size_t wanted = limit == SIZE_MAX ? limit : limit + 1;
  BREVANE_ASSIGN_OR_RETURN(std::string bytes, read_up_to(fd, wanted));
  if (bytes.size() > limit) {
    wipe(bytes);
    return Error("file exceeds " + size_text(limit) + " limit");
  }
  return bytes;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  BREVANE_ASSIGN_OR_RETURN(const FileDescriptor file, open_regular_file(path));
  return read_within(file.get(), limit);
}

}  // namespace brevane_protocol
