// Coroutine waits on manual time, driven step by step, and on an
// io_context. Compiled as C++20.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>
#include <vector>

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Chronometer.h>

#include <asio/io_context.hpp>
#endif

#include "EagerTask.h"

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::SleepFor;
using Lumeth::Time::Scheduling::SleepUntil;
using Lumeth::Time::Testing::ManualTimerFactory;

std::int64_t Micros(const IClock& clock) { return clock.Now().time_since_epoch().count(); }

Task SleepThreeTimes(IDurationTimer& timer, const IClock& clock, std::vector<std::int64_t>& woke,
                     std::vector<ITimer::FinishReason>& reasons) {
  for (int i = 0; i < 3; ++i) {
    reasons.push_back(co_await SleepFor(timer, Duration(10 * (i + 1))));
    woke.push_back(Micros(clock));
  }
}

Task SleepThreeTimesThenEnd(IDurationTimer& timer, std::vector<ITimer::FinishReason>& reasons) {
  reasons.push_back(co_await SleepFor(timer, Duration::zero()));
  reasons.push_back(co_await SleepFor(timer, Duration(10)));
  std::stop_source never;
  reasons.push_back(co_await SleepFor(timer, Duration::zero(), never.get_token()));
}

TEST(AwaitTest, ACoroutineResumesAtExactlyItsDeadlinesOnManualTime) {
  ManualTimerFactory factory;
  const auto clock = factory.CreateSteadyClock();
  const auto timer = factory.CreateDurationTimer();
  std::vector<std::int64_t> woke;
  std::vector<ITimer::FinishReason> reasons;
  Task task = SleepThreeTimes(*timer, *clock, woke, reasons);
  factory.Advance(Duration(9));
  EXPECT_TRUE(woke.empty());
  factory.Advance(Duration(1));
  EXPECT_EQ(woke, std::vector<std::int64_t>{10});
  factory.Advance(Duration(100));  // the second and third, each at its moment
  EXPECT_EQ(woke, (std::vector<std::int64_t>{10, 30, 60}));
  EXPECT_EQ(reasons, std::vector<ITimer::FinishReason>(3, ITimer::FinishReason::Expired));
  EXPECT_TRUE(task.done());
}

Task SleepUntilThen(IDeadlineTimer& timer, TimePoint deadline, ITimer::FinishReason& reason,
                    bool& resumed) {
  reason = co_await SleepUntil(timer, deadline);
  resumed = true;
}

TEST(AwaitTest, ACancelledWaitGivesCancelled) {
  ManualTimerFactory factory;
  auto timer = factory.CreateSteadyDeadlineTimer();
  ITimer::FinishReason reason = ITimer::FinishReason::Expired;
  bool resumed = false;
  Task task = SleepUntilThen(*timer, TimePoint(Duration(100)), reason, resumed);
  timer->CancelAll();  // resumes here, on this thread
  EXPECT_TRUE(resumed);
  EXPECT_EQ(reason, ITimer::FinishReason::Cancelled);
  EXPECT_TRUE(task.done());
}

Task SleepForThenRecord(IDurationTimer& timer, Duration duration,
                        std::vector<ITimer::FinishReason>& reasons) {
  reasons.push_back(co_await SleepFor(timer, duration));
}

Task SleepUntilThenRecord(IDeadlineTimer& timer, TimePoint deadline,
                          std::vector<ITimer::FinishReason>& reasons) {
  reasons.push_back(co_await SleepUntil(timer, deadline));
}

// A coroutine destroyed while it sleeps cancels its timing, and is never
// resumed, also where a cancellation was already under way (a resumed
// frame that was freed shows under ASan, and in the reasons recorded).
TEST(AwaitTest, ACoroutineDestroyedWhileItSleepsIsNeverResumed) {
  for (const auto delivery :
       {Testing::CancelDelivery::Immediate, Testing::CancelDelivery::Deferred}) {
    SCOPED_TRACE(static_cast<int>(delivery));
    ManualTimerFactory factory(TimePoint(), delivery);
    const auto duration_timer = factory.CreateDurationTimer();
    const auto deadline_timer = factory.CreateSteadyDeadlineTimer();
    std::vector<ITimer::FinishReason> reasons;
    {
      const Task sleeping = SleepForThenRecord(*duration_timer, Duration(10), reasons);
      const Task waiting =
          SleepUntilThenRecord(*deadline_timer, TimePoint(Duration(10)), reasons);
    }
    factory.Advance(Duration::zero());  // delivers what was cancelled
    EXPECT_EQ(factory.Pending(), 0u);
    factory.Advance(Duration(100));
    EXPECT_TRUE(reasons.empty());

    // Destroyed once CancelAll claimed the wait (Deferred: not yet
    // delivered), and once the timing fell due.
    {
      const Task sleeping = SleepForThenRecord(*duration_timer, Duration(10), reasons);
      duration_timer->CancelAll();
    }
    factory.Advance(Duration(100));
    const std::vector<ITimer::FinishReason> once_cancelled =
        delivery == Testing::CancelDelivery::Immediate
            ? std::vector<ITimer::FinishReason>{ITimer::FinishReason::Cancelled}
            : std::vector<ITimer::FinishReason>{};
    EXPECT_EQ(reasons, once_cancelled);
    {
      const Task sleeping = SleepForThenRecord(*duration_timer, Duration(10), reasons);
      factory.Advance(Duration(10));
    }
    EXPECT_EQ(reasons.size(), once_cancelled.size() + 1);
    EXPECT_EQ(factory.Pending(), 0u);
  }
}

