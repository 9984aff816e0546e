// What a database name given to the server stands for: SQLite's in-memory database, a
// temporary one, or a file, named by a plain path or by a "file:" URI read as SQLite reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace brevane_server {

// A path taken apart lexically: repeated separators and "." components after the first are
// dropped, so "data//w.sqlite/" and "data/./w.sqlite" both have parent "data" and file
// name "w.sqlite".
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> components;

  // The path without its last component; empty when there is none left.
  std::string parent() const;
  // The last component when it names a file (not ".", ".." or a root).
  std::optional<std::string_view> file_name() const;
};

// The parts of `path`, which they view: it must outlive them.
PathParts split_path(std::string_view path);

// True for SQLite's private in-memory database, ":memory:" (a trailing separator ignored).
bool is_memory_database_path(std::string_view database_path);

// The name SQLite is given for `name`: ":memory:" itself for every spelling that the path
// comparison takes as ":memory:" (":memory:/", ":memory:/."), which SQLite would open as a
// file named ":memory:"; any other name as it is.
std::string sqlite_database_name(std::string_view name);

// Refuses, naming it, a URI that names no file and opens a temporary database (its path empty
// once decoded: "file:", "file://localhost", "file:%00w.sqlite"), deleted at the close, and a URI
// parameter that no server can run with: one that turns off SQLite's locks, its write-ahead log
// or writing ("mode=ro", "immutable" and "readonly_shm": the server writes to its database;
// "nolock": no locks, and so no log, and another program's writes and the server's break each
// other), one that keeps the world in memory, out of the file named and lost at the stop
// ("mode=memory", "vfs=memdb"), any VFS but the two known to keep all of that ("unix",
// "unix-excl"), and a "modeof" file that cannot be looked at (SQLite could not open the
// database). The last "mode" and the last "vfs" count, and a boolean is read as SQLite reads it,
// as in SQLite. A URI of SQLite's private in-memory database ("file::memory:", with
// "mode=memory" or "vfs=memdb" or not, and "file:?mode=memory") is served, as ":memory:" is.
brevane_protocol::Status refuse_unservable_name(std::string_view name);

// The fault of a new database file that its folder does not let the server make: "FILE: the
// server may not make the database file in its folder FOLDER", the folder by its canonical path.
std::string folder_refuses_new_file(std::string_view file);

// The value SQLite takes for the parameter `key` of the URI `name` (the last "mode", "vfs" or
// "cache", the first of any other); none when `name` is no URI or has no such parameter.
std::optional<std::string> uri_parameter(std::string_view name, std::string_view key);

// True for a name SQLite reads as a URI ("file:...").
bool is_uri_database_path(std::string_view database_path);

// The path of the file that SQLite opens for `name`; none when it opens no file (an in-memory
// or temporary database). A plain path is that path. A URI's path follows "file:" and an
// authority that is empty or "localhost", ends at "?" or "#", and is percent-decoded ("%00"
// ends it); "mode=memory" or "vfs=memdb" among its parameters, or the path ":memory:", makes
// it an in-memory database, an empty path a temporary one. Another authority is refused, as
// SQLite refuses it: "invalid uri authority: " and the authority.
brevane_protocol::Result<std::optional<std::string>> database_file_path(std::string_view name);

}  // namespace brevane_server
