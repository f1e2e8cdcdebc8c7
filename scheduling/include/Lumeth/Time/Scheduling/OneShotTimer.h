// OneShotTimer: a timeout that is restarted on every sign of life, and
// never calls back for a timing that is no longer current.

#ifndef LUMETH_TIME_SCHEDULING_ONE_SHOT_TIMER_H_
#define LUMETH_TIME_SCHEDULING_ONE_SHOT_TIMER_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Timer.h>

#include <memory>

#include "Lumeth/Time/Scheduling/Dispatch.h"
#include "Lumeth/Time/Scheduling/Export.h"
#include "Lumeth/Time/Scheduling/SharedTimer.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

struct RestartSlot;

// A restartable timeout that calls back only for its current timing.
//
// Calls `fire` once, a delay after Start or the latest Restart, on the
// steady clock of the factory it was made with (made as RepeatingTimer
// makes its own).
//
// - Only the current timing calls back: an expiry that lost the race to
//   Restart, Stop or a new Start never runs `fire`, on any timer module,
//   even where the module's Cancel would have lost to it. No generation
//   counter of the caller's is needed.
// - Once Stop or the destructor has returned, `fire` neither runs nor
//   begins, on any thread, and the callback is released: both wait for a
//   `fire` running on another thread to finish. Either may be called from
//   inside `fire`; they then do not wait for that `fire`, nor for one on
//   another thread that is itself waiting in Stop or the destructor (two
//   callbacks that stop the timer at once would otherwise wait for each
//   other). Do not call them holding a lock that `fire` takes; and two
//   timers' callbacks that each stop the other timer, at once on two
//   threads, wait for each other for ever, as two threads that join each
//   other would (timers on one SharedTimer over Asio never run callbacks
//   at once, so theirs cannot).
// - `fire` runs on the threads that run the timer module's handlers; an
//   exception from it comes out there.
// - Start, Restart, Stop, IsRunning, Deadline and Remaining may be called
//   from any thread, `fire` included. A Start or Restart takes effect once
//   the timer module has accepted its timing (a Restart that moves a
//   pending timing, at once); until then the timing it replaces is still
//   the current one (and fires if it falls due). Of a Start and a Restart
//   (or two Starts) made at once on different threads, the first accepted
//   takes effect and the other is overtaken by it; a Stop made meanwhile
//   overtakes both.
class LUMETH_TIME_SCHEDULING_API OneShotTimer {
 public:
  // Throws what the factory throws, and std::invalid_argument if it makes
  // no clock or no timer.
  explicit OneShotTimer(Factory& factory);
  // On the clock, timer and queue of `shared`, which this timer shares with
  // the others made on it (see SharedTimer). Allocates its own state and,
  // when more timers are on `shared` at once than ever before, now and then
  // a block of room for the restarts of the next ones and room in the
  // queue (a few allocations for thousands of timers), which the timers
  // made later reuse, and which goes once the SharedTimer and every timer
  // made on it are gone. Throws
  // std::bad_alloc, changing nothing, where any of them cannot be had.
  explicit OneShotTimer(const SharedTimer& shared);
  // As above, with `fire` run through `dispatch` (see DispatchHook), on an
  // executor of the caller's, such as the connection's strand; an empty
  // hook runs it in the SharedTimer's wake, as above. Each timing that
  // falls due then costs what the hook costs (Asio's post to a strand
  // allocates), and callbacks of timers with hooks may run at the same
  // time as each other and as those of the SharedTimer's wake.
  OneShotTimer(const SharedTimer& shared, DispatchHook dispatch);
  // As above, with `fire` run in a batch of `target` (see DispatchTarget),
  // on its executor, with the other timings of the target that fell due
  // with it: one post per target per wake, nothing allocated per timing.
  // Callbacks of one target never run at the same time; those of
  // different targets, and of the SharedTimer's wake, may.
  OneShotTimer(const SharedTimer& shared, const DispatchTarget& target);
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  ~OneShotTimer();

