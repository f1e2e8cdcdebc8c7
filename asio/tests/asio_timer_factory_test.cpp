// Timers on a real io_context, run on one thread and on several: order,
// counts and lower bounds of time, never an exact time.

#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/SteadyClock.h>
#include <Lumeth/Time/SystemClock.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Asio::AsioTimerFactory;
using namespace std::chrono_literals;

// An io_context run by `threads` threads until the test ends.
class Loop {
 public:
  explicit Loop(int threads) : m_work(asio::make_work_guard(m_context)) {
    for (int t = 0; t < threads; ++t) {
      m_threads.emplace_back([this] { m_context.run(); });
    }
  }
  ~Loop() { Stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& context() { return m_context; }
  bool RunsOnLoop() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(m_threads.begin(), m_threads.end(),
                       [&](const std::thread& t) { return t.get_id() == self; });
  }
  // Lets the loop finish what is queued and joins its threads.
  void Stop() {
    m_work.reset();
    for (auto& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  asio::io_context m_context;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::vector<std::thread> m_threads;
};

// Counts finishes by timing and reason, and lets a test wait for them.
class Outcomes {
 public:
  Callback On(int timing, bool expired, const Loop* loop = nullptr) {
    return [this, timing, expired, loop] {
      const std::lock_guard<std::mutex> lock(m_mutex);
      (expired ? m_expired : m_cancelled)[timing] += 1;
      m_order.push_back(timing);
      if (loop != nullptr && !loop->RunsOnLoop()) ++m_off_loop;
    };
  }
  // Waits (up to a generous bound) until `count` finishes were seen.
  bool WaitFor(std::size_t count) {
    for (int i = 0; i < 10'000; ++i) {
      {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_order.size() >= count) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  int Expired(int timing) { return Get(m_expired, timing); }
  int Cancelled(int timing) { return Get(m_cancelled, timing); }
  std::vector<int> Order() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_order;
  }
  int OffLoop() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_off_loop;
  }

 private:
  int Get(std::map<int, int>& counts, int timing) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return counts[timing];
  }
  std::mutex m_mutex;
  std::map<int, int> m_expired;
  std::map<int, int> m_cancelled;
  std::vector<int> m_order;
  int m_off_loop = 0;
};

class AsioTimerTest : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Threads, AsioTimerTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::to_string(param.param) + "Threads";
                         });

// On one thread the handlers run in deadline order. On several they may
// run concurrently, so that order is not the order they are seen in; each
// still runs once, on the loop, no earlier than its deadline.
TEST_P(AsioTimerTest, ManyTimingsExpireAtTheirDeadlinesOnTheLoop) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  const auto timer = factory.CreateSteadyDeadlineTimer();
  const SteadyClock steady;
  const TimePoint start = steady.Now();
  constexpr int kTimings = 50;
  Outcomes outcomes;
  std::atomic<int> early{0};
  for (int i = 0; i < kTimings; ++i) {
    // Deadlines 2 ms apart, started out of order.
    const int slot = (i * 17) % kTimings;
    const TimePoint deadline = start + 5ms + slot * 2ms;
    const Callback expired = outcomes.On(slot, true, &loop);
    timer->Start(deadline, [&, deadline, expired] {
      if (steady.Now() < deadline) ++early;
      expired();
    }, outcomes.On(slot, false, &loop));
  }
  ASSERT_TRUE(outcomes.WaitFor(kTimings));
  if (GetParam() == 1) {
    const std::vector<int> order = outcomes.Order();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
  for (int i = 0; i < kTimings; ++i) {
    EXPECT_EQ(outcomes.Expired(i), 1) << i;
    EXPECT_EQ(outcomes.Cancelled(i), 0) << i;
  }
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(outcomes.OffLoop(), 0);
}

TEST_P(AsioTimerTest, PassedDeadlinesAndZeroDurationsExpireAtOnce) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  Outcomes outcomes;
  const auto deadline_timer = factory.CreateSteadyDeadlineTimer();
  const auto duration_timer = factory.CreateDurationTimer();
  deadline_timer->Start(TimePoint::min(), outcomes.On(0, true), outcomes.On(0, false));
  deadline_timer->Start(SteadyClock().Now() - 1s, outcomes.On(1, true), outcomes.On(1, false));
  duration_timer->Start(Duration::zero(), outcomes.On(2, true), outcomes.On(2, false));
  duration_timer->Start(Duration::min(), outcomes.On(3, true), outcomes.On(3, false));
  ASSERT_TRUE(outcomes.WaitFor(4));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outcomes.Expired(i), 1) << i;
}

