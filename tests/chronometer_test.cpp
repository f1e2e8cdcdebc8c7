#include <Lumeth/Time/Chronometer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#include "RawClocks.h"
#include "TestModule.h"
#include "ThreadedReads.h"

namespace {

using Lumeth::Time::Chronometer;
using Lumeth::Time::Duration;
using Lumeth::Time::IChronometer;
using Lumeth::Time::IClock;
using Lumeth::Time::TimePoint;
using LumethTest::RawSteadyMicros;

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

TEST(ChronometerTest, StartsNearZeroAndNeverDecreases) {
  const Chronometer chronometer;
  const IChronometer& as_interface = chronometer;
  Duration last = as_interface.GetCurrentTimeStamp();
  EXPECT_GE(last, Duration::zero());
  for (int i = 0; i < 100'000; ++i) {
    const Duration now = as_interface.GetCurrentTimeStamp();
    ASSERT_LE(last, now);
    last = now;
  }
}

TEST(ChronometerTest, MeasuresAtLeastASleep) {
  const Chronometer chronometer;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(chronometer.GetCurrentTimeStamp(), std::chrono::milliseconds(20));
}

TEST(ChronometerTest, NowIsTheSteadyReadingAndItsStartLiesWithinConstruction) {
  const std::int64_t before = RawSteadyMicros();
  const Chronometer chronometer;
  const std::int64_t after = RawSteadyMicros();
  const IClock& as_clock = chronometer;

  const TimePoint first = as_clock.Now();
  const Duration elapsed = chronometer.GetCurrentTimeStamp();
  const TimePoint last = as_clock.Now();
  // first - start <= elapsed <= last - start, so the start is bracketed by
  // first - elapsed and last - elapsed; it was read during construction.
  EXPECT_LE((first - elapsed).time_since_epoch().count(), after);
  EXPECT_GE((last - elapsed).time_since_epoch().count(), before);
  EXPECT_LE(before, first.time_since_epoch().count());
  EXPECT_LE(last.time_since_epoch().count(), RawSteadyMicros());
}

// `later` started from the same moment as `original` when it reports the
// same elapsed time: it is bracketed by two readings of `original`.
void ExpectSameStart(const Chronometer& original, const Chronometer& later) {
  const std::int64_t before = original.GetCurrentTimeStamp().count();
  const std::int64_t reading = later.GetCurrentTimeStamp().count();
  const std::int64_t after = original.GetCurrentTimeStamp().count();
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
}

TEST(ChronometerTest, CopiesAndMovesKeepTheSourcesStart) {
  const Chronometer original;
  Pause();
  Chronometer copy(original);
  ExpectSameStart(original, copy);

  Pause();
  Chronometer moved(std::move(copy));
  ExpectSameStart(original, moved);
  // The moved-from chronometer goes on measuring from the same start.
  ExpectSameStart(original, copy);
}

TEST(ChronometerTest, AssignmentTakesTheSourcesStart) {
  Chronometer older;
  Pause();
  Chronometer newer;
  const Duration older_before = older.GetCurrentTimeStamp();

  // A new chronometer assigned to an old one restarts it.
  Chronometer restarted = older;
  restarted = Chronometer();
  EXPECT_LT(restarted.GetCurrentTimeStamp(), older_before);

  // An old chronometer assigned to a newer one hands over its start.
  newer = older;
  ExpectSameStart(older, newer);
  Chronometer moved_into;
  moved_into = std::move(newer);
  ExpectSameStart(older, moved_into);
  ExpectSameStart(older, newer);
}

TEST(ChronometerTest, DerivedNowIsTheReadingButNotTheStart) {
  const TimePoint fixed(Duration(5'000'000'000'000));
  LumethTest::Destructions destructions;
  const std::int64_t before = RawSteadyMicros();
  const LumethTest::FixedChronometer chronometer(fixed, &destructions);
  const std::int64_t after = RawSteadyMicros();

  const IChronometer& as_interface = chronometer;
  EXPECT_EQ(as_interface.Now(), fixed);
  // The start came from the steady clock, not from the override.
  const std::int64_t start =
      (fixed - as_interface.GetCurrentTimeStamp()).time_since_epoch().count();
  EXPECT_LE(before, start);
  EXPECT_LE(start, after);
  EXPECT_TRUE(chronometer.HasOneClockPart());
  const std::int64_t steady = chronometer.SteadyNow().time_since_epoch().count();
  EXPECT_LE(after, steady);
  EXPECT_LE(steady, RawSteadyMicros());
}

TEST(ChronometerTest, DerivedReadingOutOfRangeWraps) {
  LumethTest::Destructions destructions;
  const std::int64_t before = RawSteadyMicros();
  const LumethTest::FixedChronometer chronometer(TimePoint::min(), &destructions);
  const std::int64_t after = RawSteadyMicros();
  // min - start wraps, for a positive steady start, to max - start + 1.
  const std::int64_t elapsed = chronometer.GetCurrentTimeStamp().count();
  ASSERT_GT(before, 0);
  ASSERT_GT(elapsed, 0);
  const std::int64_t start = std::numeric_limits<std::int64_t>::max() - elapsed + 1;
  EXPECT_LE(before, start);
  EXPECT_LE(start, after);
}

TEST(ChronometerTest, ManyThreadsReadOneChronometer) {
  const Chronometer chronometer;
  const IChronometer& as_interface = chronometer;
  EXPECT_EQ(LumethTest::CountBackwardReadings(
                8, 20'000, [&] { return as_interface.GetCurrentTimeStamp(); }),
            0);
  EXPECT_EQ(LumethTest::CountBackwardReadings(8, 20'000, [&] { return as_interface.Now(); }), 0);
}

}  // namespace
