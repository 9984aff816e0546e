// Crash-safe replacement of a file: the bytes go to a temporary file beside it, which is
// flushed and renamed over the target, so a crash leaves the old or the new complete file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "file_io.hpp"
#include "result.hpp"

namespace brevane_verifier {

// The path split at its slashes, without empty and "." components; ".." is kept, unresolved.
std::vector<std::string> path_components(std::string_view path);

// A file path taken apart: its last component and the directory holding it ("." when the
// path has no parent). Empty and "." components are dropped, ".." is kept unresolved.
struct OutputPath {
  std::string directory;
  std::string file_name;
};

// Fails with "output needs a filename" when the path ends in no file name ("", "/", "..").
brevane_protocol::Result<OutputPath> split_output_path(std::string_view path);

// Where atomic_write of `path` by process `pid` puts its bytes first: in the path's directory,
// named "." + file name + "." + pid + ".tmp".
brevane_protocol::Result<std::string> temporary_path(std::string_view path, pid_t pid);

// Writes `bytes` to `path` through a temporary file created exclusively (mode 0666 before the
// umask), fsync, rename and an fsync of the directory (`sync`). On failure the temporary file
// is removed and the first error is returned; a failed directory fsync is reported although
// the target has already been replaced, and says so (FOLDER_NOT_SYNCED before its cause).
brevane_protocol::Status atomic_write(const std::string& path, std::string_view bytes,
                                      const brevane_protocol::DirectorySync& sync = brevane_protocol::sync_directory);

}  // namespace brevane_verifier
