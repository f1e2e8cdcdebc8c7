// SharedTimer: one clock and one timer of a factory that many OneShotTimers
// and RepeatingTimers share, so that each of them costs a queued timing
// rather than a timer of its own.

#ifndef LUMETH_TIME_SCHEDULING_SHARED_TIMER_H_
#define LUMETH_TIME_SCHEDULING_SHARED_TIMER_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Timer.h>

#include <memory>

#include "Lumeth/Time/Scheduling/Export.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

struct SharedTimerState;

// A steady clock and a deadline timer on it, made with a factory exactly as
// a OneShotTimer or RepeatingTimer made with that factory makes its own.
// The OneShotTimers and RepeatingTimers made on a SharedTimer start their
// timings on that one timer instead: on an AsioTimerFactory, one Asio wait
// and one queue serve them all, and an idle connection's timeout is a
// pending timing in it, not a timer.
//
//   Scheduling::SharedTimer timeouts(factory);   // once, per loop thread
//   Scheduling::OneShotTimer idle(timeouts);     // per connection
//   idle.Start(30s, [&] { Close(); });
//
// - Each timer made on it keeps every promise it makes on a timer of its
//   own. What they share is what the module promises of one timer: on an
//   AsioTimerFactory one timer's handlers run one after another, so the
//   callbacks of all the timers made on one SharedTimer never run at the
//   same time, even on an io_context run by several threads (a callback
//   that blocks until another of them has run never returns), and their
//   Starts, Restarts that reach the module, and expiries take that one
//   timer's lock in turn. A program whose callbacks are to run in parallel
//   uses one SharedTimer per thread, or per strand (a factory made from
//   the strand).
// - The timers made on it keep their own shares of the clock and timer: a
//   SharedTimer may be destroyed, copied or assigned at any time. Copies
//   share one clock and timer. It has no empty state: moving copies.
// - The timer is not handed out, so nothing but the timers made on it
//   starts or cancels timings on it.
class LUMETH_TIME_SCHEDULING_API SharedTimer {
 public:
  // Throws what the factory throws, and std::invalid_argument if it makes
  // no clock or no timer.
  explicit SharedTimer(Factory& factory);
  SharedTimer(const SharedTimer&) = default;
  SharedTimer& operator=(const SharedTimer&) = default;
  ~SharedTimer();

 private:
  friend class OneShotTimer;
  friend class RepeatingTimer;

  std::shared_ptr<SharedTimerState> m_state;
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SHARED_TIMER_H_