  // Fires once, `delay` after now (at once for zero or less), replacing
  // the pending timing. If the timing cannot be started (std::bad_alloc,
  // or what the timer module or the clock throws), the exception passes
  // out and nothing changes: the pending timing, delay and callback stay.
  void Start(Duration delay, Callback fire);

  // Starts again with the last delay and callback, counted from now, also
  // after the timing fired. Does nothing if nothing was started, or after
  // Stop. Fails as Start does, and then changes nothing.
  //
  // While a timing is pending, a restart reads the clock and moves the
  // deadline: it takes no lock, allocates nothing and calls nothing of the
  // timer module (unless the new deadline comes before the one it holds, as
  // on a clock set back, or either deadline lies 2^62 microseconds, some
  // 146,000 years, or more from the clock's epoch: then the pending timing
  // is cancelled and another started, as by Start). The pending timing,
  // when it falls due, starts one timing for the newest deadline in place
  // of firing, so the module sees one timing per timeout that passes,
  // however often the timer was restarted. If that timing cannot be
  // started, the timer stops (the callback is released) and the exception
  // comes out where the expiry ran (the io_context's run(), or
  // ManualTimerFactory::Advance).
  // On a SharedTimer the timing is queued again for the newest deadline,
  // which cannot fail and calls nothing of the module.
  void Restart();

  // As Restart(), with `delay` in place of the last delay: from now on it
  // is the delay that later Restart() calls (and the timer's deadline)
  // count with, as if Start had been given it with the same callback.
  // Does nothing if nothing was started, or after Stop. Takes the timer's
  // lock (on a SharedTimer, the lock its timers share); while a timing is
  // pending and the new deadline is not before the one it holds, it moves
  // the deadline as Restart() does, calling nothing of the timer module;
  // otherwise it cancels and starts as Start does, and races a Start made
  // at once on another thread as Restart() does (the first accepted takes
  // effect). Fails as Start does, and then changes nothing.
  void Restart(Duration delay);

  // Cancels the pending timing, waits for a `fire` running on another
  // thread (as above), and releases the callback.
  void Stop();

  // Whether a timing is pending that can fire. False also once the timer
  // module has dropped the pending timing without finishing it, for it can
  // never fire then: its io_context (or ManualTimerFactory) was destroyed
  // while it waited, or before a Start or Restart, whose timing such a
  // module drops at once. Such a Start or Restart still takes effect (it
  // replaces the timing, and Start the delay and callback), and leaves the
  // timer not running. Where the module copies the handlers it is given, a
  // dropped timing goes unnoticed, and IsRunning stays true.
  bool IsRunning() const;

  // The steady time point the current timing fires at (as moved by every
  // Restart that has taken effect, the lock-free ones included), or
  // TimePoint::max() while none is pending (before Start, after it fired,
  // after Stop, and where IsRunning is false). A timing due but not yet
  // delivered (its callback queued behind others, or waiting in a dispatch
  // hook) is still pending and reports its deadline. A delay so long that
  // the deadline saturated reports TimePoint::max() too: IsRunning tells
  // the two apart. Thread-safe; takes the timer's lock, as IsRunning does.
  TimePoint Deadline() const;

  // How long until the current timing fires: Deadline() less the clock's
  // now, zero once it is due, and Duration::max() while none is pending or
  // where the difference exceeds Duration's range (a deadline of
  // TimePoint::max() included). Reads the timer's steady clock after the
  // deadline, so a concurrent Restart() can only make the answer short,
  // never long; a concurrent call that brings the deadline forward (a
  // Restart(Duration) with a shorter delay, a Start) may leave it long by
  // as much. Thread-safe; throws what the clock's Now throws.
  Duration Remaining() const;

 private:
  // What a restart reads, sharing ownership of the timer's state.
  std::shared_ptr<RestartSlot> m_slot;
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_ONE_SHOT_TIMER_H_
