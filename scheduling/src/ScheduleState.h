// What a RepeatingTimer or a OneShotTimer shares with the timings it has
// started: the clock and timer, the current callback, and which timing is
// current.

#ifndef LUMETH_TIME_SCHEDULING_SRC_SCHEDULE_STATE_H_
#define LUMETH_TIME_SCHEDULING_SRC_SCHEDULE_STATE_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Scheduling/Dispatch.h>
#include <Lumeth/Time/Timer.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "HeldCallback.h"
#include "SharedTimerState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

class ScheduleState;
struct BatchLink;
struct DispatchRecord;

// Where the callbacks of a timer on a SharedTimer run: in the wake (neither
// given), through a hook, or in its target's batches (`link`, the timer's
// place in its target's list, in the same block as the state: see Linked).
struct Delivery {
  Delivery() = default;
  Delivery(DispatchHook by) noexcept : hook(std::move(by)) {}  // NOLINT: either converts
  explicit Delivery(BatchLink* in) noexcept : link(in) {}

  DispatchHook hook;
  BatchLink* link = nullptr;
};

// One callback of a state running on a thread: the thread's list of them,
// innermost first, tells a Stop called from inside one not to wait for it.
struct RunningFrame {
  const ScheduleState* state;
  RunningFrame* next;
};

// Timings hold the state only weakly: once its owner is gone, a timing that
// still finishes finds nothing and calls nothing. Every timing is started
// for one generation; a Start, Restart or Stop that takes effect moves to a
// new one, so an expiry of an earlier one is recognised and dropped.
//
// A Start takes effect only once the timer module has accepted its timing:
// until then the timing it replaces stays current (and fires, if it falls
// due meanwhile), and if the module refuses, nothing changed. Of two
// Starts under way at once, the first to be accepted takes effect and the
// other is overtaken by it (its timing is cancelled), as if made just
// before; a Stop made meanwhile overtakes both.
class ScheduleState : public std::enable_shared_from_this<ScheduleState>, private QueueNode {
  // What only a timer of its own has: its lock and condition (a
  // SharedTimer's timers share the SharedTimer's), its module timer, and
  // the bookkeeping of the timings it starts there. First, so that it is
  // there when `mutex` and `idle` refer to it; null on a SharedTimer.
  struct OwnTiming;
  const std::unique_ptr<OwnTiming> m_own;

 public:
  explicit ScheduleState(Factory& factory);
  // A state on `clock` (not empty), with a deadline timer the factory
  // makes on it: a CalendarTimer's wall clock.
  ScheduleState(Factory& factory, std::shared_ptr<IClock> clock);
  // A state whose timings wait in the queue of a SharedTimer (not empty),
  // on its clock, delivered through the hook or target of `dispatch` where
  // it has one: with room for its node there (std::bad_alloc).
  ScheduleState(std::shared_ptr<SharedTimerState> shared, Delivery dispatch);
  ScheduleState(const ScheduleState&) = delete;
  ScheduleState& operator=(const ScheduleState&) = delete;
  virtual ~ScheduleState();

  // A wake of the SharedTimer's queue, which read `now`, delivers the
  // timing of `generation` that it took from the queue for `state`, with
  // the lock held (released around the callback, and around the dispatch
  // hook): at once, or through the hook. Where the hook throws, the timing
  // is queued again, due at `now`, and the exception passes out. The lock
  // is held again when it returns or throws.
  static void DeliverTaken(ScheduleState& state, std::unique_lock<std::mutex>& lock,
                           std::uint64_t generation_started, TimePoint now);
  // The SharedTimer's module dropped the queue's timing unfinished (its
  // loop is gone): the timing this state queued for `generation_started`
  // never fires. With the lock held.
  void DropQueued(std::uint64_t generation_started) noexcept;
  // A timing of `generation_started` taken from the queue and not handed
  // over (its hook or post threw): queued again, due at `now`, if it is
  // still current and nothing else was queued since. Takes the lock.
  void RequeueDue(std::uint64_t generation_started, TimePoint now) noexcept;

  // From a timer's destructor, its callback stopped: where a SharedTimer's
  // wake on this thread is delivering `state` (the destructor is called
  // from the timer's own callback), moves `share`, the timer's, to the
  // wake, which releases it once the expiry is over; else leaves it.
  static void LeaveToWake(const ScheduleState& state, std::shared_ptr<void>& share) noexcept;

  // What the owner does when a timing of the current generation expires,
  // with the lock held. Expiries of other generations are dropped before.
  virtual void Expired(std::unique_lock<std::mutex>& lock) = 0;

  // What the owner does, with the lock held, when the timer module dropped
  // the current timing without finishing it (its io_context or factory
  // gone), beyond what the state does itself: `running` is false and
  // nothing is pending.
  virtual void Dropped() noexcept {}

