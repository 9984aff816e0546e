// The one lock around the world's server: a mutex that remembers when a thread failed while
// holding it, so later takers can refuse to trust what it guards.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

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
    explicit Guard(PoisonableLock& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    bool poisoned() const { return owner_.poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    PoisonableLock& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_; never cleared
  T value_;
};

}  // namespace brevane_server
