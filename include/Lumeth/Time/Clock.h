// Duration, TimePoint and IClock: the library's vocabulary of time.

#ifndef LUMETH_TIME_CLOCK_H_
#define LUMETH_TIME_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <ratio>

#include "Lumeth/Time/Export.h"

namespace Lumeth {
namespace Time {

class IClock;

// A signed count of whole microseconds. Negative durations are valid; the
// range is about +-292,271 years. The standard arithmetic and comparisons of
// std::chrono::duration apply.
using Duration = std::chrono::duration<std::int64_t, std::micro>;

// A point in time, as the Duration elapsed since the epoch of the clock that
// produced it. Every clock of the library returns this one type: the steady
// clock counts from an arbitrary origin fixed while the system runs, the wall
// clock from 1970-01-01 00:00:00 UTC. A TimePoint does not record its clock;
// compare or subtract only time points of the same clock.
using TimePoint = std::chrono::time_point<IClock, Duration>;

// The root clock interface: one Now, whichever interface reaches it.
//
// Every clock and clock interface of the library derives from it publicly
// and virtually, so one object is one clock with exactly one Now, whichever
// interface it is reached through.
//
// The interface has no state: copying and assigning it copy nothing, and
// moving it copies (it declares no move operations).
class LUMETH_TIME_API IClock {
 public:
  IClock() = default;
  IClock(const IClock&) = default;
  IClock& operator=(const IClock&) = default;
  virtual ~IClock();

  // The current time of this clock. Never fails and throws nothing in any
  // clock of this library. Safe to call from any number of threads at once.
  virtual TimePoint Now() const = 0;
};

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_CLOCK_H_
