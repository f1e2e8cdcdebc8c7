// ManualTimerFactory: clocks and timers on one ManualClock, whose timers
// fire when the test moves time past their deadlines.

#ifndef LUMETH_TIME_TESTING_MANUAL_TIMER_FACTORY_H_
#define LUMETH_TIME_TESTING_MANUAL_TIMER_FACTORY_H_

#include <Lumeth/Time/Chronometer.h>
#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/SystemClock.h>
#include <Lumeth/Time/Timer.h>

#include <cstddef>
#include <memory>

#include "Lumeth/Time/Testing/Export.h"
#include "Lumeth/Time/Testing/ManualClock.h"

namespace Lumeth {
namespace Time {
namespace Testing {

class ManualScheduler;

// A Factory for tests of code that waits on time: every clock it hands out
// is its one ManualClock, and every timer it makes runs on that clock. Time
// moves only through Advance (or the clock's own Set and Advance), so a test
// drives timeouts deterministically, without sleeping.
//
// - CreateSteadyClock and CreateSystemClock return Clock(), so the library's
//   CreateSteadyDeadlineTimer and CreateSystemDeadlineTimer give timers on
//   it. CreateChronometer gives a chronometer that measures on it.
// - A deadline timer's timing falls due when the clock reaches its
//   deadline; a duration timer's when the clock has moved by its duration
//   from the moment of Start.
// - Advance(by) moves the clock forward by `by` and finishes, on the
//   calling thread, every pending timing of this factory's timers that
//   falls due on the way, in deadline order (timings with one deadline in
//   the order they were started), each with FinishReason::Expired and each
//   at its moment: while a handler runs, Now reads its deadline (or the
//   time already reached, if the deadline had passed before). A timing that
//   a handler starts and that falls due within the same Advance fires too.
//   A timing started with a deadline already passed fires at the next
//   Advance, Advance(Duration::zero()) included. Setting the clock directly
//   fires nothing until the next Advance.
// - If a handler throws, the exception comes out of Advance, the clock
//   stays at that handler's moment, and the timings still due stay pending
//   for the next Advance.
// - Cancel(id) on a timer finishes that pending timing of that timer once,
//   with FinishReason::Cancelled, on the calling thread, and returns true;
//   for a timing already finished, another timer's id or an id never handed
//   out it returns false and does nothing. Ids are tokens kept in a
//   registry, never dereferenced. CancelAll cancels every pending timing of
//   the timer, in deadline order. An exception from a handler comes out of
//   Cancel or CancelAll; CancelAll leaves the rest pending.
// - Destroying a timer cancels its pending timings the same way; a handler
//   that throws there ends the program, as any exception that leaves a
//   destructor does.
//
// Start, Cancel, CancelAll, Pending and the clock's Now may be called from
// any thread, handlers included; Advance from one thread at a time, and not
// from inside a handler. Timers, clocks and chronometers may outlive the
// factory.
class LUMETH_TIME_TESTING_API ManualTimerFactory : public Factory {
 public:
  // Timers and clocks on a new ManualClock that reads `start`.
  explicit ManualTimerFactory(TimePoint start = TimePoint());
  ManualTimerFactory(const ManualTimerFactory&) = delete;
  ManualTimerFactory& operator=(const ManualTimerFactory&) = delete;
  ~ManualTimerFactory() override;

  // The factory's one clock.
  std::shared_ptr<ManualClock> Clock() const;

  std::shared_ptr<IClock> CreateSteadyClock() override;
  std::shared_ptr<ISystemClock> CreateSystemClock() override;
  std::shared_ptr<IChronometer> CreateChronometer() override;

  // A deadline timer on `clock`, which must be Clock() (as the library's
  // deadline-timer operations pass it): other clocks, and an empty pointer,
  // are refused with std::invalid_argument.
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override;
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override;

  // Moves the clock forward by `by` and fires what falls due, as above.
  // Throws std::invalid_argument for a negative `by`; moving past
  // TimePoint::max() stops there.
  void Advance(Duration by);

  // Timings started on this factory's timers and not yet finished.
  std::size_t Pending() const;

 private:
  std::shared_ptr<ManualClock> m_clock;
  std::shared_ptr<ManualScheduler> m_scheduler;
};

}  // namespace Testing
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_TESTING_MANUAL_TIMER_FACTORY_H_
