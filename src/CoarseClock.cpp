#include "Lumeth/Time/CoarseClock.h"

#include <cstdint>

#include "Conversions.h"
#include "Lumeth/Time/SteadyClock.h"
#include "Lumeth/Time/SystemClock.h"
#include "Win32.h"

#if !defined(_WIN32) && (defined(__unix__) || defined(__APPLE__))
#include <time.h>
#endif

namespace Lumeth {
namespace Time {
namespace {

#if defined(_WIN32)

std::int64_t ReadCoarseSteady() noexcept { return detail::MillisToMicros(GetTickCount64()); }

std::int64_t ReadCoarseWall() noexcept {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return detail::FileTimeToMicros((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                  now.dwLowDateTime);
}

// The clock interrupt's interval in 100-ns units, which both coarse sources
// move with; 0 where the system does not say.
std::int64_t InterruptNanos() noexcept {
  DWORD adjustment = 0;
  DWORD increment = 0;
  BOOL disabled = FALSE;
  if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled)) return 0;
  return static_cast<std::int64_t>(increment) * 100;
}

std::int64_t CoarseSteadyStepNanos() noexcept {
  // The tick count is in milliseconds: it never moves by less.
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  const std::int64_t interrupt = InterruptNanos();
  return interrupt > kNanosPerMilli ? interrupt : kNanosPerMilli;
}

std::int64_t CoarseWallStepNanos() noexcept { return InterruptNanos(); }

#elif defined(CLOCK_MONOTONIC_COARSE) && defined(CLOCK_REALTIME_COARSE)

// The coarse clocks are read from the vDSO's copy of the last tick's time,
// as CLOCK_MONOTONIC and CLOCK_REALTIME are, without reading the hardware
// counter; they never fail for a valid clock id.
std::int64_t ReadTimespec(clockid_t clock) noexcept {
  timespec now{};
  clock_gettime(clock, &now);
  return detail::TimespecToMicros(static_cast<std::int64_t>(now.tv_sec),
                                  static_cast<std::int64_t>(now.tv_nsec));
}

std::int64_t StepNanos(clockid_t clock) noexcept {
  timespec step{};
  if (clock_getres(clock, &step) != 0) return 0;
  if (step.tv_sec > detail::kMaxCount / detail::kNanosPerSecond - 1) return detail::kMaxCount;
  return static_cast<std::int64_t>(step.tv_sec) * detail::kNanosPerSecond +
         static_cast<std::int64_t>(step.tv_nsec);
}

std::int64_t ReadCoarseSteady() noexcept { return ReadTimespec(CLOCK_MONOTONIC_COARSE); }
std::int64_t ReadCoarseWall() noexcept { return ReadTimespec(CLOCK_REALTIME_COARSE); }
std::int64_t CoarseSteadyStepNanos() noexcept { return StepNanos(CLOCK_MONOTONIC_COARSE); }
std::int64_t CoarseWallStepNanos() noexcept { return StepNanos(CLOCK_REALTIME_COARSE); }

#else

// No coarse sources: the precise ones, bound statically.
std::int64_t ReadCoarseSteady() noexcept {
  return SteadyClock().SteadyClock::Now().time_since_epoch().count();
}
std::int64_t ReadCoarseWall() noexcept {
  return SystemClock().SystemClock::Now().time_since_epoch().count();
}
std::int64_t CoarseSteadyStepNanos() noexcept { return 0; }
std::int64_t CoarseWallStepNanos() noexcept { return 0; }

#endif

}  // namespace

CoarseSteadyClock::~CoarseSteadyClock() = default;

TimePoint CoarseSteadyClock::Now() const { return TimePoint(Duration(ReadCoarseSteady())); }

Duration CoarseSteadyClock::Resolution() noexcept {
  return Duration(detail::StepNanosToMicros(CoarseSteadyStepNanos()));
}

CoarseSystemClock::~CoarseSystemClock() = default;

TimePoint CoarseSystemClock::Now() const { return TimePoint(Duration(ReadCoarseWall())); }

std::int64_t CoarseSystemClock::ToTimeT(const TimePoint& time) const {
  return detail::MicrosToSeconds(time.time_since_epoch().count());
}

TimePoint CoarseSystemClock::FromTimeT(std::int64_t seconds) const {
  return TimePoint(Duration(detail::SecondsToMicros(seconds)));
}

Duration CoarseSystemClock::Resolution() noexcept {
  return Duration(detail::StepNanosToMicros(CoarseWallStepNanos()));
}

// Bound statically: the start always comes from the coarse steady clock,
// whatever a derived class does with Now.
CoarseChronometer::CoarseChronometer() noexcept : m_start(CoarseSteadyClock::Now()) {}

CoarseChronometer::~CoarseChronometer() = default;

Duration CoarseChronometer::GetCurrentTimeStamp() const {
  const TimePoint now = Now();
  return Duration(detail::WrappingDifference(now.time_since_epoch().count(),
                                             m_start.time_since_epoch().count()));
}

}  // namespace Time
}  // namespace Lumeth
