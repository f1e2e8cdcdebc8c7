// Timers on a real io_context, run on one thread and on several: order,
// counts and lower bounds of time, never an exact time.

#include <Lumeth/Time/CoarseClock.h>
#include <Lumeth/Time/CoarseClockFactory.h>
#include <Lumeth/Time/SteadyClock.h>
#include <Lumeth/Time/SystemClock.h>

#include "NetUnderTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace Lumeth::Time;
using AsioTimerFactory = TimerFactoryUnderTest;
using namespace std::chrono_literals;

// An io_context run by `threads` threads until the test ends.
class Loop {
 public:
  explicit Loop(int threads) : m_work(net::make_work_guard(m_context)) {
    for (int t = 0; t < threads; ++t) {
      m_threads.emplace_back([this] { m_context.run(); });
    }
  }
  ~Loop() { Stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  net::io_context& context() { return m_context; }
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
  net::io_context m_context;
  net::executor_work_guard<net::io_context::executor_type> m_work;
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
    timer->Start(
        deadline,
        [&, deadline, expired] {
      if (steady.Now() < deadline) ++early;
      expired();
        },
        outcomes.On(slot, false, &loop));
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
  timer->Start(
      20ms,
      [&] {
    elapsed = chronometer.GetCurrentTimeStamp();
    outcomes.On(0, true)();
      },
      outcomes.On(0, false));
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_EQ(outcomes.Expired(0), 1);
  EXPECT_GE(elapsed, 20ms);
}

TEST_P(AsioTimerTest, CancelBeforeAndAfterExpiry) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  Outcomes outcomes;
  const auto timer = factory.CreateDurationTimer();
  TimerId* distant = timer->Start(1h, outcomes.On(0, true, &loop), outcomes.On(0, false, &loop));
  TimerId* soon = timer->Start(1ms, outcomes.On(1, true), outcomes.On(1, false));
  EXPECT_TRUE(timer->Cancel(distant));
  EXPECT_FALSE(timer->Cancel(distant));
  ASSERT_TRUE(outcomes.WaitFor(2));
  EXPECT_FALSE(timer->Cancel(soon));  // already expired
  // A later timing takes over what the finished ones held; their ids still
  // name nothing.
  TimerId* later = timer->Start(1h, outcomes.On(2, true), outcomes.On(2, false));
  EXPECT_FALSE(timer->Cancel(soon));
  EXPECT_FALSE(timer->Cancel(distant));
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
  timer->Start(
      deadline,
      [&] {
    fired = wall.Now();
    outcomes.On(0, true)();
      },
      outcomes.On(0, false));
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_GE(fired, deadline);
}

// A clock of the test's own that runs at half the steady clock's speed: it
// falls behind, so a timer on it must wait again after its first waking.
class HalfSpeedClock : public IClock {
 public:
  TimePoint Now() const override { return m_start + (m_steady.Now() - m_start) / 2; }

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
  const Chronometer chronometer;    // started before the deadline is read
  const TimePoint deadline = clock->Now() + 10ms;
  TimePoint fired{};
  Duration elapsed{};
  timer->Start(
      deadline,
      [&] {
    fired = clock->Now();
    elapsed = chronometer.GetCurrentTimeStamp();
    outcomes.On(0, true)();
      },
      outcomes.On(0, false));
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_GE(fired, deadline);
  // 10 ms on a clock at half speed is 20 ms, less the microsecond its
  // halving may round away; one waking at 10 ms would be distant short.
  EXPECT_GE(elapsed, 20ms - 2us);
  EXPECT_THROW(factory.CreateDeadlineTimer(nullptr), std::invalid_argument);
}

