// RepeatingTimer: a tick every period, at a fixed rate or after a fixed
// delay, on any timer module.

#ifndef LUMETH_TIME_SCHEDULING_REPEATING_TIMER_H_
#define LUMETH_TIME_SCHEDULING_REPEATING_TIMER_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Timer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Lumeth/Time/Scheduling/Dispatch.h"
#include "Lumeth/Time/Scheduling/Export.h"
#include "Lumeth/Time/Scheduling/SharedTimer.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

class ScheduleState;

// How the deadlines after a tick are set.
enum class Repeat {
  // At first, first + period, first + 2 * period, ...: late or slow ticks
  // do not shift the ones after them, and deadlines that pass without a
  // tick of their own are skipped (see RepeatingTimer).
  FixedRate,
  // One period after each tick has returned (or thrown): a slow tick
  // delays the ones after it, and none is skipped. A deadline past the top
  // of the range is held at TimePoint::max(); after a tick there, there is
  // no later deadline, and the timer stops.
  FixedDelay,
};

// What a tick is told.
struct Tick {
  // The deadline the tick was due at, on the timer's steady clock; the
  // clock's time at the tick is that or later.
  TimePoint scheduled;
  // Deadlines passed since the previous tick that got no tick of their
  // own: those a late tick leaves behind (the ones after `scheduled` that
  // the clock has passed too) and those that fell due while the previous
  // tick still ran. On a fixed delay only the latter, which only a Start
  // made while a tick runs can cause (the timing it starts falling due
  // before that tick returns). Held at the maximum instead of wrapping.
  std::uint64_t skipped;
};

// The settings of a Start.
struct RepeatOptions {
  // Between deadlines: positive.
  Duration period{};
  // From the Start to the first deadline: zero or more; one period when
  // empty.
  std::optional<Duration> first{};
  Repeat mode = Repeat::FixedRate;
};

// How a Start spreads the ticks of many timers started at once.
//
// So that heartbeats (one per connection) started together do not all tick
// together:
// - random_phase: the first deadline comes a random offset, uniform in
//   [0, period), after the first delay RepeatOptions asks for (`first`, or
//   zero when empty: a tick within the first period); the timer then keeps
//   that phase, at a fixed rate as on a fixed delay.
// - jitter, on a fixed delay only: each delay after a tick is lengthened
//   by a random amount, uniform in [0, jitter]. Ticks are never earlier
//   than the options ask; Tick::scheduled reports the deadline without
//   the jitter (the tick's end plus one period).
// - random gives uniform 64-bit values, mapped onto each range by their
//   high bits as Backoff maps them; when empty each Start seeds a generator
//   of the timer's own from a sequence for the process, which
//   std::random_device seeds at its first use. It is called with the timer's
//   lock held, on the thread that starts or ticks: it must not call the
//   timer. Each timer keeps a copy of it: a source whose state is in the
//   callable (a lambda holding a generator) starts alike in every timer
//   given it, and spreads nothing; let it refer to one generator shared,
//   guarded where timers tick on several threads.
struct RepeatSpread {
  // Whether the first deadline is moved by a random offset in the period.
  bool random_phase = true;
  // A fixed delay's extra wait after each tick, at most: zero or more.
  Duration jitter{};
  // A uniform 64-bit value per draw; empty for the timer's own generator.
  std::function<std::uint64_t()> random;
};

