#include "atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "utf8.hpp"

namespace brevane_verifier {

using brevane_protocol::Error;
using brevane_protocol::Result;
using brevane_protocol::Status;
using brevane_protocol::write_all;
using brevane_protocol::system_error;

namespace {

struct SplitPath {
  bool rooted = false;
  std::vector<std::string> parts;
};

SplitPath split_path(std::string_view path) {
  return SplitPath{!path.empty() && path.front() == '/', path_components(path)};
}

std::string directory_of(const SplitPath& split) {
  std::string dir = split.rooted ? "/" : "";
  for (std::size_t i = 0; i + 1 < split.parts.size(); ++i) {
    if (i != 0) dir.push_back('/');
    dir.append(split.parts[i]);
  }
  return dir.empty() ? "." : dir;
}

Status fsync_file(int fd) {
  if (::fsync(fd) != 0) return system_error(errno);
  return brevane_protocol::ok_status();
}

// Creates, fills, flushes and closes the temporary file; the descriptor is closed on every path.
Status write_temporary(const std::string& temp, std::string_view bytes) {
  int fd = -1;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error(errno);
  Status status = write_all(fd, bytes);
  if (status.ok()) status = fsync_file(fd);
  // A failed close can mean lost data on some file systems, so it counts.
  if (::close(fd) != 0 && status.ok()) status = system_error(errno);
  return status;
}

}  // namespace

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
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
  temp.append(brevane_protocol::utf8_lossy(output.file_name));
  temp.push_back('.');
  temp.append(std::to_string(pid));
  temp.append(".tmp");
  return temp;
}

Status atomic_write(const std::string& path, std::string_view bytes, const brevane_protocol::DirectorySync& sync) {
  BREVANE_ASSIGN_OR_RETURN(const OutputPath output, split_output_path(path));
  BREVANE_ASSIGN_OR_RETURN(const std::string temp, temporary_path(path, ::getpid()));
  Status status = write_temporary(temp, bytes);
  if (status.ok() && ::rename(temp.c_str(), path.c_str()) != 0) status = system_error(errno);
  if (status.ok()) {
    status = sync(output.directory);
    // The target is replaced by now: never to be reported as left unwritten.
    if (!status.ok()) status = std::move(status).error().context(brevane_protocol::FOLDER_NOT_SYNCED);
  }
  // Also after a failed exclusive create: a stray file of an earlier process with this id
  // would otherwise block every later write.
  if (!status.ok()) ::unlink(temp.c_str());
  return status;
}

}  // namespace brevane_verifier