  // One Start of the owner, with the lock held throughout but for the
  // module's Start:
  //
  //   Replacement replacement(state, lock);
  //   if (!replacement.Start(deadline)) return;  // overtaken meanwhile
  //   ... the owner's own settings for the new generation ...
  //   F replaced = cell.Replace(std::move(callback));  // or kept as it is
  //   replacement.Commit();
  class Replacement {
   public:
    Replacement(ScheduleState& state, std::unique_lock<std::mutex>& lock) noexcept;
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Starts the new generation's timing. False if another Start or a Stop
    // took effect meanwhile: the timing is then cancelled and nothing else
    // changes. Exceptions from the module pass out and change nothing.
    bool Start(TimePoint deadline);
    // In place of Start, for a generation with nothing to wait for.
    void StartNone() noexcept;

    // Makes the new generation current and releases the lock; cancels the
    // timing replaced outside it (the caller releases a callback it
    // replaced once this returns). A timing that the module finished on
    // this thread before its Start returned (inline) is delivered here, as
    // an expiry.
    void Commit();

   private:
    friend class ScheduleState;
    bool StartQueued(TimePoint deadline);

    ScheduleState& m_state;
    std::unique_lock<std::mutex>& m_lock;
    std::uint64_t m_number;  // the generation it makes current
    std::uint64_t m_seen;    // the one current when it began
    std::thread::id m_thread = std::this_thread::get_id();
    TimerId* m_id = nullptr;
    std::uint64_t m_timing = 0;  // the number of its timing
    bool m_dropped = false;      // the module dropped its timing
    bool m_under_way = true;     // listed in m_state.m_replacing
    bool m_fired_early = false;
    Replacement* m_next;
    QueueKey m_key;  // on a SharedTimer: what it queued
  };

  // Starts a timing for `deadline` of the current generation (the next
  // one of a repeating timer), with the lock released around the timer's
  // Start; the caller has no other timing of that generation pending.
  // Returns the id, or null if the generation moved on meanwhile (the
  // timing is then cancelled), if the module dropped the timing without
  // finishing it (the timer is then no longer running, see Dropped), or if
  // the timing was delivered before the lock was taken again (inside the
  // module's Start, or on another thread at once): what its expiry did
  // stands, a timing it started pending in its place. On a SharedTimer,
  // queues it, with the lock held throughout. Exceptions from Start pass
  // out, with the lock held again.
  TimerId* Rearm(std::unique_lock<std::mutex>& lock, TimePoint deadline);

  // One run of the callback current in `cell`: counted in
  // callbacks_running from its making to its end, both with the lock held,
  // and the callback lent to it meanwhile. Its end gives the callback back
  // or, where a Start or Stop replaced it, releases it outside the lock, and
  // only then uncounts the run (and wakes waiters), so that a Stop that
  // waits for the run also waits for that release.
  template <typename F>
  class CountedRun {
   public:
    CountedRun(ScheduleState& state, HeldCallback<F>& cell, std::unique_lock<std::mutex>& lock)
        : m_state(state), m_lock(lock), m_lease(cell) {
      ++state.callbacks_running;
    }
    ~CountedRun() {
      F released;
      if (m_lease.End(m_lock, m_state.Idle(), m_state.m_lenders_waiting, released)) {
        m_lock.unlock();
        released = F();
        m_lock.lock();
      }
      m_state.Uncount();
    }
    CountedRun(const CountedRun&) = delete;
    CountedRun& operator=(const CountedRun&) = delete;

    // Calls `call` with the callback, with the lock released meanwhile and
    // this thread marked as running a callback of the state; the lock is
    // held again when it returns or throws.
    template <typename Call>
    void Run(Call&& call) {
      const Running running_here(m_state, m_lock);
      call(m_lease.Callable());
    }

   private:
    ScheduleState& m_state;
    std::unique_lock<std::mutex>& m_lock;
    typename HeldCallback<F>::Lease m_lease;
  };

  // Its place in a SharedTimer's queue, and the state whose place `node`
  // is.
  QueueNode& Node() noexcept { return *this; }
  static ScheduleState& Of(QueueNode& node) noexcept {
    return static_cast<ScheduleState&>(node);
  }

  // The SharedTimer whose queue this state's timings wait in; null for a
  // timer of its own.
  SharedTimerState* Shared() const { return m_shared.get(); }

  // With the lock held, the clock's time for an expiry: the reading of the
  // SharedTimer's wake that delivers it on this thread (one reading for
  // all it delivers), or a reading of its own.
  TimePoint ExpiryNow() const;

  // With the lock held: stops; returns the timing to cancel (the owner
  // clears its callback beside it, to release outside the lock).
  TimerId* StopLocked();

