// SharedTimer: one clock and one timer of a factory that many OneShotTimers
// and RepeatingTimers share, with a queue of their timings of its own, so
// that each of them costs a node in that queue rather than a timer or a
// timing of the module.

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

// Many timers' timings in one queue, on one timer of a factory.
//
// A steady clock and a deadline timer on it, made with a factory exactly as
// a OneShotTimer or RepeatingTimer made with that factory makes its own,
// and a queue of the pending timings of the OneShotTimers and
// RepeatingTimers made on it. The queue keeps at most one timing pending
// in the timer module, for its earliest deadline: on an AsioTimerFactory
// one Asio wait serves them all, and an idle connection's timeout is a
// node in the queue, inside its timer's state.
//
//   Scheduling::SharedTimer timeouts(factory);   // once, per loop thread
//   Scheduling::OneShotTimer idle(timeouts);     // per connection
//   idle.Start(30s, [&] { Close(); });
//
// - Each timer made on it keeps every promise it makes on a timer of its
//   own (only its current timing calls back, Stop and the destructor are
//   barriers, a failed Start changes nothing). Starting, restarting,
//   stopping and firing one allocate nothing once it exists: they touch
//   its node and the queue, and the timer holds its callback in place (a
//   Start allocates only what the std::function itself allocates for a
//   callback too large to hold inline).
// - The module's timing wakes the queue: a wake reads the clock and
//   delivers every timing due by then, one after another, in deadline
//   order and, for equal deadlines, in the order they were started, with
//   the queue unlocked; what its callbacks start for that time is
//   delivered in the same wake, after them. Once it has delivered those,
//   it reads the clock again, as long as the earliest timing queued was
//   queued before the wake began, and goes on the same way with what fell
//   due meanwhile (so a callback that queues its timer for now again and
//   again does not keep one wake reading and delivering for ever).
// - The callbacks of the timers made on one SharedTimer never run at the
//   same time, even on an io_context run by several threads: one wake
//   delivers at a time. A callback that blocks delays every other timing
//   of the SharedTimer that falls due meanwhile (they run, late, once it
//   returns), and one that waits for another callback of the same
//   SharedTimer never returns. A program whose callbacks are to run in
//   parallel uses several SharedTimers: one per loop thread (an io_context
//   each), or one per strand (a factory made from the strand).
// - If the module cannot start the queue's timing (std::bad_alloc, or what
//   the module throws): inside a Start or Restart of a timer, that call
//   throws and changes nothing; after a wake, the exception comes out where
//   the wake ran (the io_context's run(), ManualTimerFactory::Advance),
//   and no timer is stopped or dropped: their timings stay queued, and the
//   next Start, or Restart that starts a timing anew, of any timer on the
//   SharedTimer starts the queue's timing again (it is retried, never
//   given up).
// - If a callback destroys the module's loop (a ManualTimerFactory, from
//   one of its handlers), nothing more is delivered, as the module runs
//   nothing more.
// - The timers made on it keep their own shares of the clock, timer and
//   queue: a SharedTimer may be destroyed, copied or assigned at any time,
//   while timers made on it run. Copies share one clock, timer and queue.
//   It has no empty state: moving copies.
// - Threads: as a std::shared_ptr. Several threads may make timers on one
//   SharedTimer, and copy it, at once; assigning to or destroying one
//   object while another thread uses that same object is a data race. The
//   timers made on it may be called from any thread, as each says.
// - The timer is not handed out, so nothing but the queue starts or
//   cancels timings on it.
class LUMETH_TIME_SCHEDULING_API SharedTimer {
 public:
  // Allocates its state, shared by its copies and the timers made on it.
  // Throws what the factory throws, std::bad_alloc, and
  // std::invalid_argument if the factory makes no clock or no timer.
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
