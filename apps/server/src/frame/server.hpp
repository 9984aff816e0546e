// The one authoritative server: the world database and its ownership lock, the sessions
// online, and every operation that reads, advances, changes and stores the world.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ledger.hpp"
#include "reply.hpp"
#include "request.hpp"
#include "result.hpp"
#include "frame/departures.hpp"
#include "frame/kept_ends.hpp"
#include "frame/kept_world.hpp"
#include "frame/ownership_lock.hpp"
#include "frame/sqlite.hpp"
#include "world/world.hpp"

namespace brevane_server {

using brevane_protocol::EconomicEvent;
using brevane_protocol::Error;
using brevane_protocol::Result;
using brevane_protocol::LedgerEntry;
using brevane_protocol::Request;
using brevane_protocol::Response;
using brevane_protocol::Status;

// The pilot a connection is logged in as, if any.
using PilotSlot = std::optional<std::string>;

// How long a step may wait for another program's lock on the database: never past this instant,
// nor longer than the connection's busy timeout.
using WaitUntil = std::chrono::steady_clock::time_point;
inline constexpr WaitUntil kBusyTimeoutOnly = WaitUntil::max();

class Server {
 public:
  // Opens the world database under its ownership lock and repairs the stored world for a
  // fresh start. A stored world that does not read, cannot be repaired or fails validation is
  // refused before anything is written. Nothing is kept from before: the first transaction
  // reads the row.
  static Result<Server> open(const std::string& path, WorldKeeping keeping = WorldKeeping::kKeep);
  // The same at a given time: the restart's repair stamps what it ends (jobs) with `now`.
  static Result<Server> open_at(const std::string& path, std::uint64_t now, WorldKeeping keeping = WorldKeeping::kKeep);

  Server(Server&&) = default;
  // Not assignable: member by member, the old ownership lock would let go of its database file
  // before the old connection closed it.
  Server& operator=(Server&&) = delete;

  // What a reply is for: looked into (its snapshot's pilots as views), or only written out, when
  // its pilots may come as the text the stored world was written with and no views are copied.
  enum class ReplyUse { kInspect, kWrite };

  // One client request; never fails: errors become replies with ok false. A transport's reply,
  // only written out.
  Response handle(PilotSlot& session, Request request);
  Response handle_at(PilotSlot& session, Request request, std::uint64_t now_ms,
                     ReplyUse use = ReplyUse::kInspect);
  // The one path by which a command changes the durable world.
  Result<Response> execute(PilotSlot& session, Request request, std::uint64_t now_ms, bool nested,
                           ReplyUse use = ReplyUse::kInspect);
  // A connection ended at `now_ms`: its session joins the departures (a transport adds it there
  // itself, without the server lock, and passes an empty slot), and a last session's end is
  // stored, unless a transaction that got the world first has stored it already. An end that
  // cannot be stored now is kept, or dropped, by the rule of kept_ends.hpp.
  void disconnect(PilotSlot& session);
  void disconnect_at(PilotSlot& session, std::uint64_t now_ms);
  // Where a session's end goes the moment it ends, without the server lock.
  Departures& departures() { return *departures_; }
  // Every session still open ends as a disconnect ends it, all in one transaction, together with
  // the ends not stored yet and those dropped while serving: the stop's, once no connection runs
  // commands any more. A connection's own disconnect later finds its session gone and does
  // nothing. Why an end was not stored, when one was not (the first dropped, and what failed
  // those left): the sessions are over all the same, but the file still has them open, and the
  // next start ends them.
  Status disconnect_all(WaitUntil wait_until = kBusyTimeoutOnly);
  Status disconnect_all_at(std::uint64_t now_ms, WaitUntil wait_until = kBusyTimeoutOnly);
  // Advances the world to the current time, then drives the hauling jobs one step each, in one
  // transaction. Without `drive_jobs` the jobs are left alone: tests drive them another way to
  // compare.
  Status tick();
  Status tick_at(std::uint64_t now_ms, bool drive_jobs = true);
  // The public entrance's capacity limits; true when the request would register a pilot.
  Result<bool> check_public_request(const PilotSlot& session, const Request& request,
                                    std::uint64_t public_pilot_cap);

  // Folds the write-ahead log into the database file, closes the database and then releases its
  // ownership lock; every later transaction fails. The inner status says whether the file alone
  // now holds every commit, or why SQLite could not fold the log in; the -wal file then holds
  // the rest.
  Result<Status> close(WaitUntil wait_until = kBusyTimeoutOnly);

