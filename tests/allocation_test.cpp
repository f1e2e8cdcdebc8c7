// What the library allocates: one block per created clock, one handler
// target per Start, nothing of Factory's own, only the text of formatting,
// nothing at all for parsing or a coarse reading; and what is left when an
// allocation fails (nothing).

#include <Lumeth/Time.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "CountingNew.h"
#include "TestModule.h"

namespace {

using namespace Lumeth::Time;
using LumethTest::RecordingTimer;
using LumethTest::TestFactory;
namespace Allocations = LumethTest::Allocations;

template <typename Operation>
std::int64_t AllocationsOf(Operation operation) {
  const std::int64_t before = Allocations::Count();
  operation();
  return Allocations::Count() - before;
}

// A callback too large for std::function's local storage: it allocates when
// it is built, and would again if Start copied it.
Callback LargeCallback(int* runs) {
  std::array<char, 64> padding{};
  return [runs, padding] { *runs += 1 + padding[0]; };
}

TEST(AllocationTest, EachCreationIsOneAllocation) {
  ClockFactory factory;
  std::shared_ptr<IClock> steady;
  std::shared_ptr<ISystemClock> wall;
  std::shared_ptr<IChronometer> chronometer;
  EXPECT_EQ(AllocationsOf([&] { steady = factory.CreateSteadyClock(); }), 1);
  EXPECT_EQ(AllocationsOf([&] { wall = factory.CreateSystemClock(); }), 1);
  EXPECT_EQ(AllocationsOf([&] { chronometer = factory.CreateChronometer(); }), 1);
  // Converting and copying the pointers allocates nothing more.
  EXPECT_EQ(AllocationsOf([&] {
              std::shared_ptr<IClock> as_clock = wall;
              std::shared_ptr<IClock> moved = std::move(as_clock);
            }),
            0);
}

TEST(AllocationTest, StartIsOneAllocationWhateverTheCallbacksHold) {
  RecordingTimer timer;
  int runs = 0;
  for (int large = 0; large < 2; ++large) {
    SCOPED_TRACE(large ? "large callbacks" : "small callbacks");
    Callback first = large ? LargeCallback(&runs) : Callback([&] { ++runs; });
    Callback second = large ? LargeCallback(&runs) : Callback([&] { ++runs; });
    EXPECT_EQ(AllocationsOf([&] {
                static_cast<IDeadlineTimer&>(timer).Start(TimePoint(), std::move(first),
                                                          std::move(second));
              }),
              1);
    Callback third = large ? LargeCallback(&runs) : Callback([&] { ++runs; });
    EXPECT_EQ(AllocationsOf([&] {
                static_cast<IDurationTimer&>(timer).Start(Duration(), std::move(third),
                                                          Callback());
              }),
              1);
    EXPECT_EQ(AllocationsOf([&] { timer.handler(ITimer::FinishReason::Expired); }), 0);
  }
  EXPECT_EQ(runs, 2);
}

TEST(AllocationTest, FactoryAddsNothingBeyondTheClock) {
  TestFactory factory;
  std::shared_ptr<IDeadlineTimer> timer;
  // The clock, and the hook's timer.
  EXPECT_EQ(AllocationsOf([&] { timer = factory.CreateSteadyDeadlineTimer(); }), 2);
  EXPECT_EQ(AllocationsOf([&] { timer = factory.CreateSystemDeadlineTimer(); }), 2);
  factory.hook_returns_empty = true;
  EXPECT_EQ(AllocationsOf([&] { timer = factory.CreateSteadyDeadlineTimer(); }), 1);
  EXPECT_EQ(AllocationsOf([&] { timer = factory.CreateSystemDeadlineTimer(); }), 1);
}

// Fails each allocation of `operation` in turn. At every failure point
// std::bad_alloc comes out and nothing stays allocated; `check_failed` sees
// what the operation left. Returns how many failure points there were.
int SweepFailures(const std::function<void()>& operation,
                  const std::function<void(std::int64_t)>& check_failed) {
  for (std::int64_t n = 1; n < 100; ++n) {
    const std::int64_t outstanding = Allocations::Outstanding();
    bool threw = false;
    Allocations::FailAt(n);
    try {
      operation();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool failed = Allocations::Failed();
    Allocations::FailAt(0);
    EXPECT_EQ(threw, failed) << "at allocation " << n;
    EXPECT_EQ(Allocations::Outstanding(), outstanding)
        << "left allocated after failing allocation " << n;
    if (!failed) return static_cast<int>(n - 1);
    check_failed(n);
    // The next call succeeds.
    EXPECT_NO_THROW(operation());
  }
  ADD_FAILURE() << "the operation never completed";
  return -1;
}

TEST(AllocationTest, ACreationThatRunsOutOfMemoryLeavesNothing) {
  ClockFactory factory;
  const auto nothing = [](std::int64_t) {};
  EXPECT_EQ(SweepFailures([&] { factory.CreateSteadyClock(); }, nothing), 1);
  EXPECT_EQ(SweepFailures([&] { factory.CreateSystemClock(); }, nothing), 1);
  EXPECT_EQ(SweepFailures([&] { factory.CreateChronometer(); }, nothing), 1);
}

TEST(AllocationTest, AStartThatRunsOutOfMemoryNeverReachesDoStart) {
  RecordingTimer timer;
  int runs = 0;
  int starts_before = 0;
  const auto start = [&] {
    starts_before = timer.starts;
    static_cast<IDeadlineTimer&>(timer).Start(TimePoint(), LargeCallback(&runs),
                                              LargeCallback(&runs));
    timer.handler = nullptr;
  };
  // Building the two large callbacks allocates too; each failure point is
  // checked the same way.
  const int points =
      SweepFailures(start, [&](std::int64_t) { EXPECT_EQ(timer.starts, starts_before); });
  EXPECT_EQ(points, 3);

  // With callbacks small enough to need no allocation of their own, the
  // handler is the one failure point.
  const auto start_small = [&] {
    starts_before = timer.starts;
    static_cast<IDurationTimer&>(timer).Start(
        Duration(), [&runs] { ++runs; }, Callback());
    timer.handler = nullptr;
  };
  EXPECT_EQ(
      SweepFailures(start_small, [&](std::int64_t) { EXPECT_EQ(timer.starts, starts_before); }),
      1);
}

TEST(AllocationTest, ADeadlineTimerOperationThatRunsOutOfMemoryLeavesNothing) {
  TestFactory factory;
  for (const bool system : {false, true}) {
    SCOPED_TRACE(system ? "system" : "steady");
    int hook_calls_before = 0;
    const auto create = [&] {
      hook_calls_before = factory.hook_calls;
      if (system) {
        factory.CreateSystemDeadlineTimer();
      } else {
        factory.CreateSteadyDeadlineTimer();
      }
    };
    // 1: the clock, so the hook is never called; 2: the hook's timer, and
    // the clock is released before bad_alloc reaches the caller.
    const int points = SweepFailures(create, [&](std::int64_t n) {
      EXPECT_EQ(factory.hook_calls, hook_calls_before + (n == 1 ? 0 : 1));
      EXPECT_TRUE(factory.clock_seen.expired());
    });
    EXPECT_EQ(points, 2);
  }
}

TEST(AllocationTest, FormattingAllocatesOnlyTheResult) {
  const struct {
    std::int64_t micros;
  } kCases[] = {{0},
                {1'500'000},
                {std::numeric_limits<std::int64_t>::min()},
                {std::numeric_limits<std::int64_t>::max()},
                {-1}};
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.micros);
    std::string text;
    const std::int64_t formatting =
        AllocationsOf([&] { text = FormatDuration(Duration(row.micros)); });
    EXPECT_EQ(formatting, AllocationsOf([&] { std::string copy(text.data(), text.size()); }));
    const std::int64_t utc =
        AllocationsOf([&] { text = FormatUtc(TimePoint(Duration(row.micros))); });
    EXPECT_EQ(utc, AllocationsOf([&] { std::string copy(text.data(), text.size()); }));
    EXPECT_EQ(utc, 1);  // longer than any string's own storage
  }
  // Out of memory: std::bad_alloc, and nothing left behind.
  const std::int64_t outstanding = Allocations::Outstanding();
  Allocations::FailAt(1);
  EXPECT_THROW(FormatUtc(TimePoint()), std::bad_alloc);
  Allocations::FailAt(0);
  EXPECT_EQ(Allocations::Outstanding(), outstanding);
}

