#include "credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "file_io.hpp"
#include "json_indent.hpp"
#include "utf8.hpp"

namespace brevane {

using brevane_protocol::Error;
using brevane_protocol::FileDescriptor;
using brevane_protocol::system_error;
using brevane_protocol::write_all;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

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

namespace {

Result<Credentials> read_credentials_file(const std::string& path) {
  BREVANE_ASSIGN_OR_RETURN(const std::string text, brevane_protocol::read_regular_file(path, CREDENTIALS_LIMIT_BYTES));
  return read_credentials_json(text);
}

Error cannot_write(Error cause, const std::string& path) {
  return std::move(cause).context(path).context("cannot write credentials");
}

std::string directory_of(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

Result<std::optional<Credentials>> load_credentials(const std::string& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return std::optional<Credentials>();
  Result<Credentials> credentials = read_credentials_file(path);
  if (!credentials.ok()) return std::move(credentials).error().context(path).context("cannot read credentials");
  return std::optional<Credentials>(std::move(credentials).value());
}

// ---- PendingCredentialsFile ----------------------------------------------------------------

std::optional<PendingCredentialsFile::Identity> PendingCredentialsFile::identity_of(const char* path) noexcept {
  struct stat metadata {};
  if (::lstat(path, &metadata) != 0) return std::nullopt;
  return Identity{metadata.st_dev, metadata.st_ino};
}

PendingCredentialsFile::PendingCredentialsFile(std::string path) : path_(std::move(path)) {}

PendingCredentialsFile::PendingCredentialsFile(PendingCredentialsFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      temporary_identity_(std::exchange(other.temporary_identity_, std::nullopt)),
      created_directories_(std::exchange(other.created_directories_, {})),
      written_(other.written_) {}

PendingCredentialsFile& PendingCredentialsFile::operator=(PendingCredentialsFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temporary_ = std::move(other.temporary_);
    fd_ = std::move(other.fd_);
    temporary_identity_ = std::exchange(other.temporary_identity_, std::nullopt);
    created_directories_ = std::exchange(other.created_directories_, {});
    written_ = other.written_;
  }
  return *this;
}

PendingCredentialsFile::~PendingCredentialsFile() { discard(); }

Result<PendingCredentialsFile> PendingCredentialsFile::open(const std::string& path) {
  PendingCredentialsFile file(path);
  Status prepared = file.prepare();
  if (!prepared.ok()) return cannot_write(std::move(prepared).error(), path);
  return file;
}

Status PendingCredentialsFile::prepare() {
  BREVANE_TRY(create_parent_directories());
  BREVANE_TRY(check_path());
  return create_temporary();
}

Status PendingCredentialsFile::create_parent_directories() {
  std::vector<std::filesystem::path> missing;  // innermost first
  for (std::filesystem::path dir = std::filesystem::path(path_).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    struct stat metadata {};
    if (::stat(dir.c_str(), &metadata) == 0) break;
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
    if (::mkdir(dir->c_str(), 0777) != 0) {
      // Made meanwhile by someone else, or "." and ".." steps: not ours to remove later.
      if (errno == EEXIST) continue;
      return system_error(errno);
    }
    if (const std::optional<Identity> made = identity_of(dir->c_str())) created_directories_.push_back({*dir, *made});
  }
  return {};
}

// What the rename would meet at the path, judged now, while the pilot does not exist yet.
Status PendingCredentialsFile::check_path() const {
  if (path_.empty()) return system_error(ENOENT);
  struct stat metadata {};
  if (::lstat(path_.c_str(), &metadata) != 0) {
    if (errno == ENOENT) return {};
    return system_error(errno);
  }
  if (S_ISLNK(metadata.st_mode)) return Error("refusing to write through a symbolic link");
  if (S_ISDIR(metadata.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(metadata.st_mode)) return Error(brevane_protocol::NOT_A_REGULAR_FILE);
  return {};
}

Status PendingCredentialsFile::create_temporary() {
  // A fresh name every run: a file left by a run that was killed never stands in the way.
  // The name is cut so that the suffix still fits a file name's 255 bytes.
  constexpr std::size_t name_max = 255;
  const std::string suffix = ".XXXXXX.tmp";
  std::string name = std::filesystem::path(path_).filename().string();
  name.resize(std::min(name.size(), name_max - 1 - suffix.size()));
  std::string pattern = directory_of(path_) + "/." + name + suffix;
  // Created exclusively, so never through a symbolic link; mode 0600 before the umask.
  const int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  fd_ = FileDescriptor(fd);
  temporary_ = pattern;
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0) return system_error(errno);
  temporary_identity_ = Identity{metadata.st_dev, metadata.st_ino};
  return {};
}

Status PendingCredentialsFile::write(const Credentials& credentials, const brevane_protocol::DirectorySync& sync) {
  Status installed = install(credentials, sync);
  if (installed.ok()) return {};
  // In place, and the next run will read it: only the folder's sync failed.
  if (written_) {
    Error cause = std::move(installed).error();
    return Error(std::string("credentials ") + brevane_protocol::FOLDER_NOT_SYNCED).caused_by(path_).caused_by(
        cause.message());
  }
  return cannot_write(std::move(installed).error(), path_);
}

Status PendingCredentialsFile::install(const Credentials& credentials, const brevane_protocol::DirectorySync& sync) {
  // Exactly owner-only, whatever the umask took away.
  if (::fchmod(fd_.get(), 0600) != 0) return system_error(errno);
  BREVANE_TRY(write_all(fd_.get(), credentials_file_text(credentials)));
  if (::fsync(fd_.get()) != 0) return system_error(errno);
  if (::close(fd_.release()) != 0) return system_error(errno);
  // rename replaces whatever is at the path, a link too, without following it.
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return system_error(errno);
  // The token is at the path now: a failure below must not make discard() take anything away.
  written_ = true;
  return sync(directory_of(path_));
}

void PendingCredentialsFile::discard() noexcept {
  if (written_) return;
  fd_ = FileDescriptor(-1);
  // Another process may have replaced what was made here; only the same file goes.
  if (temporary_identity_ && identity_of(temporary_.c_str()) == temporary_identity_) ::unlink(temporary_.c_str());
  temporary_identity_.reset();
  // Innermost first; rmdir leaves a directory that anything else has been put in.
  for (auto dir = created_directories_.rbegin(); dir != created_directories_.rend(); ++dir) {
    if (identity_of(dir->path.c_str()) == dir->identity) ::rmdir(dir->path.c_str());
  }
  created_directories_.clear();
}

Status save_credentials(const std::string& path, const Credentials& credentials) {
  BREVANE_ASSIGN_OR_RETURN(PendingCredentialsFile file, PendingCredentialsFile::open(path));
  return file.write(credentials);
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
brevane_protocol::Status read_json(R& r, Credentials& v) {
  v = Credentials{};
  return brevane_protocol::read_record(r, "struct Credentials", brevane_protocol::required("server", v.server),
                                       brevane_protocol::required("pilot", v.pilot),
                                       brevane_protocol::required("resume_token", v.resume_token));
}
template brevane_protocol::Status read_json(brevane_protocol::JsonReader&, Credentials&);
template brevane_protocol::Status read_json(brevane_protocol::ValueReader&, Credentials&);

}  // namespace brevane
