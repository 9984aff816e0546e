#include "credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "file_io.hpp"
#include "json_indent.hpp"
#include "utf8.hpp"

namespace brevane {

using brevane_protocol::Error;
using brevane_protocol::FileDescriptor;
using brevane_protocol::read_up_to;
using brevane_protocol::system_error;
using brevane_protocol::write_all;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Error not_a_regular_file() { return Error("credentials path is not a regular file"); }

}  // namespace

void write_json(brevane_protocol::JsonWriter& w, const Credentials& v) {
  w.begin_object();
  w.member("server", v.server);
  w.member("pilot", v.pilot);
  w.member("resume_token", v.resume_token);
  w.end_object();
}

Result<Credentials> read_credentials_json(std::string_view text) {
  return brevane_protocol::read_document<Credentials>(text);
}

std::string credentials_file_text(const Credentials& credentials) {
  return brevane_protocol::indent_json(brevane_protocol::to_json(credentials));
}

std::string sanitize_server_for_filename(std::string_view server) {
  std::string out;
  out.reserve(server.size());
  while (!server.empty()) {
    const char c = server.front();
    std::size_t consumed = 1;
    if (is_ascii_alphanumeric(c)) {
      out.push_back(c);
    } else {
      if (static_cast<unsigned char>(c) >= 0x80) consumed = std::max<std::size_t>(1, brevane_protocol::utf8_sequence_length(server, 0));
      out.push_back('_');
    }
    server.remove_prefix(consumed);
  }
  return out;
}

std::string default_credentials_path(std::string_view sanitized_server, std::string_view pilot) {
  std::string path = "data/";
  path.append(sanitized_server);
  path.push_back('-');
  path.append(pilot);
  path.append(".credentials.json");
  return path;
}

Result<std::optional<Credentials>> load_credentials(const std::string& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return std::optional<Credentials>();

  // O_NONBLOCK keeps a FIFO at the path from holding the run before anything is sent.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return system_error(errno);
  if (::fstat(fd.get(), &metadata) != 0) return system_error(errno);
  // A directory is left to fail in the read, with the system's own words.
  if (!S_ISREG(metadata.st_mode) && !S_ISDIR(metadata.st_mode)) return not_a_regular_file();
  BREVANE_ASSIGN_OR_RETURN(const std::string text, read_up_to(fd.get(), SIZE_MAX));
  BREVANE_ASSIGN_OR_RETURN(Credentials credentials, read_credentials_json(text));
  return std::optional<Credentials>(std::move(credentials));
}

Status save_credentials(const std::string& path, const Credentials& credentials) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return Error(error.message());
  }

  // O_NONBLOCK keeps a FIFO planted at the path from hanging the run; it changes nothing for
  // a regular file.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) {
    const int open_error = errno;
    if (open_error == ELOOP) {
      return Error("refusing to write credentials through a symbolic link").caused_by(std::strerror(open_error));
    }
    return system_error(open_error);
  }
  struct stat metadata {};
  if (::fstat(fd.get(), &metadata) != 0) return system_error(errno);
  if (!S_ISREG(metadata.st_mode)) return not_a_regular_file();
  // A file that existed with wider permissions is narrowed before the secret goes in.
  if (::fchmod(fd.get(), 0600) != 0) return system_error(errno);
  BREVANE_TRY(write_all(fd.get(), credentials_file_text(credentials)));
  if (::fsync(fd.get()) != 0) return system_error(errno);
  if (::close(fd.release()) != 0) return system_error(errno);
  return {};
}

}  // namespace brevane
