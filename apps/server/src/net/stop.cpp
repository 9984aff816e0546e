#include "net/stop.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "file_io.hpp"
#include "net/tcp.hpp"

namespace brevane_server {

using brevane_protocol::ok_status;

namespace {

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "request";
  }
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process as the signal would have without our handling: at once, without closing
// anything. Committed transactions are safe in the database's log.
[[noreturn]] void end_at_once(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);  // not reached: the signal's default action ends the process
}

timespec as_timespec(std::chrono::nanoseconds left) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec ts{};
  ts.tv_sec = static_cast<std::time_t>(seconds.count());
  ts.tv_nsec = static_cast<long>((left - seconds).count());
  return ts;
}

// The signal thread: the first signal asks for the stop; then it waits for a second signal
// or for the stop to outlast `limit`, either of which ends the process.
void wait_for_signals(StopControl& stop, std::chrono::milliseconds limit) {
  const sigset_t set = stop_signals();
  int first = 0;
  while (sigwait(&set, &first) != 0) {
  }
  stop.request(first);
  const auto deadline = stop.requested_at() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      std::fprintf(stderr, "Brevane server did not stop within %lld s; ending it at once\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      end_at_once(first);
    }
    const timespec wait = as_timespec(left);
    const int second = sigtimedwait(&set, nullptr, &wait);
    if (second > 0) end_at_once(second);
    // EAGAIN (the limit passed) or EINTR: the deadline is checked again.
  }
}

// The stop's last line: what it did, then what it could not do, each with its reason. The fold
// comes first, as the graver: without it the file alone is incomplete.
std::string stop_line(int signal, const Status& ended, const Status& folded) {
  std::string line = std::string("Brevane server stopped on ") + signal_name(signal) + ": database closed";
  const char* joint = ", but ";
  if (!folded.ok()) {
    line += joint;
    line += "its log could not be folded into the file, which is incomplete without its -wal file: ";
    line += folded.error().message();
    joint = "; and ";
  }
  // It names the sessions the next start ends, and why.
  if (!ended.ok()) {
    line += joint;
    line += ended.error().message();
  }
  return line;
}

// Waits until no connection is left, at most until `deadline`; true when none is.
bool wait_until_no_connection(const SessionSlots& slots, std::chrono::steady_clock::time_point deadline) {
  while (slots.live() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

StopControl::StopControl() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without it no connection could be woken: as fatal as a thread that cannot start.
  if (event_ < 0) {
    std::fprintf(stderr, "failed to create the stop's event: %s\n", std::strerror(errno));
    std::abort();
  }
}

StopControl::~StopControl() { ::close(event_); }

StopControl::Watch::Watch(StopControl& stop, int fd, Role role) : stop_(stop) {
  std::lock_guard<std::mutex> hold(stop_.mutex_);
  entry_ = stop_.sockets_.insert(stop_.sockets_.end(), Entry{fd, role});
  if (stop_.requested_.load()) stop_.wake(*entry_);
}

StopControl::Watch::~Watch() {
  std::lock_guard<std::mutex> hold(stop_.mutex_);
  stop_.sockets_.erase(entry_);
}

int StopControl::signal() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return signal_;
}

std::chrono::steady_clock::time_point StopControl::requested_at() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requested_at_;
}

bool StopControl::forced() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return forced_;
}

void StopControl::request(int signal) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (requested_.load()) return;
  signal_ = signal;
  requested_at_ = std::chrono::steady_clock::now();
  requested_.store(true);
  for (const Watch::Entry& entry : sockets_) wake(entry);
  // Never read: it stays readable.
  const std::uint64_t one = 1;
  (void)!::write(event_, &one, sizeof one);
  asked_.notify_all();
}

void StopControl::force() {
  std::lock_guard<std::mutex> hold(mutex_);
  forced_ = true;
  for (const Watch::Entry& entry : sockets_) wake(entry);
}

bool StopControl::wait_for(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> hold(mutex_);
  return asked_.wait_for(hold, period, [this] { return requested_.load(); });
}

void StopControl::wake(const Watch::Entry& entry) const {
  // A listening socket shut down refuses new connections and wakes its accept. A connection is
  // shut only at the cut-off, which ends a reply stuck on a peer that does not read.
  if (entry.role == Role::listener || forced_) ::shutdown(entry.fd, SHUT_RDWR);
}

Result<Readiness> wait_for_socket(int fd, short events, const StopControl* stop, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Readiness::timed_out;
    pollfd waits[2] = {{fd, events, 0}, {stop != nullptr ? stop->event_fd() : -1, POLLIN, 0}};
    const int rc = ::poll(waits, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (rc == 0) return Readiness::timed_out;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return brevane_protocol::system_error(errno);
    }
    return waits[0].revents != 0 ? Readiness::ready : Readiness::stopped;
  }
}

Status watch_stop_signals(const std::shared_ptr<StopControl>& stop, std::chrono::milliseconds limit) {
  const sigset_t set = stop_signals();
  const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return brevane_protocol::system_error(rc);
  auto body = [stop, limit] {
    try {
      wait_for_signals(*stop, limit);
    } catch (...) {
      // Without this thread no signal could stop the server any more.
      std::fputs("Signal thread failed: internal error\n", stderr);
      std::abort();
    }
  };
  if (!spawn_detached(std::move(body))) std::abort();
  return ok_status();
}

void ServingThreads::join() {
  stop_->request(0);
  if (tick.joinable()) tick.join();
  if (websocket_listener.joinable()) websocket_listener.join();
}

StopBudget stop_budget(StopBudget::Instant asked, std::chrono::milliseconds limit) {
  StopBudget budget;
  budget.limit = asked + limit;
  budget.waits_end = budget.limit - STOP_RESERVE;
  budget.sessions_by = budget.waits_end - FOLD_RESERVE;
  budget.grace_ends = std::min(asked + STOP_GRACE, budget.waits_end);
  return budget;
}

Result<int> finish_stop(PoisonableLock<Server>& server, const SessionSlots& slots, StopControl& stop,
                        std::chrono::milliseconds limit) {
  // What came before (the command that had begun, which may have waited for the lock itself)
  // is counted in: every wait gets what is left.
  const StopBudget budget = stop_budget(stop.requested_at(), limit);
  if (!wait_until_no_connection(slots, budget.grace_ends)) {
    stop.force();
    wait_until_no_connection(slots,
                             std::min(std::chrono::steady_clock::now() + STOP_CUT_OFF_GRACE, budget.waits_end));
  }
  Status ended;
  Status folded;
  {
    // A poisoned lock still guards a database whose every transaction either committed or rolls
    // back when it closes. No command begins from the stop on, and no connection ends its own
    // session any more, so the sessions still open (of connections ended or cut off meanwhile,
    // or still unwinding) end here, in one transaction, before the close.
    auto guard = server.lock();
    ended = guard->disconnect_all(budget.sessions_by);
    BREVANE_ASSIGN_OR_RETURN(folded, guard->close(budget.waits_end));
  }
  const std::string line = stop_line(stop.signal(), ended, folded);
  std::fprintf(stderr, "%s\n", line.c_str());
  return ended.ok() && folded.ok() ? 0 : EXIT_STOP_FELL_SHORT;
}

}  // namespace brevane_server
