// IChronometer and Chronometer: the time elapsed since a start.

#ifndef LUMETH_TIME_CHRONOMETER_H_
#define LUMETH_TIME_CHRONOMETER_H_

#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/Export.h"
#include "Lumeth/Time/SteadyClock.h"

namespace Lumeth {
namespace Time {

// A clock that also measures the time elapsed since its start.
//
// Now gives the reading of the clock it measures with, not the elapsed
// time.
class LUMETH_TIME_API IChronometer : public virtual IClock {
 public:
  IChronometer() = default;
  IChronometer(const IChronometer&) = default;
  IChronometer(IChronometer&&) = default;
  IChronometer& operator=(const IChronometer&) = default;
  IChronometer& operator=(IChronometer&&) = default;
  ~IChronometer() override;

  // The time elapsed since the chronometer's start.
  virtual Duration GetCurrentTimeStamp() const = 0;
};

// The time elapsed since construction, on the steady clock.
//
// A chronometer starts when it is constructed and runs until it is
// destroyed; there is no stop, pause or reset. To restart one, assign a
// newly constructed Chronometer to it.
//
// Copies and moves measure from the same start as their source (a moved-from
// chronometer keeps its start), and assignment takes over the source's start;
// none of them reads the clock.
//
// GetCurrentTimeStamp and Now only read, so any number of threads may call
// them on one chronometer at once. Assignment writes the start without
// synchronisation: a caller that assigns while other threads read must order
// those accesses itself.
//
// SteadyClock is a protected base: a chronometer is one clock whose Now is
// SteadyClock's, reached through IClock or IChronometer (or directly, below),
// and a derived class may call SteadyClock::Now itself.
class LUMETH_TIME_API Chronometer : public virtual IChronometer, protected SteadyClock {
 public:
  // Reads the steady clock once, through SteadyClock::Now bound statically,
  // whatever a derived class does with Now.
  Chronometer() noexcept;
  Chronometer(const Chronometer&) = default;
  Chronometer(Chronometer&&) = default;
  Chronometer& operator=(const Chronometer&) = default;
  Chronometer& operator=(Chronometer&&) = default;
  ~Chronometer() override;

  // The steady clock's current reading (SteadyClock::Now), on the steady
  // clock's scale.
  using SteadyClock::Now;

  // Now(), dispatched virtually, minus the start. Never negative for a
  // Chronometer itself, since the steady clock does not run backwards. Where
  // a derived class's Now makes the difference leave the range of Duration,
  // it wraps as two's complement.
  Duration GetCurrentTimeStamp() const override;

 private:
  TimePoint m_start;
};

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_CHRONOMETER_H_
