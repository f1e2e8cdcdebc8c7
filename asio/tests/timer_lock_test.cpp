// The Asio timers' lock, directly: mutual exclusion under contention, and
// an unlock that touches nothing of the lock once another thread may hold
// it, so that the last holder may free the lock's owner (as a timer's core
// is freed by whichever thread lets go of it last). Built twice on Linux:
// with the lock the timers take (the standard mutex) and with the futex
// lock forced (LUMETH_TIME_TIMER_LOCK_FUTEX).

#include "TimerLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Lumeth::Time::Asio::TimerLock;

constexpr int kThreads = 4;

// Long enough that a thread waiting for the lock gives up spinning and
// sleeps, so that unlocks must wake sleepers.
void Hold(std::uint32_t rounds) {
  for (std::uint32_t i = 0; i < rounds; ++i) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::this_thread::yield();
  }
}

TEST(TimerLockTest, ExcludesUnderContention) {
  TimerLock lock;
  std::int64_t count = 0;  // guarded by `lock` alone
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kRounds = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::lock_guard<TimerLock> guard(lock);
        if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlapped = true;
        ++count;
        if ((r + t) % 64 == 0) Hold(2);
        inside.fetch_sub(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(count, std::int64_t{kThreads} * kRounds);
}

// Each of the threads takes the lock once; the one that finds itself last
// frees the object right after its unlock. An unlock that wakes a sleeper
// through the object after releasing the lock would then touch freed
// memory whenever the last thread took the lock in between: the
// sanitizers (ThreadSanitizer for memory inside the thread library) and
// valgrind report it.
TEST(TimerLockTest, LastHolderMayFreeTheLock) {
  struct Owner {
    TimerLock lock;
    int users = kThreads;  // guarded by `lock`
  };
  constexpr int kObjects = 3'000;
  std::atomic<Owner*> current{nullptr};
  std::atomic<int> generation{0};
  std::atomic<int> done{0};
  std::atomic<int> freed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int g = 1; g <= kObjects; ++g) {
        while (generation.load(std::memory_order_acquire) < g) std::this_thread::yield();
        Owner* owner = current.load(std::memory_order_acquire);
        owner->lock.lock();
        const bool last = --owner->users == 0;
        // The first holders stay long enough that others go to sleep; the
        // rest spin in, and so may take the lock between an unlock and
        // its wake.
        if (!last && t % 2 == 0) Hold(4);
        owner->lock.unlock();
        if (last) {
          delete owner;
          freed.fetch_add(1, std::memory_order_relaxed);
        }
        done.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  }
  for (int g = 1; g <= kObjects; ++g) {
    current.store(new Owner, std::memory_order_release);
    done.store(0, std::memory_order_relaxed);
    generation.store(g, std::memory_order_release);
    while (done.load(std::memory_order_acquire) < kThreads) std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(freed.load(), kObjects);
}

}  // namespace