// A factory given coarse clocks makes its deadline timers on them, and a
// deadline is judged by that clock: never early by it, however far the
// coarse clock lags the steady one (deadlines at several distances from
// its ticks).
TEST_P(AsioTimerTest, DeadlinesOnCoarseClocksAreNeverEarlyByThoseClocks) {
  Loop loop(GetParam());
  WithCoarseClocks<AsioTimerFactory> factory(loop.context());
  Outcomes outcomes;
  const CoarseSteadyClock coarse;
  const CoarseSystemClock coarse_wall;
  const auto steady_timer = factory.CreateSteadyDeadlineTimer();
  const auto wall_timer = factory.CreateSystemDeadlineTimer();
  constexpr int kTimings = 6;
  TimePoint deadlines[2 * kTimings];
  TimePoint fired[2 * kTimings];
  for (int i = 0; i < 2 * kTimings; ++i) {
    const bool wall = i >= kTimings;
    const IClock& clock = wall ? static_cast<const IClock&>(coarse_wall) : coarse;
    deadlines[i] = clock.Now() + std::chrono::microseconds(2'000 + 1'337 * (i % kTimings));
    (wall ? wall_timer : steady_timer)
        ->Start(
            deadlines[i],
            [&, i, wall] {
      fired[i] = wall ? coarse_wall.Now() : coarse.Now();
      outcomes.On(i, true)();
            },
            outcomes.On(i, false));
  }
  ASSERT_TRUE(outcomes.WaitFor(2 * kTimings));
  for (int i = 0; i < 2 * kTimings; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes.Expired(i), 1);
    EXPECT_GE(fired[i], deadlines[i]);
  }
}

// A coarse clock that counts its readings.
class CountingCoarseClock : public CoarseSteadyClock {
 public:
  TimePoint Now() const override {
    m_reads.fetch_add(1, std::memory_order_relaxed);
    return CoarseSteadyClock::Now();
  }
  int reads() const { return m_reads.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<int> m_reads{0};
};

// A deadline just past a coarse clock's reading is reached only at the
// clock's next step: a timer on it waits for that step once it finds the
// clock short, rather than waking again and again for the microseconds
// that remain. Readings per timing: Start's, the first waking's, and one
// or two more (a tick that runs late); waking every few microseconds
// would read the clock hundreds of times in a 4 ms step.
TEST_P(AsioTimerTest, ATimerOnACoarseClockReadsItAFewTimesPerTiming) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  const auto clock = std::make_shared<CountingCoarseClock>();
  const auto timer = factory.CreateDeadlineTimer(clock);
  const CoarseSteadyClock coarse;
  const Duration kPastTheReading[] = {Duration(1), Duration(20), Duration(200)};
  int timing = 0;
  for (const Duration past : kPastTheReading) {
    for (int repeat = 0; repeat < 3; ++repeat, ++timing) {
      SCOPED_TRACE(timing);
      Outcomes outcomes;
      const int before = clock->reads();
      const TimePoint deadline = coarse.Now() + past;
      timer->Start(deadline, outcomes.On(timing, true), outcomes.On(timing, false));
      ASSERT_TRUE(outcomes.WaitFor(1));
      EXPECT_EQ(outcomes.Expired(timing), 1);
      EXPECT_LE(clock->reads() - before, 6);
      EXPECT_GE(coarse.Now(), deadline);
    }
  }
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
  net::io_context context;
  AsioTimerFactory factory(context);
  const auto clock = std::make_shared<FailingOnceClock>();
  const auto timer = factory.CreateDeadlineTimer(clock);
  int expired = 0;
  int cancelled = 0;
  timer->Start(
      clock->Now() + 1ms, [&] { ++expired; }, [&] { ++cancelled; });
  EXPECT_THROW(context.run(), std::runtime_error);
  EXPECT_EQ(expired + cancelled, 0);
  context.restart();
  context.run();
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(cancelled, 0);
}

// A clock of the test's own that fails while the test says so.
class SwitchableClock : public IClock {
 public:
  TimePoint Now() const override {
    if (failing.load()) throw std::runtime_error("clock unavailable");
    return m_steady.Now();
  }
  std::atomic<bool> failing{false};

 private:
  SteadyClock m_steady;
};

