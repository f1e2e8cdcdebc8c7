#include "Lumeth/Time/Scheduling/OneShotTimer.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include <Lumeth/Time/SteadyClock.h>

#include "ScheduleState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

// A restart of a pending timing moves its deadline without touching the
// timer: `lazy` holds the deadline the pending timing should fire at, as
// deadline * 2 + 1 once a restart has moved it past the one the timing was
// started for (deadline * 2 while not), or kNotQueued where no timing is
// pending that a restart may move (none started yet, fired, or started for
// a deadline beyond kFarthest). Restart sets it with a compare-and-swap,
// without the lock; an expiry claims it with one, under the lock: if a
// restart moved it, the expiry starts a timing for the newest deadline in
// place of firing, so the timer is started once per timeout that passes,
// not once per restart. A restart to a deadline beyond kFarthest cancels
// and starts under the lock, as Start does: deadlines are never held
// there by a clamp, which would fire a moved timing early or late. Stop
// and a failed Start leave it as it is: after Stop nothing is pending
// (running is false, the generation has moved on), so a restart that moves
// it changes nothing, as a restart after Stop must.
class OneShotState final : public ScheduleState {
 public:
  template <typename... On>
  explicit OneShotState(On&&... on)
      : ScheduleState(std::forward<On>(on)...),
        // The library's own steady clock, exactly, is read without the
        // virtual call (a restart then touches the state and not the
        // clock's object).
        steady(LibrarySteadyClock(*clock)) {}

  static const SteadyClock* LibrarySteadyClock(const IClock& read) {
    return typeid(read) == typeid(SteadyClock) ? dynamic_cast<const SteadyClock*>(&read) : nullptr;
  }

  static constexpr std::int64_t kNotQueued = std::numeric_limits<std::int64_t>::min();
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
    ++callbacks_running;
    std::shared_ptr<const void> hold = callback;
    const auto* fire = static_cast<const Callback*>(hold.get());
    RunCounted(lock, std::move(hold), [fire] {
      if (*fire) (*fire)();
    });
  }

  // With the lock held: the one timing, `wait` from now, calling
  // `current`, in place of the pending one once the module accepted it.
  void Arm(std::unique_lock<std::mutex>& lock, Duration wait, std::shared_ptr<const void> current) {
    Replacement replacement(*this, lock);
    const TimePoint deadline = SaturatingAdd(clock->Now(), wait);
    if (!replacement.Start(deadline)) return;
    // Published before the new timing is current, with the lock held: an
    // expiry (of either timing) needs the lock, and a restart that moves it
    // meanwhile moves the new timing, which Commit makes current.
    delay.store(wait.count(), std::memory_order_relaxed);
    lazy.store(Holds(deadline) ? Encode(deadline, false) : kNotQueued, std::memory_order_release);
    replacement.Commit(std::move(current));
  }

  // Without the lock: moves the pending timing's deadline to `delay` from
  // now, if one is pending (queued in `lazy`) and the new deadline is not
  // before the one it holds, and is one `lazy` holds. Returns false where
  // that is not so (the caller then restarts under the lock).
  bool MovePending() {
    std::int64_t word = lazy.load(std::memory_order_acquire);
    if (word == kNotQueued) return false;
    const Duration wait(delay.load(std::memory_order_relaxed));
    const TimePoint now = steady != nullptr ? steady->SteadyClock::Now() : clock->Now();
    const TimePoint deadline = SaturatingAdd(now, wait);
    if (!Holds(deadline)) return false;
    const std::int64_t moved = Encode(deadline, true);
    while (word != kNotQueued && moved >= word - (word & 1)) {
      if (lazy.compare_exchange_weak(word, moved, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }

  // What a restart reads, side by side.
  std::atomic<std::int64_t> lazy{kNotQueued};
  std::atomic<Duration::rep> delay{0};
  const SteadyClock* const steady;

 private:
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
      Stopped stopped;
      if (generation == current) stopped = StopLocked();
      // What the callback owns goes outside the lock: its destructor may
      // call this timer.
      lock.unlock();
      stopped = Stopped{};
      lock.lock();
      throw;
    }
    if (generation == current && running) pending = id;
  }
};

OneShotTimer::OneShotTimer(Factory& factory) : m_state(std::make_shared<OneShotState>(factory)) {}

OneShotTimer::OneShotTimer(const SharedTimer& shared)
    : m_state(std::make_shared<OneShotState>(shared.m_clock, shared.m_timer)) {}

OneShotTimer::~OneShotTimer() { m_state->Stop(); }

void OneShotTimer::Start(Duration delay, Callback fire) {
  std::shared_ptr<const void> current = std::make_shared<const Callback>(std::move(fire));
  auto& state = static_cast<OneShotState&>(*m_state);
  std::unique_lock<std::mutex> lock(state.mutex);
  state.Arm(lock, delay, std::move(current));
}

void OneShotTimer::Restart() {
  auto& state = static_cast<OneShotState&>(*m_state);
  if (state.MovePending()) return;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!state.callback) return;  // never started, or stopped
  state.Arm(lock, Duration(state.delay.load(std::memory_order_relaxed)), state.callback);
}

void OneShotTimer::Stop() { m_state->Stop(); }

bool OneShotTimer::IsRunning() const {
  const std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->running;
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
