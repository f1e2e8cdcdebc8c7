// ISystemClock and SystemClock: the wall clock, and whole seconds both ways.

#ifndef LUMETH_TIME_SYSTEM_CLOCK_H_
#define LUMETH_TIME_SYSTEM_CLOCK_H_

#include <cstdint>

#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/Export.h"

namespace Lumeth {
namespace Time {

// A wall clock: microseconds since the Unix epoch; readings may go back.
//
// Its time points count microseconds since the Unix epoch, 1970-01-01
// 00:00:00 UTC, and it converts them to and from whole seconds since that
// epoch. A wall clock follows every setting and adjustment of the system's
// calendar time, so two successive readings may decrease.
class LUMETH_TIME_API ISystemClock : public virtual IClock {
 public:
  ISystemClock() = default;
  ISystemClock(const ISystemClock&) = default;
  ISystemClock(ISystemClock&&) = default;
  ISystemClock& operator=(const ISystemClock&) = default;
  ISystemClock& operator=(ISystemClock&&) = default;
  ~ISystemClock() override;

  // `time` as whole seconds since the Unix epoch, truncated toward zero.
  //
  // `time` is taken as microseconds since the Unix epoch: 1,999,999 us
  // gives 1, and -1,999,999 us gives -1 (times before the epoch go toward
  // the epoch, not to the earlier second). Exact for every TimePoint. Does
  // not read the clock.
  virtual std::int64_t ToTimeT(const TimePoint& time) const = 0;

  // The TimePoint `seconds` whole seconds after the Unix epoch.
  //
  // Before it if `seconds` is negative. Exact for every value from
  // -9,223,372,036,854 to 9,223,372,036,854 s (about +-292,271 years); beyond
  // that the result saturates to TimePoint::max() or TimePoint::min(). Does
  // not read the clock.
  virtual TimePoint FromTimeT(std::int64_t seconds) const = 0;
};

// The system's wall clock, through std::chrono::system_clock.
//
// Readings are truncated toward zero to whole microseconds (a moment 1.9 us
// before the epoch reads -1 us, 0.9 us before it reads 0).
//
// The clock has no state: every SystemClock reports the same time line, and
// any number of threads may call any operation on one object at once. No
// operation fails or throws.
class LUMETH_TIME_API SystemClock : public virtual ISystemClock {
 public:
  SystemClock() = default;
  SystemClock(const SystemClock&) = default;
  SystemClock(SystemClock&&) = default;
  SystemClock& operator=(const SystemClock&) = default;
  SystemClock& operator=(SystemClock&&) = default;
  ~SystemClock() override;

  // The current wall-clock time in microseconds since the Unix epoch.
  TimePoint Now() const override;

  std::int64_t ToTimeT(const TimePoint& time) const override;
  TimePoint FromTimeT(std::int64_t seconds) const override;
};

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SYSTEM_CLOCK_H_