Task StoppableSleeps(IDurationTimer& timer, std::stop_token token, int count,
                     std::vector<ITimer::FinishReason>& reasons, Duration each = Duration(10)) {
  for (int i = 0; i < count; ++i) reasons.push_back(co_await SleepFor(timer, each, token));
}

Task StoppableWait(IDeadlineTimer& timer, TimePoint deadline, std::stop_token token,
                   std::vector<ITimer::FinishReason>& reasons) {
  reasons.push_back(co_await SleepUntil(timer, deadline, token));
}

// A stop request cancels that one sleep, and nothing else on the timer; a
// token already stopped returns at once, with nothing started.
TEST(AwaitTest, AStopRequestCancelsThatOneSleep) {
  using Reasons = std::vector<ITimer::FinishReason>;
  constexpr auto kExpired = ITimer::FinishReason::Expired;
  constexpr auto kCancelled = ITimer::FinishReason::Cancelled;
  for (const auto delivery :
       {Testing::CancelDelivery::Immediate, Testing::CancelDelivery::Deferred}) {
    SCOPED_TRACE(static_cast<int>(delivery));
    ManualTimerFactory factory(TimePoint(), delivery);
    const auto timer = factory.CreateDurationTimer();
    const auto deadline_timer = factory.CreateSteadyDeadlineTimer();
    std::stop_source stopped;
    stopped.request_stop();
    Reasons at_once;
    const Task ready = StoppableSleeps(*timer, stopped.get_token(), 2, at_once);
    EXPECT_EQ(at_once, Reasons(2, kCancelled));
    EXPECT_TRUE(ready.done());
    EXPECT_EQ(factory.Pending(), 0u);

    std::stop_source first_source;
    std::stop_source second_source;
    Reasons first;
    Reasons second;
    Reasons waited;
    const Task one = StoppableSleeps(*timer, first_source.get_token(), 1, first);
    const Task other = StoppableSleeps(*timer, second_source.get_token(), 3, second);
    const Task until = StoppableWait(*deadline_timer, TimePoint(Duration(25)),
                                     first_source.get_token(), waited);
    factory.Advance(Duration(5));
    first_source.request_stop();  // the first sleep and the wait, not the other
    if (delivery == Testing::CancelDelivery::Deferred) {
      EXPECT_TRUE(first.empty());
      factory.Advance(Duration::zero());
    }
    EXPECT_EQ(first, Reasons{kCancelled});
    EXPECT_EQ(waited, Reasons{kCancelled});
    factory.Advance(Duration(5));
    EXPECT_EQ(second, Reasons{kExpired});
    second_source.request_stop();  // the second of its sleeps
    factory.Advance(Duration::zero());
    EXPECT_EQ(second,
              (Reasons{kExpired, kCancelled, kCancelled}));  // the third returned at once
    EXPECT_TRUE(other.done());
    EXPECT_EQ(factory.Pending(), 0u);

    // A frame destroyed while it sleeps, and then a stop request: nothing.
    std::stop_source late_source;
    Reasons abandoned;
    { const Task gone = StoppableSleeps(*timer, late_source.get_token(), 1, abandoned); }
    late_source.request_stop();
    factory.Advance(Duration(100));
    EXPECT_TRUE(abandoned.empty());
    EXPECT_EQ(factory.Pending(), 0u);
  }
}

