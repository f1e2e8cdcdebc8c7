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
//   library's SteadyClock it waits to the deadline on the steady clock
//   behind std::chrono::steady_clock. On any other clock, a wall clock
//   included, it waits for the time that remains, reads the clock again on
//   waking, and waits once more if the clock has not reached the deadline
//   (a wall clock can be set back; one set forward is noticed on the next
//   waking). An exception from the clock's Now comes out of Start, or, on
//   waking, out of the io_context's run(); the timings then stay pending
//   and the clock is read again when the io_context runs on (at once: a
//   clock that keeps failing makes every run() throw). Cancelled timings
//   need no reading: their handlers run, in the order cancelled, before
//   the clock's exception leaves run(), whatever the clock does.
// - A duration timer finishes a timing once the duration has passed on the
//   steady clock, from the moment of Start. Zero and negative durations, and
//   deadlines already passed, finish as soon as the io_context runs.
// - Each timer has one Asio wait, for its earliest pending timing, however
//   many timings it has pending; Start, Cancel and a waking cost O(log n) in
//   the timings pending, O(1) where timings are started in deadline order.
// - Handlers run on the threads that run the io_context. One timer's
//   handlers run one after another, never at the same time, due ones in
//   deadline order (timings with one deadline in the order they were
//   started); handlers of different timers may run at the same time on an
//   io_context run by several threads. An exception from a handler comes
//   out of the io_context's run(); the timings still due are delivered when
//   it runs on.
// - Start, Cancel and CancelAll may be called from any thread, concurrently
//   with each other and with handlers (a timer's own included), and never
//   run a handler themselves. A thread that finds the timer in use by
//   another spins for a few microseconds at most, then sleeps until it is
//   free, so threads of any scheduling priorities, real-time ones on one
//   CPU included, make progress. A pending timing finishes exactly once: with
//   Cancelled if a Cancel claimed it first (Cancel returns true), with
//   Expired if its deadline did (Cancel returns false). Cancelled timings'
//   handlers run on the io_context, in the order they were cancelled;
//   CancelAll cancels in deadline order, then start order.
// - Ids are numbers unique in the process for its whole life, across every
//   timer module (they come from ReserveTimerIds, as manual time's do), and
//   never dereferenced: a finished timing's id, another timer's (of any
//   module) and one never handed out are refused by Cancel, and no id is
//   null. Finding an id takes a few probes of the timer's index, whatever
//   the order its timings were started and cancelled in.
// - What allocates: Start, for the handler and, while the timer grows,
//   room for its timings (kept, see below); and Asio itself, whose timer
//   queue (one per io_context, shared by every timer on it) grows when more
//   timers wait at once than ever before on that io_context. It may grow
//   when a timer arms its wait: in Start, when the timer had nothing
//   outstanding, and on the io_context, when the timer re-arms for its
//   next timing after a waking (a deadline came, a cancellation was
//   delivered, an earlier timing was started). If an allocation in Start
//   fails, std::bad_alloc comes out of Start and nothing is pending. If
//   Asio's queue cannot grow when the timer re-arms after Start has
//   returned, nothing is lost: the timer retries through a post (which
//   allocates nothing) each time the io_context runs it, so its timings
//   finish late, not never. The timer allocates nothing else: not to
//   cancel, to post its completions, nor to deliver a handler (what the
//   handler itself does is its own).
// - Destroying a timer cancels its pending timings; their handlers still
//   run, with Cancelled, on the io_context. A timer may be destroyed from
//   inside one of its own handlers.
// - A pending handler lives as long as the timer's Asio wait: when the
//   io_context is destroyed, every handler that has not run is destroyed
//   without running, whatever still holds the timer, and what that releases
//   (the timer itself, where a handler owns it) is torn down then. So a
//   connection that owns its timer and whose handlers own the connection
//   is freed with the io_context, as it would be on raw Asio.
// - A timer keeps the memory of the most timings it has had pending at
//   once, for the timings it starts later, until it is destroyed.
//
// The io_context must outlive the factory and every timer the program
// holds. The factory itself has no state beyond the io_context it refers
// to.
//
// The module is built on the Asio headers it is compiled with; a program
// that hands it an io_context must be compiled with the same Asio version
// and configuration macros.
class LUMETH_TIME_ASIO_API AsioTimerFactory : public Factory {
 public:
  // A factory of timers that wait on `context`; nothing is allocated.
  explicit AsioTimerFactory(asio::io_context& context) noexcept;
  AsioTimerFactory(const AsioTimerFactory&) = default;
  AsioTimerFactory& operator=(const AsioTimerFactory&) = delete;
  ~AsioTimerFactory() override;

  // Refuses an empty clock with std::invalid_argument.
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override;
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override;

  // The io_context the timers wait on.
  asio::io_context& context() const noexcept { return m_context; }

 private:
  asio::io_context& m_context;
};

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_ASIO_TIMER_FACTORY_H_
