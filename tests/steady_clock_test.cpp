/*
 * Reads a SteadyClock, mostly through IClock, and compares its readings with raw ones taken just
 * before and after, with one another, with a 20 ms sleep, and from several threads on one shared
 * object. None of this relies on an absolute date, only on order and elapsed time.
 */
#include <Lumeth/Time/SteadyClock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "RawClocks.h"
#include "ThreadedReads.h"

namespace {

using Lumeth::Time::IClock;
using Lumeth::Time::SteadyClock;
using Lumeth::Time::TimePoint;
using LumethTest::RawSteadyMicros;

TEST(SteadyClockTest, NowLiesBetweenTwoRawReadings) {
  // A wrong unit or origin falls outside the bracket at once.
  const SteadyClock clock;
  const IClock& as_clock = clock;
  for (int i = 0; i < 1'000; ++i) {
    // The order of the three reads makes the bracket. Equal readings are allowed, since calls can
    // fall within one microsecond.
    const std::int64_t before = RawSteadyMicros();
    const std::int64_t now = as_clock.Now().time_since_epoch().count();
    const std::int64_t after = RawSteadyMicros();
    ASSERT_LE(before, now);
    ASSERT_LE(now, after);
  }
}

TEST(SteadyClockTest, NeverDecreases) {
  const SteadyClock clock;
  const IClock& as_clock = clock;
  TimePoint last = as_clock.Now();
  for (int i = 0; i < 100'000; ++i) {
    const TimePoint now = as_clock.Now();
    ASSERT_LE(last, now);
    last = now;
  }
}

TEST(SteadyClockTest, AdvancesAtLeastAsFarAsASleep) {
  const SteadyClock clock;
  const TimePoint start = clock.Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(clock.Now() - start, std::chrono::milliseconds(20));
}

TEST(SteadyClockTest, ManyThreadsReadOneClock) {
  const SteadyClock clock;
  const IClock& as_clock = clock;
  EXPECT_EQ(LumethTest::CountBackwardReadings(8, 20'000, [&] { return as_clock.Now(); }), 0);
}

}  // namespace
