// The client's record of a pilot it created: its file form, where it lives by default, and
// how it is read and saved. The resume token in it can never be issued again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
brevane_protocol::Status read_json(R& r, Credentials& v) {
  v = Credentials{};
  return brevane_protocol::read_record(r, "struct Credentials", brevane_protocol::required("server", v.server),
                                       brevane_protocol::required("pilot", v.pilot),
                                       brevane_protocol::required("resume_token", v.resume_token));
}

// A whole credentials file; only whitespace may follow the record.
brevane_protocol::Result<Credentials> read_credentials_json(std::string_view text);

// The file form: two-space indented, members in declaration order, no newline at the end.
std::string credentials_file_text(const Credentials& credentials);

// One "_" for every character that is not an ASCII letter or digit; a multi-byte UTF-8
// character counts once, and so does each byte that is not valid UTF-8.
std::string sanitize_server_for_filename(std::string_view server);

// "data/<sanitized server>-<pilot>.credentials.json", relative to the working directory.
std::string default_credentials_path(std::string_view sanitized_server, std::string_view pilot);

// The credentials at `path`, or none when the path's metadata cannot be had (following
// symbolic links). A file that exists but cannot be read or parsed is an error, and so is a
// FIFO or a device, which is refused rather than waited on.
brevane_protocol::Result<std::optional<Credentials>> load_credentials(const std::string& path);

// Writes the file whole with mode 0600 and makes it durable before reporting success.
// Missing parent directories are created; a symbolic link at the path itself is refused
// rather than followed, so the secret cannot be redirected into another file.
brevane_protocol::Status save_credentials(const std::string& path, const Credentials& credentials);

}  // namespace brevane
