#include "Lumeth/Time/SteadyClock.h"

#include <chrono>
#include <cstdint>

#include "Conversions.h"

namespace Lumeth {
namespace Time {

SteadyClock::~SteadyClock() = default;

TimePoint SteadyClock::Now() const {
  // The platform's monotonic source is a counter of Source::period ticks;
  // its frequency is a compile-time constant (1e9 where it counts
  // nanoseconds), so "reading" it costs nothing and happens first.
  using Source = std::chrono::steady_clock;
  static_assert(Source::period::num == 1,
                "the monotonic source must tick at a whole frequency");
  constexpr std::int64_t kFrequency = Source::period::den;
  const auto counter =
      static_cast<std::int64_t>(Source::now().time_since_epoch().count());
  return TimePoint(Duration(detail::CounterToMicros(counter, kFrequency)));
}

}  // namespace Time
}  // namespace Lumeth
