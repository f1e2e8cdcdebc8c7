// CoarseSteadyClock, CoarseSystemClock, CoarseChronometer: cheap coarse clocks.
//
// Clocks that read the platform's cheap coarse time sources, for code that
// reads the time very often and needs it only to a few milliseconds.
//
// Each reading costs a fraction of a precise one and moves in steps of the
// platform's clock tick, which Resolution() reports:
// - Linux: CLOCK_MONOTONIC_COARSE and CLOCK_REALTIME_COARSE, the time of the
//   kernel's last tick (every 1 to 10 ms, 4 ms on most distributions),
//   Resolution() from clock_getres.
// - Windows: GetTickCount64 (milliseconds since the system started) and
//   GetSystemTimeAsFileTime, both updated at the system's clock interrupt,
//   Resolution() the interrupt interval that GetSystemTimeAdjustment
//   reports (15.625 ms unless a program asks for a faster one), never less
//   than a millisecond for the steady clock.
// - Elsewhere: the precise sources of SteadyClock and SystemClock, with
//   Resolution() one microsecond.
// A coarse reading is the time of the last tick, so it lags the precise
// clock of the same kind: by up to one Resolution(), more where the
// system's tick runs late (a busy or virtual machine, an idle system that
// stopped its tick). A coarse reading taken after a precise one may be the
// smaller. Compare coarse readings with coarse readings.
//
// The clocks keep no state: every object of a class reports the same time
// line, a copy behaves as its source, and any number of threads may read
// one object at once. No reading fails or throws.

#ifndef LUMETH_TIME_COARSE_CLOCK_H_
#define LUMETH_TIME_COARSE_CLOCK_H_

#include <cstdint>

#include "Lumeth/Time/Chronometer.h"
#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/Export.h"
#include "Lumeth/Time/SystemClock.h"

namespace Lumeth {
namespace Time {

// A monotonic clock of coarse resolution; cheap to read.
//
// Whole microseconds of the platform's coarse monotonic source. Readings
// never decrease (two successive ones are mostly equal) and do not follow
// changes of the wall clock. The origin is the system's start: on Linux the
// one of SteadyClock, on Windows not (GetTickCount64 and the performance
// counter start apart), so only differences between coarse readings carry
// meaning.
class LUMETH_TIME_API CoarseSteadyClock : public virtual IClock {
 public:
  CoarseSteadyClock() = default;
  CoarseSteadyClock(const CoarseSteadyClock&) = default;
  CoarseSteadyClock(CoarseSteadyClock&&) = default;
  CoarseSteadyClock& operator=(const CoarseSteadyClock&) = default;
  CoarseSteadyClock& operator=(CoarseSteadyClock&&) = default;
  ~CoarseSteadyClock() override;

  // The current coarse monotonic reading, truncated to whole microseconds.
  TimePoint Now() const override;

  // The step in which Now moves, as the platform reports it on every call,
  // rounded up to whole microseconds: at least 1 us. Readings move by a
  // whole step or more (a late tick), or by less only where a source is
  // finer than the platform says (Wine's).
  static Duration Resolution() noexcept;
};

// A wall clock of coarse resolution; cheap to read.
//
// Microseconds since 1970-01-01 00:00:00 UTC of the platform's coarse wall
// source, truncated toward zero, with SystemClock's whole-second
// conversions. Like SystemClock it follows every setting of the system's
// calendar time: readings go back only when the system's time is set back.
class LUMETH_TIME_API CoarseSystemClock : public virtual ISystemClock {
 public:
  CoarseSystemClock() = default;
  CoarseSystemClock(const CoarseSystemClock&) = default;
  CoarseSystemClock(CoarseSystemClock&&) = default;
  CoarseSystemClock& operator=(const CoarseSystemClock&) = default;
  CoarseSystemClock& operator=(CoarseSystemClock&&) = default;
  ~CoarseSystemClock() override;

  // The current coarse wall-clock time.
  TimePoint Now() const override;

  // Exactly SystemClock's conversions: truncated toward zero, exact for
  // every TimePoint; FromTimeT saturates beyond +-9,223,372,036,854 s.
  std::int64_t ToTimeT(const TimePoint& time) const override;
  TimePoint FromTimeT(std::int64_t seconds) const override;

  // The step in which Now moves, as CoarseSteadyClock::Resolution says of
  // the steady one.
  static Duration Resolution() noexcept;
};

// A chronometer on CoarseSteadyClock, as Chronometer is on SteadyClock.
//
// It starts when constructed (one coarse reading), copies and assignments take
// the source's start without reading the clock, and any number of threads
// may read one at once (assignment while others read is the caller's to
// order). Its GetCurrentTimeStamp moves in steps of Resolution(), so a
// span shorter than one step may read zero, and any span may read up to
// one step short or long.
class LUMETH_TIME_API CoarseChronometer : public virtual IChronometer,
                                          protected CoarseSteadyClock {
 public:
  // Reads the coarse steady clock once, through CoarseSteadyClock::Now
  // bound statically.
  CoarseChronometer() noexcept;
  CoarseChronometer(const CoarseChronometer&) = default;
  CoarseChronometer(CoarseChronometer&&) = default;
  CoarseChronometer& operator=(const CoarseChronometer&) = default;
  CoarseChronometer& operator=(CoarseChronometer&&) = default;
  ~CoarseChronometer() override;

  // The coarse steady clock's current reading and its step.
  using CoarseSteadyClock::Now;
  using CoarseSteadyClock::Resolution;

  // Now(), dispatched virtually, minus the start; never negative for a
  // CoarseChronometer itself. Where a derived class's Now makes the
  // difference leave the range of Duration, it wraps as two's complement.
  Duration GetCurrentTimeStamp() const override;

 private:
  TimePoint m_start;
};

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_COARSE_CLOCK_H_
