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

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// base + ahead, for an `ahead` no larger than kMax - base: the sum is in
// range, though `ahead` itself may not be (for a base below zero).
std::int64_t Offset(std::int64_t base, std::uint64_t ahead) {
  if (base >= 0) return base + static_cast<std::int64_t>(ahead);  // ahead <= kMax - base
  // -base as unsigned, exact down to the range's bottom.
  const std::uint64_t to_zero = 0 - static_cast<std::uint64_t>(base);
  if (ahead < to_zero) return base + static_cast<std::int64_t>(ahead);  // stays below zero
  return static_cast<std::int64_t>(ahead - to_zero);  // <= kMax
}

// The deadline after `due` on a fixed rate: due + period, or, when the
// clock has passed that too, the first due + k * period strictly after
// `now`. Held at TimePoint::max() where it would overflow. Exact for every
// reading: the distances are taken as unsigned, where the difference of
// any two int64 values (kMax - due below zero too) is representable.
TimePoint NextTick(TimePoint due, TimePoint now, Duration period) {
  const std::int64_t base = due.time_since_epoch().count();
  const std::int64_t step = period.count();  // positive
  const std::int64_t at = now.time_since_epoch().count();
  if (base > kMax - step) return TimePoint::max();
  if (base + step > at) return TimePoint(Duration(base + step));
  // at >= base + step > base: both distances are positive.
  const std::uint64_t behind = static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(base);
  const std::uint64_t room = static_cast<std::uint64_t>(kMax) - static_cast<std::uint64_t>(base);
  const auto unsigned_step = static_cast<std::uint64_t>(step);
  const std::uint64_t periods = behind / unsigned_step + 1;
  if (periods > room / unsigned_step) return TimePoint::max();
  return TimePoint(Duration(Offset(base, periods * unsigned_step)));
}

}  // namespace

class RepeatingState final : public ScheduleState {
 public:
  using ScheduleState::ScheduleState;

  void Expired(std::unique_lock<std::mutex>& lock) override {
    const std::uint64_t expired = generation;
    // Ticks never overlap: one that falls due while the last still runs
    // is a missed one.
    const bool skip = callbacks_running > 0;
    std::shared_ptr<const void> hold;
    if (!skip) {
      ++callbacks_running;
      hold = callback;
    }
    if (next == TimePoint::max()) {
      // The top of the range: there is no later deadline to tick at.
      running = false;
      pending = nullptr;
    } else {
      // The next deadline is set before the tick runs, so the ticks go on
      // whatever the tick does.
      TimerId* id = nullptr;
      try {
        next = NextTick(next, clock->Now(), period);
        id = Rearm(lock, next);
      } catch (...) {
        Stopped stopped;
        if (generation == expired) stopped = StopLocked();  // no timing left to tick on
        // What the callbacks own goes outside the lock (their destructors
        // may call this timer), before the run is uncounted.
        lock.unlock();
        stopped = Stopped{};
        hold.reset();
        lock.lock();
        if (!skip) Uncount();
        throw;
      }
      if (id != nullptr) pending = id;
      if (skip) return;
      if (generation != expired) {  // stopped or restarted meanwhile
        lock.unlock();
        hold.reset();
        lock.lock();
        Uncount();
        return;
      }
    }
    if (skip) return;
    const auto* tick = static_cast<const Callback*>(hold.get());
    RunCounted(lock, std::move(hold), [tick] {
      if (*tick) (*tick)();
    });
  }

  Duration period{};
  TimePoint next{};
};

RepeatingTimer::RepeatingTimer(Factory& factory)
    : m_state(std::make_shared<RepeatingState>(factory)) {}

RepeatingTimer::~RepeatingTimer() { m_state->Stop(); }

void RepeatingTimer::Start(Duration period, Callback tick) {
  if (period <= Duration::zero()) {
    throw std::invalid_argument("RepeatingTimer::Start: the period must be positive, not " +
                                std::to_string(period.count()) + " us");
  }
  std::shared_ptr<const void> current = std::make_shared<const Callback>(std::move(tick));
  auto& state = static_cast<RepeatingState&>(*m_state);
  std::unique_lock<std::mutex> lock(state.mutex);
  ScheduleState::Replacement replacement(state, lock);
  const TimePoint first = SaturatingAdd(state.clock->Now(), period);
  if (!replacement.Start(first)) return;
  state.period = period;
  state.next = first;
  replacement.Commit(std::move(current));
}

void RepeatingTimer::Stop() { m_state->Stop(); }

bool RepeatingTimer::IsRunning() const {
  const std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->running;
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
