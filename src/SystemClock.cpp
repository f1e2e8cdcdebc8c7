#include "Lumeth/Time/SystemClock.h"

#include <chrono>
#include <cstdint>

#include "Conversions.h"
#include "Win32.h"

namespace Lumeth {
namespace Time {

ISystemClock::~ISystemClock() = default;

SystemClock::~SystemClock() = default;

#if defined(_WIN32)

// The system time in its finest form, 100-nanosecond ticks since
// 1601-01-01 (a FILETIME), moved to the Unix epoch and converted by the
// tick conversion.
TimePoint SystemClock::Now() const {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return TimePoint(Duration(detail::FileTimeToMicros(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime)));
}

#else

TimePoint SystemClock::Now() const {
  using Source = std::chrono::system_clock;
  static_assert(Source::period::num == 1 && Source::period::den % detail::kMicrosPerSecond == 0,
                "the wall clock must tick in whole fractions of a microsecond");
  constexpr std::int64_t kTicksPerMicro = Source::period::den / detail::kMicrosPerSecond;
  const auto ticks = static_cast<std::int64_t>(Source::now().time_since_epoch().count());
  return TimePoint(Duration(detail::TicksToMicros<kTicksPerMicro>(ticks)));
}

#endif

std::int64_t SystemClock::ToTimeT(const TimePoint& time) const {
  return detail::MicrosToSeconds(time.time_since_epoch().count());
}

TimePoint SystemClock::FromTimeT(std::int64_t seconds) const {
  return TimePoint(Duration(detail::SecondsToMicros(seconds)));
}

}  // namespace Time
}  // namespace Lumeth