// A tick every period, on the steady clock of a factory's timer module.
//
// Calls `tick` at start + period, start + 2 * period, ... of the steady
// clock of the factory it was made with.
//
// - It makes its clock with the factory's CreateSteadyClock and its timer
//   on that very clock with CreateDeadlineTimer, so deadlines and readings
//   share one time line: on a ManualTimerFactory it runs on manual time, on
//   an AsioTimerFactory on an io_context. The factory may be destroyed
//   afterwards; the timer module's own rules on what must outlive its
//   timers (the io_context) hold for this timer too.
// - Start(period, tick) ticks at a fixed rate; Start(RepeatOptions, tick)
//   also sets the first delay, or a fixed delay (Repeat::FixedDelay, whose
//   next deadline is one period after each tick returns or throws), and
//   tells each tick its deadline and what was skipped before it.
// - A fixed rate: late or slow ticks do not shift the ticks after them.
//   When a tick comes so late that later deadlines have passed too, those
//   are skipped: `tick` runs once, and the next deadline is the first
//   multiple of the period strictly after the clock's time. This holds for
//   every reading of the clock, below zero included. A deadline past the
//   top of the range is held at TimePoint::max(); after a tick there,
//   there is no later deadline, and the timer stops (IsRunning is false).
//   So does a fixed delay whose tick ends with the clock at the top.
// - Ticks never run at the same time: a deadline that falls due while the
//   previous tick still runs (on an io_context run by several threads) is
//   skipped as a missed one.
// - Ticks run on the threads that run the timer module's handlers (the
//   io_context's, or the caller of ManualTimerFactory::Advance). The next
//   deadline is set before `tick` runs (on a fixed delay, once it has
//   returned or thrown), so an exception from `tick` comes out where the
//   handler ran (run(), or Advance) and the ticks go on. If the next
//   timing cannot be started (std::bad_alloc, what the module, the clock
//   or a RepeatSpread's source throws), that exception comes out there and
//   the timer stops. On a SharedTimer the next timing is queued, which
//   cannot fail (what the clock or the source throws aside).
// - Start, Stop and IsRunning may be called from any thread, ticks
//   included. A Start takes effect once the timer module has accepted its
//   first timing; until then what it replaces goes on ticking. Of two
//   Starts made at once on different threads, the first accepted takes
//   effect and the other is overtaken by it; a Stop made meanwhile
//   overtakes both.
// - Once Stop or the destructor has returned, no tick runs or begins, and
//   the callback is released: both wait for a tick running on another
//   thread to finish. Either may be called from inside a tick, and then
//   does not wait for it. Do not call them holding a lock that `tick`
//   takes, nor from a callback of another timer that this timer's tick
//   may be stopping at the same time (each would wait for the other).
class LUMETH_TIME_SCHEDULING_API RepeatingTimer {
 public:
  // Throws what the factory throws, and std::invalid_argument if it makes
  // no clock or no timer.
  explicit RepeatingTimer(Factory& factory);
  // On the clock, timer and queue of `shared`, which this timer shares
  // with the others made on it (see SharedTimer). Allocates its own state
  // and, when more timers are on `shared` at once than ever before, now
  // and then room in the queue (twice as much each time). Throws
  // std::bad_alloc, changing nothing, where either cannot be had.
  explicit RepeatingTimer(const SharedTimer& shared);
  // As above, with each tick run through `dispatch` (see DispatchHook), on
  // an executor of the caller's, such as the connection's strand; an empty
  // hook runs it in the SharedTimer's wake. The next timing of a fixed rate
  // is queued as the tick begins, and the SharedTimer's own timing seen to
  // once it has returned.
  RepeatingTimer(const SharedTimer& shared, DispatchHook dispatch);
  // As above, with each tick run in a batch of `target` (see
  // DispatchTarget), on its executor, with the other timings of the target
  // that fell due with it: nothing is allocated per tick. The next timing
  // of a fixed rate is queued as the tick begins, and the SharedTimer's own
  // timing seen to once the batch has run the ticks of its timers there.
  RepeatingTimer(const SharedTimer& shared, const DispatchTarget& target);
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  ~RepeatingTimer();

  // Ticks every `period` from now, replacing what was running. A period of
  // zero or less throws std::invalid_argument and changes nothing; so does
  // a failure to start the first timing (std::bad_alloc, or what the timer
  // module or the clock throws, passes out): what was running goes on.
  void Start(Duration period, Callback tick);

  // Ticks as `options` say, from now, replacing what was running: the
  // first deadline `options.first` from now (one period when empty), the
  // later ones as `options.mode` says; each tick is told its deadline and
  // the deadlines skipped before it. Start(period, tick) ticks as
  // Start(RepeatOptions{period}, ...) does, without the Tick. A period of zero or less, a
  // negative first delay or a mode that is neither throws
  // std::invalid_argument naming the field, and changes nothing; a
  // failure to start the first timing changes nothing either, as above.
  void Start(const RepeatOptions& options, std::function<void(const Tick&)> tick);

  // As above, spread as `spread` says (see RepeatSpread). A negative
  // jitter, or a jitter on a fixed rate, throws std::invalid_argument
  // naming the field, and changes nothing; so does what std::random_device
  // or `spread.random` throws.
  void Start(const RepeatOptions& options, RepeatSpread spread,
             std::function<void(const Tick&)> tick);

  // Stops: once it has returned, no tick runs or begins (as above), and
  // the callback, and what it captured, is released.
  void Stop();

  // Whether the timer was started, has not been stopped since, and can
  // tick again. False also after the top of the range (see above), and
  // once the timer module has dropped the pending timing without finishing
  // it, for no tick can come then: its io_context (or ManualTimerFactory)
  // was destroyed while it waited, or before a Start, whose first timing
  // such a module drops at once. Such a Start still takes effect (it
  // replaces what was running), and leaves the timer not running. Where the
  // module copies the handlers it is given, a dropped timing goes
  // unnoticed, and IsRunning stays true.
  bool IsRunning() const;

 private:
  std::shared_ptr<ScheduleState> m_state;
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_REPEATING_TIMER_H_
