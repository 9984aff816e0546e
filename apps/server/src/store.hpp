// The world database's connection settings and schema: both tables, write-ahead logging and
// full synchronisation, applied every time the database is opened.
#pragma once

#include <string_view>

#include "result.hpp"
#include "sqlite.hpp"

namespace brevane_server {

// Opens (creating when missing) the database at `path`, which may be an SQLite URI filename,
// and creates the `world` and `ledger` tables if they are absent.
brevane_protocol::Result<Database> open_database(std::string_view path);

}  // namespace brevane_server
