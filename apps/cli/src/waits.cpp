/*
 * Carries out a command once the session is open: it sends the command's request, waits as the
 * command asks by polling snapshots on the same connection, and then prints the last reply or
 * saves a ledger export from it. finish_command drives the run. It may first replace the request
 * with a start of mining module 0 at the locked asteroid, and it turns the command's seconds into
 * milliseconds with WaitTiming::second. Each wait loop starts from the reply it was handed and
 * sleeps its poll interval before each snapshot, so the connection always carries one request and
 * then one reply.
 */
#include "waits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "file_io.hpp"
#include "json_indent.hpp"
#include "json_writer.hpp"

namespace brevane {

using brevane_protocol::Error;
using brevane_protocol::PilotView;
using brevane_protocol::Request;
using brevane_protocol::Response;
using brevane_protocol::Result;
using brevane_protocol::Status;
using Clock = std::chrono::steady_clock;

namespace {

// The sleep comes first, so each loop's first judgement uses the reply it already holds, and polls
// are spaced by at least the interval.
Result<Response> poll_snapshot(Connection& connection, std::chrono::milliseconds interval) {
  std::this_thread::sleep_for(interval);
  return exchange(connection, Request(Request::Snapshot{}));
}

// The lock lists, not their first-element mirrors, say which asteroids are locked or being
// acquired: a pilot may hold several locks, and a second lock never shows in the mirrors.
bool has_locked(const PilotView& view, std::uint64_t asteroid_id) {
  const auto& locked = view.locked_asteroids;
  return std::find(locked.begin(), locked.end(), asteroid_id) != locked.end() ||
         view.locked_asteroid == asteroid_id;
}

bool is_acquiring(const PilotView& view, std::uint64_t asteroid_id) {
  const auto& pending = view.target_locks;
  const bool listed = std::any_of(pending.begin(), pending.end(),
                                  [&](const auto& lock) { return lock.asteroid_id == asteroid_id; });
  return listed || (view.target_lock && view.target_lock->asteroid_id == asteroid_id);
}

// Only module 0 counts, the one this file starts and stops; a module without a target_id is idle.
bool module_zero_running(const PilotView& view) {
  return std::any_of(view.mining_modules.begin(), view.mining_modules.end(),
                     [](const auto& module) { return module.module_id == 0 && module.target_id.has_value(); });
}

Status write_file(const std::string& path, std::string_view bytes) {
  // O_TRUNC replaces the content of an existing file at the path; the file's mode is 0666 less the
  // umask.
  brevane_protocol::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return brevane_protocol::system_error(errno);
  BREVANE_TRY(brevane_protocol::write_all(fd.get(), bytes));
  // The descriptor is released before closing, so FileDescriptor does not close it a second time,
  // and a failing close is still reported as an error.
  if (::close(fd.release()) != 0) return brevane_protocol::system_error(errno);
  return {};
}

Status flushed(std::ostream& out) {
  out.flush();
  if (!out) return Error("cannot write to standard output");
  return {};
}

}  // namespace

// The pointer points into `reply` and is valid only while that reply lives; it is null when the
// reply has no snapshot or no pilot of that name.
const PilotView* find_pilot_view(const Response& reply, std::string_view pilot) {
  if (!reply.snapshot) return nullptr;
  for (const PilotView& view : reply.snapshot->pilots) {
    if (view.name == pilot) return &view;
  }
  return nullptr;
}

Result<std::uint64_t> locked_target(Connection& connection, std::string_view pilot) {
  BREVANE_ASSIGN_OR_RETURN(Response reply, exchange(connection, Request(Request::Snapshot{})));
  if (!reply.snapshot) return Error("missing snapshot");
  const PilotView* view = find_pilot_view(reply, pilot);
  if (view == nullptr) return Error("missing pilot");
  // Only the first-lock mirror is read here, so with several locks mining is aimed at that one.
  if (!view->locked_asteroid) return Error("lock an asteroid before activating a mining module");
  return *view->locked_asteroid;
}

Result<Response> wait_for_lock(Connection& connection, Response last, std::string_view pilot,
                               std::uint64_t asteroid_id, const WaitTiming& timing) {
  // The deadline is fixed on entry, and the first pass judges the reply to the lock request itself
  // without polling.
  const Clock::time_point deadline = Clock::now() + timing.lock_deadline;
  for (;;) {
    const PilotView* view = find_pilot_view(last, pilot);
    if (view == nullptr) return Error("server did not return the targeting pilot");
    if (has_locked(*view, asteroid_id)) return last;
    // The pilot is neither locked on the asteroid nor still acquiring it, so the attempt has ended
    // without the lock.
    if (!is_acquiring(*view, asteroid_id)) return Error("target acquisition was cancelled before confirmation");
    // The attempt is left running on the server: the player may still want the lock.
    if (Clock::now() >= deadline) return Error("target acquisition timed out");
    BREVANE_ASSIGN_OR_RETURN(last, poll_snapshot(connection, timing.lock_poll));
  }
}

Result<Response> wait_for_mining(Connection& connection, Response last, std::string_view pilot,
                                 std::chrono::milliseconds duration, const WaitTiming& timing) {
  const Clock::time_point deadline = Clock::now() + duration;
  for (;;) {
    const PilotView* view = find_pilot_view(last, pilot);
    if (view == nullptr) return Error("missing mining pilot");
    if (!module_zero_running(*view)) return last;
    // At the deadline module 0 is stopped, and the stop's reply becomes the one that is printed.
    if (Clock::now() >= deadline) {
      Request::StopMining stop;
      stop.module_id = 0;
      return exchange(connection, Request(stop));
    }
    BREVANE_ASSIGN_OR_RETURN(last, poll_snapshot(connection, timing.mining_poll));
  }
}

Result<Response> wait_for_navigation(Connection& connection, std::chrono::milliseconds duration,
                                     const WaitTiming& timing) {
  const Clock::time_point deadline = Clock::now() + duration;
  // The polls' replies are dropped: what is printed is always the stop's reply.
  while (Clock::now() < deadline) {
    // A poll that begins just before the deadline still runs in full, so the wait can overrun by
    // one interval plus one exchange.
    BREVANE_TRY(poll_snapshot(connection, timing.navigation_poll));
  }
  Request::Navigate stop;
  stop.mode = brevane_protocol::NavigationMode::Stop{};
  return exchange(connection, Request(std::move(stop)));
}

Status print_reply(Response reply, std::ostream& out) {
  // The token is dropped so that it never appears on standard output.
  reply.resume_token.reset();
  out << brevane_protocol::indent_json(brevane_protocol::to_json(reply)) << "\n";
  return flushed(out);
}

Status save_ledger_export(const brevane_protocol::LedgerExport& ledger, const std::string& path, std::ostream& out) {
  Status written = write_file(path, brevane_protocol::indent_json(brevane_protocol::to_json(ledger)));
  if (!written.ok()) return std::move(written).error().context(path).context("cannot write export");
  out << "Saved " << ledger.entries.size() << " economic events to " << path << "\n";
  return flushed(out);
}

Status finish_command(Connection& connection, const std::optional<std::string>& pilot, const Command& command,
                      std::ostream& out, const WaitTiming& timing) {
  // Without --pilot the name is empty, and the waits then find no pilot view.
  const std::string pilot_name = pilot.value_or("");
  Request request = command.request;
  if (command.target_from_lock) {
    BREVANE_ASSIGN_OR_RETURN(std::uint64_t target, locked_target(connection, pilot_name));
    Request::StartMining start;
    start.module_id = 0;
    start.target_id = target;
    request = Request(start);
  }

  BREVANE_ASSIGN_OR_RETURN(Response last, exchange(connection, request));
  const auto rep_max = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  // Clamped to at least 1, so a zero or negative test second cannot divide by zero.
  const auto unit = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(1, timing.second.count()));
  // This check keeps wait_seconds × unit at or below half of rep_max. With unit 1000, a 30 s wait
  // becomes 30000 ms, and anything above about 4.6e15 s is refused.
  if (command.wait_seconds > rep_max / unit / 2) return Error("wait duration is too long");
  const std::chrono::milliseconds duration(static_cast<std::chrono::milliseconds::rep>(command.wait_seconds * unit));
  switch (command.wait) {
    case Wait::none:
      break;
    case Wait::lock: {
      // The lock wait takes its asteroid from the request that was sent, so that request must be a
      // lock_asteroid.
      const auto* lock = request.get_if<Request::LockAsteroid>();
      if (lock == nullptr) return Error("the lock wait needs a lock_asteroid request");
      BREVANE_ASSIGN_OR_RETURN(last, wait_for_lock(connection, std::move(last), pilot_name, lock->id, timing));
      break;
    }
    case Wait::mining: {
      BREVANE_ASSIGN_OR_RETURN(last, wait_for_mining(connection, std::move(last), pilot_name, duration, timing));
      break;
    }
    case Wait::navigation: {
      BREVANE_ASSIGN_OR_RETURN(last, wait_for_navigation(connection, duration, timing));
      break;
    }
  }

  if (command.export_path) {
    // An export command needs a ledger in its final reply; without one, nothing is written.
    if (!last.ledger) return Error("server did not return a ledger").caused_by(connection.server());
    return save_ledger_export(*last.ledger, *command.export_path, out);
  }
  return print_reply(std::move(last), out);
}

}  // namespace brevane