  // Stops, and waits until no callback runs on another thread: once it
  // returns, none runs or starts, but the callbacks it was called from
  // (on this thread) and those that are themselves waiting in Stop (two
  // callbacks that stop the timer at once would otherwise wait for each
  // other); the callback in `cell` is released, unless a callback this
  // thread runs still holds it. The owners' Stop and destructor.
  template <typename F>
  void Stop(HeldCallback<F>& cell) {
    F released;
    std::unique_lock<std::mutex> lock(mutex);
    released = cell.Clear();
    StopAndWait(lock);
    lock.unlock();
  }

  // The clock, which the state's own timing (or its SharedTimer) owns.
  IClock* const clock;
  // The state's lock, and (Idle) the condition its waits wait on: of its
  // own, or shared with every timer on the same SharedTimer (nothing holds
  // two states' locks at once).
  std::mutex& mutex;
  IdleCondition& Idle() const noexcept;
  std::uint64_t generation = 0;          // that of the current timing
  TimerId* pending = nullptr;            // the current timing (on a SharedTimer, queued)
  bool running = false;
  int callbacks_running = 0;

 private:
  // This thread marked as running a callback of the state, with the lock
  // released, for as long as it lives.
  class Running {
   public:
    Running(ScheduleState& state, std::unique_lock<std::mutex>& lock) noexcept;
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    std::unique_lock<std::mutex>& m_lock;
    RunningFrame m_frame;
  };

  // Uncounts a run (see CountedRun) and wakes waiters.
  void Uncount();
  // With the lock held, the callback cleared: Stop's rest (see Stop).
  void StopAndWait(std::unique_lock<std::mutex>& lock);

  // The callback of a timing, which tells the state when the module drops
  // it unfinished (see ScheduleState.cpp).
  class Expiry;
  // A Start or Rearm whose timing the module has not accepted yet.
  struct Arming {
    std::uint64_t timing;
    bool dropped;
    Arming* next;
  };

  // With the lock held, released around the module's Start: starts timing
  // number `timing` (a new one) for `deadline`, of `generation_started`.
  // Tells whether the module dropped it unfinished meanwhile. Exceptions
  // from Start pass out, with the lock held again.
  TimerId* StartTiming(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                       std::uint64_t generation_started, std::uint64_t& timing, bool& dropped);
  // Without the lock: the module dropped timing number `timing` unfinished.
  void DroppedTiming(std::uint64_t timing);
  // With the lock held: the current timing is gone; nothing is pending.
  void DropCurrent() noexcept;
  // With the lock held: what a timing of `generation` does on expiring.
  void Deliver(std::unique_lock<std::mutex>& lock, std::uint64_t generation_started);
  // With the lock held: callbacks of this state running on this thread.
  int RunningHere() const;
  void Unlist(Replacement& replacement);

  std::uint64_t m_issued = 0;          // the last generation handed out
  Replacement* m_replacing = nullptr;  // the Starts under way
  int m_parked = 0;                    // callbacks whose thread waits in Stop
  int m_lenders_waiting = 0;           // runs over, waiting for borrowers of theirs
  std::uint64_t m_releases = 0;        // how often those were released
  // On a SharedTimer: its queue, this state's place in it, and where its
  // callbacks run.
  const std::shared_ptr<SharedTimerState> m_shared;
  // Where the current timing is queued, while `pending` is (put back by a
  // Start that does not take effect).
  QueueKey m_current;
  const std::unique_ptr<const DispatchHook> m_dispatch;  // null: none
  // A timer made with a target: its place in the target's list.
  friend struct DispatchRecord;
  BatchLink* const m_batch = nullptr;  // null: none

  // With the lock held: a Replacement that queued for `number` and did not
  // take effect leaves the current timing queued as it was.
  void RestoreQueued(std::unique_lock<std::mutex>& lock, std::uint64_t number) noexcept;

  void DeliverQueued(std::uint64_t generation_started);
  // With the lock held, where a SharedTimer's wake on this thread delivers
  // this state: a share of it for the wake to release (the lock is to be
  // released meanwhile, and the timer may go).
  void KeepForWake();
  // The hand-over to the dispatch hook (see DeliverTaken), with no lock
  // held.
  static void Dispatch(std::shared_ptr<ScheduleState> self, std::uint64_t generation_started,
                       TimePoint now);
};

// The steady clock a factory makes, and a deadline timer it makes on a
// clock; std::invalid_argument where it makes none.
std::shared_ptr<IClock> MakeSteadyClock(Factory& factory);
std::shared_ptr<IDeadlineTimer> MakeDeadlineTimer(Factory& factory,
                                                  const std::shared_ptr<IClock>& clock);

// time + by, held at the ends of the range instead of overflowing.
TimePoint SaturatingAdd(TimePoint time, Duration by);

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_SCHEDULE_STATE_H_
