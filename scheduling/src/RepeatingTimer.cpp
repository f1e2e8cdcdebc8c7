#include "Lumeth/Time/Scheduling/RepeatingTimer.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "ScheduleState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

// The deadline after `due` on a fixed rate: due + period, or, when the
// clock has passed that too, the first due + k * period strictly after
// `now`. Held at TimePoint::max() where it would overflow.
TimePoint NextTick(TimePoint due, TimePoint now, Duration period) {
  const std::int64_t base = due.time_since_epoch().count();
  const std::int64_t step = period.count();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t at = now.time_since_epoch().count();
  if (base > max - step) return TimePoint::max();
  if (base + step > at) return TimePoint(Duration(base + step));
  // at >= base + step > base: the difference is positive; as unsigned it
  // cannot overflow.
  const std::uint64_t behind = static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(base);
  const std::uint64_t periods = behind / static_cast<std::uint64_t>(step) + 1;
  if (periods > static_cast<std::uint64_t>(max - base) / static_cast<std::uint64_t>(step)) {
    return TimePoint::max();
  }
  return TimePoint(Duration(base + static_cast<std::int64_t>(periods) * step));
}

}  // namespace

class RepeatingState final : public ScheduleState {
 public:
  using ScheduleState::ScheduleState;

  void Expired(std::unique_lock<std::mutex>& lock, std::uint64_t expired) override {
    if (!running || expired != generation) return;
    next = NextTick(next, clock->Now(), period);
    // Ticks never overlap: one that falls due while the last still runs
    // is a missed one.
    const bool skip = callbacks_running > 0;
    std::shared_ptr<const Callback> tick;
    if (!skip) {
      ++callbacks_running;
      tick = callback;
    }
    // The next deadline is set before the tick runs, so the ticks go on
    // whatever the tick does.
    TimerId* id = nullptr;
    try {
      id = StartTiming(lock, next, expired);
    } catch (...) {
      Stopped stopped;
      if (generation == expired) stopped = StopLocked();  // no timing left to tick on
      // What the callbacks own goes outside the lock (their destructors
      // may call this timer), before the run is uncounted.
      lock.unlock();
      stopped = Stopped{};
      tick.reset();
      lock.lock();
      if (!skip) Uncount();
      throw;
    }
    if (id != nullptr) pending = id;
    if (skip) return;
    if (generation != expired) {  // stopped or restarted meanwhile
      lock.unlock();
      tick.reset();
      lock.lock();
      Uncount();
      return;
    }
    RunCounted(lock, std::move(tick));
  }

  Duration period{};
  TimePoint next{};
};

RepeatingTimer::RepeatingTimer(Factory& factory)
    : m_state(std::make_shared<RepeatingState>(factory)) {}

RepeatingTimer::~RepeatingTimer() { m_state->Close(); }

void RepeatingTimer::Start(Duration period, Callback tick) {
  if (period <= Duration::zero()) {
    throw std::invalid_argument("RepeatingTimer::Start: the period must be positive, not " +
                                std::to_string(period.count()) + " us");
  }
  auto current = std::make_shared<const Callback>(std::move(tick));
  auto& state = static_cast<RepeatingState&>(*m_state);
  std::unique_lock<std::mutex> lock(state.mutex);
  const std::uint64_t started = ++state.generation;
  TimerId* const previous = state.running ? state.pending : nullptr;
  std::shared_ptr<const Callback> released = std::exchange(state.callback, std::move(current));
  state.running = true;
  state.pending = nullptr;
  state.period = period;
  state.next = SaturatingAdd(state.clock->Now(), period);
  TimerId* id = nullptr;
  try {
    id = state.StartTiming(lock, state.next, started);
  } catch (...) {
    ScheduleState::Stopped stopped;
    if (state.generation == started) stopped = state.StopLocked();
    lock.unlock();
    if (previous != nullptr) state.timer->Cancel(previous);
    throw;
  }
  if (id != nullptr && state.generation == started) state.pending = id;
  lock.unlock();
  if (previous != nullptr) state.timer->Cancel(previous);
}

void RepeatingTimer::Stop() { m_state->Stop(); }

bool RepeatingTimer::IsRunning() const {
  const std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->running;
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
