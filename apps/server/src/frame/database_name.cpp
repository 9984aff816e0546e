#include "frame/database_name.hpp"

#include <sqlite3.h>

#include <algorithm>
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

// The value of the URI's last parameter named `key`; empty when it has none.
std::string last_value(const UriParts& uri, std::string_view key) {
  std::string value;
  for (const auto& [name, given] : uri.parameters) {
    if (name == key) value = given;
  }
  return value;
}

// Whether SQLite keeps the URI's database in memory: by its path, its "mode" or its "vfs" (the
// in-memory one).
bool names_memory(const UriParts& uri) {
  return uri.path == kMemory || last_value(uri, "mode") == "memory" || last_value(uri, "vfs") == "memdb";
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

brevane_protocol::Status refuse_unservable_parameters(std::string_view name) {
  if (!is_uri_database_path(name)) return {};
  BREVANE_ASSIGN_OR_RETURN(UriParts uri, read_uri(name));
  if (last_value(uri, "mode") == "ro") return Error("mode=ro: the server cannot run on a database it may only read");
  const std::string vfs = last_value(uri, "vfs");
  // Its lock on "NAME" is a folder "NAME.lock", where the server's lock file lies.
  if (vfs == "unix-dotfile") {
    return Error("vfs=unix-dotfile: that VFS locks with a folder named as the server's lock file");
  }
  if (vfs == "unix-none") {
    return Error("vfs=unix-none: that VFS takes no locks, so another program's writes and the server's would break "
                 "each other");
  }
  for (const auto& [parameter, why] : kUnservableFlags) {
    if (const std::optional<std::string> value = set_flag(uri, parameter)) {
      return Error(std::string(parameter) + "=" + *value + ": " + std::string(why));
    }
  }
  return {};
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
