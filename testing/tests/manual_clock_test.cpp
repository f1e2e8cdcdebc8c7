/*
 * Tests ManualClock on its own, with no timers involved: when its reading changes, which moves it
 * refuses, how it converts to whole seconds, how copies behave and what concurrent readers see.
 * Times are written as microsecond counts through Micros. Several tests read through the interface
 * types, as code under test would.
 */
#include <Lumeth/Time/Testing/ManualClock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Testing::ManualClock;

TimePoint Micros(std::int64_t count) { return TimePoint(Duration(count)); }

TEST(ManualClockTest, MovesOnlyWhenTold) {
  ManualClock clock(Micros(1'000'000));
  const IClock& as_clock = clock;
  EXPECT_EQ(as_clock.Now(), Micros(1'000'000));
  EXPECT_EQ(as_clock.Now(), Micros(1'000'000));
  clock.Advance(Duration(1));
  EXPECT_EQ(as_clock.Now(), Micros(1'000'001));
  clock.Advance(Duration::zero());
  EXPECT_EQ(as_clock.Now(), Micros(1'000'001));
  // A wall clock can be set back.
  clock.Set(Micros(-5));
  EXPECT_EQ(as_clock.Now(), Micros(-5));
}

TEST(ManualClockTest, HasTheLibrarysWholeSecondConversions) {
  const ManualClock clock;
  const ISystemClock& wall = clock;
  // -1.999999 s becomes -1, so the conversion truncates toward zero; rounding down would give -2.
  EXPECT_EQ(wall.ToTimeT(Micros(-1'999'999)), -1);
  // This many seconds is 9,223,372,036,855,000,000 us, just above the int64 maximum of
  // 9,223,372,036,854,775,807, so the result saturates.
  EXPECT_EQ(wall.FromTimeT(9'223'372'036'855), TimePoint::max());
  EXPECT_EQ(wall.Now(), TimePoint());
}

TEST(ManualClockTest, RefusesToMoveBackwardsOrPastTheEnd) {
  ManualClock clock(Micros(10));
  try {
    clock.Advance(Duration(-1'500));
    FAIL() << "moved backwards";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("backwards (by -1.5ms)"), std::string::npos)
        << error.what();
  }
  // From one below the maximum, the first step lands exactly on it and is allowed; the second must
  // throw and leave the reading there.
  clock.Set(TimePoint::max() - Duration(1));
  clock.Advance(Duration(1));
  EXPECT_THROW(clock.Advance(Duration(1)), std::overflow_error);
  EXPECT_EQ(clock.Now(), TimePoint::max());
}

TEST(ManualClockTest, ACopyStartsFromTheSourcesTimeAndMovesOnItsOwn) {
  ManualClock clock(Micros(7));
  ManualClock copy(clock);
  copy.Advance(Duration(3));
  EXPECT_EQ(clock.Now(), Micros(7));
  EXPECT_EQ(copy.Now(), Micros(10));
  clock = copy;
  EXPECT_EQ(clock.Now(), Micros(10));
}

TEST(ManualClockTest, ThreadsReadWhileOneAdvances) {
  ManualClock clock;
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      TimePoint last = clock.Now();
      while (!done.load()) {
        const TimePoint now = clock.Now();
        // Counted in an atomic and checked on the main thread after the joins, when the total is
        // final.
        if (now < last) backwards.fetch_add(1);
        last = now;
      }
    });
  }
  for (int i = 0; i < 20'000; ++i) clock.Advance(Duration(1));
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(clock.Now(), Micros(20'000));
}

}  // namespace