// A stop requested on another thread just as the sleep falls due: one
// outcome, never both, and nothing left pending (under TSan, no race).
TEST(AwaitTest, AStopRacingTheExpiryGivesOneOutcome) {
  ManualTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  int expired = 0;
  int cancelled = 0;
  for (int round = 0; round < 500; ++round) {
    std::stop_source source;
    std::vector<ITimer::FinishReason> reasons;
    const Task sleeper = StoppableSleeps(*timer, source.get_token(), 1, reasons);
    std::thread stopper([&] { source.request_stop(); });
    factory.Advance(Duration(10));
    stopper.join();
    factory.Advance(Duration::zero());
    ASSERT_EQ(reasons.size(), 1u) << round;
    (reasons[0] == ITimer::FinishReason::Expired ? expired : cancelled) += 1;
    ASSERT_EQ(factory.Pending(), 0u) << round;
  }
  EXPECT_EQ(expired + cancelled, 500);
}

// A timer module of the test's own that finishes a timing of zero inside
// Start and destroys its handler before Start returns: the coroutine
// resumes (and may end) inside the co_await that started it.
class InlineDurationTimer : public IDurationTimer {
 public:
  bool Cancel(TimerId*) override { return false; }
  void CancelAll() override {}
  int started = 0;

 protected:
  TimerId* DoStart(const Duration& duration, FinishHandler handler) override {
    ++started;
    FinishHandler owned = std::move(handler);
    owned(duration <= Duration::zero() ? FinishReason::Expired : FinishReason::Cancelled);
    return nullptr;
  }
};

TEST(AwaitTest, AWaitFinishedInsideStartResumesAtOnce) {
  InlineDurationTimer timer;
  std::vector<ITimer::FinishReason> reasons;
  {
    const Task task = SleepThreeTimesThenEnd(timer, reasons);
    EXPECT_TRUE(task.done());
  }
  EXPECT_EQ(reasons, (std::vector<ITimer::FinishReason>{ITimer::FinishReason::Expired,
                                                        ITimer::FinishReason::Cancelled,
                                                        ITimer::FinishReason::Expired}));
  EXPECT_EQ(timer.started, 3);
}

#if defined(LUMETH_TIME_TEST_ASIO)
Task SleepOnLoop(IDurationTimer& timer, const IChronometer& chronometer, Duration& slept) {
  co_await SleepFor(timer, Duration(2'000));
  co_await SleepFor(timer, Duration(3'000));
  slept = chronometer.GetCurrentTimeStamp();
}

TEST(AwaitTest, ACoroutineSleepsOnAnIoContext) {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const auto timer = factory.CreateDurationTimer();
  const auto chronometer = factory.CreateChronometer();
  Duration slept{};
  Task task = SleepOnLoop(*timer, *chronometer, slept);
  context.run();
  EXPECT_TRUE(task.done());
  EXPECT_GE(slept, Duration(5'000));
}

// Destroyed while suspended on the Asio timers, pending and after
// CancelAll: nothing is left pending, so run() returns, and nothing
// resumes.
TEST(AwaitTest, ACoroutineDestroyedWhileItSleepsOnAnIoContextIsNeverResumed) {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const auto duration_timer = factory.CreateDurationTimer();
  const auto deadline_timer = factory.CreateSteadyDeadlineTimer();
  const auto clock = factory.CreateSteadyClock();
  std::vector<ITimer::FinishReason> reasons;
  {
    const Task sleeping = SleepForThenRecord(*duration_timer, std::chrono::hours(1), reasons);
    const Task waiting =
        SleepUntilThenRecord(*deadline_timer, clock->Now() + std::chrono::hours(1), reasons);
    const Task cancelled = SleepForThenRecord(*duration_timer, std::chrono::hours(1), reasons);
    duration_timer->CancelAll();
  }
  context.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(context.stopped());
  EXPECT_TRUE(reasons.empty());
}

// A stop requested from another thread ends a long sleep on an io_context,
// with Cancelled, on the loop.
TEST(AwaitTest, AStopRequestEndsASleepOnAnIoContext) {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const auto timer = factory.CreateDurationTimer();
  std::stop_source source;
  std::vector<ITimer::FinishReason> reasons;
  const Task sleeper =
      StoppableSleeps(*timer, source.get_token(), 1, reasons, std::chrono::hours(1));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    source.request_stop();
  });
  context.run_for(std::chrono::seconds(10));
  stopper.join();
  EXPECT_TRUE(context.stopped());
  EXPECT_EQ(reasons, std::vector<ITimer::FinishReason>{ITimer::FinishReason::Cancelled});
  EXPECT_TRUE(sleeper.done());
}
#endif

}  // namespace
