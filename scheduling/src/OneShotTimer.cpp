#include "Lumeth/Time/Scheduling/OneShotTimer.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <typeinfo>
#include <utility>

#include <Lumeth/Time/SteadyClock.h>

#include "DispatchRecord.h"
#include "Saturating.h"
#include "ScheduleState.h"
#include "SharedTimerState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

// A restart of a pending timing moves its deadline without touching the
// timer: the slot's `lazy` holds the deadline the pending timing should
// fire at, as deadline * 2 + 1 once a restart has moved it past the one the
// timing was started for (deadline * 2 while not), or kNotQueued where no
// timing is pending that a restart may move (none started yet, fired, or
// started for a deadline beyond kFarthest). Restart sets it with a
// compare-and-swap, without the lock; an expiry claims it with one, under
// the lock: if a restart moved it, the expiry starts a timing for the
// newest deadline in place of firing, so the timer is started once per
// timeout that passes, not once per restart. A restart to a deadline beyond
// kFarthest cancels and starts under the lock, as Start does: deadlines
// are never held there by a clamp, which would fire a moved timing early or
// late. Stop and a failed Start leave it as it is: after Stop nothing is
// pending (running is false, the generation has moved on), so a restart
// that moves it changes nothing, as a restart after Stop must.
class OneShotState : public ScheduleState {
 public:
  // A timer of its own, its slot made with it (see OwnSlotState).
  OneShotState(Factory& factory, RestartSlot* own) : ScheduleState(factory), slot(own) {
    Claim();
  }
  // On a shared timer, its slot among the others'. `taken` is the shared
  // timer's, handed back when the state goes.
  OneShotState(const std::shared_ptr<SharedTimerState>& shared, RestartSlot* taken,
               Delivery dispatch)
      : ScheduleState(shared, std::move(dispatch)), slot(taken) {
    Claim();
  }
  OneShotState(const OneShotState&) = delete;
  OneShotState& operator=(const OneShotState&) = delete;
  ~OneShotState() override {
    if (SharedTimerState* const shared = Shared()) shared->slots.Give(slot);
  }

  static const SteadyClock* LibrarySteadyClock(const IClock& read) {
    return typeid(read) == typeid(SteadyClock) ? dynamic_cast<const SteadyClock*>(&read)
                                               : nullptr;
  }

  static constexpr std::int64_t kNotQueued = RestartSlot::kNotQueued;
  // The deadlines that `lazy` holds: the middle half of the range, some
  // 146,000 years either side of the clock's epoch.
  static constexpr std::int64_t kFarthest = std::numeric_limits<std::int64_t>::max() / 2;

  static bool Holds(TimePoint deadline) {
    const std::int64_t at = deadline.time_since_epoch().count();
    return at >= -kFarthest && at <= kFarthest;
  }
  // For a deadline that Holds.
  static std::int64_t Encode(TimePoint deadline, bool moved) {
    return deadline.time_since_epoch().count() * 2 + (moved ? 1 : 0);
  }
  static TimePoint Decode(std::int64_t word) {
    return TimePoint(Duration((word - (word & 1)) / 2));
  }

