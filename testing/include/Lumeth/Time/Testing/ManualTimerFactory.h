// ManualTimerFactory: clocks that move when a test says, and their timers.
//
// A steady and a wall clock that move only when a test moves them, and
// timers that fire when the clocks pass their deadlines.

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

// When cancellations run their handlers: inside the call, or at Advance.
//
// How a ManualTimerFactory's timers deliver the Cancelled outcome of
// Cancel, CancelAll and a timer's destruction.
enum class CancelDelivery {
  // At once, on the calling thread, inside the call.
  Immediate,
  // As an event loop does: the call claims the timing at once (Cancel
  // returns true, and the timing never expires), and its handler runs at
  // the next Advance, in the order the cancellations were made, before any
  // expiry. Code that runs on the Asio timers in production is best tested
  // this way: a callback that captures an object destroyed after it
  // cancelled its timing runs on the loop after the object is gone, and
  // here after it too, where a test sees it.
  Deferred,
};

// A Factory for tests: clocks that move only when told, timers they fire.
//
// For tests of code that waits on time: its clocks move only through
// Advance, AdvanceToNext, AdvanceUntilIdle and SetWallClock (or the
// clocks' own Set and Advance), so a test drives timeouts
// deterministically, without sleeping.
//
// - Two clocks on one time line: a steady clock, Clock(), which never goes
//   back, and a wall clock, WallClock(), which starts where the constructor
//   says (by default at the steady clock's reading) and can be set anywhere
//   with SetWallClock, as an administrator or NTP sets a system's clock.
//   CreateSteadyClock and CreateSystemClock return them, so the library's
//   CreateSteadyDeadlineTimer and CreateSystemDeadlineTimer give timers on
//   each; duration timers and chronometers run on the steady clock.
// - A deadline timer's timing falls due when its clock reaches the
//   deadline; a duration timer's when the steady clock has moved by its
//   duration from the moment of Start. A wall-clock timing therefore falls
//   due when the wall clock is set forward past it (at the next Advance,
//   Advance(Duration::zero()) included), and waits the longer when it is
//   set back, as on the Asio timers; steady timings never notice.
// - Advance(by) moves both clocks forward by `by` and finishes, on the
//   calling thread, first the cancellations waiting for delivery (Deferred)
//   and then every pending timing that falls due on the way, in the order
//   they fall due (timings due at one moment in the order they were
//   started), each with FinishReason::Expired and each at its moment: while
//   a handler runs, the clocks read its moment (or the time already
//   reached, if the deadline had passed before). A timing that a handler
//   starts and that falls due within the same Advance fires too, and a
//   cancellation a handler makes is delivered before the next expiry.
//   Setting a clock directly fires nothing until the next Advance. Each
//   clock moves in one atomic step: a reading that another thread sets
//   meanwhile (SetWallClock, a clock's own Set or Advance) is moved on from,
//   never overwritten.
// - If a handler throws, the exception comes out of Advance, the clocks
//   stay at that handler's moment, and what is still due stays pending for
//   the next Advance.
// - Handlers that start timings due at the moment they run (a retry with no
//   delay) would keep time from moving for ever. Once one Advance has run,
//   at one moment, kMaxRunsWithoutTimeMoving handlers of timings started
//   since time reached that moment (expiries, and with Deferred their
//   cancellations), it throws std::runtime_error before running another,
//   whoever started them (handlers or other threads): the clocks stay at
//   that moment, what is due stays pending, and the factory stays usable
//   (the next Advance counts afresh). Timings pending when time got there
//   all run, however many.
// - Cancel(id) on a timer finishes that pending timing of that timer once,
//   with FinishReason::Cancelled, and returns true; for a timing already
//   finished, another timer's id or an id never handed out it returns false
//   and does nothing. Ids are numbers unique in the process, never
//   dereferenced. CancelAll cancels the timings of the timer that are
//   pending when it is called, in deadline order, then start order
//   (timings the handlers start meanwhile stay pending). Destroying a timer
//   cancels its pending timings the same way; timings that their handlers
//   start on the timer being destroyed are dropped without running. With
//   CancelDelivery::Immediate the handlers run inside the call, on the
//   calling thread; an exception from one comes out of Cancel or CancelAll
//   (CancelAll leaves the rest pending), and ends the program from a
//   timer's destructor, as any exception that leaves a destructor does.
// - Destroying the factory destroys, without running them, the handlers of
//   every timing still pending and of every cancellation not yet
//   delivered, as destroying an event loop destroys the handlers it holds:
//   what they own (a connection that owns its own timer, a coroutine
//   frame) is freed then. Timers, clocks and chronometers may outlive the
//   factory; the clocks keep their readings, and the timers run nothing
//   more: Cancel returns false, CancelAll and destroying a timer do
//   nothing, and Start destroys its callbacks unrun before it returns, with
//   an id that Cancel refuses. What the destroyed handlers own may call
//   the timers meanwhile.
//
// A handler may destroy the timer it belongs to, from Advance or from
// inside that timer's own Cancel or CancelAll; one run by Advance,
// AdvanceToNext or AdvanceUntilIdle may destroy the factory, and the call
// returns once that handler has, running nothing more.
//
// Start, Cancel, CancelAll, Pending, SetWallClock and the clocks' Now may
// be called from any thread, handlers included. Advance, AdvanceToNext and
// AdvanceUntilIdle from one thread at a time, and never from inside a
// handler of this factory, nor from a handler of another factory run
// inside one of this factory's handlers on that thread (they throw
// std::logic_error and change nothing). Destroying the factory while
// another thread calls it is not allowed; its timers and clocks may be
// used from other threads meanwhile.
class LUMETH_TIME_TESTING_API ManualTimerFactory : public Factory {
 public:
  // The handlers that one Advance (or AdvanceToNext, AdvanceUntilIdle) runs
  // at one moment for timings started at that very moment, before it gives
  // up with std::runtime_error, as above.
  static constexpr std::size_t kMaxRunsWithoutTimeMoving = 100'000;

