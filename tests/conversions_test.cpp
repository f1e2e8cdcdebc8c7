// The integer conversions behind SteadyClock::Now and SystemClock::Now,
// driven with counter frequencies and tick lengths other than this
// platform's.

#include "Conversions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using Lumeth::Time::detail::CounterToMicros;
using Lumeth::Time::detail::TicksToMicros;
using Lumeth::Time::detail::WrappingDifference;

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
    SCOPED_TRACE(::testing::Message() << c.counter << " counts at "
                                      << c.frequency << " Hz");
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
    SCOPED_TRACE(::testing::Message() << c.counter << " counts at "
                                      << c.frequency << " Hz");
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
    SCOPED_TRACE(::testing::Message() << c.counter << " counts at "
                                      << c.frequency << " Hz");
    EXPECT_EQ(CounterToMicros(c.counter, c.frequency), c.micros);
  }
}

TEST(TicksToMicrosTest, TruncatesHundredNanosecondTicksTowardZero) {
  const struct {
    std::int64_t ticks, micros;
  } kCases[] = {
      {0, 0},   {9, 0},   {10, 1},  {19, 1},
      {-9, 0},  {-10, -1}, {-11, -1}, {-19, -1},
      {kMax, kMax / 10}, {kMin, kMin / 10},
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
      {0, 0},        {999, 0},       {1'000, 1},   {1'999, 1},
      {-999, 0},     {-1'000, -1},   {-1'999, -1},
      {1'600'000'000'123'456'789, 1'600'000'000'123'456},
      {kMax, kMax / 1'000}, {kMin, kMin / 1'000},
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
      {5, 3, 2},
      {3, 5, -2},
      {kMax, kMin, -1},
      {kMin, kMax, 1},
      {kMin, 1, kMax},
      {kMax, -1, kMin},
      {0, kMin, kMin},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.a << " - " << c.b);
    EXPECT_EQ(WrappingDifference(c.a, c.b), c.difference);
  }
}

}  // namespace
