#include "atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brevane_verifier {

using brevane_protocol::Error;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

// The path split at its slashes, without empty and "." parts; ".." is kept, unresolved.
struct SplitPath {
  bool rooted = false;
  std::vector<std::string_view> parts;
};

SplitPath split_path(std::string_view path) {
  SplitPath split;
  split.rooted = !path.empty() && path.front() == '/';
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") split.parts.push_back(part);
    start = end + 1;
  }
  return split;
}

std::string directory_of(const SplitPath& split) {
  std::string dir = split.rooted ? "/" : "";
  for (std::size_t i = 0; i + 1 < split.parts.size(); ++i) {
    if (i != 0) dir.push_back('/');
    dir.append(split.parts[i]);
  }
  return dir.empty() ? "." : dir;
}

// Length of the valid UTF-8 sequence at the front of `s`, or 0 when it is invalid; `invalid`
// is then the length of the maximal part that a replacement character stands for.
std::size_t valid_sequence(std::string_view s, std::size_t& invalid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  invalid = 1;
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (byte(i) < lo || byte(i) > hi) return 0;
    invalid = i + 1;
  }
  return length;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return brevane_protocol::ok_status();
}

Status fsync_file(int fd) {
  if (::fsync(fd) != 0) return os_error(errno);
  return brevane_protocol::ok_status();
}

// Creates, fills, flushes and closes the temporary file; the descriptor is closed on every path.
Status write_temporary(const std::string& temp, std::string_view bytes) {
  int fd = -1;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  Status status = write_all(fd, bytes);
  if (status.ok()) status = fsync_file(fd);
  // A failed close can mean lost data on some file systems, so it counts.
  if (::close(fd) != 0 && status.ok()) status = os_error(errno);
  return status;
}

Status sync_directory(const std::string& dir) {
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  Status status = fsync_file(fd);
  if (::close(fd) != 0 && status.ok()) status = os_error(errno);
  return status;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t invalid = 0;
    const std::size_t valid = valid_sequence(text, invalid);
    if (valid != 0) {
      out.append(text.substr(0, valid));
      text.remove_prefix(valid);
    } else {
      out.append("\xEF\xBF\xBD");
      text.remove_prefix(invalid);
    }
  }
  return out;
}

Result<OutputPath> split_output_path(std::string_view path) {
  const SplitPath split = split_path(path);
  if (split.parts.empty() || split.parts.back() == "..") return Error("output needs a filename");
  return OutputPath{directory_of(split), std::string(split.parts.back())};
}

Result<std::string> temporary_path(std::string_view path, pid_t pid) {
  BREVANE_ASSIGN_OR_RETURN(const OutputPath output, split_output_path(path));
  std::string temp = output.directory;
  if (temp.back() != '/') temp.push_back('/');
  temp.push_back('.');
  temp.append(utf8_lossy(output.file_name));
  temp.push_back('.');
  temp.append(std::to_string(pid));
  temp.append(".tmp");
  return temp;
}

Status atomic_write(const std::string& path, std::string_view bytes) {
  BREVANE_ASSIGN_OR_RETURN(const OutputPath output, split_output_path(path));
  BREVANE_ASSIGN_OR_RETURN(const std::string temp, temporary_path(path, ::getpid()));
  Status status = write_temporary(temp, bytes);
  if (status.ok() && ::rename(temp.c_str(), path.c_str()) != 0) status = os_error(errno);
  if (status.ok()) status = sync_directory(output.directory);
  // Also after a failed exclusive create: a stray file of an earlier process with this id
  // would otherwise block every later write.
  if (!status.ok()) ::unlink(temp.c_str());
  return status;
}

}  // namespace brevane_verifier
