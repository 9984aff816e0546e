// The one lock around the world's server: taken in turns, in the order the takers arrived, and
// remembering when a thread failed while holding it, so later takers can refuse to trust what
// it guards; with the departures beside it, which need no turn.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "frame/departures.hpp"
#include "frame/server.hpp"

namespace brevane_server {

template <class T>
class PoisonableLock {
 public:
  template <class... Args>
  explicit PoisonableLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonableLock(const PoisonableLock&) = delete;
  PoisonableLock& operator=(const PoisonableLock&) = delete;

  // Holds the lock; an exception that unwinds through the guard poisons it.
  class Guard {
   public:
    explicit Guard(PoisonableLock& owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {
      owner_.acquire();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
      owner_.release();
    }
    bool poisoned() const { return owner_.poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    PoisonableLock& owner_;
    int exceptions_;
  };

  // Waits for this thread's turn: every thread that asked before it has had the lock.
  Guard lock() { return Guard(*this); }

  // How many threads wait for their turn now; for tests that line threads up in a known order.
  std::size_t waiting() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return waiting_;
  }

 private:
  // One queued taker, on its own stack: it is woken alone when its turn comes, so a release
  // wakes one thread, not every waiter.
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;
    Waiter* next = nullptr;
  };

  // A plain mutex lets a thread that just released take the lock again ahead of those already
  // asleep on it, and can starve them under load; here the lock passes straight to the oldest
  // waiter.
  void acquire() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!held_) {
      held_ = true;
      return;
    }
    Waiter self;
    if (tail_ != nullptr) {
      tail_->next = &self;
    } else {
      head_ = &self;
    }
    tail_ = &self;
    ++waiting_;
    self.turn.wait(hold, [&self] { return self.granted; });
  }

  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    Waiter* next = head_;
    if (next == nullptr) {
      held_ = false;
      return;
    }
    head_ = next->next;
    if (head_ == nullptr) tail_ = nullptr;
    --waiting_;
    next->granted = true;
    // Under the mutex: the waiter's condition variable lives on its stack until it sees granted.
    next->turn.notify_one();
  }

  mutable std::mutex mutex_;  // guards held_, the queue and waiting_, never the value
  bool held_ = false;
  Waiter* head_ = nullptr;  // the oldest waiter, next to hold the lock
  Waiter* tail_ = nullptr;
  std::size_t waiting_ = 0;
  bool poisoned_ = false;  // guarded by the lock itself; never cleared
  T value_;
};

// The one Server of the process inside the server lock, with the departures beside the lock: a
// connection that ends adds its session there without waiting its turn for the lock.
class ServerLock : public PoisonableLock<Server> {
 public:
  explicit ServerLock(Server server) : ServerLock(server.departures_, std::move(server)) {}

  Departures& departures() { return *departures_; }

 private:
  ServerLock(std::shared_ptr<Departures> departures, Server&& server)
      : PoisonableLock<Server>(std::move(server)), departures_(std::move(departures)) {}

  std::shared_ptr<Departures> departures_;
};

}  // namespace brevane_server