TEST_P(AsioTimerTest, ADurationPassesOnTheSteadyClock) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  Outcomes outcomes;
  const auto timer = factory.CreateDurationTimer();
  const Chronometer chronometer;
  Duration elapsed{};
  timer->Start(20ms, [&] {
    elapsed = chronometer.GetCurrentTimeStamp();
    outcomes.On(0, true)();
  }, outcomes.On(0, false));
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_EQ(outcomes.Expired(0), 1);
  EXPECT_GE(elapsed, 20ms);
}

TEST_P(AsioTimerTest, CancelBeforeAndAfterExpiry) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  Outcomes outcomes;
  const auto timer = factory.CreateDurationTimer();
  TimerId* far = timer->Start(1h, outcomes.On(0, true, &loop), outcomes.On(0, false, &loop));
  TimerId* near = timer->Start(1ms, outcomes.On(1, true), outcomes.On(1, false));
  EXPECT_TRUE(timer->Cancel(far));
  EXPECT_FALSE(timer->Cancel(far));
  ASSERT_TRUE(outcomes.WaitFor(2));
  EXPECT_FALSE(timer->Cancel(near));  // already expired
  // A later timing takes over what the finished ones held; their ids still
  // name nothing.
  TimerId* later = timer->Start(1h, outcomes.On(2, true), outcomes.On(2, false));
  EXPECT_FALSE(timer->Cancel(near));
  EXPECT_FALSE(timer->Cancel(far));
  EXPECT_TRUE(timer->Cancel(later));
  ASSERT_TRUE(outcomes.WaitFor(3));
  EXPECT_EQ(outcomes.Cancelled(0), 1);
  EXPECT_EQ(outcomes.Expired(0), 0);
  EXPECT_EQ(outcomes.Expired(1), 1);
  EXPECT_EQ(outcomes.Cancelled(2), 1);
  EXPECT_EQ(outcomes.OffLoop(), 0);
  // Ids the timer never gave out, or another timer's.
  const auto other = factory.CreateDurationTimer();
  TimerId* others = other->Start(1h, {}, {});
  EXPECT_FALSE(timer->Cancel(others));
  EXPECT_FALSE(timer->Cancel(nullptr));
}

TEST_P(AsioTimerTest, CancelAllAndDestructionFinishPendingTimingsAsCancelled) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  Outcomes outcomes;
  auto timer = factory.CreateSystemDeadlineTimer();
  const SystemClock wall;
  for (int i = 0; i < 3; ++i) {
    timer->Start(wall.Now() + 1h, outcomes.On(i, true, &loop), outcomes.On(i, false, &loop));
  }
  timer->CancelAll();
  ASSERT_TRUE(outcomes.WaitFor(3));
  for (int i = 3; i < 6; ++i) {
    timer->Start(wall.Now() + 1h, outcomes.On(i, true, &loop), outcomes.On(i, false, &loop));
  }
  timer.reset();
  ASSERT_TRUE(outcomes.WaitFor(6));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(outcomes.Cancelled(i), 1) << i;
    EXPECT_EQ(outcomes.Expired(i), 0) << i;
  }
  EXPECT_EQ(outcomes.OffLoop(), 0);
}

TEST_P(AsioTimerTest, AWallClockDeadlineIsReachedOnTheWallClock) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  Outcomes outcomes;
  const auto timer = factory.CreateSystemDeadlineTimer();
  const SystemClock wall;
  const TimePoint deadline = wall.Now() + 15ms;
  TimePoint fired{};
  timer->Start(deadline, [&] {
    fired = wall.Now();
    outcomes.On(0, true)();
  }, outcomes.On(0, false));
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_GE(fired, deadline);
}

// A clock of the test's own that runs at half the steady clock's speed: it
// falls behind, so a timer on it must wait again after its first waking.
class HalfSpeedClock : public IClock {
 public:
  TimePoint Now() const override {
    return m_start + (m_steady.Now() - m_start) / 2;
  }

 private:
  SteadyClock m_steady;
  TimePoint m_start = m_steady.Now();
};

