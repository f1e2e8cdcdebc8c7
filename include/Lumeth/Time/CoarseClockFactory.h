// CoarseClockFactory and WithCoarseClocks: factories of coarse clocks.
//
// CoarseClockFactory is a ClockFactory of coarse clocks; WithCoarseClocks a
// timer module's factory whose clocks are the coarse ones.

#ifndef LUMETH_TIME_COARSE_CLOCK_FACTORY_H_
#define LUMETH_TIME_COARSE_CLOCK_FACTORY_H_

#include <memory>

#include "Lumeth/Time/Chronometer.h"
#include "Lumeth/Time/ClockFactory.h"
#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/CoarseClock.h"
#include "Lumeth/Time/Export.h"
#include "Lumeth/Time/SystemClock.h"

namespace Lumeth {
namespace Time {

// A ClockFactory of coarse clocks.
//
// Its steady clock, wall clock and chronometer are CoarseSteadyClock,
// CoarseSystemClock and CoarseChronometer, for code that takes its clocks
// from a factory and reads them often. Everything else is
// as ClockFactory says: one allocation per object (object and counts
// together), the returned pointer its only owner, std::bad_alloc when
// memory runs out, no state, and any number of threads at once.
class LUMETH_TIME_API CoarseClockFactory : public ClockFactory {
 public:
  CoarseClockFactory() = default;
  CoarseClockFactory(const CoarseClockFactory&) = default;
  CoarseClockFactory(CoarseClockFactory&&) = default;
  CoarseClockFactory& operator=(const CoarseClockFactory&) = default;
  CoarseClockFactory& operator=(CoarseClockFactory&&) = default;
  ~CoarseClockFactory() override;

  // A new CoarseSteadyClock, as its IClock.
  std::shared_ptr<IClock> CreateSteadyClock() override;

  // A new CoarseSystemClock, as its ISystemClock.
  std::shared_ptr<ISystemClock> CreateSystemClock() override;

  // A new CoarseChronometer, started during this call, as its IChronometer.
  std::shared_ptr<IChronometer> CreateChronometer() override;
};

// A timer module's factory whose clocks are the coarse ones.
//
// `TimerModuleFactory` is any class derived from Factory; its
// CreateSteadyClock, CreateSystemClock and CreateChronometer hand out the
// coarse clocks of CoarseClockFactory. Factory's CreateSteadyDeadlineTimer
// and CreateSystemDeadlineTimer make their clock through these, so their
// timers wait on a coarse clock; so do the timers of code that makes its
// clock with the factory and passes it to CreateDeadlineTimer. Constructed
// with the module factory's arguments:
//
//   Lumeth::Time::WithCoarseClocks<Lumeth::Time::Asio::AsioTimerFactory>
//       factory(io_context);
//
// What a deadline timer does with a clock is the module's business:
// - The Asio modules' timers wait on any clock: they wait for the time that
//   remains, read the clock again on waking and wait again until it has
//   reached the deadline. On a coarse clock the reading stays behind the
//   deadline until the clock's next tick, so in the last step of a timing
//   they wake again and again, each time after the remainder the reading
//   shows, until the clock ticks past the deadline: about Resolution()
//   divided by how far the deadline lies past the tick before it, so a
//   deadline just after a tick costs hundreds of short waits. Deadlines on
//   Asio are best kept on the precise clocks; give WithCoarseClocks to
//   code that reads the factory's clocks far more often than it waits.
// - ManualTimerFactory's deadline timers run only on its own clocks, and
//   its CreateDeadlineTimer refuses any other with std::invalid_argument:
//   do not wrap it. Manual time moves in the steps the test chooses anyway.
// - Duration timers (CreateDurationTimer) wait on the module's own steady
//   source, whatever the factory's clocks.
//
// On a coarse clock a deadline falls due when the clock's reading reaches
// it, which happens at the first tick at or after the deadline: never early
// by that clock, and up to one Resolution() late by the precise one (more
// where the tick runs late). A deadline set as a coarse Now() plus a wait
// inherits the reading's lag too, so the wait lasts, in real time, from
// about one Resolution() less than asked to one Resolution() more. Use
// coarse clocks for timeouts measured in many steps (idle connections,
// retries), not for short or exact waits.
template <typename TimerModuleFactory>
class WithCoarseClocks : public TimerModuleFactory {
 public:
  using TimerModuleFactory::TimerModuleFactory;

  // A new CoarseSteadyClock, as its IClock.
  std::shared_ptr<IClock> CreateSteadyClock() override {
    return CoarseClockFactory().CreateSteadyClock();
  }
  // A new CoarseSystemClock, as its ISystemClock.
  std::shared_ptr<ISystemClock> CreateSystemClock() override {
    return CoarseClockFactory().CreateSystemClock();
  }
  // A new CoarseChronometer, started during this call, as its IChronometer.
  std::shared_ptr<IChronometer> CreateChronometer() override {
    return CoarseClockFactory().CreateChronometer();
  }
};

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_COARSE_CLOCK_FACTORY_H_