  void Expired(std::unique_lock<std::mutex>& lock) override {
    std::atomic<std::int64_t>& lazy = slot->lazy;
    std::int64_t word = lazy.load(std::memory_order_acquire);
    for (;;) {
      if (word != kNotQueued && (word & 1) != 0) {
        // Restarted: on to the newest deadline, restarts still moving it.
        if (lazy.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel)) {
          MoveTo(lock, Decode(word));
          return;
        }
      } else if (word == kNotQueued ||
                 lazy.compare_exchange_weak(word, kNotQueued, std::memory_order_acq_rel)) {
        break;  // not moved: this is the firing
      }
    }
    running = false;
    pending = nullptr;
    CountedRun<Callback> run(*this, callback, lock);
    run.Run([](const Callback& fire) {
      if (fire) fire();
    });
  }

  // Nothing is pending for a restart to move: it takes the locked path.
  void Dropped() noexcept override { slot->lazy.store(kNotQueued, std::memory_order_release); }

  // With the lock held: the one timing, `wait` from now, in place of the
  // pending one once the module accepted it, calling `*current` from then
  // on (moved from it), or the callback current where `current` is null.
  // The lock is released once the timing is current; a callback replaced
  // is released after it.
  void Arm(std::unique_lock<std::mutex>& lock, Duration wait, Callback* current) {
    Replacement replacement(*this, lock);
    const TimePoint deadline = SaturatingAdd(clock->Now(), wait);
    if (!replacement.Start(deadline)) return;
    // Published before the new timing is current, with the lock held: an
    // expiry (of either timing) needs the lock, and a restart that moves it
    // meanwhile moves the new timing, which Commit makes current.
    slot->delay.store(wait.count(), std::memory_order_relaxed);
    slot->lazy.store(Holds(deadline) ? Encode(deadline, false) : kNotQueued,
                     std::memory_order_release);
    started_for = deadline;
    Callback replaced;
    if (current != nullptr) replaced = callback.Replace(std::move(*current));
    replacement.Commit();
  }

  // With the lock held: the deadline of the pending timing, moved by the
  // restarts made since (`lazy` holds it, but for a deadline beyond
  // kFarthest, which no restart moves), or TimePoint::max() for none.
  TimePoint PendingDeadline() const {
    if (!running) return TimePoint::max();
    const std::int64_t word = slot->lazy.load(std::memory_order_acquire);
    return word == kNotQueued ? started_for : Decode(word);
  }

  // With the lock held and a callback current: a restart `wait` from now,
  // kept for later restarts. Moves the pending timing where Restart()
  // would, else starts another as Arm does. On failure nothing changes.
  void RestartWith(std::unique_lock<std::mutex>& lock, Duration wait) {
    const Duration::rep kept = slot->delay.load(std::memory_order_relaxed);
    // Only restarts without the lock run meanwhile, and they read the
    // delay after the word: one that reads the new delay moves the timing
    // as a restart made after this one would.
    slot->delay.store(wait.count(), std::memory_order_relaxed);
    if (MovePending(*slot)) return;
    // A timing to start: until the module accepts it (Arm then publishes
    // the new delay), restarts made meanwhile keep the delay in force, so
    // that a Start that fails leaves nothing of this call behind.
    slot->delay.store(kept, std::memory_order_relaxed);
    Arm(lock, wait, nullptr);
  }

  // Without the lock, and without touching the state unless its clock is
  // not the library's steady clock: moves the pending timing's deadline to
  // the slot's delay from now, if one is pending (queued in `lazy`) and the
  // new deadline is not before the one it holds, and is one `lazy` holds.
  // `steady_now` is a reading of the library's steady clock taken for this
  // restart, used where that is the timer's clock (null: read it here).
  // Returns false where that is not so (the caller then restarts under the
  // lock).
  static bool MovePending(RestartSlot& at, const TimePoint* steady_now = nullptr) {
    std::int64_t word = at.lazy.load(std::memory_order_acquire);
    if (word == kNotQueued) return false;
    const TimePoint now = at.steady == nullptr ? at.state->clock->Now()
                          : steady_now != nullptr ? *steady_now
                                                  : at.steady->SteadyClock::Now();
    for (;;) {
      // Read after the word it goes with: a Start publishes its delay
      // before its word, so a word that a Start stored meanwhile (the
      // compare-and-swap below fails on it) comes with its own delay,
      // never the one it replaced.
      const Duration wait(at.delay.load(std::memory_order_relaxed));
      const TimePoint deadline = Time::detail::SaturatingAdd(now, wait);
      if (!Holds(deadline)) return false;
      const std::int64_t moved = Encode(deadline, true);
      if (word == kNotQueued || moved < word - (word & 1)) return false;
      if (at.lazy.compare_exchange_weak(word, moved, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return true;
      }
    }
  }

  RestartSlot* const slot;
  HeldCallback<Callback> callback;
  // The deadline the current timing was started for, with the lock held.
  TimePoint started_for = TimePoint::max();

 private:
  void Claim() noexcept {
    slot->state = this;
    // The library's own steady clock, exactly, is read without the
    // virtual call (a restart then touches the slot and not the clock's
    // object).
    slot->steady = LibrarySteadyClock(*clock);
  }

  // With the lock held, from the expiry of a restarted timing: a timing for
  // `deadline` of the same generation. If it cannot be started the timer
  // stops, and the exception passes out to where the expiry ran.
  void MoveTo(std::unique_lock<std::mutex>& lock, TimePoint deadline) {
    const std::uint64_t current = generation;
    pending = nullptr;
    TimerId* id = nullptr;
    try {
      id = Rearm(lock, deadline);
    } catch (...) {
      Callback released;
      if (generation == current) {
        StopLocked();
        released = callback.Clear();
      }
      // What the callback owns goes outside the lock: its destructor may
      // call this timer.
      lock.unlock();
      released = nullptr;
      lock.lock();
      throw;
    }
    // Null also where the timing finished before Rearm returned: what its
    // expiry did (a firing, or a move to a later timing, now pending)
    // stands.
    if (id != nullptr && generation == current && running) pending = id;
  }
};

