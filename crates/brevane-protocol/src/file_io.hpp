// The few POSIX file steps the three programs share: a descriptor that closes itself, the one
// way to open a file given from outside, whole writes and bounded reads, the directory sync
// after a rename and the words for its failure, and system errors in the programs' form.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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

// What a reader says of a path that holds something other than a regular file.
inline constexpr const char* NOT_A_REGULAR_FILE = "not a regular file";

// Opens the file at `path` for reading, symbolic links followed, and refuses at once, with
// NOT_A_REGULAR_FILE, anything but a regular file: a FIFO (a plain open of one that nobody
// writes would wait for good), a socket, a device, a directory. A device is not even opened.
// Every reader of a file named from outside opens it so.
Result<FileDescriptor> open_regular_file(const std::string& path);

// The same, but none when nothing is at the path.
Result<std::optional<FileDescriptor>> open_regular_file_if_present(const std::string& path);

// Reads until the end of the file or `limit` bytes, whichever comes first. The buffer is sized
// from a regular file's length and any buffer left behind on the way, or on a failure, is
// wiped first, so that no stray copy of a secret (a private key) stays in freed memory.
Result<std::string> read_up_to(int fd, std::size_t limit);

// The whole file, of at most `limit` bytes: a longer one (a sparse file of gigabytes) is
// refused as soon as the byte past the limit is read, with "file exceeds <limit> limit" (the
// limit in KiB or MiB where it is a whole number of them).
Result<std::string> read_within(int fd, std::size_t limit);

// open_regular_file, then read_within.
Result<std::string> read_regular_file(const std::string& path, std::size_t limit);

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
