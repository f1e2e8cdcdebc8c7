// Many threads on shared library objects at once: creating, copying and
// releasing clocks, chronometers and deadline timers from one factory;
// reading one chronometer and one clock; copying and invoking one finish
// handler. Under ThreadSanitizer this shows that nothing in the library
// races. The threads start before any pointer is shared: the standard
// library skips atomic reference counting while a process has one thread.

#include <Lumeth/Time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "TestModule.h"

namespace {

using namespace Lumeth::Time;

constexpr int kThreads = 8;
constexpr int kRounds = 2'000;

// Runs `work(thread_index)` on kThreads threads, released together once
// `share` has run on the main thread with the threads already started.
template <typename Share, typename Work>
void RunTogether(Share share, Work work) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      work(t);
    });
  }
  share();
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
}

TEST(ThreadStressTest, OneFactoryServesManyThreads) {
  ClockFactory factory;
  std::atomic<int> failures{0};
  std::shared_ptr<IClock> shared_clock;
  std::shared_ptr<IChronometer> shared_chronometer;
  std::weak_ptr<IClock> weak_clock;
  RunTogether(
      [&] {
    shared_clock = factory.CreateSteadyClock();
    shared_chronometer = factory.CreateChronometer();
    weak_clock = shared_clock;
      },
      [&](int) {
    ClockFactory& clocks = factory;
    for (int i = 0; i < kRounds; ++i) {
      std::shared_ptr<IClock> steady = clocks.CreateSteadyClock();
      std::shared_ptr<ISystemClock> wall = clocks.CreateSystemClock();
      std::shared_ptr<IChronometer> chronometer = clocks.CreateChronometer();
      std::shared_ptr<IClock> copy = shared_clock;
      std::shared_ptr<IClock> locked = weak_clock.lock();
      if (!steady || !wall || !chronometer || !locked ||
          copy->Now() > shared_clock->Now() + Duration(60'000'000) ||
          shared_chronometer->GetCurrentTimeStamp() < Duration::zero()) {
        failures.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared_clock.use_count(), 1);
}

// A factory whose hook touches no state of its own, so that many threads may
// make deadline timers from one object.
class StatelessFactory : public Factory {
 public:
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override {
    return std::make_shared<LumethTest::RecordingTimer>();
  }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override {
    return std::make_shared<LumethTest::RecordingTimer>(nullptr, clock);
  }
};

TEST(ThreadStressTest, DeadlineTimersFromOneFactoryOnManyThreads) {
  StatelessFactory factory;
  std::shared_ptr<IDeadlineTimer> shared_timer;
  std::atomic<int> failures{0};
  RunTogether([&] { shared_timer = factory.CreateSystemDeadlineTimer(); },
              [&](int t) {
    TimerFactory& timers = factory;
    for (int i = 0; i < kRounds; ++i) {
      std::shared_ptr<IDeadlineTimer> timer =
          t % 2 == 0 ? timers.CreateSteadyDeadlineTimer() : timers.CreateSystemDeadlineTimer();
      std::shared_ptr<IDeadlineTimer> copy = shared_timer;
      auto* recording = dynamic_cast<LumethTest::RecordingTimer*>(timer.get());
      if (recording == nullptr || recording->clock.use_count() != 1 || !copy) {
        failures.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared_timer.use_count(), 1);
}

TEST(ThreadStressTest, OneFinishHandlerCopiedAndInvokedOnManyThreads) {
  LumethTest::RecordingTimer timer;
  std::atomic<int> expired{0};
  std::atomic<int> cancelled{0};
  FinishHandler shared;
  RunTogether(
      [&] {
    static_cast<IDeadlineTimer&>(timer).Start(
        TimePoint(), [&] { expired.fetch_add(1); }, [&] { cancelled.fetch_add(1); });
    shared = timer.handler;
      },
      [&](int t) {
    const FinishHandler& handler = shared;
    for (int i = 0; i < kRounds; ++i) {
      FinishHandler copy = handler;
      handler(ITimer::FinishReason::Expired);
      copy(t % 2 == 0 ? ITimer::FinishReason::Cancelled : ITimer::FinishReason::Expired);
    }
  });
  EXPECT_EQ(expired.load(), kThreads * kRounds + kThreads / 2 * kRounds);
  EXPECT_EQ(cancelled.load(), kThreads / 2 * kRounds);
}

}  // namespace
