// The operator's stop: the thread that waits for SIGINT and SIGTERM, what wakes the listeners,
// the connections and the tick when one arrives, and the orderly end that closes the database.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "result.hpp"
#include "frame/server.hpp"
#include "frame/server_lock.hpp"

namespace brevane_server {

class SessionSlots;

// How long connections may take from the signal to send the replies in flight and end before
// the stop cuts them off, how long those cut off may take to unwind, and the bound on the whole
// stop, after which the process ends at once (a kill loses nothing that was answered).
inline constexpr std::chrono::milliseconds STOP_GRACE{5000};
inline constexpr std::chrono::milliseconds STOP_CUT_OFF_GRACE{2000};
inline constexpr std::chrono::milliseconds STOP_LIMIT{15000};
// The stop's steps share one budget from the signal: every wait (for connections, for another
// program's lock on the database) ends by STOP_LIMIT less STOP_RESERVE, which is left for the
// close and the last line, so that the stop ends by that line, on a loaded machine too. The
// sessions' end waits for the lock no later than FOLD_RESERVE before that, which it leaves the
// fold. Within the budget each wait for the lock is SQLite's busy timeout at most.
inline constexpr std::chrono::milliseconds STOP_RESERVE{2000};
inline constexpr std::chrono::milliseconds FOLD_RESERVE{1000};

// Whether the stop was asked for, shared by every thread that must end for it.
class StopControl {
 public:
  enum class Role { listener, connection };

  StopControl();
  ~StopControl();
  StopControl(const StopControl&) = delete;
  StopControl& operator=(const StopControl&) = delete;

  // One socket that the stop reaches, known to it while this object lives: a listener is shut
  // at the stop, a connection only at the cut-off. It must end before its socket is closed, so
  // that the stop never touches a descriptor reused for another file.
  class Watch {
   public:
    // When the stop (or the cut-off) was asked for already, the socket is shut at once.
    Watch(StopControl& stop, int fd, Role role);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    struct Entry {
      int fd;
      Role role;
    };
    StopControl& stop_;
    std::list<Entry>::iterator entry_;
    friend class StopControl;
  };

  // Asked by a command while it holds the server lock, this says whether it may begin: the stop
  // is asked for without that lock, and ends the sessions and closes the database under it
  // afterwards. A command told no is not run (its client sees the end that says so); one told
  // yes began before the stop, runs to its end, and its reply goes out.
  bool requested() const { return requested_.load(); }
  // Whether the cut-off has shut the connections still open.
  bool forced() const;
  // Readable from the moment the stop is asked for: a connection waits on it beside its socket,
  // which the stop leaves open both ways, so that a client still sending is not reset.
  int event_fd() const { return event_; }
  // The signal that asked for the stop; 0 before, or when start-up failed.
  int signal() const;
  // When the stop was asked for: what its limit and its budget count from.
  std::chrono::steady_clock::time_point requested_at() const;

  // Listeners stop accepting (their sockets are shut), connections waiting for their client's
  // next bytes and the tick thread wake. Only the first request counts; `signal` is the signal
  // behind it, 0 for none.
  void request(int signal);
  // Shuts every connection that is still open both ways: a reply stuck on a peer that does not
  // read fails at once.
  void force();
  // Waits `period`, or less when the stop is asked for meanwhile; true once it is.
  bool wait_for(std::chrono::milliseconds period);

 private:
  // Under mutex_.
  void wake(const Watch::Entry& entry) const;

  mutable std::mutex mutex_;
  std::condition_variable asked_;
  std::atomic<bool> requested_{false};
  int signal_ = 0;
  std::chrono::steady_clock::time_point requested_at_;
  bool forced_ = false;
  std::list<Watch::Entry> sockets_;
  int event_ = -1;
};

enum class Readiness { ready, stopped, timed_out };

// Waits until `fd` is ready for `events` or, when `stop` is given, the stop is asked for, at
// most `timeout`. A socket that is ready wins over the stop, so that what a client sent before
// it is read.
Result<Readiness> wait_for_socket(int fd, short events, const StopControl* stop, std::chrono::milliseconds timeout);

// Blocks SIGINT and SIGTERM in the calling thread, which must be the only one yet, so that
// every thread started later has them blocked too, and starts the thread that waits for them:
// the first asks `stop` to stop; a second, or a stop that outlasts `limit`, ends the process at
// once.
Status watch_stop_signals(const std::shared_ptr<StopControl>& stop, std::chrono::milliseconds limit);

// The threads that serve the world besides the connections. Leaving the scope that owns them,
// on a failed start-up as after a stop, asks for the stop and waits for them.
class ServingThreads {
 public:
  explicit ServingThreads(std::shared_ptr<StopControl> stop) : stop_(std::move(stop)) {}
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;
  ~ServingThreads() { join(); }
  void join();

  std::thread tick;
  std::thread websocket_listener;

 private:
  std::shared_ptr<StopControl> stop_;
};

// The exit status of a stop that closed the database but fell short of the rest: it could not
// fold the log into the file, which then lacks commits that only its -wal file holds, or could
// not end the sessions, which the next start then ends.
inline constexpr int EXIT_STOP_FELL_SHORT = 1;

// The stop's budget for a signal at `asked`, when the process ends at once `limit` after it:
// until when each of its waits may wait.
struct StopBudget {
  using Instant = std::chrono::steady_clock::time_point;
  Instant limit;        // the process ends at once
  Instant waits_end;    // every wait has ended, STOP_RESERVE before the limit
  Instant sessions_by;  // the sessions' wait for another program's lock, FOLD_RESERVE before that
  Instant grace_ends;   // connections still open are cut off (STOP_GRACE, or sooner)
};
StopBudget stop_budget(StopBudget::Instant asked, std::chrono::milliseconds limit = STOP_LIMIT);

// Once the listeners have ended: waits for every connection to end, cutting off those that
// outlast STOP_GRACE, then ends every session still open as a disconnect ends it (and those
// whose end could not be stored before), folds the log into the database file, closes the
// database and releases its ownership lock, all within the stop's budget, and says on standard
// error, in one line, that the server stopped and what of this it could not do, and why. The
// process's exit status: 0 when the file alone holds every commit with every session ended,
// else EXIT_STOP_FELL_SHORT. `limit` is the signal thread's STOP_LIMIT but in tests.
Result<int> finish_stop(PoisonableLock<Server>& server, const SessionSlots& slots, StopControl& stop,
                        std::chrono::milliseconds limit = STOP_LIMIT);

}  // namespace brevane_server
