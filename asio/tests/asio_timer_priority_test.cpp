// The timer's lock under real-time priorities: a thread of higher SCHED_FIFO
// priority that finds the lock held by one of lower priority on the same
// CPU must let the holder run. A lock that only spins and yields never
// does: yield hands the CPU to threads of the same priority only, so the
// higher one spins for ever (RT throttling aside, which stops both).
//
// Needs the right to set SCHED_FIFO (root, CAP_SYS_NICE or an rtprio
// limit); skipped without it.


#include "NetUnderTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <time.h>
#endif

namespace {

using namespace Lumeth::Time;
using AsioTimerFactory = TimerFactoryUnderTest;
using namespace std::chrono_literals;

#if defined(__linux__)

// The last CPU this process may run on: away from the first ones, where
// other work tends to be pinned.
int LastAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &set)) return cpu;
  }
  return -1;
}

// Pins the calling thread to `cpu` at SCHED_FIFO `priority`; 0 or an errno.
int PinAtFifo(int cpu, int priority) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cpu), &set);
  if (const int error = pthread_setaffinity_np(pthread_self(), sizeof(set), &set)) return error;
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void SleepMicros(long micros) {
  const timespec delay{0, micros * 1'000};
  nanosleep(&delay, nullptr);
}

TEST(AsioTimerPriorityTest, HigherPriorityWaiterLetsTheHolderRunOnOneCpu) {
  const int cpu = LastAllowedCpu();
  ASSERT_GE(cpu, 0);
  net::io_context context;
  AsioTimerFactory factory(context);
  const std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
  const int low_priority = sched_get_priority_min(SCHED_FIFO);

  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> low_rounds{0};
  std::atomic<std::uint64_t> high_rounds{0};
  std::promise<int> low_ready;
  std::promise<int> high_ready;

  // Low: restarts a timing as fast as it can, inside the timer's lock most
  // of the time, and runs the loop for the cancellations.
  std::thread low([&] {
    const int error = PinAtFifo(cpu, low_priority);
    low_ready.set_value(error);
    if (error != 0) return;
    while (!go.load()) SleepMicros(100);
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 64; ++i) timer->Cancel(timer->Start(1h, {}, {}));
      context.poll();
      context.restart();
      low_rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // High: wakes every 50 us, preempting the low one wherever it is, often
  // while it holds the lock, and restarts a timing of its own.
  std::thread high([&] {
    const int error = PinAtFifo(cpu, low_priority + 1);
    high_ready.set_value(error);
    if (error != 0) return;
    while (!go.load()) SleepMicros(100);
    while (!stop.load(std::memory_order_relaxed)) {
      SleepMicros(50);
      timer->Cancel(timer->Start(1h, {}, {}));
      high_rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const int low_error = low_ready.get_future().get();
  const int high_error = high_ready.get_future().get();
  if (low_error != 0 || high_error != 0) {
    stop = true;
    go = true;
    low.join();
    high.join();
    GTEST_SKIP() << "SCHED_FIFO not permitted here: "
                 << std::strerror(low_error != 0 ? low_error : high_error);
  }

  // This thread watches from another CPU, at normal priority. A high
  // thread that stops making rounds for a second is stuck: both threads
  // are put back to normal scheduling so that the holder runs, and the
  // test can end.
  go = true;
  bool stuck = false;
  const auto end = std::chrono::steady_clock::now() + 500ms;
  std::uint64_t seen = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end || high_rounds.load() == 0) {
    std::this_thread::sleep_for(10ms);
    const std::uint64_t now_rounds = high_rounds.load();
    if (now_rounds != seen) {
      seen = now_rounds;
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > 1s) {
      stuck = true;
      break;
    }
  }
  if (stuck) {
    sched_param normal{};
    pthread_setschedparam(high.native_handle(), SCHED_OTHER, &normal);
    pthread_setschedparam(low.native_handle(), SCHED_OTHER, &normal);
  }
  stop = true;
  low.join();
  high.join();
  EXPECT_FALSE(stuck) << "the higher-priority thread made no progress for 1 s "
                         "while the lower-priority one could not run";
  EXPECT_GT(low_rounds.load(), 0u);
  EXPECT_GT(high_rounds.load(), 0u);
}

#endif  // defined(__linux__)

}  // namespace
