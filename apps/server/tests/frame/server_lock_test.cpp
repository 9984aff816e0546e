#include "frame/server_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace brevane_server {
namespace {

using Log = std::vector<std::string>;

// Waits until `count` threads are queued on `lock`; a queue that never forms fails the test
// after a generous while instead of hanging it.
template <class T>
void await_waiting(const PoisonableLock<T>& lock, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lock.waiting() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "never saw " << count << " threads waiting, only " << lock.waiting();
      return;
    }
    std::this_thread::yield();
  }
}

// Starts a thread that takes `lock`, writes `name` into the log and leaves; returns once the
// thread is queued behind the `queued` threads already waiting.
std::thread queue_taker(PoisonableLock<Log>& lock, std::string name, std::size_t queued) {
  std::thread taker([&lock, name] {
    auto guard = lock.lock();
    guard->push_back(name);
  });
  await_waiting(lock, queued + 1);
  return taker;
}

TEST(ServerLockTest, TakersQueuedInAKnownOrderHoldTheLockInThatOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> arrivals;
  };
  const Case cases[] = {
      {"one waiter", {"a"}},
      {"eight connections in arrival order", {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"}},
      {"the tick keeps its place among commands", {"c0", "c1", "tick", "c2", "c3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoisonableLock<Log> lock;
    std::vector<std::thread> takers;
    {
      auto held = lock.lock();
      for (const std::string& name : c.arrivals) takers.push_back(queue_taker(lock, name, takers.size()));
    }
    for (std::thread& t : takers) t.join();
    EXPECT_EQ(*lock.lock(), c.arrivals);
    EXPECT_EQ(lock.waiting(), 0u);
  }
}

// A plain mutex lets the thread that just released win the lock straight back; a client that
// sends its next request at once would then starve the others.
TEST(ServerLockTest, AReleasingThreadThatAsksAgainGoesBehindThoseWaiting) {
  PoisonableLock<Log> lock;
  std::vector<std::thread> takers;
  {
    auto held = lock.lock();
    takers.push_back(queue_taker(lock, "first waiter", 0));
    takers.push_back(queue_taker(lock, "second waiter", 1));
  }
  lock.lock()->push_back("releaser again");
  for (std::thread& t : takers) t.join();
  EXPECT_EQ(*lock.lock(), (Log{"first waiter", "second waiter", "releaser again"}));
}

TEST(ServerLockTest, AnExceptionThroughTheGuardPoisonsTheLockForWaitersAndLaterTakers) {
  PoisonableLock<Log> lock;
  EXPECT_FALSE(lock.lock().poisoned());
  bool waiter_saw_poison = false;
  std::thread waiter;
  try {
    auto held = lock.lock();
    waiter = std::thread([&] { waiter_saw_poison = lock.lock().poisoned(); });
    await_waiting(lock, 1);
    throw 1;
  } catch (int) {
  }
  waiter.join();
  EXPECT_TRUE(waiter_saw_poison);
  EXPECT_TRUE(lock.lock().poisoned());
}

TEST(ServerLockTest, ManyThreadsNeverHoldItAtOnce) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 500;
  PoisonableLock<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = counter.lock();
        const long seen = *guard;
        std::this_thread::yield();
        *guard = seen + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), long{kThreads} * kRounds);
  EXPECT_EQ(counter.waiting(), 0u);
}

}  // namespace
}  // namespace brevane_server
