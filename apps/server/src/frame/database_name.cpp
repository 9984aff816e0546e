#include "frame/database_name.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

namespace brevane_server {

using brevane_protocol::Error;
using brevane_protocol::Result;

namespace {

constexpr std::string_view kUriPrefix = "file:";
constexpr std::string_view kMemory = ":memory:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URI's path and its parameters, in order, each percent-decoded, as SQLite reads them.
struct UriParts {
  std::string path;
  std::vector<std::pair<std::string, std::string>> parameters;
};

Result<UriParts> read_uri(std::string_view uri) {
  std::size_t at = kUriPrefix.size();
  if (uri.substr(at, 2) == "//") {
    const std::size_t end = std::min(uri.find('/', at + 2), uri.size());
    const std::string_view authority = uri.substr(at + 2, end - at - 2);
    if (!authority.empty() && authority != "localhost") {
      return Error("invalid uri authority: " + std::string(authority));
    }
    at = end;
  }
  // Where the reader is: in the path, or in a parameter's name or value.
  enum class UriState { path, key, value };
  UriState state = UriState::path;
  UriParts parts;
  std::string* text = &parts.path;
  const auto next_parameter = [&] {
    parts.parameters.emplace_back();
    text = &parts.parameters.back().first;
    state = UriState::key;
  };
  // The parameter being read has a name (else it is dropped, up to the next "&").
  const auto named = [&] { return !parts.parameters.back().first.empty(); };
  while (at < uri.size() && uri[at] != '#') {
    char c = uri[at++];
    if (c == '%' && at + 1 < uri.size() && hex_value(uri[at]) >= 0 && hex_value(uri[at + 1]) >= 0) {
      const int octet = hex_value(uri[at]) * 16 + hex_value(uri[at + 1]);
      at += 2;
      if (octet == 0) {
        // "%00" ends the path, name or value it is in: the rest of it is skipped.
        while (at < uri.size() && uri[at] != '#' && !(state == UriState::path && uri[at] == '?') &&
               !(state == UriState::key && (uri[at] == '=' || uri[at] == '&')) &&
               !(state == UriState::value && uri[at] == '&')) {
          ++at;
        }
        continue;
      }
      text->push_back(static_cast<char>(octet));
      continue;
    }
    if (state == UriState::key && (c == '&' || c == '=')) {
      if (!named()) {
        parts.parameters.pop_back();
        while (at < uri.size() && uri[at] != '#' && uri[at - 1] != '&') ++at;
        next_parameter();
        continue;
      }
      if (c == '&') {
        next_parameter();
      } else {
        text = &parts.parameters.back().second;
        state = UriState::value;
      }
      continue;
    }
    if ((state == UriState::path && c == '?') || (state == UriState::value && c == '&')) {
      next_parameter();
      continue;
    }
    text->push_back(c);
  }
  if (!parts.parameters.empty() && parts.parameters.back().first.empty()) parts.parameters.pop_back();
  return parts;
}

// The value SQLite takes for the URI's parameter `key`: its open reads "mode", "vfs" and "cache"
// through to the last one, and its VFS and pager look up any other, finding the first.
std::optional<std::string> parameter_as_read(const UriParts& uri, std::string_view key) {
  const bool last_counts = key == "mode" || key == "vfs" || key == "cache";
  std::optional<std::string> value;
  for (const auto& [name, given] : uri.parameters) {
    if (name != key) continue;
    value = given;
    if (!last_counts) break;
  }
  return value;
}

// Whether SQLite keeps the URI's database in memory: by its path, its "mode" or its "vfs" (the
// in-memory one).
bool names_memory(const UriParts& uri) {
  return uri.path == kMemory || parameter_as_read(uri, "mode") == "memory" || parameter_as_read(uri, "vfs") == "memdb";
}

// Whether the URI names no file and SQLite opens its private in-memory database for it, as for
// ":memory:": by the path ":memory:", or by "mode=memory" on an empty path. Under the in-memory
// VFS an empty path is a temporary database all the same.
bool is_memory_world(const UriParts& uri) {
  return uri.path == kMemory || (uri.path.empty() && parameter_as_read(uri, "mode") == "memory");
}

// A URI whose path is empty once decoded (none given, or "%00" first) names no file: SQLite opens
// a temporary database for it, deleted when it closes. Served, it would look like any world, with
// no file and no lock, and be gone at the stop.
brevane_protocol::Status refuse_temporary(std::string_view name, const UriParts& uri) {
  if (!uri.path.empty() || is_memory_world(uri)) return {};
  return Error(std::string(name) +
               ": names no file, so SQLite would keep the world in a temporary database, deleted at the stop with "
               "everything played (the in-memory world is named :memory:)");
}

// The refusal of `parameter` (as given), which keeps the world where no stop keeps it.
Error kept_in_memory(const std::string& parameter) {
  return Error(parameter +
               ": SQLite would keep the world in memory, not in a file, and lose everything played at the stop (the "
               "in-memory world is named :memory:)");
}

// The VFSs the server runs under: both keep SQLite's locks, which other programs meet, its
// write-ahead log and writing ("unix-excl" keeps every other program out while it runs). Any other
// is refused, a newer SQLite's included, rather than served unjudged.
constexpr std::string_view kServedVfs[] = {"unix", "unix-excl"};

// Why the VFSs known to break the server's locks are refused.
constexpr std::pair<std::string_view, std::string_view> kRefusedVfs[] = {
    // Its lock on "NAME" is a folder "NAME.lock", where the server's lock file lies.
    {"unix-dotfile", "that VFS locks with a folder named as the server's lock file"},
    {"unix-none", "that VFS takes no locks, so another program's writes and the server's would break each other"},
};

brevane_protocol::Status refuse_unserved_vfs(const UriParts& uri) {
  const std::optional<std::string> vfs = parameter_as_read(uri, "vfs");
  if (!vfs || std::find(std::begin(kServedVfs), std::end(kServedVfs), *vfs) != std::end(kServedVfs)) return {};
  const std::string named = "vfs=" + *vfs;
  // The in-memory database is SQLite's own, under any VFS: the in-memory one changes nothing.
  if (*vfs == "memdb" && is_memory_world(uri)) return {};
  if (*vfs == "memdb") return kept_in_memory(named);
  for (const auto& [name, why] : kRefusedVfs) {
    if (name == *vfs) return Error(named + ": " + std::string(why));
  }
  return Error(named + ": not a VFS the server runs under; only unix and unix-excl are known to keep SQLite's locks, "
                       "its log and writing");
}

// SQLite gives a database's files the owner and permissions of the "modeof" file, and fails
// every open when it cannot look at that file (as "disk I/O error", and leaking memory on the way):
// the file is named instead, before SQLite runs.
brevane_protocol::Status refuse_missing_modeof(const UriParts& uri) {
  const std::optional<std::string> modeof = parameter_as_read(uri, "modeof");
  struct stat info {};
  if (!modeof || ::stat(modeof->c_str(), &info) == 0) return {};
  if (modeof->empty()) {
    return Error("modeof=: SQLite would give the database's files the owner and permissions of the file that modeof "
                 "names, and its value is empty");
  }
  // Taken before the message's strings are built, which may set errno themselves.
  const int error = errno;
  return Error("modeof=" + *modeof + ": SQLite would give the database's files the owner and permissions of " +
               *modeof + ", which cannot be looked at: " + std::system_category().message(error));
}

// The URI parameters that SQLite reads as a boolean and that, when true, leave the server without
// SQLite's locks or unable to write.
constexpr std::pair<std::string_view, std::string_view> kUnservableFlags[] = {
    {"nolock", "SQLite would take no locks, so another program's writes and the server's would break each other"},
    {"immutable", "SQLite would take the database for one that never changes, and the server writes to it"},
    {"readonly_shm", "SQLite would open the -shm file read-only, and the server writes to its database"},
};

// The value of the URI's parameter `key` when SQLite reads it as true; none when it is absent or
// false. SQLite itself reads it, as its VFS and pager do: the first one of that name counts, and
// a value counts as true by SQLite's rules for booleans ("1", "yes", "on", "true", any case).
std::optional<std::string> set_flag(const UriParts& uri, std::string_view key) {
  std::vector<const char*> parameters;
  for (const auto& [parameter, value] : uri.parameters) {
    parameters.push_back(parameter.c_str());
    parameters.push_back(value.c_str());
  }
  // The form SQLite hands its VFS: the path, then each parameter's name and value.
  sqlite3_filename filename = sqlite3_create_filename(uri.path.c_str(), "", "", static_cast<int>(uri.parameters.size()),
                                                      parameters.data());
  // Only when memory runs out: SQLite could not open the name either.
  if (filename == nullptr) return std::nullopt;
  const std::string key_text(key);
  std::optional<std::string> set;
  if (sqlite3_uri_boolean(filename, key_text.c_str(), 0) != 0) set = sqlite3_uri_parameter(filename, key_text.c_str());
  sqlite3_free_filename(filename);
  return set;
}

}  // namespace

std::string PathParts::parent() const {
  std::string text = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i != 0) text.push_back('/');
    text.append(components[i]);
  }
  return text;
}

