// SteadyClock: the monotonic microsecond clock.

#ifndef LUMETH_TIME_STEADY_CLOCK_H_
#define LUMETH_TIME_STEADY_CLOCK_H_

#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/Export.h"

namespace Lumeth {
namespace Time {

// The monotonic clock, in whole microseconds; never decreases.
//
// Now reports whole microseconds since the origin of the platform's
// monotonic source (std::chrono::steady_clock). The origin is
// fixed while the system runs and bears no relation to calendar time; only
// differences between readings carry meaning. Readings never decrease,
// although two successive ones may be equal, and they do not follow changes
// of the wall clock.
//
// The clock has no state: every SteadyClock reports the same time line, and
// any number of threads may call Now on one object at once.
class LUMETH_TIME_API SteadyClock : public virtual IClock {
 public:
  SteadyClock() = default;
  SteadyClock(const SteadyClock&) = default;
  SteadyClock(SteadyClock&&) = default;
  SteadyClock& operator=(const SteadyClock&) = default;
  SteadyClock& operator=(SteadyClock&&) = default;
  ~SteadyClock() override;

  // The current monotonic reading, truncated to whole microseconds. Never
  // fails and throws nothing.
  TimePoint Now() const override;
};

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_STEADY_CLOCK_H_
