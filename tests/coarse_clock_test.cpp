// CoarseSteadyClock, CoarseSystemClock, CoarseChronometer, CoarseClockFactory
// and WithCoarseClocks: readings against the precise sources, their steps,
// the whole-second conversions, and the factories' objects.

#include <Lumeth/Time/CoarseClock.h>
#include <Lumeth/Time/CoarseClockFactory.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <Lumeth/Time/SteadyClock.h>
#include <Lumeth/Time/SystemClock.h>

#include "RawClocks.h"
#include "TestModule.h"
#include "ThreadedReads.h"

namespace {

using namespace Lumeth::Time;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t Count(TimePoint time) { return time.time_since_epoch().count(); }

struct Source {
  const char* name;
  std::function<std::int64_t()> coarse;
  std::function<std::int64_t()> precise;
  Duration resolution;
  bool same_origin;  // the coarse and the precise source count from one origin
};

std::vector<Source> Sources() {
#if defined(_WIN32)
  const bool steady_same_origin = false;  // GetTickCount64 and the performance counter
#else
  const bool steady_same_origin = true;
#endif
  return {
      {"steady", [] { return Count(CoarseSteadyClock().Now()); }, LumethTest::RawSteadyMicros,
       CoarseSteadyClock::Resolution(), steady_same_origin},
      {"system", [] { return Count(CoarseSystemClock().Now()); }, LumethTest::RawSystemMicros,
       CoarseSystemClock::Resolution(), true},
  };
}

// A coarse reading is the time of the last tick: never ahead of a precise
// reading taken after it, and behind one taken before it by about a step
// (more when the system's tick runs late, so the bound here is loose).
// That catches a wrong unit, origin or source.
TEST(CoarseClockTest, ReadingLagsThePreciseClock) {
  for (const Source& source : Sources()) {
    SCOPED_TRACE(source.name);
    if (!source.same_origin) continue;
    for (int i = 0; i < 1'000; ++i) {
      const std::int64_t before = source.precise();
      const std::int64_t coarse = source.coarse();
      const std::int64_t after = source.precise();
      ASSERT_LE(coarse, after);
      ASSERT_GT(coarse, before - 1'000'000);
    }
  }
}

// Over any span, a coarse clock moves as far as a precise one to within its
// lag either way, wherever it counts from. The lag allowed is loose (a
// late tick), and still catches a wrong unit.
TEST(CoarseClockTest, MovesWithThePreciseClock) {
  for (const Source& source : Sources()) {
    SCOPED_TRACE(source.name);
    const std::int64_t lag = 3 * source.resolution.count() + 20'000;
    const std::int64_t precise_first = source.precise();
    const std::int64_t coarse_first = source.coarse();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::int64_t coarse_last = source.coarse();
    const std::int64_t precise_last = source.precise();
    EXPECT_LE(coarse_last - coarse_first, precise_last - precise_first + lag);
    EXPECT_GE(coarse_last - coarse_first, 100'000 - lag);
  }
}

TEST(CoarseClockTest, ResolutionIsAWholeStepOfTheSource) {
  for (const Source& source : Sources()) {
    SCOPED_TRACE(source.name);
    EXPECT_GE(source.resolution.count(), 1);
    EXPECT_LE(source.resolution.count(), 1'000'000);
#if defined(__linux__)
    // The readings move in steps of about the resolution (ticks may be
    // skipped, or a little short while the clock is slewed), never finer.
    std::int64_t last = source.coarse();
    int changes = 0;
    while (changes < 3) {
      const std::int64_t now = source.coarse();
      if (now == last) continue;
      if (++changes > 1) {
        EXPECT_GE(now - last, source.resolution.count() / 2);
      }
      last = now;
    }
#endif
  }
#if defined(_WIN32)
  EXPECT_GE(CoarseSteadyClock::Resolution().count(), 1'000);  // milliseconds at best
#endif
}

TEST(CoarseClockTest, SteadyReadingsNeverDecreaseOnAnyThread) {
  const CoarseSteadyClock clock;
  const CoarseChronometer chronometer;
  EXPECT_EQ(LumethTest::CountBackwardReadings(4, 20'000, [&] { return clock.Now(); }), 0);
  EXPECT_EQ(LumethTest::CountBackwardReadings(4, 20'000,
                                              [&] { return chronometer.GetCurrentTimeStamp(); }),
            0);
  EXPECT_GE(chronometer.GetCurrentTimeStamp(), Duration::zero());
}

TEST(CoarseClockTest, WholeSecondConversionsAreTheSystemClocks) {
  const SystemClock precise;
  const CoarseSystemClock coarse;
  const ISystemClock& as_interface = coarse;
  const std::int64_t kMicros[] = {
      0, 1, -1, 999'999, -1'000'001, kMax, kMin, 1'600'000'000'123'456, 922'337'203'685'477'580};
  for (const std::int64_t micros : kMicros) {
    SCOPED_TRACE(micros);
    const TimePoint time{Duration(micros)};
    EXPECT_EQ(as_interface.ToTimeT(time), precise.ToTimeT(time));
  }
  const std::int64_t kSeconds[] = {
      0,    1,   -1, 1'600'000'000, 9'223'372'036'854, -9'223'372'036'854, 9'223'372'036'855,
      kMax, kMin};
  for (const std::int64_t seconds : kSeconds) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(as_interface.FromTimeT(seconds), precise.FromTimeT(seconds));
  }
}

TEST(CoarseClockTest, ChronometerMeasuresOnTheCoarseClockFromItsStart) {
  const std::int64_t before = Count(CoarseSteadyClock().Now());
  const CoarseChronometer chronometer;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // One clock part: Now through IChronometer is the coarse clock's.
  const IChronometer& elapsed = chronometer;
  const IClock& clock = elapsed;
  const std::int64_t now = Count(clock.Now());
  const Duration measured = elapsed.GetCurrentTimeStamp();
  const std::int64_t after = Count(CoarseSteadyClock().Now());
  EXPECT_GE(measured.count(), 30'000 - CoarseSteadyClock::Resolution().count() - 1);
  EXPECT_LE(measured.count(), after - before);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // Copies keep the start, and read nothing themselves.
  const CoarseChronometer copy(chronometer);
  EXPECT_GE(copy.GetCurrentTimeStamp(), measured);
  EXPECT_EQ(dynamic_cast<const SteadyClock*>(&clock), nullptr);
}

TEST(CoarseClockFactoryTest, HandsOutNewCoarseObjectsWithOneOwner) {
  std::shared_ptr<IClock> steady;
  std::shared_ptr<ISystemClock> wall;
  std::shared_ptr<IChronometer> chronometer;
  {
    CoarseClockFactory factory;
    ClockFactory& base = factory;
    steady = base.CreateSteadyClock();
    wall = base.CreateSystemClock();
    chronometer = base.CreateChronometer();
    EXPECT_NE(base.CreateSteadyClock(), steady);
  }
  EXPECT_EQ(steady.use_count(), 1);
  EXPECT_EQ(wall.use_count(), 1);
  EXPECT_EQ(chronometer.use_count(), 1);
  // Of the coarse classes, and not of the precise ones, which the timer
  // modules may treat apart.
  EXPECT_NE(dynamic_cast<CoarseSteadyClock*>(steady.get()), nullptr);
  EXPECT_EQ(dynamic_cast<SteadyClock*>(steady.get()), nullptr);
  EXPECT_NE(dynamic_cast<CoarseSystemClock*>(wall.get()), nullptr);
  EXPECT_EQ(dynamic_cast<SystemClock*>(wall.get()), nullptr);
  EXPECT_NE(dynamic_cast<CoarseChronometer*>(chronometer.get()), nullptr);
  EXPECT_GE(chronometer->GetCurrentTimeStamp(), Duration::zero());
  EXPECT_EQ(std::get_deleter<void (*)(IClock*)>(steady), nullptr);
}

// Factory's deadline-timer operations make their clock through the
// wrapper's overrides, so a timer module's timers get coarse clocks.
TEST(CoarseClockFactoryTest, WithCoarseClocksGivesATimerModuleCoarseClocks) {
  WithCoarseClocks<LumethTest::TestFactory> factory;
  Factory& base = factory;
  // The timers keep their clocks, so that what the hook saw is still there.
  const std::shared_ptr<IDeadlineTimer> steady_timer = base.CreateSteadyDeadlineTimer();
  ASSERT_NE(steady_timer, nullptr);
  EXPECT_NE(dynamic_cast<const CoarseSteadyClock*>(factory.clock_in_hook), nullptr);
  EXPECT_EQ(factory.clock_owners_in_hook, 1);
  const std::shared_ptr<IDeadlineTimer> wall_timer = base.CreateSystemDeadlineTimer();
  ASSERT_NE(wall_timer, nullptr);
  EXPECT_NE(dynamic_cast<const CoarseSystemClock*>(factory.clock_in_hook), nullptr);
  EXPECT_NE(dynamic_cast<CoarseChronometer*>(base.CreateChronometer().get()), nullptr);
  EXPECT_EQ(factory.hook_calls, 2);
}

}  // namespace
