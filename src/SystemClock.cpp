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
  constexpr std::int64_t kTicksPerMicro = 10;
  // 1601-01-01 to 1970-01-01: 134,774 days.
  constexpr std::int64_t kTicksFrom1601To1970 =
      std::int64_t{134'774} * 86'400 * detail::kMicrosPerSecond * kTicksPerMicro;
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // A FILETIME counts up to 2^64 ticks; those beyond 2^63 (the year 30828)
  // do not occur, so the signed form holds every reading.
  const std::uint64_t since_1601 =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const std::int64_t ticks = static_cast<std::int64_t>(since_1601) - kTicksFrom1601To1970;
  return TimePoint(Duration(detail::TicksToMicros<kTicksPerMicro>(ticks)));
}

#else

TimePoint SystemClock::Now() const {
  using Source = std::chrono::system_clock;
  static_assert(Source::period::num == 1 &&
                    Source::period::den % detail::kMicrosPerSecond == 0,
                "the wall clock must tick in whole fractions of a microsecond");
  constexpr std::int64_t kTicksPerMicro =
      Source::period::den / detail::kMicrosPerSecond;
  const auto ticks =
      static_cast<std::int64_t>(Source::now().time_since_epoch().count());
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
