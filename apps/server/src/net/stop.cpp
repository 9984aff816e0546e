#include "net/stop.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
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

// Waits until no connection is left, at most `limit`; true when none is.
bool wait_until_no_connection(const SessionSlots& slots, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (slots.live() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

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

void StopControl::request(int signal) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (requested_.load()) return;
  signal_ = signal;
  requested_.store(true);
  for (const Watch::Entry& entry : sockets_) wake(entry);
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
  // A listening socket shut down refuses new connections and wakes its accept; a connection
  // shut for reading still sends, so the reply being written goes out.
  const int how = entry.role == Role::listener || forced_ ? SHUT_RDWR : SHUT_RD;
  ::shutdown(entry.fd, how);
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

Status finish_stop(PoisonableLock<Server>& server, const SessionSlots& slots, StopControl& stop) {
  if (!wait_until_no_connection(slots, STOP_GRACE)) {
    stop.force();
    wait_until_no_connection(slots, STOP_CUT_OFF_GRACE);
  }
  bool file_complete = false;
  {
    // A poisoned lock still guards a database whose every transaction either committed or rolls
    // back when it closes.
    auto guard = server.lock();
    BREVANE_ASSIGN_OR_RETURN(file_complete, guard->close());
  }
  std::fprintf(stderr, "Brevane server stopped on %s%s\n", signal_name(stop.signal()),
               file_complete ? ": database closed"
                             : ": database closed, but another program has it open, so its -wal file stays beside it");
  return ok_status();
}

}  // namespace brevane_server
