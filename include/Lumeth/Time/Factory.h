// TimerFactory and Factory: timers, and deadline timers on new clocks.

#ifndef LUMETH_TIME_FACTORY_H_
#define LUMETH_TIME_FACTORY_H_

#include <memory>

#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/ClockFactory.h"
#include "Lumeth/Time/Export.h"
#include "Lumeth/Time/Timer.h"

namespace Lumeth {
namespace Time {

// The abstract factory of timers.
class LUMETH_TIME_API TimerFactory {
 public:
  TimerFactory() = default;
  TimerFactory(const TimerFactory&) = default;
  TimerFactory& operator=(const TimerFactory&) = default;
  virtual ~TimerFactory();

  // A new duration timer. The library never calls this.
  virtual std::shared_ptr<IDurationTimer> CreateDurationTimer() = 0;

  // A new deadline timer driven by `clock`. A timer that goes on reading
  // the clock after this call must keep its own share of it: the caller
  // may drop its share as soon as this returns.
  virtual std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) = 0;

  // A new deadline timer driven by a new steady clock.
  virtual std::shared_ptr<IDeadlineTimer> CreateSteadyDeadlineTimer() = 0;

  // A new deadline timer driven by a new wall clock.
  virtual std::shared_ptr<IDeadlineTimer> CreateSystemDeadlineTimer() = 0;
};

// Clocks and timers from one object: the base of a timer module's factory.
//
// A timer module derives from Factory and implements CreateDeadlineTimer
// and CreateDurationTimer; the clock operations and both deadline-timer
// operations come ready-made.
//
// CreateSteadyDeadlineTimer and CreateSystemDeadlineTimer make the clock
// through this object's (virtual) CreateSteadyClock or CreateSystemClock,
// hand it to this object's (virtual) CreateDeadlineTimer with that call's
// share as the only owner (unless the clock creation kept a share of its
// own, as a derived factory that hands out one clock for all does), and
// return the hook's result unchanged, empty included. They release their share once the hook returns, so the clock
// is destroyed there unless the timer (or the hook) kept a share. They add
// no allocation of their own. Exceptions from the clock creation or the
// hook pass through unchanged, after the share has been released; if the
// clock creation fails, the hook is not called. An empty clock from a
// derived clock creation reaches the hook unchanged.
//
// Factory has no state; the deadline-timer operations may run on one
// factory from several threads as far as the derived class allows.
class LUMETH_TIME_API Factory : public ClockFactory, public TimerFactory {
 public:
  Factory() = default;
  Factory(const Factory&) = default;
  Factory(Factory&&) = default;
  Factory& operator=(const Factory&) = default;
  Factory& operator=(Factory&&) = default;
  ~Factory() override;

  std::shared_ptr<IDeadlineTimer> CreateSteadyDeadlineTimer() override;
  std::shared_ptr<IDeadlineTimer> CreateSystemDeadlineTimer() override;
};

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_FACTORY_H_
