// ManualClock: a wall clock whose time moves only when it is told to.

#ifndef LUMETH_TIME_TESTING_MANUAL_CLOCK_H_
#define LUMETH_TIME_TESTING_MANUAL_CLOCK_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/SystemClock.h>

#include <atomic>
#include <cstdint>

#include "Lumeth/Time/Testing/Export.h"

namespace Lumeth {
namespace Time {
namespace Testing {

class ManualScheduler;

// A clock for tests: Now returns the time last set.
//
// Nothing else moves it. It is an ISystemClock with the library's own
// whole-second conversions (those of SystemClock), so code that takes an
// IClock or an ISystemClock runs on it unchanged.
//
// Now, Set and Advance may be called from different threads at once; each
// is atomic.
class LUMETH_TIME_TESTING_API ManualClock : public SystemClock {
 public:
  // A clock that reads `start`, by default the Unix epoch.
  explicit ManualClock(TimePoint start = TimePoint()) noexcept;
  // A copy reads what `other` reads at the moment of copying, and then
  // moves on its own.
  ManualClock(const ManualClock& other) noexcept;
  // Takes the reading of `other`, as Set does; the steady clock of a
  // ManualTimerFactory takes it only where it is not earlier than its own
  // (it never goes back, and assignment does not throw).
  ManualClock& operator=(const ManualClock& other) noexcept;
  ~ManualClock() override;

  // The time last set.
  TimePoint Now() const override;

  // Sets the time, forward or back: a wall clock can be set back. The
  // steady clock of a ManualTimerFactory refuses to go back, with
  // std::invalid_argument, and is then unchanged.
  void Set(TimePoint time);

  // Moves the time forward by `by`. Throws std::invalid_argument for a
  // negative `by` (use Set to go back), and std::overflow_error where the
  // time would pass TimePoint::max(); the time is then unchanged.
  void Advance(Duration by);

 private:
  friend class ManualScheduler;

  // One atomic step each, so that what another thread sets meanwhile is
  // never overwritten with an older reading. Moves the reading up to `to`
  // if it is below, and returns by how much it moved (0 if it was already
  // there or past).
  std::uint64_t MoveUpTo(std::int64_t to) noexcept;
  // Moves the reading forward by `step`, held at TimePoint::max().
  void MoveBy(std::uint64_t step) noexcept;

  std::atomic<std::int64_t> m_now;
};

}  // namespace Testing
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_TESTING_MANUAL_CLOCK_H_
