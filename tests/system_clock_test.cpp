/*
 * Tests a SystemClock in two ways. Its readings are held between raw ones and inside a plausible
 * span of dates, and its conversions to and from whole seconds are checked against tables that
 * reach both ends of the 64-bit range. The last test joins the two by converting live readings on
 * several threads that share one clock.
 */
#include <Lumeth/Time/SystemClock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "RawClocks.h"
#include "ThreadedReads.h"

namespace {

using Lumeth::Time::Duration;
using Lumeth::Time::IClock;
using Lumeth::Time::ISystemClock;
using Lumeth::Time::SystemClock;
using Lumeth::Time::TimePoint;
using LumethTest::RawSystemMicros;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TimePoint Micros(std::int64_t count) { return TimePoint(Duration(count)); }

class SystemClockTest : public ::testing::Test {
 protected:
  SystemClock concrete_;
  // The tests call through the interface, so they exercise the virtual functions and need nothing
  // but const access.
  const ISystemClock& clock_ = concrete_;
};

TEST_F(SystemClockTest, NowLiesBetweenTwoRawReadings) {
  const IClock& as_clock = clock_;
  for (int i = 0; i < 1'000; ++i) {
    const std::int64_t before = RawSystemMicros();
    const std::int64_t now = as_clock.Now().time_since_epoch().count();
    const std::int64_t after = RawSystemMicros();
    // The wall clock may be set while this runs; it is not, in practice.
    ASSERT_LE(before, now);
    ASSERT_LE(now, after);
  }
}

TEST_F(SystemClockTest, NowCountsFromTheUnixEpoch) {
  // 2020-09-13 12:26:40 UTC and 2100-01-01 00:00:00 UTC.
  const std::int64_t seconds = clock_.ToTimeT(clock_.Now());
  EXPECT_GT(seconds, 1'600'000'000);
  EXPECT_LT(seconds, 4'102'444'800);
}

// Truncation drops the fraction on both sides of the epoch, so -1,999,999 microseconds gives -1,
// where rounding down would give -2.
TEST_F(SystemClockTest, ToTimeTTruncatesTowardZero) {
  const struct {
    std::int64_t micros, seconds;
  } kCases[] = {
      {0, 0},
      {999'999, 0},
      {1'000'000, 1},
      {1'999'999, 1},
      {1'600'000'000'123'456, 1'600'000'000},
      {-1, 0},
      {-999'999, 0},
      {-1'000'000, -1},
      {-1'000'001, -1},
      {-1'999'999, -1},
      // 10000-01-01 00:00:00 UTC.
      {253'402'300'800'000'000, 253'402'300'800},
      // The last counts whose 100-ns tick form fits in 64 bits.
      {922'337'203'685'477'580, 922'337'203'685},
      {-922'337'203'685'477'580, -922'337'203'685},
      // Beyond them the result is still the exact whole seconds.
      {922'337'203'685'477'581, 922'337'203'685},
      {999'999'999'999'999'999, 999'999'999'999},
      {kMax, 9'223'372'036'854},
      {kMin, -9'223'372'036'854},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.micros << " us");
    EXPECT_EQ(clock_.ToTimeT(Micros(c.micros)), c.seconds);
  }
}

// The limit is 9,223,372,036,854 whole seconds. Times a million, that leaves 775,807 microseconds
// of room, less than one more second, so the next value is pinned to kMax instead of wrapping to a
// negative time.
TEST_F(SystemClockTest, FromTimeTIsExactInRangeAndSaturatesBeyond) {
  const struct {
    std::int64_t seconds, micros;
  } kCases[] = {
      {0, 0},
      {1, 1'000'000},
      {-1, -1'000'000},
      {1'600'000'000, 1'600'000'000'000'000},
      // A moment of the year 2262, past the range of 64-bit nanoseconds.
      {9'223'372'037, 9'223'372'037'000'000},
      {9'223'372'036'854, 9'223'372'036'854'000'000},
      {-9'223'372'036'854, -9'223'372'036'854'000'000},
      // One second further either way no longer fits.
      {9'223'372'036'855, kMax},
      {-9'223'372'036'855, kMin},
      {kMax, kMax},
      {kMin, kMin},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.seconds << " s");
    EXPECT_EQ(clock_.FromTimeT(c.seconds), Micros(c.micros));
  }
}

// This direction loses nothing, because whole seconds have no fraction to drop, as long as they
// are within the range that FromTimeT does not clamp.
TEST_F(SystemClockTest, SecondsSurviveARoundTrip) {
  for (const std::int64_t seconds :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{253'402'300'800},
        std::int64_t{922'337'203'685}, std::int64_t{-922'337'203'685}}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(clock_.ToTimeT(clock_.FromTimeT(seconds)), seconds);
  }
}

TEST_F(SystemClockTest, TimePointsLoseTheirSubSecondPartTowardZero) {
  EXPECT_EQ(clock_.FromTimeT(clock_.ToTimeT(Micros(-1'500'000))), Micros(-1'000'000));
  EXPECT_EQ(clock_.FromTimeT(clock_.ToTimeT(Micros(1'500'000))), Micros(1'000'000));
}

TEST_F(SystemClockTest, ManyThreadsUseOneClock) {
  std::atomic<int> wrong{0};
  const int backwards = LumethTest::CountBackwardReadings(8, 20'000, [&] {
    const TimePoint now = clock_.Now();
    // Each thread's conversions are checked against the shared object.
    const std::int64_t seconds = clock_.ToTimeT(now);
    // Dropping the fraction of a time after 1970 can only move it earlier, so a later result means
    // a conversion went wrong. Before the epoch the opposite would hold.
    if (clock_.FromTimeT(seconds) > now) wrong.fetch_add(1);
    // Handing back seconds means that order is checked on the converted values.
    return seconds;
  });
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
