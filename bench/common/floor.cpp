/*
 * Repeats the SQLite work of server commands on a database, with no JSON work, so benchmarks can
 * judge what a command costs beyond it. read_statements is the shared read step;
 * read_floor_transaction runs it alone in an immediate transaction, and WriteFloor::run runs it
 * with a world-row write and a ledger insert. A WriteFloor owns its database and carries the world
 * text and the next ledger sequence from one run to the next, so runs come after create or
 * copy_rows has put both rows in place.
 */
#include "floor.hpp"

#include <utility>

#include "frame/store.hpp"

namespace brevane_bench {

using brevane_protocol::Error;
using brevane_protocol::Result;
using brevane_protocol::Status;
using brevane_server::Database;
using brevane_server::Statement;
using brevane_server::StepResult;
using brevane_server::Transaction;
using brevane_server::TransactionKind;

Status read_statements(Database& db) {
  BREVANE_ASSIGN_OR_RETURN(std::int64_t version, brevane_server::data_version(db));
  BREVANE_ASSIGN_OR_RETURN(Statement newest, db.cached("SELECT json FROM ledger ORDER BY sequence DESC LIMIT 1"));
  BREVANE_ASSIGN_OR_RETURN(StepResult step, newest.step());
  // Looked at, as the server looks at them, so that nothing is skipped.
  volatile std::size_t seen = static_cast<std::size_t>(version);
  // With an empty ledger, step yields no row, which is not an error: `seen` keeps the version and
  // the read still counts.
  if (step == StepResult::kRow) seen = newest.column_text(0).size();
  (void)seen;
  return brevane_protocol::ok_status();
}

Status read_floor_transaction(Database& db) {
  BREVANE_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TransactionKind::kImmediate));
  BREVANE_TRY(read_statements(db));
  return txn.commit();
}

Result<WriteFloor> WriteFloor::create(const std::string& path, std::string world_text, std::uint64_t sequence,
                                      std::string entry) {
  BREVANE_ASSIGN_OR_RETURN(Database db, brevane_server::open_database(path));
  {
    // The two statements are destroyed at the end of this block, before `db` is moved into the
    // WriteFloor.
    BREVANE_ASSIGN_OR_RETURN(Statement world, db.prepare("INSERT INTO world(id,json) VALUES(1,?1)"));
    BREVANE_TRY(world.bind_text(1, world_text));
    BREVANE_TRY(world.run());
    BREVANE_ASSIGN_OR_RETURN(Statement ledger, db.prepare("INSERT INTO ledger(sequence,json) VALUES(?1,?2)"));
    BREVANE_TRY(ledger.bind_uint64(1, sequence));
    BREVANE_TRY(ledger.bind_text(2, entry));
    BREVANE_TRY(ledger.run());
  }
  // The seeded row took `sequence`, so the first run inserts the next number: seeded 40, first run
  // 41.
  return WriteFloor(std::move(db), std::move(world_text), sequence + 1, std::move(entry));
}

Result<WriteFloor> WriteFloor::copy_rows(Database& from, const std::string& path) {
  BREVANE_ASSIGN_OR_RETURN(std::string world_text, brevane_server::read_world_row(from));
  BREVANE_ASSIGN_OR_RETURN(Statement newest,
                           from.cached("SELECT sequence,json FROM ledger ORDER BY sequence DESC LIMIT 1"));
  BREVANE_ASSIGN_OR_RETURN(StepResult step, newest.step());
  // An empty ledger leaves nothing to copy and is reported rather than seeded.
  if (step != StepResult::kRow) return Error("the database holds no ledger row");
  const auto sequence = static_cast<std::uint64_t>(newest.column_int64(0));
  std::string entry(newest.column_text(1));
  return create(path, std::move(world_text), sequence, std::move(entry));
}

Status WriteFloor::run() {
  BREVANE_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db_, TransactionKind::kImmediate));
  BREVANE_TRY(read_statements(db_));
  // A trailing space toggled on and off so that every write really changes the row.
  if (!world_text_.empty() && world_text_.back() == ' ') {
    world_text_.pop_back();
  } else {
    world_text_.push_back(' ');
  }
  // The written text alternates between two lengths, n bytes, n+1, n, and so on, so world_bytes
  // reports either.
  BREVANE_TRY(brevane_server::write_world_row(db_, world_text_));
  BREVANE_ASSIGN_OR_RETURN(Statement insert, db_.cached("INSERT INTO ledger(sequence,json) VALUES(?1,?2)"));
  BREVANE_TRY(insert.bind_uint64(1, next_sequence_++));
  BREVANE_TRY(insert.bind_text(2, entry_));
  BREVANE_TRY(insert.run());
  return txn.commit();
}

}  // namespace brevane_bench