TEST(AllocationTest, ParsingAndCoarseReadsAllocateNothing) {
  const char* const kTexts[] = {"2562047788h0m54.775807s",
                                "1.5h",
                                "1h1h",
                                "",
                                "+294247-01-10T04:00:54.775807Z",
                                "2016-12-31T23:59:60.5+01:00",
                                "2026-01-01T00:00:00.1234567890Z"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AllocationsOf([&] { static_cast<void>(ParseDuration(text)); }), 0);
    EXPECT_EQ(AllocationsOf([&] { static_cast<void>(ParseUtc(text)); }), 0);
  }
  const CoarseSteadyClock steady;
  const CoarseSystemClock wall;
  const CoarseChronometer chronometer;
  EXPECT_EQ(AllocationsOf([&] {
              static_cast<void>(steady.Now());
              static_cast<void>(wall.Now());
              static_cast<void>(chronometer.GetCurrentTimeStamp());
              static_cast<void>(CoarseSteadyClock::Resolution());
              static_cast<void>(CoarseSystemClock::Resolution());
            }),
            0);
  CoarseClockFactory factory;
  std::shared_ptr<IClock> clock;
  std::shared_ptr<ISystemClock> system;
  std::shared_ptr<IChronometer> elapsed;
  EXPECT_EQ(AllocationsOf([&] { clock = factory.CreateSteadyClock(); }), 1);
  EXPECT_EQ(AllocationsOf([&] { system = factory.CreateSystemClock(); }), 1);
  EXPECT_EQ(AllocationsOf([&] { elapsed = factory.CreateChronometer(); }), 1);
}

}  // namespace
