// The sessions that have ended and that no transaction on the world has taken in yet: a
// connection adds its own the moment it ends, without waiting for the server lock, so that the
// next transaction to get the world (whoever queued first for that lock) ends them before it
// advances the world.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace brevane_server {

// One session's end: its pilot, and when the session ended.
struct Departure {
  std::string pilot;
  std::uint64_t at_ms = 0;
};

class Departures {
 public:
  Departures() = default;
  Departures(const Departures&) = delete;
  Departures& operator=(const Departures&) = delete;

  // A session of `pilot` ended at `at_ms`. Safe from any thread, with or without the server lock.
  void leave(std::string pilot, std::uint64_t at_ms);
  // Every departure since the last take, in the order they came. Costs one atomic load when
  // there is none, as at nearly every transaction.
  std::vector<Departure> take();

 private:
  std::mutex mutex_;
  std::vector<Departure> queue_;  // guarded by mutex_
  // Set while queue_ may hold departures; read without the mutex.
  std::atomic<bool> waiting_{false};
};

}  // namespace brevane_server