// The state of a timer of its own, with its slot (a base, so that the slot
// is there before the state claims it).
struct OwnSlot {
  RestartSlot own;
};
class OwnSlotState final : private OwnSlot, public OneShotState {
 public:
  explicit OwnSlotState(Factory& factory) : OneShotState(factory, &own) {}
};

namespace {

// The slot of `state`, sharing its ownership.
std::shared_ptr<RestartSlot> SlotOf(std::shared_ptr<OneShotState> state) {
  RestartSlot* const slot = state->slot;
  return std::shared_ptr<RestartSlot>(std::move(state), slot);
}

OneShotState& StateOf(const std::shared_ptr<RestartSlot>& slot) { return *slot->state; }

// A state on `on`, with its slot among the others', calling back through
// `dispatch` or in the batches of `target`.
std::shared_ptr<RestartSlot> SharedSlot(const std::shared_ptr<SharedTimerState>& on,
                                        DispatchHook dispatch,
                                        std::shared_ptr<DispatchRecord> target = nullptr) {
  RestartSlot* const slot = on->slots.Take();
  try {
    if (target) return SlotOf(std::make_shared<Linked<OneShotState>>(std::move(target), on, slot));
    return SlotOf(std::make_shared<OneShotState>(on, slot, std::move(dispatch)));
  } catch (...) {
    on->slots.Give(slot);
    throw;
  }
}

// With nothing pending that Restart() could move: a timing its delay from
// now, under the lock, unless the timer is stopped or was never started.
// Kept out of Restart() (the lock's frame and its unwinding would weigh on
// the lock-free path every restart takes).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void RestartLocked(OneShotState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!state.callback.Current()) return;  // never started, or stopped
  state.Arm(lock, Duration(state.slot->delay.load(std::memory_order_relaxed)), nullptr);
}

// How many Restart() calls in a row on this thread were of timers on the
// library's steady clock, up to kSteadyRun: at kSteadyRun the next one
// guesses it is too, and reads that clock before its slot arrives (see
// Restart()). A restart of a timer on another clock starts the count anew,
// so that timers on both kinds of clock restarted in turn cost no
// reading they do not use.
constexpr unsigned kSteadyRun = 4;
// The default model of a shared library's thread-locals (found through a
// call), not initial-exec: the library must stay loadable with dlopen.
thread_local unsigned t_steady_run = 0;

