#include "frame/departures.hpp"

#include <utility>

namespace brevane_server {

void Departures::leave(std::string pilot, std::uint64_t at_ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  queue_.push_back(Departure{std::move(pilot), at_ms});
  waiting_.store(true, std::memory_order_release);
}

std::vector<Departure> Departures::take() {
  // A departure added just after this look is the next transaction's to take.
  if (!waiting_.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> hold(mutex_);
  waiting_.store(false, std::memory_order_relaxed);
  return std::exchange(queue_, {});
}

}  // namespace brevane_server