// Cancelled timings need no reading of the clock: they are delivered, in
// the order cancelled, before the clock's exception leaves run().
TEST(AsioTimerClockTest, CancelledTimingsAreDeliveredWhileTheClockThrows) {
  net::io_context context;
  AsioTimerFactory factory(context);
  const auto clock = std::make_shared<SwitchableClock>();
  const auto timer = factory.CreateDeadlineTimer(clock);
  std::vector<int> cancelled;
  int expired = 0;
  const TimePoint now = clock->Now();
  TimerId* first = timer->Start(
      now + 1h, [&] { ++expired; }, [&] { cancelled.push_back(1); });
  TimerId* second = timer->Start(
      now + 2h, [&] { ++expired; }, [&] { cancelled.push_back(2); });
  timer->Start(
      now + 1ms, [&] { ++expired; }, [&] { cancelled.push_back(3); });
  clock->failing = true;
  ASSERT_TRUE(timer->Cancel(second));
  ASSERT_TRUE(timer->Cancel(first));
  EXPECT_THROW(context.run(), std::runtime_error);
  EXPECT_EQ(cancelled, (std::vector<int>{2, 1}));
  EXPECT_EQ(expired, 0);
  // The timing still pending waits for the clock, and is read for again.
  context.restart();
  EXPECT_THROW(context.run(), std::runtime_error);
  clock->failing = false;
  context.restart();
  context.run();
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(cancelled.size(), 2u);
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
            [&, n] {
          expired[n].fetch_add(1);
          finished.fetch_add(1);
            },
            [&, n] {
          cancelled[n].fetch_add(1);
          finished.fetch_add(1);
        });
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