// The library's steady clock, for reading before a timer's slot is known to
// use it. Made in place and never destroyed: a restart made while statics
// go still reads it, and the first restart allocates nothing.
const SteadyClock& LibrarySteady() {
  alignas(SteadyClock) static unsigned char storage[sizeof(SteadyClock)];
  static const SteadyClock& steady = *new (storage) SteadyClock();
  return steady;
}

}  // namespace

OneShotTimer::OneShotTimer(Factory& factory)
    : m_slot(SlotOf(std::make_shared<OwnSlotState>(factory))) {}

OneShotTimer::OneShotTimer(const SharedTimer& shared) : OneShotTimer(shared, DispatchHook()) {}

OneShotTimer::OneShotTimer(const SharedTimer& shared, DispatchHook dispatch)
    : m_slot(SharedSlot(shared.m_state, std::move(dispatch))) {}

OneShotTimer::OneShotTimer(const SharedTimer& shared, const DispatchTarget& target)
    : m_slot(SharedSlot(shared.m_state, DispatchHook(), target.m_record)) {}

OneShotTimer::~OneShotTimer() {
  OneShotState& state = StateOf(m_slot);
  state.Stop(state.callback);
  // From inside its own callback, delivered by a SharedTimer's wake: the
  // state lives on until that expiry is over.
  std::shared_ptr<void> share = std::move(m_slot);
  ScheduleState::LeaveToWake(state, share);
}

void OneShotTimer::Start(Duration delay, Callback fire) {
  OneShotState& state = StateOf(m_slot);
  std::unique_lock<std::mutex> lock(state.mutex);
  state.Arm(lock, delay, &fire);
}

void OneShotTimer::Restart() {
  RestartSlot& slot = *m_slot;
  // The steady clock's counter read waits for the loads before it: read
  // after the slot's word, it would wait for the slot's cache miss and then
  // add its own time. So the slot is fetched (a hint, no load) and the
  // clock read meanwhile, before the slot tells whether the timer's clock
  // is the library's steady clock; whether it is, is guessed from the
  // restarts before on this thread (where it is another, the reading goes
  // unused, and the restarts after it read their timers' clocks alone
  // until kSteadyRun in a row find the steady clock).
  __builtin_prefetch(&slot, 1);
  unsigned& run = t_steady_run;
  const bool steady_first = run == kSteadyRun;
  TimePoint steady_now;
  if (steady_first) steady_now = LibrarySteady().SteadyClock::Now();
  if (slot.steady == nullptr) {
    run = 0;
  } else if (!steady_first) {
    ++run;
  }
  if (OneShotState::MovePending(slot, steady_first ? &steady_now : nullptr)) return;
  RestartLocked(*slot.state);
}

void OneShotTimer::Restart(Duration delay) {
  OneShotState& state = StateOf(m_slot);
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!state.callback.Current()) return;  // never started, or stopped
  state.RestartWith(lock, delay);
}

void OneShotTimer::Stop() {
  OneShotState& state = StateOf(m_slot);
  state.Stop(state.callback);
}

TimePoint OneShotTimer::Deadline() const {
  const OneShotState& state = StateOf(m_slot);
  const std::lock_guard<std::mutex> lock(state.mutex);
  return state.PendingDeadline();
}

Duration OneShotTimer::Remaining() const {
  const OneShotState& state = StateOf(m_slot);
  TimePoint deadline;
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    deadline = state.PendingDeadline();
  }
  if (deadline == TimePoint::max()) return Duration::max();
  const TimePoint now = state.clock->Now();
  if (deadline <= now) return Duration::zero();
  // Both are in range and deadline > now; the difference may still exceed
  // Duration's range (now far below the epoch).
  const Duration::rep to = deadline.time_since_epoch().count();
  const Duration::rep from = now.time_since_epoch().count();
  if (from < 0 && to > std::numeric_limits<Duration::rep>::max() + from) return Duration::max();
  return Duration(to - from);
}

bool OneShotTimer::IsRunning() const {
  const OneShotState& state = StateOf(m_slot);
  const std::lock_guard<std::mutex> lock(state.mutex);
  return state.running;
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
