// The integer conversions behind SteadyClock::Now and SystemClock::Now
// and their coarse counterparts, driven with counter frequencies, tick
// lengths and readings other than this platform's; and the calendar behind
// FormatUtc and ParseUtc.

#include "Conversions.h"

#include "Calendar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using Lumeth::Time::detail::CounterToMicros;
using Lumeth::Time::detail::FileTimeToMicros;
using Lumeth::Time::detail::MillisToMicros;
using Lumeth::Time::detail::SplitCounterToMicros;
using Lumeth::Time::detail::StepNanosToMicros;
using Lumeth::Time::detail::TicksToMicros;
using Lumeth::Time::detail::TimespecToMicros;
using Lumeth::Time::detail::WrappingDifference;
namespace Calendar = Lumeth::Time::detail;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The whole result is available at compile time.
static_assert(CounterToMicros(7, 3) == 2'333'333, "");
static_assert(CounterToMicros(kMax, 1) == kMax, "");
static_assert(TicksToMicros<10>(-19) == -1, "");

TEST(CounterToMicrosTest, MatchesTheTruncatedQuotient) {
  const struct {
    std::int64_t counter, frequency, micros;
  } kCases[] = {
      // A 10 MHz counter.
      {0, 10'000'000, 0},
      {9, 10'000'000, 0},
      {10, 10'000'000, 1},
      {123'456'789'012'345, 10'000'000, 12'345'678'901'234},
      // 31.7 years of counting, well past where K * 1e6 overflows.
      {10'000'000'000'000'000, 10'000'000, 1'000'000'000'000'000},
      // Truncated, never rounded to the nearest.
      {7, 3, 2'333'333},
      // One count short of a second stays short of a second.
      {2'929'686, 2'929'687, 999'999},
      // 365 days and 123 counts of a 24 MHz counter.
      {756'864'000'000'123, 24'000'000, 31'536'000'000'005},
      // Nanoseconds: only the division by 1000 remains.
      {0, 1'000'000'000, 0},
      {999, 1'000'000'000, 0},
      {1'000, 1'000'000'000, 1},
      {1'234'567'891'234'567'891, 1'000'000'000, 1'234'567'891'234'567},
      // Negative readings keep their sign and truncate toward zero.
      {-9, 10'000'000, 0},
      {-10, 10'000'000, -1},
      {-1'999, 1'000'000'000, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.counter << " counts at " << c.frequency << " Hz");
    EXPECT_EQ(CounterToMicros(c.counter, c.frequency), c.micros);
  }
}

TEST(CounterToMicrosTest, StaysExactBeyondTheNanosecondForm) {
  // Past 292 years of counting, or above 9,223,372,037 Hz, the nanosecond
  // form would leave 64 bits; the result is still the exact quotient.
  const struct {
    std::int64_t counter, frequency, micros;
  } kCases[] = {
      // The last nanosecond readings: the form's whole seconds reach the
      // limit, the microseconds still fit.
      {kMax, 1'000'000'000, kMax / 1'000},
      {kMin, 1'000'000'000, kMin / 1'000},
      {9'223'372'036'000'000'000, 1'000'000'000, 9'223'372'036'000'000},
      // The largest frequency of the nanosecond form, and the next one.
      {9'223'372'036, 9'223'372'037, 999'999},
      {9'223'372'037, 9'223'372'038, 999'999},
      {kMax, 9'223'372'038, 999'999'999'875'834},
      // Counters faster than 9 GHz.
      {10'000'000'000, 10'000'000'000, 1'000'000},
      {kMax - 1, kMax, 999'999},
      {kMax, kMax, 1'000'000},
      {kMin, kMax, -1'000'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.counter << " counts at " << c.frequency << " Hz");
    EXPECT_EQ(CounterToMicros(c.counter, c.frequency), c.micros);
  }
}

TEST(CounterToMicrosTest, SaturatesWhereTheMicrosecondsDoNotFit) {
  const struct {
    std::int64_t counter, frequency, micros;
  } kCases[] = {
      {kMax, 1, kMax},
      {kMin, 1, kMin},
      {kMax, 999'999, kMax},
      {kMin, 999'999, kMin},
      // The last count that fits at 1 Hz, and the first that does not.
      {kMax / 1'000'000, 1, kMax / 1'000'000 * 1'000'000},
      {kMax / 1'000'000 + 1, 1, kMax},
      {kMin / 1'000'000, 1, kMin / 1'000'000 * 1'000'000},
      {kMin / 1'000'000 - 1, 1, kMin},
      // A frequency that is not positive gives the largest count.
      {0, 0, kMax},
      {1, 0, kMax},
      {kMin, -1, kMax},
      {kMax, kMin, kMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.counter << " counts at " << c.frequency << " Hz");
    EXPECT_EQ(CounterToMicros(c.counter, c.frequency), c.micros);
  }
}

// A reading already split (Windows' counter divided by its frequency) with
// a frequency that is not positive gets the answer CounterToMicros gives
// it, not a division by zero.
TEST(CounterToMicrosTest, ASplitReadingAtAFrequencyThatIsNotPositiveGivesTheLargestCount) {
  const struct {
    std::int64_t whole, rest, frequency;
  } kCases[] = {
      {0, 0, 0}, {1, 0, 0}, {kMax, 0, 0}, {kMin, 0, -1}, {5, 0, -7}, {kMax, 0, kMin},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.whole << " s and " << c.rest << " counts at "
                                      << c.frequency << " Hz");
    EXPECT_EQ(SplitCounterToMicros(c.whole, c.rest, c.frequency), kMax);
  }
}

TEST(TicksToMicrosTest, TruncatesHundredNanosecondTicksTowardZero) {
  const struct {
    std::int64_t ticks, micros;
  } kCases[] = {
      {0, 0},    {9, 0},    {10, 1},   {19, 1},           {-9, 0},
      {-10, -1}, {-11, -1}, {-19, -1}, {kMax, kMax / 10}, {kMin, kMin / 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.ticks << " ticks");
    EXPECT_EQ(TicksToMicros<10>(c.ticks), c.micros);
  }
}

TEST(TicksToMicrosTest, TruncatesNanosecondTicksTowardZero) {
  const struct {
    std::int64_t ticks, micros;
  } kCases[] = {
      {0, 0},
      {999, 0},
      {1'000, 1},
      {1'999, 1},
      {-999, 0},
      {-1'000, -1},
      {-1'999, -1},
      {1'600'000'000'123'456'789, 1'600'000'000'123'456},
      {kMax, kMax / 1'000},
      {kMin, kMin / 1'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.ticks << " ticks");
    EXPECT_EQ(TicksToMicros<1'000>(c.ticks), c.micros);
  }
}

TEST(WrappingDifferenceTest, WrapsAsTwosComplement) {
  const struct {
    std::int64_t a, b, difference;
  } kCases[] = {
      {5, 3, 2},       {3, 5, -2},       {kMax, kMin, -1}, {kMin, kMax, 1},
      {kMin, 1, kMax}, {kMax, -1, kMin}, {0, kMin, kMin},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.a << " - " << c.b);
    EXPECT_EQ(WrappingDifference(c.a, c.b), c.difference);
  }
}

TEST(PlatformReadingTest, TimespecsFileTimesAndTickCountsTruncateTowardZero) {
  const struct {
    std::int64_t seconds, nanos, micros;
  } kTimespecs[] = {
      {0, 0, 0},
      {0, 999, 0},
      {0, 1'000, 1},
      {1, 999'999'999, 1'999'999},
      {-1, 0, -1'000'000},
      {-1, 999'999'999, 0},   // -1 ns
      {-1, 999'999'000, -1},  // -1,000 ns
      {-2, 1, -1'999'999},    // -1.999999999 s
      {9'223'372'036'854, 775'807'000, kMax},
      {9'223'372'036'854, 775'808'000, kMax},  // saturated
      {-9'223'372'036'855, 224'192'000, kMin},
      {kMin, 0, kMin},
  };
  for (const auto& c : kTimespecs) {
    SCOPED_TRACE(::testing::Message() << c.seconds << " s " << c.nanos << " ns");
    EXPECT_EQ(TimespecToMicros(c.seconds, c.nanos), c.micros);
  }

  constexpr std::uint64_t kEpoch = 116'444'736'000'000'000;  // 1970 in 100-ns ticks from 1601
  const struct {
    std::uint64_t ticks;
    std::int64_t micros;
  } kFileTimes[] = {
      {kEpoch, 0},
      {kEpoch + 9, 0},
      {kEpoch + 10, 1},
      {kEpoch - 9, 0},
      {kEpoch - 10, -1},
      {kEpoch - 11, -1},
      {0, -11'644'473'600'000'000},  // 1601-01-01
      {~std::uint64_t{0}, (kMax - static_cast<std::int64_t>(kEpoch)) / 10},
  };
  for (const auto& c : kFileTimes) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(FileTimeToMicros(c.ticks), c.micros);
  }

  EXPECT_EQ(MillisToMicros(0), 0);
  EXPECT_EQ(MillisToMicros(15'625), 15'625'000);
  EXPECT_EQ(MillisToMicros(9'223'372'036'854'775), 9'223'372'036'854'775'000);
  EXPECT_EQ(MillisToMicros(9'223'372'036'854'776), kMax);
  EXPECT_EQ(MillisToMicros(~std::uint64_t{0}), kMax);
}

TEST(PlatformReadingTest, StepsRoundUpToWholeMicroseconds) {
  const struct {
    std::int64_t nanos, micros;
  } kCases[] = {
      {-1, 1},
      {0, 1},
      {1, 1},
      {1'000, 1},
      {1'001, 2},
      {4'000'000, 4'000},
      {15'625'000, 15'625},
      {999'999'999, 1'000'000},
      {kMax, kMax / 1'000 + 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(StepNanosToMicros(c.nanos), c.micros);
  }
}

// Day by day across the epoch, year 0 and the turns of 400-year cycles,
// and at the far ends: the dates are valid, consecutive, and read back.
TEST(CalendarTest, DaysAndDatesAreInverses) {
  const std::int64_t kStarts[] = {-800'000,     -719'528,        -146'097,
                                  -1,           10'957,          106'751'000,
                                  -106'752'000, 365'000'000'000, -365'000'000'000};
  for (const std::int64_t start : kStarts) {
    SCOPED_TRACE(start);
    Calendar::CivilDate last = Calendar::CivilFromDays(start - 1);
    for (std::int64_t days = start; days < start + 1'500; ++days) {
      const Calendar::CivilDate date = Calendar::CivilFromDays(days);
      ASSERT_GE(date.month, 1U);
      ASSERT_LE(date.month, 12U);
      ASSERT_GE(date.day, 1U);
      ASSERT_LE(date.day, Calendar::DaysInMonth(date.year, date.month));
      const bool next_day =
          date.year == last.year && date.month == last.month && date.day == last.day + 1;
      const bool next_month =
          date.day == 1 && last.day == Calendar::DaysInMonth(last.year, last.month) &&
          ((date.year == last.year && date.month == last.month + 1) ||
           (date.year == last.year + 1 && date.month == 1 && last.month == 12));
      ASSERT_TRUE(next_day || next_month) << days;
      ASSERT_EQ(Calendar::DaysFromCivil(date.year, date.month, date.day), days);
      last = date;
    }
  }
}

}  // namespace