TEST_P(AsioTimerTest, AClockThatFallsBehindIsWaitedForUntilItArrives) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  Outcomes outcomes;
  const auto clock = std::make_shared<HalfSpeedClock>();
  const auto timer = factory.CreateDeadlineTimer(clock);
  EXPECT_EQ(clock.use_count(), 2);  // the timer keeps a share
  const Chronometer chronometer;  // started before the deadline is read
  const TimePoint deadline = clock->Now() + 10ms;
  TimePoint fired{};
  Duration elapsed{};
  timer->Start(deadline, [&] {
    fired = clock->Now();
    elapsed = chronometer.GetCurrentTimeStamp();
    outcomes.On(0, true)();
  }, outcomes.On(0, false));
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_GE(fired, deadline);
  // 10 ms on a clock at half speed is 20 ms, less the microsecond its
  // halving may round away; one waking at 10 ms would be far short.
  EXPECT_GE(elapsed, 20ms - 2us);
  EXPECT_THROW(factory.CreateDeadlineTimer(nullptr), std::invalid_argument);
}

// A clock of the test's own whose third reading fails: the test's, the
// timer's at Start, then the timer's on its first waking.
class FailingOnceClock : public IClock {
 public:
  TimePoint Now() const override {
    if (m_reads.fetch_add(1) == 2) throw std::runtime_error("clock unavailable");
    return m_steady.Now();
  }

 private:
  SteadyClock m_steady;
  mutable std::atomic<int> m_reads{0};
};

TEST(AsioTimerClockTest, AClockThatThrowsOnWakingLeavesTheTimingPending) {
  asio::io_context context;
  AsioTimerFactory factory(context);
  const auto clock = std::make_shared<FailingOnceClock>();
  const auto timer = factory.CreateDeadlineTimer(clock);
  int expired = 0;
  int cancelled = 0;
  timer->Start(clock->Now() + 1ms, [&] { ++expired; }, [&] { ++cancelled; });
  EXPECT_THROW(context.run(), std::runtime_error);
  EXPECT_EQ(expired + cancelled, 0);
  context.restart();
  context.run();
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(cancelled, 0);
}

TEST_P(AsioTimerTest, StartingAndCancellingFromManyThreadsFinishesEachTimingOnce) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  const auto timer = factory.CreateDurationTimer();
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 500;
  std::vector<std::atomic<int>> expired(kThreads * kPerThread);
  std::vector<std::atomic<int>> cancelled(kThreads * kPerThread);
  std::vector<std::atomic<bool>> cancel_won(kThreads * kPerThread);
  std::atomic<std::size_t> finished{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kPerThread; ++i) {
        const std::size_t n = t * kPerThread + i;
        TimerId* id = timer->Start(
            Duration(n % 3 == 0 ? 0 : 500),
            [&, n] { expired[n].fetch_add(1); finished.fetch_add(1); },
            [&, n] { cancelled[n].fetch_add(1); finished.fetch_add(1); });
        if (n % 2 == 0) cancel_won[n] = timer->Cancel(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 10'000 && finished.load() < kThreads * kPerThread; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(finished.load(), kThreads * kPerThread);
  for (std::size_t n = 0; n < kThreads * kPerThread; ++n) {
    ASSERT_EQ(expired[n].load() + cancelled[n].load(), 1) << n;
    ASSERT_EQ(cancelled[n].load() == 1, cancel_won[n].load()) << n;
  }
}

// A timer keeps nothing of the io_context alive and the io_context keeps
// the handlers: once it is stopped and destroyed, no handler has run and
// every handler has been released (the tokens below are theirs).
TEST(AsioTimerLifetimeTest, NoHandlerRunsAfterTheContextIsGone) {
  std::atomic<int> runs{0};
  const auto token = std::make_shared<int>(0);
  {
    asio::io_context context;
    AsioTimerFactory factory(context);
    const auto armed = factory.CreateDurationTimer();
    const auto queued = factory.CreateSteadyDeadlineTimer();
    // One timing is armed on a waiting Asio timer...
    armed->Start(1h, [&, token] { ++runs; }, [&, token] { ++runs; });
    context.run_for(5ms);
    // ...one only queued, the io_context never running again.
    queued->Start(SteadyClock().Now() + 1h, [&, token] { ++runs; },
                  [&, token] { ++runs; });
    EXPECT_EQ(token.use_count(), 5);
    // Destroying the timers cancels both timings: their handlers are
    // posted, and the io_context is stopped and destroyed before it runs
    // them.
    context.stop();
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
