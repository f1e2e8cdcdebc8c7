// AsioTimerFactory: deadline and duration timers on an asio::io_context.

#ifndef LUMETH_TIME_ASIO_ASIO_TIMER_FACTORY_H_
#define LUMETH_TIME_ASIO_ASIO_TIMER_FACTORY_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Timer.h>

#include <memory>

#include "Lumeth/Time/Asio/Export.h"

namespace asio {
class io_context;
}  // namespace asio

namespace Lumeth {
namespace Time {
namespace Asio {

// A Factory whose timers wait on an asio::io_context, with the library's
// clocks (ClockFactory's) and deadline-timer operations.
//
// - A deadline timer keeps a share of the clock it was made with and
//   finishes a timing once that clock's Now has reached the deadline. On the
//   library's SteadyClock it waits on one Asio steady timer (both read the
//   same monotonic source). On any other clock, a wall clock included, it
//   waits on a steady timer for the time that remains, reads the clock again
//   on waking, and waits once more if the clock has not reached the deadline
//   (a wall clock can be set back; one set forward is noticed on the next
//   waking). An exception from the clock's Now comes out of Start, or, on
//   waking, out of the io_context's run(); the timing then stays pending
//   and reads the clock again when the io_context runs on.
// - A duration timer finishes a timing once the duration has passed on the
//   steady clock, from the moment of Start. Zero and negative durations, and
//   deadlines already passed, finish as soon as the io_context runs.
// - Handlers run on the threads that run the io_context, as Asio's own
//   handlers do: on an io_context run by several threads, handlers of one
//   timer may run at the same time. An exception from a handler comes out
//   of the io_context's run().
// - Start, Cancel and CancelAll may be called from any thread, concurrently
//   with each other and with handlers, and never run a handler themselves.
//   A pending timing finishes exactly once: with Cancelled if a Cancel
//   claimed it first (Cancel returns true), with Expired if its deadline
//   did (Cancel returns false). Cancelling a finished timing, another
//   timer's id or an id never handed out returns false. Ids are numbers
//   unique in the process, kept in a registry of the timer and never
//   dereferenced.
// - Destroying a timer cancels its pending timings; their handlers still
//   run, with Cancelled, on the io_context. Handlers that have not run when
//   the io_context is destroyed never run: they are destroyed with it.
// - A timer keeps the Asio timers of finished timings for the timings it
//   starts later: its memory is that of the most timings it has had
//   pending at once, until it is destroyed.
//
// The io_context must outlive the factory and every timer it made. The
// factory itself has no state beyond the io_context it refers to.
//
// The module is built on the Asio headers it is compiled with; a program
// that hands it an io_context must be compiled with the same Asio version
// and configuration macros.
class LUMETH_TIME_ASIO_API AsioTimerFactory : public Factory {
 public:
  explicit AsioTimerFactory(asio::io_context& context) noexcept;
  AsioTimerFactory(const AsioTimerFactory&) = default;
  AsioTimerFactory& operator=(const AsioTimerFactory&) = delete;
  ~AsioTimerFactory() override;

  // Refuses an empty clock with std::invalid_argument.
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override;
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override;

  asio::io_context& context() const noexcept { return m_context; }

 private:
  asio::io_context& m_context;
};

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_ASIO_TIMER_FACTORY_H_
