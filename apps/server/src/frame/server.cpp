#include "frame/server.hpp"

#include <cstdio>

#include <algorithm>
#include <filesystem>

#include "economy/assets.hpp"
#include "economy/market.hpp"
#include "frame/commands.hpp"
#include "frame/connect.hpp"
#include "frame/database_name.hpp"
#include "frame/file_size_limit.hpp"
#include "frame/job_driver.hpp"
#include "frame/store.hpp"
#include "frame/validate.hpp"
#include "sim/drones.hpp"
#include "sim/flight.hpp"
#include "sim/mining.hpp"
#include "sim/power.hpp"
#include "sim/remote_control.hpp"
#include "sim/resource_jobs.hpp"
#include "sim/station.hpp"
#include "sim/surface.hpp"
#include "sim/traffic.hpp"
#include "sim/universe.hpp"

namespace brevane_server {

using brevane_protocol::ok_status;

// ---- Shared steps -----------------------------------------------------------------------------

namespace {

Status store_world_if_changed(Database& db, const World& world, const std::string& text_read) {
  BREVANE_ASSIGN_OR_RETURN(std::string text, serialize_world(world));
  if (text == text_read) return ok_status();
  return write_world_row(db, text);
}

Status ensure_world(World& world) {
  flight::migrate_spatial(world);
  universe::ensure_asteroids(world);
  assets::ensure_accounts(world);
  mining::ensure_modules(world);
  return drones::ensure_fleets(world);
}

// `work` in a transaction of `kind` of its own. For a failure, `blame` says whose it is: asked
// before the transaction rolls back, which leaves its own outcome as the connection's last.
template <class Work>
auto in_transaction(Database& db, TransactionKind kind, Blame& blame, Work work) {
  using Outcome = decltype(work(std::declval<Transaction&>()));
  Result<Transaction> transaction = Transaction::begin(db, kind);
  Outcome outcome = transaction.ok() ? work(*transaction) : Outcome(std::move(transaction).error());
  if (!outcome.ok()) blame = db.blame();
  return outcome;
}

// The advance pipeline that every command and every tick runs, in this order, to bring the
// world to `now_ms`. The ore paid out by mining modules, then by drones, comes back as events
// for the ledger; locks lost meanwhile end the mining that needed them.
Result<std::vector<EconomicEvent>> advance_world(World& world, std::uint64_t now_ms) {
  BREVANE_TRY(ensure_world(world));
  BREVANE_TRY(power::advance(world, now_ms));
  flight::advance(world, now_ms);
  station::advance(world, now_ms);
  surface::update(world);
  universe::advance_locks(world, now_ms);
  std::vector<EconomicEvent> events;
  mining::advance(world, now_ms, events);
  drones::advance(world, now_ms, events);
  universe::advance_locks(world, now_ms);
  mining::invalidate(world);
  return events;
}

}  // namespace

// The transactions that the kept ends' rule asks for, on this server's database.
class Server::DatabaseEndTransactions final : public EndTransactions {
 public:
  DatabaseEndTransactions(Server& server, WaitUntil wait_until) : server_(server), wait_until_(wait_until) {}

  StoreOutcome store_alone(std::span<const KeptEnd> ends) override { return server_.store_ends(ends, wait_until_); }
  Judgement judge(std::span<const KeptEnd> ends) override { return server_.judge_end(ends, wait_until_); }
  bool unchanged_since(std::int64_t commits_seen) override {
    Result<std::int64_t> now = data_version(server_.db_);
    return now.ok() && *now == commits_seen;
  }
  StoreOutcome write_world_back() override { return server_.write_world_back(wait_until_); }

