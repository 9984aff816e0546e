// The few POSIX file steps the three programs share: a descriptor that closes itself, whole
// writes and bounded reads, the directory sync after a rename and the words for its failure,
// and system errors in the programs' form.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace brevane_protocol {

// The system's own text for an errno value.
Error system_error(int error_number);

// Closed when it goes out of scope; release() hands it back to a caller that wants to see
// the result of close.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes every byte, going on after interrupted or partial writes.
Status write_all(int fd, std::string_view bytes);

// Reads until the end of the file or `limit` bytes, whichever comes first.
Result<std::string> read_up_to(int fd, std::size_t limit);

// The whole file, of at most `limit` bytes: a longer one (a device without end, a sparse file
// of gigabytes) is refused as soon as the byte past the limit is read, with "file exceeds
// <limit> limit" (the limit in KiB or MiB where it is a whole number of them).
Result<std::string> read_within(int fd, std::size_t limit);

// Flushes a directory to stable storage, so that a file just renamed into it survives a crash.
Status sync_directory(const std::string& directory);

// How a writer flushes the directory it renamed a file into: sync_directory but in tests,
// which hand in one that fails.
using DirectorySync = std::function<Status(const std::string& directory)>;

// What the client and the verifier say, before the system's error, of a file renamed into
// place whose folder could then not be synced: every reader sees the file now, but a crash or
// a power cut may take the rename back. It is never reported as a file left unwritten.
inline constexpr const char* FOLDER_NOT_SYNCED =
    "written, but the folder could not be synced, so the file may not survive a power cut";

}  // namespace brevane_protocol
