// Allocation accounting of the Asio timers: with every allocation in turn
// made to fail, a failure surfaces only as std::bad_alloc out of Start with
// nothing pending, or is absorbed by a Cancel that still cancels exactly;
// every timing that Start accepted finishes exactly once, and nothing
// leaks.

#include <Lumeth/Time/SteadyClock.h>
#include <Lumeth/Time/SystemClock.h>

#include "NetUnderTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "CountingNew.h"

namespace {

using namespace Lumeth::Time;
using AsioTimerFactory = TimerFactoryUnderTest;
using namespace std::chrono_literals;
namespace Allocations = LumethTest::Allocations;

// A clock at half the steady clock's speed: a timer on it wakes early and
// must wait again, which is the re-arming path.
class HalfSpeedClock : public IClock {
 public:
  TimePoint Now() const override { return m_start + (m_steady.Now() - m_start) / 2; }

 private:
  SteadyClock m_steady;
  TimePoint m_start = m_steady.Now();
};

constexpr int kStarts = 24;

struct Runs {
  std::array<int, kStarts> expired{};
  std::array<int, kStarts> cancelled{};
  std::array<bool, kStarts> accepted{};
};

// Starts, cancels, cancels wholesale, wakes (re-arming on a slow clock),
// destroys timers and runs the loop, with the allocation `fail_at` from the
// first Start on made to fail. Returns whether that failure happened.
bool Scenario(std::int64_t fail_at, Runs& runs) {
  net::io_context context;
  AsioTimerFactory factory(context);
  const auto slow_clock = std::make_shared<HalfSpeedClock>();
  std::shared_ptr<IDeadlineTimer> steady = factory.CreateSteadyDeadlineTimer();
  std::shared_ptr<IDeadlineTimer> wall = factory.CreateSystemDeadlineTimer();
  std::shared_ptr<IDeadlineTimer> slow = factory.CreateDeadlineTimer(slow_clock);
  std::shared_ptr<IDurationTimer> duration = factory.CreateDurationTimer();
  const TimePoint steady_now = SteadyClock().Now();
  const TimePoint wall_now = SystemClock().Now();
  std::vector<Callback> on_expired;
  std::vector<Callback> on_cancelled;
  for (int i = 0; i < kStarts; ++i) {
    on_expired.push_back([&runs, i] { ++runs.expired[static_cast<std::size_t>(i)]; });
    on_cancelled.push_back([&runs, i] { ++runs.cancelled[static_cast<std::size_t>(i)]; });
  }
  std::array<TimerId*, kStarts> ids{};

  Allocations::FailAt(fail_at);
  for (int i = 0; i < kStarts; ++i) {
    const auto n = static_cast<std::size_t>(i);
    try {
      switch (i % 4) {
        case 0:
          ids[n] = steady->Start(steady_now + Duration(i % 8 == 0 ? 0 : 1'000 - i),
                                 std::move(on_expired[n]), std::move(on_cancelled[n]));
          break;
        case 1:
          ids[n] = wall->Start(wall_now + 500us, std::move(on_expired[n]),
                               std::move(on_cancelled[n]));
          break;
        case 2:
          ids[n] = slow->Start(slow_clock->Now() + 2ms - Duration(i), std::move(on_expired[n]),
                               std::move(on_cancelled[n]));
          break;
        default:
          ids[n] = duration->Start(i % 8 == 3 ? 1h : 300us, std::move(on_expired[n]),
                                   std::move(on_cancelled[n]));
          break;
      }
      runs.accepted[n] = true;
    } catch (const std::bad_alloc&) {
    }
  }
  for (int i = 0; i < kStarts; i += 5) steady->Cancel(ids[static_cast<std::size_t>(i)]);
  duration->CancelAll();
  context.run_for(1ms);
  wall.reset();
  context.run_for(5ms);
  steady.reset();
  slow.reset();
  duration.reset();
  context.run();
  const bool failed = Allocations::Failed();
  Allocations::FailAt(0);
  return failed;
}

TEST(AsioTimerAllocationTest, AFailedAllocationLosesNoTimingAndLeaksNothing) {
  for (std::int64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    Runs runs;
    const std::int64_t outstanding = Allocations::Outstanding();
    const bool failed = Scenario(fail_at, runs);
    EXPECT_EQ(Allocations::Outstanding(), outstanding);
    for (std::size_t n = 0; n < kStarts; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(runs.expired[n] + runs.cancelled[n], runs.accepted[n] ? 1 : 0);
    }
    if (!failed) {
      // Past the last allocation: every Start was accepted.
      EXPECT_GT(fail_at, kStarts);
      break;
    }
    ASSERT_LT(fail_at, 10'000);
  }
}

// Cancels among many pending timings, each with its first allocation made
// to fail: a Cancel that cannot build the timer's index of tickets searches
// instead. Each still cancels its timing (never to fire), a second Cancel
// of it finds nothing, and every other timing fires.
TEST(AsioTimerAllocationTest, ACancelWithoutRoomForItsIndexStillCancelsExactly) {
  constexpr int kTimings = 300;
  struct Outcome {
    std::array<int, kTimings> expired{};
    std::array<int, kTimings> cancelled{};
    int absorbed = 0;
  };
  const auto run = [](std::int64_t fail_at, Outcome& outcome) {
    net::io_context context;
    AsioTimerFactory factory(context);
    const auto timer = factory.CreateDurationTimer();
    std::vector<TimerId*> ids;
    for (int i = 0; i < kTimings; ++i) {
      // Mostly rising, every third one earlier than those before it.
      const Duration delay = std::chrono::microseconds(i % 3 == 0 ? 2'000 : 2'000 + 10 * i);
      const auto n = static_cast<std::size_t>(i);
      ids.push_back(timer->Start(
          delay, [&outcome, n] { ++outcome.expired[n]; },
          [&outcome, n] { ++outcome.cancelled[n]; }));
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 1; i < kTimings; i += 4) order.push_back(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(27));
    for (const std::size_t i : order) {
      Allocations::FailAt(fail_at);
      const bool cancelled = timer->Cancel(ids[i]);
      if (Allocations::Failed()) ++outcome.absorbed;
      Allocations::FailAt(0);
      EXPECT_TRUE(cancelled);
    }
    // Now with room for the index.
    for (const std::size_t i : order) EXPECT_FALSE(timer->Cancel(ids[i]));
    context.run();
  };
  // Once without failures first: what the process makes once and keeps
  // (Asio's caches of memory per thread) is then there.
  Outcome unfailed;
  run(0, unfailed);
  EXPECT_EQ(unfailed.absorbed, 0);
  const std::int64_t outstanding = Allocations::Outstanding();
  Outcome failed;
  run(1, failed);
  EXPECT_EQ(Allocations::Outstanding(), outstanding);
  EXPECT_GE(failed.absorbed, 20);
  for (const Outcome* outcome : {&unfailed, &failed}) {
    for (std::size_t i = 0; i < kTimings; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(outcome->cancelled[i], i % 4 == 1 ? 1 : 0);
      ASSERT_EQ(outcome->expired[i], i % 4 == 1 ? 0 : 1);
    }
  }
}

// Once Start has returned, nothing on the way to the handler allocates: no
// arming, re-arming, cancelling or delivery (a Cancel builds the timer's
// index of ids at most once in its life; a warm timer has built it if it
// ever needs it).
TEST(AsioTimerAllocationTest, OnlyStartAllocatesOnceTheTimerIsWarm) {
  net::io_context context;
  AsioTimerFactory factory(context);
  const auto clock = std::make_shared<HalfSpeedClock>();
  const auto slow = factory.CreateDeadlineTimer(clock);
  const auto duration = factory.CreateDurationTimer();
  int finished = 0;
  const auto round = [&] {
    for (int i = 0; i < 64; ++i) {
      slow->Start(clock->Now() + 1ms, [&] { ++finished; }, {});
      TimerId* id = duration->Start(i % 2 == 0 ? 1h : 200us, {}, [&] { ++finished; });
      if (i % 2 == 0) duration->Cancel(id);
    }
    duration->CancelAll();
  };
  round();
  context.run();
  context.restart();
  const std::int64_t before = Allocations::Count();
  round();
  const std::int64_t started = Allocations::Count();
  context.run();
  EXPECT_EQ(started - before, 128);  // one handler per Start
  EXPECT_EQ(Allocations::Count(), started);
  EXPECT_EQ(finished, 256);
}

}  // namespace
