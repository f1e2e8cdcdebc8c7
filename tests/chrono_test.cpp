// The conversions between the library's time points and std::chrono's
// clocks: against the 128-bit reference in every unit, at the ends of the
// range, and against real readings of both clocks.

#include <Lumeth/Time/Chrono.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <ratio>
#include <vector>

#include <Lumeth/Time/SteadyClock.h>
#include <Lumeth/Time/SystemClock.h>

#include "ConversionReference.h"

namespace {

using namespace Lumeth::Time;
namespace Reference = LumethTest::Reference;
using std::chrono::system_clock;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Truncation toward zero and saturation, pinned at compile time.
static_assert(FromSystemClock(system_clock::time_point(std::chrono::nanoseconds(-1'999))) ==
              TimePoint(Duration(-1)));
static_assert(FromSystemClock(system_clock::time_point(std::chrono::nanoseconds(1'999))) ==
              TimePoint(Duration(1)));
static_assert(FromSystemClock(std::chrono::time_point<system_clock, std::chrono::seconds>(
                  std::chrono::seconds(kMax))) == TimePoint::max());
static_assert(FromSystemClock(std::chrono::time_point<system_clock, std::chrono::hours>(
                  std::chrono::hours(kMin))) == TimePoint::min());
static_assert(ToSystemClock(TimePoint::min()).time_since_epoch() == Duration::min());

// Counts of either sign from the whole range, small ones, and the ends.
std::vector<std::int64_t> Counts() {
  std::vector<std::int64_t> counts = {0,
                                      1,
                                      -1,
                                      2,
                                      -2,
                                      999,
                                      -999,
                                      1'000,
                                      -1'001,
                                      kMax,
                                      kMin,
                                      kMax - 1,
                                      kMin + 1,
                                      kMax / 1'000'000,
                                      kMin / 1'000'000,
                                      kMax / 1'000'000 + 1,
                                      kMin / 1'000'000 - 1};
  std::mt19937_64 random(21);
  for (int i = 0; i < 2'000; ++i) {
    const auto value = static_cast<std::int64_t>(random() >> (random() % 64));
    counts.push_back(i % 2 == 0 ? value : -value);
  }
  return counts;
}

template <typename Rep, typename Period>
void ExpectSystemClockMatchesReference() {
  using Time = std::chrono::time_point<system_clock, std::chrono::duration<Rep, Period>>;
  for (const std::int64_t wide : Counts()) {
    const auto count = static_cast<Rep>(wide);
    // The reference takes the count as the unit holds it (an unsigned
    // count wraps to its own type).
    const std::int64_t expected =
        Reference::ScaleToMicros(count, Reference::Int128{Period::num} * std::micro::den,
                                 Reference::Int128{Period::den} * std::micro::num);
    const TimePoint converted = FromSystemClock(Time(std::chrono::duration<Rep, Period>(count)));
    ASSERT_EQ(converted.time_since_epoch().count(), expected)
        << "count " << +count << " of " << Period::num << "/" << Period::den << " s";
  }
}

TEST(ChronoTest, FromSystemClockTruncatesAndSaturatesInEveryUnit) {
  ExpectSystemClockMatchesReference<system_clock::rep, system_clock::period>();
  ExpectSystemClockMatchesReference<std::int64_t, std::nano>();
  ExpectSystemClockMatchesReference<std::int64_t, std::ratio<1, 10'000'000>>();  // 100 ns
  ExpectSystemClockMatchesReference<std::int64_t, std::micro>();
  ExpectSystemClockMatchesReference<std::int64_t, std::milli>();
  ExpectSystemClockMatchesReference<std::int64_t, std::ratio<1>>();
  ExpectSystemClockMatchesReference<std::int64_t, std::ratio<3'600>>();
  ExpectSystemClockMatchesReference<std::int64_t, std::ratio<1, 3>>();
  ExpectSystemClockMatchesReference<std::int64_t, std::ratio<7, 3>>();
  // The largest scale a 64-bit factor holds, and a divisor of 2^62.
  ExpectSystemClockMatchesReference<std::int64_t, std::ratio<kMax / 1'000'000>>();
  ExpectSystemClockMatchesReference<std::int64_t, std::ratio<3, std::int64_t{1} << 62>>();
  ExpectSystemClockMatchesReference<std::int32_t, std::milli>();
  ExpectSystemClockMatchesReference<std::uint64_t, std::nano>();
  ExpectSystemClockMatchesReference<std::uint64_t, std::ratio<1>>();
  ExpectSystemClockMatchesReference<std::uint16_t, std::ratio<60>>();
}

TEST(ChronoTest, EveryTimePointGoesToTheSystemClockAndBackExactly) {
  for (const std::int64_t count : Counts()) {
    const TimePoint wall{Duration(count)};
    const auto standard = ToSystemClock(wall);
    ASSERT_EQ(standard.time_since_epoch().count(), count);
    ASSERT_EQ(FromSystemClock(standard), wall);
  }
  // Within the nanosecond clock's range the standard's own cast is exact.
  const TimePoint wall{Duration(1'798'029'229'550'538)};  // 2026-12-23
  const auto nanos = std::chrono::time_point_cast<system_clock::duration>(ToSystemClock(wall));
  EXPECT_EQ(FromSystemClock(nanos), wall);
}

TEST(ChronoTest, SystemClockReadingsAgree) {
  const SystemClock wall;
  for (int i = 0; i < 1'000; ++i) {
    const TimePoint before = FromSystemClock(system_clock::now());
    const TimePoint reading = wall.Now();
    const TimePoint after = FromSystemClock(system_clock::now());
    // The wall clock may be set back between readings: retry then.
    if (after < before) continue;
    ASSERT_LE(before, reading);
    ASSERT_LE(reading, after);
  }
}

#if defined(__linux__) || defined(_WIN32)
static_assert(LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS == 1,
              "the steady clock conversions exist on Linux and Windows");
#endif

#if LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS

TEST(ChronoTest, SteadyClockReadingsAgree) {
  const SteadyClock steady;
  for (int i = 0; i < 1'000; ++i) {
    const TimePoint before = FromSteadyClock(std::chrono::steady_clock::now());
    const TimePoint reading = steady.Now();
    const TimePoint after = FromSteadyClock(std::chrono::steady_clock::now());
    ASSERT_LE(before, reading);
    ASSERT_LE(reading, after);
  }
  // And back: once steady_clock reaches a SteadyClock deadline, SteadyClock
  // has reached it too. (Waited for by reading, not by sleep_until, which
  // MinGW's runtime may end early.)
  const TimePoint deadline = steady.Now() + std::chrono::milliseconds(2);
  const auto standard_deadline = ToSteadyClock(deadline);
  while (std::chrono::steady_clock::now() < standard_deadline) {
  }
  EXPECT_GE(steady.Now(), deadline);
}

TEST(ChronoTest, SteadyConversionsAreExactAndSaturate) {
  for (const std::int64_t count : Counts()) {
    const TimePoint steady{Duration(count)};
    ASSERT_EQ(FromSteadyClock(ToSteadyClock(steady)), steady);
    ASSERT_EQ(
        FromSteadyClock(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(count)))
            .time_since_epoch()
            .count(),
        count / 1'000);
  }
  EXPECT_EQ(
      FromSteadyClock(std::chrono::time_point<std::chrono::steady_clock, std::chrono::minutes>(
          std::chrono::minutes(kMin / 2))),
      TimePoint::min());
}

#endif  // LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS

}  // namespace