// Many timings pending on one timer, cancelled in random order from four
// threads while the loop delivers those that fall due: lookups settle by
// search, build the timer's index while others start and finish, and then
// use it. Each timing still finishes once, cancelled exactly where its
// Cancel won.
TEST_P(AsioTimerTest, CancellingInRandomOrderFromManyThreadsFinishesEachTimingOnce) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  const auto timer = factory.CreateDurationTimer();
  constexpr std::size_t kTimings = 2'000;
  constexpr std::size_t kThreads = 4;
  std::vector<std::atomic<int>> finished_as(kTimings);  // 1 expired, 2 cancelled
  std::vector<std::atomic<bool>> cancel_won(kTimings);
  std::atomic<std::size_t> finished{0};
  std::vector<TimerId*> ids(kTimings);
  for (std::size_t n = 0; n < kTimings; ++n) {
    ids[n] = timer->Start(
        std::chrono::microseconds(200 + (n * 7'919) % 3'000),
        [&, n] {
      finished_as[n].fetch_add(1);
      finished.fetch_add(1);
        },
        [&, n] {
      finished_as[n].fetch_add(2);
      finished.fetch_add(1);
    });
  }
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::size_t> mine;
      for (std::size_t n = t; n < kTimings; n += kThreads) mine.push_back(n);
      std::shuffle(mine.begin(), mine.end(), std::mt19937(static_cast<unsigned>(t)));
      for (const std::size_t n : mine) cancel_won[n] = timer->Cancel(ids[n]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 10'000 && finished.load() < kTimings; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(finished.load(), kTimings);
  for (std::size_t n = 0; n < kTimings; ++n) {
    ASSERT_EQ(finished_as[n].load(), cancel_won[n].load() ? 2 : 1) << n;
  }
}

// Timers made, grown and destroyed on four threads at once, round after
// round, on one io_context, whose timers pass their node memory on to the
// timers made after them (some destroyed by the loop, as their last
// delivery ends): every timing of every round still finishes once, as
// cancelled exactly where its Cancel (or its timer's end) won.
TEST_P(AsioTimerTest, TimersMadeAndDestroyedOnManyThreadsFinishEveryTimingOnce) {
  Loop loop(GetParam());
  AsioTimerFactory factory(loop.context());
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kRounds = 12;
  constexpr std::size_t kPerRound = 300;  // past a few chunks' doubling
  constexpr std::size_t kTimings = kThreads * kRounds * kPerRound;
  std::vector<std::atomic<int>> finished_as(kTimings);  // 1 expired, 2 cancelled
  std::vector<std::atomic<bool>> cancel_won(kTimings);
  std::atomic<std::size_t> finished{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < kRounds; ++round) {
        auto timer = factory.CreateDurationTimer();
        for (std::size_t i = 0; i < kPerRound; ++i) {
          const std::size_t n = (t * kRounds + round) * kPerRound + i;
          TimerId* id = timer->Start(
              std::chrono::microseconds((n * 7'919) % (round % 2 == 0 ? 300 : 30'000)),
              [&, n] {
            finished_as[n].fetch_add(1);
            finished.fetch_add(1);
              },
              [&, n] {
            finished_as[n].fetch_add(2);
            finished.fetch_add(1);
          });
          if (i % 3 == 0) cancel_won[n] = timer->Cancel(id);
        }
        // Half the rounds end with timings pending: the timer's end cancels them.
        if (round % 2 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 10'000 && finished.load() < kTimings; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(finished.load(), kTimings);
  for (std::size_t n = 0; n < kTimings; ++n) {
    const int as = finished_as[n].load();
    ASSERT_TRUE(as == 1 || as == 2) << n;
    if (cancel_won[n].load()) {
      ASSERT_EQ(as, 2) << n;
    }
  }
}

// A timer keeps nothing of the io_context alive and the io_context keeps
// the handlers: once it is stopped and destroyed, no handler has run and
// every handler has been released (the tokens below are theirs).
TEST(AsioTimerLifetimeTest, NoHandlerRunsAfterTheContextIsGone) {
  std::atomic<int> runs{0};
  const auto token = std::make_shared<int>(0);
  {
    net::io_context context;
    AsioTimerFactory factory(context);
    const auto armed = factory.CreateDurationTimer();
    const auto queued = factory.CreateSteadyDeadlineTimer();
    // One timing is armed on a waiting Asio timer...
    armed->Start(
        1h, [&, token] { ++runs; }, [&, token] { ++runs; });
    context.run_for(5ms);
    // ...one only queued, the io_context never running again.
    queued->Start(
        SteadyClock().Now() + 1h, [&, token] { ++runs; }, [&, token] { ++runs; });
    EXPECT_EQ(token.use_count(), 5);
    // Destroying the timers cancels both timings: their handlers are
    // posted, and the io_context is stopped and destroyed before it runs
    // them.
    context.stop();
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(AsioTimerOrderTest, TimingsOnOneDeadlineRunInStartOrder) {
  net::io_context context;
  AsioTimerFactory factory(context);
  const auto timer = factory.CreateSteadyDeadlineTimer();
  const TimePoint deadline = SteadyClock().Now();
  std::vector<int> order;
  // Out-of-order deadlines between them, so that both the in-order path
  // and the heap hold timings of the one deadline.
  for (int i = 0; i < 300; ++i) {
    timer->Start(deadline, [&order, i] { order.push_back(i); }, {});
    if (i % 7 == 0) {
      timer->Start(deadline - Duration(i + 1), [&order] { order.push_back(-1); }, {});
    }
  }
  context.run();
  ASSERT_EQ(order.size(), 300u + 43u);
  std::vector<int> same_deadline;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] >= 0) same_deadline.push_back(order[i]);
    // Every earlier deadline runs before the first of the common one.
    if (i < 43) {
      EXPECT_EQ(order[i], -1) << i;
    }
  }
  std::vector<int> expected(300);
  for (int i = 0; i < 300; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(same_deadline, expected);
}

// Steady deadlines more than the steady clock's nanosecond range in the
// past (or future) keep their order: they are not folded into one.
TEST(AsioTimerOrderTest, DeadlinesBeyondTheNanosecondRangeKeepDeadlineOrder) {
  net::io_context context;
  AsioTimerFactory factory(context);
  const auto timer = factory.CreateSteadyDeadlineTimer();
  std::vector<int> order;
  const TimePoint deadlines[] = {TimePoint::min() + Duration(130), TimePoint::min(),
                                 TimePoint::min() + Duration(5)};
  for (int i = 0; i < 3; ++i) {
    timer->Start(deadlines[i], [&order, i] { order.push_back(i); }, {});
  }
  context.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

// CancelAll cancels in deadline order, then start order, and the handlers
// run in that order, after those of earlier Cancels: as on manual time.
TEST(AsioTimerOrderTest, CancelAllCancelsInDeadlineThenStartOrder) {
  net::io_context context;
  AsioTimerFactory factory(context);
  const auto timer = factory.CreateSteadyDeadlineTimer();
  const TimePoint base = SteadyClock().Now() + 1h;
  std::vector<int> order;
  const int deadlines[] = {30, 10, 20, 10, 40, 20};
  TimerId* first = nullptr;
  for (int i = 0; i < 6; ++i) {
    TimerId* id =
        timer->Start(base + Duration(deadlines[i]), {}, [&order, i] { order.push_back(i); });
    if (i == 4) first = id;
  }
  EXPECT_TRUE(timer->Cancel(first));
  timer->CancelAll();
  context.run();
  EXPECT_EQ(order, (std::vector<int>{4, 1, 3, 2, 5, 0}));
}

// Ids of finished timings name nothing, even once their place in the timer
// has been taken by later timings; ids are never null, and another timer's
// are refused.
TEST(AsioTimerIdTest, StaleAndForeignIdsAreRefused) {
  net::io_context context;
  AsioTimerFactory factory(context);
  const auto timer = factory.CreateDurationTimer();
  const auto other = factory.CreateDurationTimer();
  std::vector<TimerId*> finished;
  for (int i = 0; i < 100; ++i) {
    TimerId* id = timer->Start(Duration::zero(), {}, {});
    ASSERT_NE(id, nullptr);
    finished.push_back(id);
  }
  context.run();
  context.restart();
  std::vector<TimerId*> pending;
  for (int i = 0; i < 100; ++i) pending.push_back(timer->Start(1h, {}, {}));
  TimerId* others = other->Start(1h, {}, {});
  for (TimerId* id : finished) EXPECT_FALSE(timer->Cancel(id));
  EXPECT_FALSE(timer->Cancel(others));
  EXPECT_FALSE(other->Cancel(pending.front()));
  for (TimerId* id : pending) {
    EXPECT_EQ(std::count(finished.begin(), finished.end(), id), 0);
    EXPECT_TRUE(timer->Cancel(id));
  }
  EXPECT_TRUE(other->Cancel(others));
  context.run();
}

TEST(AsioTimerScaleTest, AMillionPendingTimingsAreCancelledAndDestroyed) {
  net::io_context context;
  AsioTimerFactory factory(context);
  auto timer = factory.CreateDurationTimer();
  constexpr int kTimings = 1'000'000;
  int expired = 0;
  int cancelled = 0;
  std::vector<TimerId*> ids;
  ids.reserve(kTimings);
  for (int i = 0; i < kTimings; ++i) {
    // Durations out of order, so the heap holds some of them.
    ids.push_back(timer->Start(
        1h + Duration((std::int64_t{i} * 7919) % 1000), [&] { ++expired; },
        [&] { ++cancelled; }));
  }
  for (int i = 0; i < kTimings; i += 2)
    ASSERT_TRUE(timer->Cancel(ids[static_cast<std::size_t>(i)]));
  timer.reset();  // cancels the other half
  context.run();
  EXPECT_EQ(cancelled, kTimings);
  EXPECT_EQ(expired, 0);
}

// A handler that throws: its exception comes out of run(), and the other
// due timings run when run() is called again.
TEST(AsioTimerExceptionTest, AThrowingHandlerLeavesTheRestToTheNextRun) {
  net::io_context context;
  AsioTimerFactory factory(context);
  const auto timer = factory.CreateDurationTimer();
  std::vector<int> order;
  timer->Start(Duration::zero(), [&] { order.push_back(0); }, {});
  timer->Start(
      Duration::zero(),
      [&] {
    order.push_back(1);
    throw std::runtime_error("handler failed");
      },
      {});
  timer->Start(Duration::zero(), [&] { order.push_back(2); }, {});
  TimerId* cancelled = timer->Start(1h, {}, [&] { order.push_back(3); });
  EXPECT_THROW(context.run(), std::runtime_error);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_TRUE(timer->Cancel(cancelled));
  context.restart();
  context.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A timer whose handlers keep starting timings due at once holds the loop
// thread for a bounded stretch only: other work of the io_context runs in
// between.
TEST(AsioTimerFairnessTest, HandlersThatKeepTheirTimerDueLetOtherWorkRun) {
  net::io_context context;
  AsioTimerFactory factory(context);
  const auto timer = factory.CreateDurationTimer();
  int runs = 0;
  int runs_before_other = -1;
  std::function<void()> again = [&] {
    if (++runs == 1) net::post(context, [&] { runs_before_other = runs; });
    if (runs_before_other < 0 && runs < 1'000'000) timer->Start(Duration::zero(), again, {});
  };
  timer->Start(Duration::zero(), again, {});
  context.run();
  EXPECT_GT(runs_before_other, 0);
  EXPECT_LT(runs_before_other, 10'000);
}

// Handlers that re-enter their timer: restart, cancel, and destroy it.
TEST(AsioTimerReentryTest, HandlersMayRestartCancelAndDestroyTheirTimer) {
  net::io_context context;
  AsioTimerFactory factory(context);
  std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
  int restarts = 0;
  int cancelled = 0;
  std::function<void()> again = [&] {
    if (++restarts < 5) timer->Start(Duration::zero(), again, {});
  };
  timer->Start(Duration::zero(), again, {});
  TimerId* distant = timer->Start(1h, {}, [&] { ++cancelled; });
  timer->Start(Duration::zero(), [&] { EXPECT_TRUE(timer->Cancel(distant)); }, {});
  context.run();
  EXPECT_EQ(restarts, 5);
  EXPECT_EQ(cancelled, 1);
  context.restart();
  // The last owner lets go inside the timer's own handler; the timings it
  // had pending still finish, as Cancelled.
  timer->Start(1h, {}, [&] { ++cancelled; });
  timer->Start(Duration::zero(), [&] { timer.reset(); }, {});
  context.run();
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(cancelled, 2);
}

// A connection that owns its timer, with handlers that own the connection,
// as with shared_from_this: when the io_context is destroyed, the handlers
// are destroyed without running, and with them the connection and its
// timer (the leak check of the sanitizer build sees what is left).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(AsioTimerFactory& factory, std::atomic<int>& alive)
      : m_timer(factory.CreateDurationTimer()), m_alive(alive) {
    ++m_alive;
  }
  ~Connection() { --m_alive; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  TimerId* Arm(Duration timeout) {
    auto self = shared_from_this();
    return m_timer->Start(
        timeout, [self] { self->m_runs++; }, [self] { self->m_runs++; });
  }
  IDurationTimer& timer() { return *m_timer; }
  int runs() const { return m_runs; }

 private:
  std::shared_ptr<IDurationTimer> m_timer;
  std::atomic<int>& m_alive;
  int m_runs = 0;
};

TEST(AsioTimerLifetimeTest, HandlersThatOwnTheirTimerAreFreedWithTheContext) {
  std::atomic<int> alive{0};
  {
    auto context = std::make_unique<net::io_context>();
    AsioTimerFactory factory(*context);
    {
      auto armed = std::make_shared<Connection>(factory, alive);
      armed->Arm(1h);
      context->run_for(2ms);  // this one's wait is armed with Asio
      auto pending = std::make_shared<Connection>(factory, alive);
      pending->Arm(1h);
      pending->Arm(2h);
      // Cancelled, but the io_context never runs again to deliver it.
      auto cancelled = std::make_shared<Connection>(factory, alive);
      cancelled->Arm(1h);
      cancelled->timer().CancelAll();
    }
    EXPECT_EQ(alive.load(), 3);
    context.reset();
    EXPECT_EQ(alive.load(), 0);
  }
}

// Timers the program still holds when the io_context is destroyed (a
// connection freed after its io_context): idle ones (never started, their
// timings delivered) as well as pending ones touch nothing of the
// io_context later, whether started, cancelled or destroyed then (the
// sanitizer build sees any use of Asio's freed services).
TEST(AsioTimerLifetimeTest, TimersHeldPastTheContextTouchNothingOfIt) {
  std::atomic<int> runs{0};
  std::vector<std::shared_ptr<IDurationTimer>> durations;
  std::vector<std::shared_ptr<IDeadlineTimer>> deadlines;
  {
    net::io_context context;
    AsioTimerFactory factory(context);
    AsioTimerFactory stranded(net::make_strand(context));
    for (AsioTimerFactory* f : {&factory, &stranded}) {
      durations.push_back(f->CreateDurationTimer());  // never started
      deadlines.push_back(f->CreateDeadlineTimer(std::make_shared<SystemClock>()));
      const auto delivered = f->CreateDurationTimer();
      delivered->Start(
          0us, [&] { ++runs; }, [&] { ++runs; });
      const auto cancelled = f->CreateSteadyDeadlineTimer();
      cancelled->Cancel(cancelled->Start(
          SteadyClock().Now() + 1h, [&] { ++runs; }, [&] { ++runs; }));
      const auto pending = f->CreateDurationTimer();
      pending->Start(
          1h, [&] { ++runs; }, [&] { ++runs; });
      durations.push_back(delivered);
      durations.push_back(pending);
      deadlines.push_back(cancelled);
    }
    // Until the four finished timings have run, however slow the machine
    // (valgrind); the pending ones stay pending.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (runs.load() < 4 && std::chrono::steady_clock::now() < give_up) {
      context.run_one_for(100ms);
    }
    EXPECT_EQ(runs.load(), 4);
  }
  for (const auto& timer : durations) {
    timer->CancelAll();
    EXPECT_FALSE(timer->Cancel(timer->Start(
        1us, [&] { ++runs; }, [&] { ++runs; })));
  }
  for (const auto& timer : deadlines) timer->CancelAll();
  durations.clear();
  deadlines.clear();
  EXPECT_EQ(runs.load(), 4);
}

// Timers started, cancelled, cancelled wholesale and destroyed from 8
// threads against 4 loop threads: every handler runs exactly once.
TEST(AsioTimerStressTest, EveryHandlerRunsOnceUnderContention) {
  Loop loop(4);
  AsioTimerFactory factory(loop.context());
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  constexpr int kPerRound = 100;
  constexpr int kTotal = kThreads * kRounds * kPerRound;
  std::vector<std::atomic<int>> runs(kTotal);
  std::atomic<int> finished{0};
  const auto shared = factory.CreateDurationTimer();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Half the rounds on a timer of this thread's, destroyed at the
        // end of the round; half on the timer all threads share.
        std::shared_ptr<IDurationTimer> own = factory.CreateDurationTimer();
        IDurationTimer& timer = r % 2 == 0 ? *own : *shared;
        for (int i = 0; i < kPerRound; ++i) {
          const int n = (t * kRounds + r) * kPerRound + i;
          const Callback done = [&, n] {
            runs[static_cast<std::size_t>(n)].fetch_add(1);
            finished.fetch_add(1);
          };
          TimerId* id = timer.Start(Duration(i % 4 == 0 ? 0 : 300 + i), done, done);
          if (i % 3 == 0) timer.Cancel(id);
        }
        if (r % 4 == 0) own->CancelAll();
        own.reset();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 20'000 && finished.load() < kTotal; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(finished.load(), kTotal);
  for (int n = 0; n < kTotal; ++n) ASSERT_EQ(runs[static_cast<std::size_t>(n)].load(), 1) << n;
}

}  // namespace