  const std::map<std::string, std::uint64_t>& presence() const { return presence_; }
  const KeptWorld& kept_world() const { return kept_; }
  // Whoever holds the connection may change the row unseen by data_version, which counts
  // only other connections' commits: the kept world is forgotten.
  Database& database() {
    kept_.forget();
    return db_;
  }

 private:
  friend class ServerLock;
  class DatabaseEndTransactions;

  Server(Database db, OwnershipLock lock, int page_bytes, WorldKeeping keeping)
      : ownership_lock_(std::move(lock)), db_(std::move(db)), page_bytes_(page_bytes), kept_(keeping) {}

  // Before a transaction, where no failed commit can keep it from happening: the log folded in
  // once it holds the tick's pages under the file size limit as it stands now, and the commits'
  // fold point set for that limit (log_fold_points). A fold that cannot finish (a reader holds
  // the log) is tried again at the next call; it fails nothing.
  void fold_log_within_limit();

  // One try of a command, or of a tick, in the transaction the caller began. `again` gets a
  // copy of the request when kept ends ride along; `carried` says whether they did.
  Result<Response> execute_in(Transaction& transaction, PilotSlot& session, Request request, std::uint64_t now,
                              bool nested, ReplyUse use, std::optional<Request>* again);
  Status tick_in(Transaction& transaction, std::uint64_t now, bool drive_jobs, bool& carried);
  // A hauling job's command for its worker, nested in the tick's transaction on its leased
  // world: the command's own refusal, or an error that ends the pass.
  Result<Status> run_job_command(KeptWorld::Lease& kept, const std::string& worker, Request command,
                                 std::uint64_t now);
  // Presence counts the departures down, in the order they came; a last session's departure
  // becomes a kept end. Under the server lock, by every transaction on the world before it
  // advances the world, and by a session's end.
  void take_in_departures();
  // A session ended: its own try at storing the kept ends.
  void store_departed_ends();
  // `ends` applied to the stored world in a transaction of its own, validated, stored and
  // committed; deferred, and when a lock fails that, once more, waiting for the write lock until
  // `wait_until` at most. The kept ends are the caller's to update.
  StoreOutcome store_ends(std::span<const KeptEnd> ends, WaitUntil wait_until);
  StoreOutcome store_ends_in(TransactionKind kind, std::span<const KeptEnd> ends);
  // The first of `ends` judged by itself (kept_ends.hpp, rule 3); those after it end after it.
  Judgement judge_end(std::span<const KeptEnd> ends, WaitUntil wait_until);
  // Whether the database takes a write of the stored world now, rolled back at once.
  StoreOutcome write_world_back(WaitUntil wait_until);
  // What the end of `pilot`'s last session does to the world of the caller's transaction, with
  // `online` the pilots still online.
  void end_session_on(World& world, const std::string& pilot, std::uint64_t now,
                      const std::map<std::string, std::uint64_t>& online) const;
  // The same for the first of `ends`, seeing online whoever is, and those whose sessions end
  // after it.
  void end_session_at(World& world, std::span<const KeptEnd> ends) const;
  // The departures taken in, then the kept ends on the world of the caller's transaction, before
  // anything advances it: a ship comes to rest where the stored world has it.
  Status end_kept_sessions(World& world);
  Status apply_ends(World& world, std::span<const KeptEnd> ends);
  // After a commit: the world is kept as stored, and the ends it carried are no longer kept.
  void committed(KeptWorld::Lease& kept);
  std::vector<std::string> online_pilots() const;

  std::map<std::string, std::uint64_t> presence_;
  std::set<std::string> interior_blocked_;
  KeptEnds kept_ends_;
  // Shared with the server lock, where connections reach it without taking the lock.
  std::shared_ptr<Departures> departures_ = std::make_shared<Departures>();
  // Released only after the database is closed.
  OwnershipLock ownership_lock_;
  Database db_;
  // The database's pages, by which the log's fold points are counted.
  int page_bytes_;
  KeptWorld kept_;
  // Set when a job command could be neither undone nor kept whole, or the tick's transaction
  // ended under it: the tick must not commit.
  bool job_undo_failed_ = false;
};

// Brings one stored pilot to rest: mining stopped with `reason`, inputs cleared, walkers at
// rest, pending locks dropped, drones recalled, the ship stopped unless jumping or in transit.
void halt_pilot(Pilot& pilot, const std::string& reason);

}  // namespace brevane_server