  // Clocks that both read `start`, and timers on them that deliver
  // cancellations as `delivery` says (CancelDelivery::Immediate when not
  // given). A `delivery` that is neither enumerator throws
  // std::invalid_argument naming it, as every constructor here does.
  explicit ManualTimerFactory(TimePoint start = TimePoint());
  ManualTimerFactory(TimePoint start, CancelDelivery delivery);
  // Clocks that read the Unix epoch, with `delivery`.
  explicit ManualTimerFactory(CancelDelivery delivery);
  // A steady clock that reads `steady_start` and a wall clock that reads
  // `wall_start`: readings that differ, as on a real machine, show a test
  // code that reads one clock where it meant the other.
  ManualTimerFactory(TimePoint steady_start, TimePoint wall_start, CancelDelivery delivery);
  ManualTimerFactory(const ManualTimerFactory&) = delete;
  ManualTimerFactory& operator=(const ManualTimerFactory&) = delete;
  // Destroys every handler that has not run, without running it (above).
  ~ManualTimerFactory() override;

  // The steady clock: its Set refuses to go back.
  std::shared_ptr<ManualClock> Clock() const;
  // The wall clock.
  std::shared_ptr<ManualClock> WallClock() const;

  std::shared_ptr<IClock> CreateSteadyClock() override;
  std::shared_ptr<ISystemClock> CreateSystemClock() override;
  std::shared_ptr<IChronometer> CreateChronometer() override;

  // A deadline timer on `clock`, which must be Clock() or WallClock() (as
  // the library's deadline-timer operations pass them): other clocks, and
  // an empty pointer, are refused with std::invalid_argument.
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override;
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override;

  // Moves both clocks forward by `by` and finishes what falls due.
  //
  // As the class says. Throws std::invalid_argument for a negative `by`,
  // std::logic_error from inside a handler, and std::runtime_error at
  // kMaxRunsWithoutTimeMoving; moving past TimePoint::max() stops there.
  void Advance(Duration by);

  // Moves to the earliest pending timing and finishes what falls due there.
  //
  // Moves time to the moment the earliest pending timing falls due (on
  // its clock; where it stays if that moment has passed) and finishes what
  // falls due there, as Advance does up to that moment: cancellations
  // waiting for delivery first, then every timing due, those that the
  // handlers start for that moment included. Returns false, and changes
  // nothing, when nothing is pending (Pending() == 0), or when all that is
  // pending are wall-clock timings further ahead than the steady clock can
  // still move before TimePoint::max() (only SetWallClock can bring those
  // due); true otherwise, also when only cancellations were waiting (they
  // are delivered where time is). So `while (factory.AdvanceToNext()) {}`
  // ends unless handlers keep starting timings. Throws as Advance does.
  bool AdvanceToNext();

  // Advances until nothing is pending, at most by `limit`; returns the runs.
  //
  // Advance(limit) that stops early once nothing is pending: runs what
  // falls due in deadline order, as AdvanceToNext does time after time,
  // until nothing is pending (the clocks then stay at the moment of the
  // last handler run) or the next timing falls due later than `limit` from
  // the call (the clocks then read the call's time plus `limit`). Returns
  // the number of this factory's handlers run on the calling thread during
  // the call, the Cancelled handlers of Immediate cancellations that its
  // handlers make included. Throws as Advance does (std::invalid_argument
  // for a negative limit); a timer that keeps restarting itself (a
  // repeating tick) runs until the limit.
  std::size_t AdvanceUntilIdle(Duration limit);

  // Sets the wall clock to `time`, forward or back; the steady clock stays.
  // Fires nothing until the next Advance.
  void SetWallClock(TimePoint time);

  // Timings started on this factory's timers and not yet finished,
  // cancellations waiting for delivery included.
  std::size_t Pending() const;

 private:
  std::shared_ptr<ManualClock> m_clock;  // the steady clock
  std::shared_ptr<ManualScheduler> m_scheduler;
};

}  // namespace Testing
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_TESTING_MANUAL_TIMER_FACTORY_H_
