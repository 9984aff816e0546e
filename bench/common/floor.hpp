// The SQLite floor of a command: the storage work of its transaction on the rows it writes,
// with no JSON work, against which the benchmarks judge what a command costs beyond it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"
#include "frame/sqlite.hpp"

namespace brevane_bench {

// The reads of every command's transaction, as the server makes them with its world kept: the
// commit count of other connections, and the newest ledger row to chain onto.
brevane_protocol::Status read_statements(brevane_server::Database& db);

// A snapshot's storage work: the reads in an immediate transaction that writes nothing.
brevane_protocol::Status read_floor_transaction(brevane_server::Database& db);

// A database of its own holding a world row and a newest ledger row, on which a market
// command's storage work is repeated: the reads, the world row written back changed and one
// ledger row inserted, in one immediate transaction.
class WriteFloor {
 public:
  // A fresh database at `path` holding `world_text` and, as number `sequence`, `entry`.
  static brevane_protocol::Result<WriteFloor> create(const std::string& path, std::string world_text,
                                                     std::uint64_t sequence, std::string entry);
  // The rows a database holds now: its world row and newest ledger row, put in a fresh database.
  static brevane_protocol::Result<WriteFloor> copy_rows(brevane_server::Database& from, const std::string& path);

  brevane_protocol::Status run();
  std::size_t world_bytes() const { return world_text_.size(); }
  brevane_server::Database& database() { return db_; }

 private:
  WriteFloor(brevane_server::Database db, std::string world_text, std::uint64_t next_sequence, std::string entry)
      : db_(std::move(db)), world_text_(std::move(world_text)), next_sequence_(next_sequence), entry_(std::move(entry)) {}

  brevane_server::Database db_;
  std::string world_text_;
  std::uint64_t next_sequence_;
  std::string entry_;
};

}  // namespace brevane_bench