 private:
  Server& server_;
  WaitUntil wait_until_;
};

void halt_pilot(Pilot& pilot, const std::string& reason) {
  auto& view = pilot.view;
  mining::stop_all(view, reason);
  pilot.controls.reset();
  pilot.walk_input.reset();
  if (view.station_avatar) {
    view.station_avatar->moving = false;
    view.station_avatar->jump_started_ms.reset();
    view.station_avatar->position[1] = 0.0;
  }
  view.target_locks.clear();
  universe::refresh_lock_mirrors(view);
  drones::clear(view);
  if (view.flight && !view.location.is<brevane_protocol::Location::Jumping>() &&
      !view.location.is<brevane_protocol::Location::InTransit>()) {
    auto& flight = *view.flight;
    flight.mode = brevane_protocol::NavigationMode::Stop{};
    flight.acceleration = {0.0, 0.0, 0.0};
    flight.velocity = {0.0, 0.0, 0.0};
    flight.angular_velocity = {0.0, 0.0, 0.0};
  }
}

// ---- Opening ----------------------------------------------------------------------------------

namespace {

Status repair_for_restart(World& world, std::uint64_t now) {
  BREVANE_TRY(ensure_world(world));
  BREVANE_TRY(power::advance(world, now));
  world.remote_controls.clear();
  const std::string reason = "Server restarted";
  resource_jobs::cancel_all(world, now, reason);
  station::migrate(world);
  for (auto& [name, pilot] : world.pilots) halt_pilot(pilot, reason);
  return ok_status();
}

// The stored world's text read, repaired for the restart and validated, all in memory.
Result<World> repaired_world(std::string_view text, std::uint64_t now) {
  BREVANE_ASSIGN_OR_RETURN(World world, read_world_json_located(text));
  BREVANE_TRY(repair_for_restart(world, now));
  BREVANE_TRY(validate(world));
  return world;
}

}  // namespace

Result<Server> Server::open(const std::string& path, WorldKeeping keeping) { return open_at(path, now_ms(), keeping); }

Result<Server> Server::open_at(const std::string& path, std::uint64_t now, WorldKeeping keeping) {
  BREVANE_TRY(refuse_unservable_name(path));
  BREVANE_ASSIGN_OR_RETURN(OwnershipLock lock, OwnershipLock::acquire(path));
  BREVANE_ASSIGN_OR_RETURN(const std::string fresh, serialize_world(default_world()));
  // The stored world (a new database's is the default one) is read, repaired and validated
  // before anything is written: one that fails leaves the folder as it was.
  std::string text;
  World world;
  const auto repair = [&](std::optional<std::string> stored) -> Status {
    text = stored ? std::move(*stored) : fresh;
    BREVANE_ASSIGN_OR_RETURN(world, repaired_world(text, now));
    return ok_status();
  };
  // Declared after the lock, the connection closes first on every way out.
  BREVANE_ASSIGN_OR_RETURN(Database db, open_database(path, &lock, repair));
  {
    // The default row and the repair's write, committed together.
    BREVANE_ASSIGN_OR_RETURN(Transaction transaction, Transaction::begin(db, TransactionKind::kImmediate));
    // A missing lock file is made only now, with the write lock had, before the first write: a
    // start that fails waiting for another program's lock, or is stopped meanwhile, makes none.
    // One made in between by a server of an older version, which locks only that, refuses it,
    // and the database is that server's as it was: nothing written, the log not folded in.
    if (Status taken = lock.take_lock_file(); !taken.ok()) {
      (void)db.keep_log_on_close();
      return std::move(taken).error();
    }
    BREVANE_ASSIGN_OR_RETURN(Statement insert, db.cached("INSERT OR IGNORE INTO world(id,json) VALUES(1,?1)"));
    BREVANE_TRY(insert.bind_text(1, fresh));
    BREVANE_TRY(insert.run());
    BREVANE_ASSIGN_OR_RETURN(std::string stored, read_world_row(db));
    // Another program may have written the row since it was read: that row is the one repaired.
    if (stored != text) BREVANE_TRY(repair(std::move(stored)));
    BREVANE_TRY(store_world_if_changed(db, world, text));
    BREVANE_TRY(transaction.commit());
  }
  BREVANE_ASSIGN_OR_RETURN(const int page_bytes, page_size(db));
  return Server(std::move(db), std::move(lock), page_bytes, keeping);
}

Result<Status> Server::close(WaitUntil wait_until) {
  kept_.forget();
  const std::string file = db_.file_name();
  Status folded;
  {
    const BusyWaitLimit limit(db_, wait_until);
    folded = db_.fold_log();
  }
  BREVANE_TRY(db_.close());
  ownership_lock_ = OwnershipLock();
  // The last connection to close folds the log in itself and removes the -wal file: when that
  // is gone, the other connection in the way let go meanwhile.
  std::error_code ignored;
  if (!folded.ok() && !file.empty() && !std::filesystem::exists(file + "-wal", ignored)) return ok_status();
  return folded;
}

// ---- Tick -------------------------------------------------------------------------------------

Status Server::tick() { return tick_at(now_ms()); }

void Server::fold_log_within_limit() {
  const LogFoldPoints points = log_fold_points(file_size_limit(), page_bytes_);
  db_.set_commit_fold_pages(points.commit_pages);
  if (db_.wal_pages() >= points.tick_pages) (void)db_.checkpoint();
}

Status Server::tick_at(std::uint64_t now, bool drive_jobs) {
  // The log is folded in here, between commands, rather than by the command whose commit fills
  // it; and before the tick's transaction, which may fail for want of that fold.
  fold_log_within_limit();
  bool carried = false;
  Blame blame = Blame::kWork;
  const auto tick = [&](Transaction& transaction) { return tick_in(transaction, now, drive_jobs, carried); };
  Status ticked = in_transaction(db_, TransactionKind::kDeferred, blame, tick);
  // Failed with kept ends on board that its commit did not store (a pass of the jobs that ended
  // early fails a committed tick): once none of them stands in its way, the tick runs once more.
  if (ticked.ok() || !carried || kept_ends_.empty()) return ticked;
  DatabaseEndTransactions transactions(*this, kBusyTimeoutOnly);
  BREVANE_TRY(kept_ends_.settle(std::move(ticked).error(), blame, transactions));
  return in_transaction(db_, TransactionKind::kDeferred, blame, tick);
}

Status Server::tick_in(Transaction& transaction, std::uint64_t now, bool drive_jobs, bool& carried) {
  BREVANE_ASSIGN_OR_RETURN(KeptWorld::Lease kept, kept_.lease(db_, ""));
  World& world = kept.world();
  BREVANE_TRY(end_kept_sessions(world));
  carried = !kept_ends_.empty();
  BREVANE_ASSIGN_OR_RETURN(std::vector<EconomicEvent> events, advance_world(world, now));
  BREVANE_ASSIGN_OR_RETURN(std::vector<LedgerEntry> entries, load_entries(db_, false));
  for (EconomicEvent& event : events) BREVANE_TRY(append_event(db_, entries, std::move(event), now));
  BREVANE_TRY(validate(world));
  // The hauling jobs take their steps in this same transaction, on this same world: one store
  // and one commit for the tick and all of them.
  job_undo_failed_ = false;
  const Status driven =
      !drive_jobs ? ok_status()
                  : job_driver::drive(
                        kept, presence_,
                        [&](const std::string& worker, Request command) {
                          return run_job_command(kept, worker, std::move(command), now);
                        },
                        now);
  if (job_undo_failed_) return driven;
  BREVANE_TRY(kept.store(db_));
  BREVANE_TRY(transaction.commit());
  committed(kept);
  // A pass that ended early keeps what its earlier steps did, and says why it ended.
  return driven;
}

// ---- Command execution ------------------------------------------------------------------------

namespace {

// The pilots' views are copied unless `pilots_json` gives them as text and the reply is only
// written out.
Result<brevane_protocol::Snapshot> build_snapshot(const World& world, std::uint64_t now_ms,
                                                 const std::vector<LedgerEntry>& entries,
                                                 std::vector<std::string> online,
                                                 std::shared_ptr<const std::string> pilots_json, bool views) {
  brevane_protocol::Snapshot snapshot;
  for (const auto& [controller, worker] : world.remote_controls) {
    snapshot.remote_controls.push_back(brevane_protocol::RemoteControlLease{controller, worker});
  }
  for (const auto& [worker, controller] : world.fleet_links) {
    snapshot.fleet_links.push_back(brevane_protocol::FleetLink{worker, controller});
  }
  for (const auto& [worker, job] : world.resource_jobs) snapshot.resource_jobs.push_back(job.view);
  snapshot.surface_props = world.surface_props;
  snapshot.traffic = traffic::actors(now_ms);
  const auto stored = assets::stored_ore(world);
  if (stored > UINT64_MAX) return Error("stored ore overflow");
  snapshot.stored_ore = static_cast<std::uint64_t>(stored);
  snapshot.server_time_ms = now_ms;
  snapshot.online_pilots = std::move(online);
  snapshot.asteroids = world.asteroids;
  if (views || pilots_json == nullptr) {
    snapshot.pilots.reserve(world.pilots.size());
    for (const auto& [name, pilot] : world.pilots) snapshot.pilots.push_back(pilot.view);
  }
  snapshot.pilots_json = std::move(pilots_json);
  snapshot.orders.reserve(world.orders.size());
  for (const auto& [id, order] : world.orders) snapshot.orders.push_back(order);
  snapshot.belt_ore = world.belt_ore;
  if (entries.empty()) {
    snapshot.ledger_sequence = 0;
    snapshot.ledger_hash = std::string(brevane_protocol::genesis_hash);
  } else {
    snapshot.ledger_sequence = entries.back().sequence;
    snapshot.ledger_hash = entries.back().hash;
  }
  return snapshot;
}

}  // namespace

std::vector<std::string> Server::online_pilots() const {
  std::vector<std::string> names;
  names.reserve(presence_.size());
  for (const auto& [name, count] : presence_) names.push_back(name);
  return names;
}

namespace {

// The remote-control wrapper: checks that the session's pilot may drive the named worker's
// ship with the inner command, then hands back the inner command, to be run as the worker.
Result<Request> unwrap_remote_control(const World& world, const PilotSlot& session, bool nested,
                                      Request::RemoteControl& wrapper) {
  if (!session) return no_session();
  if (nested) return Error("job controller cannot issue remote wrappers");
  const auto controller = world.pilots.find(*session);
  if (controller != world.pilots.end() && controller->second.view.station_avatar) {
    return Error("board your ship before remote control");
  }
  if (!command_row(*wrapper.request).remote_permitted) return Error("command is not permitted through remote control");
  const auto lease = world.remote_controls.find(*session);
  if (lease == world.remote_controls.end() || lease->second != wrapper.pilot) {
    return Error("remote control lease does not match requested pilot");
  }
  BREVANE_TRY(resource_jobs::authorize(world, *session, wrapper.pilot));
  return std::move(*wrapper.request);
}

// A command other than the exempt ones takes the acting pilot's ship back into its own hands:
// leases on it end (unless the command came through one) and its hauling job is cancelled.
void take_over(World& world, const std::string& acting, bool wrapped, std::uint64_t now) {
  if (!wrapped) remote_control::release_worker(world, acting);
  resource_jobs::cancel(world, acting, now, "Manual command took control");
}

// A hauling job's own deposit is its delivery, booked on the job in the same transaction.
Status record_delivery(World& world, const CommandOutcome& outcome, std::uint64_t now) {
  if (!outcome.event) return ok_status();
  const auto* deposit = std::get_if<brevane_protocol::PersonalOreDeposited>(&*outcome.event);
  if (deposit == nullptr) return ok_status();
  return resource_jobs::record_delivery(world, deposit->pilot, deposit->units, now);
}

// Completes what a command may have left unfinished (a new pilot gets its account, modules,
// capacitor and flight state) and checks every invariant before anything is stored.
Status complete_and_validate(World& world, std::uint64_t now) {
  for (auto& [name, pilot] : world.pilots) flight::ensure_flight(pilot, now);
  surface::update(world);
  assets::ensure_accounts(world);
  mining::ensure_modules(world);
  BREVANE_TRY(drones::ensure_fleets(world));
  BREVANE_TRY(power::advance(world, now));
  return validate(world);
}

}  // namespace

namespace {

// What a command did to the world of its transaction, before the world is stored.
struct Applied {
  const CommandRow* row = nullptr;
  CommandOutcome outcome;
  std::vector<LedgerEntry> entries;  // the newest stored (all for an export), then this command's
};

// One command on the world of the transaction the caller holds: the wrapper, the advance, the
// takeover and the ship gate, the handler, completion and validation, the ledger, and what lost
// its target. The world is not stored here.
Result<Applied> apply_command(Database& db, World& world, const PilotSlot& session, Request request, std::uint64_t now,
                              bool nested) {
  std::optional<std::string> acting = session;
  bool wrapped = false;
  if (auto* wrapper = request.get_if<Request::RemoteControl>()) {
    BREVANE_ASSIGN_OR_RETURN(Request inner, unwrap_remote_control(world, session, nested, *wrapper));
    acting = wrapper->pilot;
    request = std::move(inner);
    wrapped = true;
  }

  BREVANE_ASSIGN_OR_RETURN(std::vector<EconomicEvent> advance_events, advance_world(world, now));

  Applied applied;
  applied.row = &command_row(request);
  if (!nested && session && !applied.row->takeover_exempt) take_over(world, *acting, wrapped, now);
  if (session && applied.row->ship_command) {
    const auto pilot = world.pilots.find(*acting);
    if (pilot != world.pilots.end() && pilot->second.view.station_avatar) {
      return Error("board your ship before issuing ship commands");
    }
  }

  BREVANE_ASSIGN_OR_RETURN(applied.outcome, dispatch(CommandContext{world, acting, request, now}));
  if (nested) BREVANE_TRY(record_delivery(world, applied.outcome, now));
  BREVANE_TRY(complete_and_validate(world, now));

  BREVANE_ASSIGN_OR_RETURN(applied.entries, load_entries(db, request.is<Request::ExportLedger>()));
  for (EconomicEvent& event : advance_events) BREVANE_TRY(append_event(db, applied.entries, std::move(event), now));
  if (applied.outcome.event) BREVANE_TRY(append_event(db, applied.entries, std::move(*applied.outcome.event), now));

  // These may end locks and activities after validation; what they change is stored as is.
  universe::advance_locks(world, now);
  mining::invalidate(world);
  drones::invalidate(world);
  return applied;
}

}  // namespace

Result<Response> Server::execute(PilotSlot& session, Request request, std::uint64_t now, bool nested,
                                 ReplyUse use) {
  // The request, kept only when kept ends ride along with it: should they be what failed it, it
  // runs once more without them.
  std::optional<Request> again;
  Blame blame = Blame::kWork;
  Result<Response> response = in_transaction(db_, TransactionKind::kImmediate, blame, [&](Transaction& t) {
    return execute_in(t, session, std::move(request), now, nested, use, &again);
  });
  if (response.ok() || !again) return response;
  DatabaseEndTransactions transactions(*this, kBusyTimeoutOnly);
  BREVANE_TRY(kept_ends_.settle(std::move(response).error(), blame, transactions));
  return in_transaction(db_, TransactionKind::kImmediate, blame, [&](Transaction& t) {
    return execute_in(t, session, std::move(*again), now, nested, use, nullptr);
  });
}

Result<Response> Server::execute_in(Transaction& transaction, PilotSlot& session, Request request, std::uint64_t now,
                                    bool nested, ReplyUse use, std::optional<Request>* again) {
  BREVANE_ASSIGN_OR_RETURN(KeptWorld::Lease kept, kept_.lease(db_, "invalid durable world"));
  World& world = kept.world();
  BREVANE_TRY(end_kept_sessions(world));
  if (again != nullptr && !kept_ends_.empty()) *again = request;
  const bool export_ledger = request.is<Request::ExportLedger>();
  BREVANE_ASSIGN_OR_RETURN(Applied applied, apply_command(db_, world, session, std::move(request), now, nested));
  BREVANE_TRY(kept.store(db_));

  Response response;
  CommandOutcome& outcome = applied.outcome;
  const std::optional<std::string>& owner = outcome.connected ? outcome.connected : session;
  if (owner) response.assets = assets::view(world, *owner);
  // The reply writes the views from the text the stored world was just written with.
  BREVANE_ASSIGN_OR_RETURN(brevane_protocol::Snapshot snapshot,
                           build_snapshot(world, now, applied.entries, online_pilots(), kept.pilots_json(),
                                          use == ReplyUse::kInspect));
  BREVANE_TRY(transaction.commit());
  committed(kept);

  if (outcome.connected) session = outcome.connected;
  response.ok = true;
  response.message = std::string(applied.row->reply);
  response.resume_token = std::move(outcome.resume_token);
  if (export_ledger) {
    response.snapshot = snapshot;
    response.ledger = brevane_protocol::LedgerExport{1, std::move(applied.entries), std::move(snapshot)};
  } else {
    response.snapshot = std::move(snapshot);
  }
  return response;
}

Result<Status> Server::run_job_command(KeptWorld::Lease& kept, const std::string& worker, Request command,
                                       std::uint64_t now) {
  // All of the command or none of it, as its own transaction would be; a failure to begin is
  // the command's, as a failed BEGIN would be, unless the tick's transaction is gone.
  auto savepoint = Savepoint::begin(db_);
  if (!savepoint.ok()) {
    if (!db_.in_transaction()) {
      job_undo_failed_ = true;
      return std::move(savepoint).error();
    }
    return Status(std::move(savepoint).error());
  }
  KeptWorld::Lease::Mark mark = kept.mark();
  // Keeps the command's rows and world. A release that fails leaves the savepoint holding the
  // rows while the mark, still set, puts the world back: committed, the tick would keep the
  // rows without their change, so it counts as a failed undo.
  const auto keep = [&]() -> Status {
    Status released = savepoint->release();
    if (!released.ok()) {
      job_undo_failed_ = true;
      return released;
    }
    mark.release();
    return ok_status();
  };
  World& world = kept.world();
  const PilotSlot session = worker;
  auto applied = apply_command(db_, world, session, std::move(command), now, true);
  Status outcome = applied.ok() ? ok_status() : Status(std::move(applied).error());
  // The whole world is sound (validated), so its stored ore fits, as the reply's snapshot needs.
  if (outcome.ok() && assets::stored_ore(world) > UINT64_MAX) outcome = Error("stored ore overflow");
  // Its transaction would write the world, and the pass would read it back.
  if (outcome.ok()) {
    Status settled = kept.settle_since_mark();
    // A world that cannot be written refuses the command; one whose text does not read back
    // stops the pass after the command, as the reread would.
    if (!settled.ok() && serialize_world(world).ok()) {
      BREVANE_TRY(keep());
      return std::move(settled).error();
    }
    outcome = std::move(settled);
  }
  if (outcome.ok()) {
    BREVANE_TRY(keep());
    return outcome;
  }
  // A transaction still holding the refused command's rows must not be committed; nor one
  // that SQLite already rolled back whole, with the tick's own rows and earlier jobs' steps.
  Status undone = savepoint->rollback();
  if (!undone.ok()) {
    job_undo_failed_ = true;
    // What ended the transaction is the command's own failure (an interrupt, a full disk): the
    // tick fails with it.
    if (!db_.in_transaction()) return Error(outcome.error().message()).caused_by(undone.error().message());
    return std::move(undone).error();
  }
  return outcome;
}

// ---- Sessions ---------------------------------------------------------------------------------

Response Server::handle(PilotSlot& session, Request request) {
  return handle_at(session, std::move(request), now_ms(), ReplyUse::kWrite);
}

Response Server::handle_at(PilotSlot& session, Request request, std::uint64_t now, ReplyUse use) {
  const PilotSlot old = session;
  if (request.is<Request::EnterInterior>() && session && interior_blocked_.count(*session) != 0) {
    return Response::error(
        "Close older or terminal clients, then disconnect and reconnect all sessions for this pilot before "
        "entering the interior");
  }
  const auto* connect_command = request.get_if<Request::Connect>();
  const bool blocks_interior = connect_command != nullptr && !connect_command->supports_pioneer_interior;
  Result<Response> executed = execute(session, std::move(request), now, false, use);
  if (!executed.ok()) return Response::error(executed.error().message());
  Response response = std::move(executed).value();
  if (old != session) {
    // The old pilot's session on this connection ends, as a disconnect ends it.
    if (old) {
      departures_->leave(*old, now);
      store_departed_ends();
    }
    // Back online, a pilot flies in whatever session of its the file still has open.
    if (session && ++presence_[*session] == 1) kept_ends_.returned(*session);
  }
  if (blocks_interior && session) interior_blocked_.insert(*session);
  std::vector<std::string> online = online_pilots();
  if (response.snapshot) response.snapshot->online_pilots = online;
  if (response.ledger) response.ledger->snapshot.online_pilots = std::move(online);
  return response;
}

void Server::disconnect(PilotSlot& session) { disconnect_at(session, now_ms()); }

void Server::disconnect_at(PilotSlot& session, std::uint64_t now) {
  if (session) departures_->leave(std::move(*session), now);
  session.reset();
  store_departed_ends();
}

namespace {

// Whether an online pilot still drives `pilot`'s ship: a hauling job it controls, or a lease.
bool still_driven(const World& world, const std::string& pilot, const std::map<std::string, std::uint64_t>& presence) {
  const auto job = world.resource_jobs.find(pilot);
  if (job != world.resource_jobs.end()) {
    const auto& view = job->second.view;
    const bool running = !brevane_protocol::is_final_phase(view.phase);
    if (running && view.controller != pilot && presence.count(view.controller) != 0) return true;
  }
  for (const auto& [controller, worker] : world.remote_controls) {
    if (worker == pilot && presence.count(controller) != 0) return true;
  }
  return false;
}

// An offline pilot's ship comes to rest and its own job ends, unless an online pilot drives it.
void rest_unless_driven(World& world, const std::string& pilot, std::uint64_t now,
                        const std::map<std::string, std::uint64_t>& presence) {
  if (still_driven(world, pilot, presence)) return;
  resource_jobs::cancel(world, pilot, now, "Pilot disconnected");
  const auto found = world.pilots.find(pilot);
  if (found != world.pilots.end()) halt_pilot(found->second, "Pilot disconnected");
}

}  // namespace

void Server::end_session_on(World& world, const std::string& pilot, std::uint64_t now,
                            const std::map<std::string, std::uint64_t>& online) const {
  const auto lease = world.remote_controls.find(pilot);
  const std::optional<std::string> leased_worker =
      lease == world.remote_controls.end() ? std::nullopt : std::optional<std::string>(lease->second);
  remote_control::release_controller(world, pilot);
  // The jobs it controls on other pilots' ships; its own job, if it runs one on its own ship,
  // ends below as the pilot's own: "Pilot disconnected".
  std::vector<std::string> workers;
  for (const auto& [worker, job] : world.resource_jobs) {
    if (worker != pilot && job.view.controller == pilot && !brevane_protocol::is_final_phase(job.view.phase)) {
      workers.push_back(worker);
    }
  }
  for (const std::string& worker : workers) resource_jobs::cancel(world, worker, now, "Controller disconnected");
  rest_unless_driven(world, pilot, now, online);
  // A worker that went offline while leased flew on only for this controller; it must not fly
  // on with nobody at the controls.
  if (leased_worker && online.count(*leased_worker) == 0) rest_unless_driven(world, *leased_worker, now, online);
}

void Server::take_in_departures() {
  for (Departure& departure : departures_->take()) {
    const auto entry = presence_.find(departure.pilot);
    if (entry == presence_.end()) continue;
    if (--entry->second > 0) continue;
    presence_.erase(entry);
    interior_blocked_.erase(departure.pilot);
    kept_ends_.add(std::move(departure.pilot), departure.at_ms);
  }
}

Status Server::end_kept_sessions(World& world) {
  take_in_departures();
  return apply_ends(world, kept_ends_.ends());
}

Status Server::apply_ends(World& world, std::span<const KeptEnd> ends) {
  if (ends.empty()) return ok_status();
  BREVANE_TRY(ensure_world(world));
  for (std::size_t i = 0; i < ends.size(); ++i) end_session_at(world, ends.subspan(i));
  return ok_status();
}

void Server::end_session_at(World& world, std::span<const KeptEnd> ends) const {
  const KeptEnd& end = ends.front();
  // Stamped with when the pilot left; who drives a ship is judged by who was online then: whoever
  // is now, and every pilot whose session ended after it (the sessions still open at the stop
  // among them), as when each end is stored the moment it comes.
  if (ends.size() == 1) {
    end_session_on(world, end.pilot, end.at_ms, presence_);
    return;
  }
  std::map<std::string, std::uint64_t> online = presence_;
  for (const KeptEnd& later : ends.subspan(1)) ++online[later.pilot];
  end_session_on(world, end.pilot, end.at_ms, online);
}

void Server::committed(KeptWorld::Lease& kept) {
  kept.keep();
  if (!kept_ends_.empty()) kept_ends_.stored();
}

void Server::store_departed_ends() {
  take_in_departures();
  DatabaseEndTransactions transactions(*this, kBusyTimeoutOnly);
  kept_ends_.try_own(transactions);
}

StoreOutcome Server::store_ends(std::span<const KeptEnd> ends, WaitUntil wait_until) {
  StoreOutcome tried = store_ends_in(TransactionKind::kDeferred, ends);
  if (tried.status.ok() || tried.blame != Blame::kLock) return tried;
  // A deferred transaction that has read meets another program's write with a failure at once,
  // without SQLite's wait. Once more, then, with the write lock taken first, as a command takes
  // it, which waits a brief write out; an end with nothing to write never waits for the lock.
  const BusyWaitLimit limit(db_, wait_until);
  return store_ends_in(TransactionKind::kImmediate, ends);
}

StoreOutcome Server::store_ends_in(TransactionKind kind, std::span<const KeptEnd> ends) {
  StoreOutcome tried;
  tried.status = in_transaction(db_, kind, tried.blame, [&](Transaction& transaction) -> Status {
    BREVANE_ASSIGN_OR_RETURN(KeptWorld::Lease kept, kept_.lease(db_, ""));
    World& world = kept.world();
    BREVANE_TRY(ensure_world(world));
    BREVANE_TRY(apply_ends(world, ends));
    BREVANE_TRY(validate(world));
    BREVANE_TRY(kept.store(db_));
    BREVANE_TRY(transaction.commit());
    kept.keep();
    return ok_status();
  });
  return tried;
}

namespace {

// Written otherwise first (a blank more, which any reader skips), so that what refuses a change
// of the row refuses this too; then as it was.
constexpr const char* kWriteWorldOtherwise = "UPDATE world SET json=json||' ' WHERE id=1";
constexpr const char* kWriteWorldAsItWas = "UPDATE world SET json=substr(json,1,length(json)-1) WHERE id=1";

Status write_world_back_in(Database& db) {
  BREVANE_ASSIGN_OR_RETURN(Statement otherwise, db.cached(kWriteWorldOtherwise));
  BREVANE_TRY(otherwise.run());
  BREVANE_ASSIGN_OR_RETURN(Statement as_it_was, db.cached(kWriteWorldAsItWas));
  return as_it_was.run();
}

// The stored world read, completed and validated as every transaction does, inside the caller's
// transaction.
Result<World> stored_world(Database& db) {
  BREVANE_ASSIGN_OR_RETURN(const std::string text, read_world_row(db));
  BREVANE_ASSIGN_OR_RETURN(World world, read_world_json(text));
  BREVANE_TRY(ensure_world(world));
  BREVANE_TRY(validate(world));
  return world;
}

}  // namespace

StoreOutcome Server::write_world_back(WaitUntil wait_until) {
  const BusyWaitLimit limit(db_, wait_until);
  StoreOutcome tried;
  // Rolled back whatever it meets: nothing of it is ever stored.
  tried.status = in_transaction(db_, TransactionKind::kImmediate, tried.blame,
                                [&](Transaction&) { return write_world_back_in(db_); });
  return tried;
}

Judgement Server::judge_end(std::span<const KeptEnd> ends, WaitUntil wait_until) {
  // The row changes, or may have: the next transaction reads it afresh.
  kept_.forget();
  const BusyWaitLimit limit(db_, wait_until);
  const auto failing = [&](brevane_protocol::Error why) { return Judgement::database_fails(std::move(why)); };
  Result<Transaction> transaction = Transaction::begin(db_, TransactionKind::kImmediate);
  if (!transaction.ok()) return failing(std::move(transaction).error());
  // As of the transaction's start: another program's commit after it makes the count differ.
  Result<std::int64_t> commits_seen = data_version(db_);
  if (!commits_seen.ok()) return failing(std::move(commits_seen).error());
  // Whether the database takes the stored world at all: read, valid, and a write of it taken.
  Result<World> world = stored_world(db_);
  if (!world.ok()) {
    if (db_.blame() != Blame::kWork) return failing(std::move(world).error());
    return Judgement::database_fails(std::move(world).error(),
                                     RefusedWorld{RefusedWorld::Found::kUnreadable, *commits_seen});
  }
  if (Status written = write_world_back_in(db_); !written.ok()) {
    if (db_.blame() != Blame::kWork) return failing(std::move(written).error());
    return Judgement::database_fails(std::move(written), RefusedWorld{RefusedWorld::Found::kWritesRefused});
  }
  end_session_at(*world, ends);
  // What the end itself does: refused by our own checks, or by the database for the work's own
  // reason (a constraint, a trigger's refusal), while it took the stored world.
  if (Status valid = validate(*world); !valid.ok()) return Judgement::refused(std::move(valid));
  Result<std::string> text = serialize_world(*world);
  if (!text.ok()) return Judgement::refused(std::move(text).error());
  if (Status written = write_world_row(db_, *text); !written.ok()) {
    if (db_.blame() != Blame::kWork) return failing(std::move(written).error());
    return Judgement::refused(std::move(written));
  }
  if (Status done = transaction->commit(); !done.ok()) return failing(std::move(done).error());
  return Judgement::stored();
}

Status Server::disconnect_all(WaitUntil wait_until) { return disconnect_all_at(now_ms(), wait_until); }

Status Server::disconnect_all_at(std::uint64_t now, WaitUntil wait_until) {
  // No tick runs from the stop on, and the limit may have been cut since the last.
  fold_log_within_limit();
  take_in_departures();
  // One after another, as their connections' ends would take them, after the ends kept. Stored
  // or not, the sessions are over: a connection's own end finds nothing left to store, and what
  // the file still has open the next start ends.
  for (const auto& [pilot, sessions] : presence_) kept_ends_.add(pilot, now);
  presence_.clear();
  interior_blocked_.clear();
  DatabaseEndTransactions transactions(*this, wait_until);
  return kept_ends_.settle_at_stop(transactions);
}

// ---- Public admission -------------------------------------------------------------------------

Result<bool> Server::check_public_request(const PilotSlot& session, const Request& request,
                                          std::uint64_t public_pilot_cap) {
  if (request.is<Request::ExportLedger>()) {
    BREVANE_ASSIGN_OR_RETURN(Statement count, db_.cached("SELECT COUNT(*) FROM ledger"));
    BREVANE_ASSIGN_OR_RETURN(StepResult step, count.step());
    const std::int64_t rows = step == StepResult::kRow ? count.column_int64(0) : 0;
    if (rows > 10000) return Error("ledger exceeds public export limit; request an operator export");
    return false;
  }
  const auto* connect_command = request.get_if<Request::Connect>();
  const bool registering = connect_command != nullptr && !connect_command->resume_token;
  if (!registering && !request.is<Request::PlaceSell>()) return false;
  // Outside a transaction, as before: the kept world when it is still the stored one.
  World read;
  const World* kept = kept_.current(db_);
  if (kept == nullptr) {
    BREVANE_ASSIGN_OR_RETURN(std::string text, read_world_row(db_));
    BREVANE_ASSIGN_OR_RETURN(read, read_world_json(text));
  }
  const World& world = kept != nullptr ? *kept : read;
  if (request.is<Request::PlaceSell>()) {
    if (world.orders.size() > 1023) return Error("public open-order capacity reached");
    if (session) {
      const auto own = std::count_if(world.orders.begin(), world.orders.end(),
                                     [&](const auto& entry) { return entry.second.seller == *session; });
      if (own >= 64) return Error("pilot open-order capacity reached");
    }
    return false;
  }
  if (world.pilots.count(connect_command->pilot) != 0) return false;
  if (world.pilots.size() < public_pilot_cap) return true;
  return Error("public world registration capacity reached");
}

}  // namespace brevane_server