std::optional<std::string_view> PathParts::file_name() const {
  if (components.empty()) return std::nullopt;
  std::string_view last = components.back();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

PathParts split_path(std::string_view path) {
  PathParts parts;
  parts.absolute = !path.empty() && path.front() == '/';
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.empty()) continue;
    // A leading "." stays: "./:memory:" is a file, not the in-memory database.
    if (component == "." && (parts.absolute || !parts.components.empty())) continue;
    parts.components.push_back(component);
  }
  return parts;
}

bool is_uri_database_path(std::string_view database_path) { return database_path.starts_with(kUriPrefix); }

bool is_memory_database_path(std::string_view database_path) {
  const PathParts parts = split_path(database_path);
  return !parts.absolute && parts.components.size() == 1 && parts.components[0] == kMemory;
}

std::string sqlite_database_name(std::string_view name) {
  return is_memory_database_path(name) ? std::string(kMemory) : std::string(name);
}

brevane_protocol::Status refuse_unservable_name(std::string_view name) {
  if (!is_uri_database_path(name)) return {};
  BREVANE_ASSIGN_OR_RETURN(UriParts uri, read_uri(name));
  BREVANE_TRY(refuse_temporary(name, uri));
  const std::optional<std::string> mode = parameter_as_read(uri, "mode");
  if (mode == "ro") return Error("mode=ro: the server cannot run on a database it may only read");
  if (mode == "memory" && !is_memory_world(uri)) return kept_in_memory("mode=memory");
  BREVANE_TRY(refuse_unserved_vfs(uri));
  BREVANE_TRY(refuse_missing_modeof(uri));
  for (const auto& [parameter, why] : kUnservableFlags) {
    if (const std::optional<std::string> value = set_flag(uri, parameter)) {
      return Error(std::string(parameter) + "=" + *value + ": " + std::string(why));
    }
  }
  return {};
}

std::string folder_refuses_new_file(std::string_view file) {
  const std::string parent = split_path(file).parent();
  std::error_code ignored;
  const std::filesystem::path folder = std::filesystem::canonical(parent.empty() ? "." : parent, ignored);
  return std::string(file) + ": the server may not make the database file in its folder " +
         (folder.empty() ? parent : folder.string());
}

std::optional<std::string> uri_parameter(std::string_view name, std::string_view key) {
  if (!is_uri_database_path(name)) return std::nullopt;
  Result<UriParts> uri = read_uri(name);
  if (!uri.ok()) return std::nullopt;
  return parameter_as_read(*uri, key);
}

Result<std::optional<std::string>> database_file_path(std::string_view name) {
  if (!is_uri_database_path(name)) {
    if (is_memory_database_path(name)) return std::optional<std::string>();
    return std::optional<std::string>(std::string(name));
  }
  BREVANE_ASSIGN_OR_RETURN(UriParts uri, read_uri(name));
  if (uri.path.empty() || names_memory(uri)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(uri.path));
}

}  // namespace brevane_server
