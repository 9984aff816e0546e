// The client's record of a pilot it created: its file form, where it lives by default, and
// how it is read and saved. The resume token in it can never be issued again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "result.hpp"

namespace brevane {

struct Credentials {
  std::string server;  // the --server text as typed, never resolved
  std::string pilot;
  std::string resume_token;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

void write_json(brevane_protocol::JsonWriter& w, const Credentials& v);

template <class R>
brevane_protocol::Status read_json(R& r, Credentials& v);

// A whole credentials file; only whitespace may follow the record.
brevane_protocol::Result<Credentials> read_credentials_json(std::string_view text);

// The file form: two-space indented, members in declaration order, no newline at the end.
std::string credentials_file_text(const Credentials& credentials);

// One "_" for every character that is not an ASCII letter or digit; a multi-byte UTF-8
// character counts once, and so does each byte that is not valid UTF-8.
std::string sanitize_server_for_filename(std::string_view server);

// "data/<sanitized server>-<pilot>.credentials.json", relative to the working directory.
std::string default_credentials_path(std::string_view sanitized_server, std::string_view pilot);

// A credentials file is a few hundred bytes; a longer one than this is refused unread.
inline constexpr std::size_t CREDENTIALS_LIMIT_BYTES = 65536;

// The credentials at `path`, or none when the path's metadata cannot be had (following
// symbolic links). A file that exists but cannot be read or parsed, or is longer than
// CREDENTIALS_LIMIT_BYTES, is an error naming the path, and so is anything but a regular file
// (a FIFO, a socket, a device, a directory), which is refused unread.
brevane_protocol::Result<std::optional<Credentials>> load_credentials(const std::string& path);

// Credentials prepared before the server is asked to create the pilot and put in place once
// the token is known. The token is issued only once, so a path that cannot hold it must be
// found while nothing exists on the server yet. The token goes to a temporary file beside the
// path, which is renamed over the path only when complete: a run stopped at any point (a
// signal while waiting for the server included) leaves the path as it was, so nothing it
// leaves can be misread as credentials later. Dropped without a completed write, it removes
// the temporary file and the directories that its opening created (when they are still the
// ones it created). Every failure names the path.
class PendingCredentialsFile {
 public:
  // Creates missing parent directories, checks the path and creates the empty temporary file
  // (mode 0600, a fresh name ".<file name>.XXXXXX.tmp", never through a symbolic link). A
  // symbolic link at the path is refused rather than replaced, so the secret is never written
  // where a link points nor a link quietly dropped; anything but a regular file is refused too.
  // The path itself keeps its content until write().
  static brevane_protocol::Result<PendingCredentialsFile> open(const std::string& path);

  PendingCredentialsFile(PendingCredentialsFile&& other) noexcept;
  PendingCredentialsFile& operator=(PendingCredentialsFile&& other) noexcept;
  PendingCredentialsFile(const PendingCredentialsFile&) = delete;
  PendingCredentialsFile& operator=(const PendingCredentialsFile&) = delete;
  ~PendingCredentialsFile();

  // Writes `credentials` in the file form to the temporary file with mode 0600, makes it
  // durable and renames it over the path, then syncs the folder (`sync`). Call at most once.
  // When only that last sync fails the file is in place (written() is true) and the error
  // says so.
  brevane_protocol::Status write(const Credentials& credentials,
                                 const brevane_protocol::DirectorySync& sync = brevane_protocol::sync_directory);

  // Whether the file is at the path: the write went as far as the rename.
  bool written() const { return written_; }

  // Where the bytes wait for the token.
  const std::string& temporary_path() const { return temporary_; }

 private:
  struct Identity {
    dev_t device;
    ino_t inode;

    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct CreatedDirectory {
    std::string path;
    Identity identity;
  };

  // The file or directory at `path` itself, a symbolic link not followed; none if absent.
  static std::optional<Identity> identity_of(const char* path) noexcept;

  explicit PendingCredentialsFile(std::string path);
  brevane_protocol::Status prepare();
  brevane_protocol::Status create_parent_directories();
  brevane_protocol::Status check_path() const;
  brevane_protocol::Status create_temporary();
  brevane_protocol::Status install(const Credentials& credentials, const brevane_protocol::DirectorySync& sync);
  // Undoes what opening created, unless the write completed.
  void discard() noexcept;

  std::string path_;
  std::string temporary_;
  brevane_protocol::FileDescriptor fd_{-1};
  std::optional<Identity> temporary_identity_;
  std::vector<CreatedDirectory> created_directories_;  // outermost first
  bool written_ = false;
};

// Opens and writes in one go, for a token that arrives without a pending file.
brevane_protocol::Status save_credentials(const std::string& path, const Credentials& credentials);

}  // namespace brevane
