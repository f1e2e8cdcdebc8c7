// Coroutine waits on manual time, driven step by step, and on an
// io_context. Compiled as C++20.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <coroutine>
#include <exception>
#include <vector>

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Chronometer.h>

#include <asio/io_context.hpp>
#endif

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::SleepFor;
using Lumeth::Time::Scheduling::SleepUntil;
using Lumeth::Time::Testing::ManualTimerFactory;

// The smallest coroutine type: starts at once, and is destroyed by its
// owner (or at its end when the owner let go).
struct Task {
  struct promise_type {
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> handle) : m_handle(handle) {}
  Task(Task&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (m_handle) m_handle.destroy();
  }
  bool done() const { return m_handle.done(); }

 private:
  std::coroutine_handle<promise_type> m_handle;
};

std::int64_t Micros(const IClock& clock) { return clock.Now().time_since_epoch().count(); }

Task SleepThreeTimes(IDurationTimer& timer, const IClock& clock, std::vector<std::int64_t>& woke,
                     std::vector<ITimer::FinishReason>& reasons) {
  for (int i = 0; i < 3; ++i) {
    reasons.push_back(co_await SleepFor(timer, Duration(10 * (i + 1))));
    woke.push_back(Micros(clock));
  }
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

Task SleepUntilThen(IDeadlineTimer& timer, TimePoint deadline, ITimer::FinishReason& reason, bool& resumed) {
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
#endif

}  // namespace
