#include "Lumeth/Time/Scheduling/RepeatingTimer.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Refusal.h"
#include "ScheduleState.h"
#include "SharedTimerState.h"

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
  // Compared before adding the one period after `now`: across the whole
  // range with a period of 1 us, behind / step + 1 would wrap to 0.
  const std::uint64_t passed = behind / unsigned_step;
  if (passed >= room / unsigned_step) return TimePoint::max();
  return TimePoint(Duration(Offset(base, (passed + 1) * unsigned_step)));
}

// Deadlines of a fixed rate after `due` that `now` has passed: those the
// next deadline, NextTick's, leaves out.
std::uint64_t Passed(TimePoint due, TimePoint now, Duration period) {
  if (now <= due) return 0;
  const std::uint64_t behind = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                               static_cast<std::uint64_t>(due.time_since_epoch().count());
  return behind / static_cast<std::uint64_t>(period.count());
}

std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The callback of either Start: one allocation, whichever form it has.
struct Ticker {
  Callback plain;
  std::function<void(const Tick&)> detailed;
  void operator()(const Tick& tick) const {
    if (detailed) {
      detailed(tick);
    } else if (plain) {
      plain();
    }
  }
};

}  // namespace

class RepeatingState final : public ScheduleState {
 public:
  using ScheduleState::ScheduleState;

  void Expired(std::unique_lock<std::mutex>& lock) override {
    if (mode == Repeat::FixedDelay) {
      ExpiredAfterDelay(lock);
    } else {
      ExpiredAtRate(lock);
    }
  }

  // Fixed rate: the next deadline is set before the tick runs, so the
  // ticks go on whatever the tick does.
  void ExpiredAtRate(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t expired = generation;
    const TimePoint due = next;
    // Ticks never overlap: one that falls due while the last still runs
    // is a missed one.
    const bool skip = callbacks_running > 0;
    std::shared_ptr<const void> hold;
    if (!skip) {
      ++callbacks_running;
      hold = callback;
    }
    std::uint64_t passed = 0;
    if (due == TimePoint::max()) {
      // The top of the range: there is no later deadline to tick at.
      running = false;
      pending = nullptr;
    } else {
      TimerId* id = nullptr;
      try {
        const TimePoint now = ExpiryNow();
        passed = Passed(due, now, period);
        next = NextTick(due, now, period);
        id = Rearm(lock, next);
      } catch (...) {
        FailedRearm(lock, expired, skip, hold);
        throw;
      }
      if (id != nullptr) pending = id;
      if (generation != expired) {  // stopped or restarted meanwhile
        if (!skip) Drop(lock, hold);
        return;
      }
    }
    if (skip) {
      missed = SaturatingSum(missed, SaturatingSum(passed, 1));
      return;
    }
    const Tick tick{due, SaturatingSum(missed, passed)};
    missed = 0;
    const auto* ticker = static_cast<const Ticker*>(hold.get());
    RunCounted(lock, std::move(hold), [ticker, &tick] { (*ticker)(tick); });
  }

  // Fixed delay: the next deadline is one period after the tick returns
  // (or throws).
  void ExpiredAfterDelay(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t expired = generation;
    const TimePoint due = next;
    pending = nullptr;
    // The top of the range: a period after it is held there, and would be
    // due again at once, for ever. No later deadline: the timer stops.
    if (due == TimePoint::max()) running = false;
    if (callbacks_running > 0) {
      // A tick of the timing this one replaced still runs: missed.
      missed = SaturatingSum(missed, 1);
      RearmAfterTick(lock, expired);
      return;
    }
    ++callbacks_running;
    std::shared_ptr<const void> hold = callback;
    const Tick tick{due, missed};
    missed = 0;
    const auto* ticker = static_cast<const Ticker*>(hold.get());
    try {
      RunCounted(lock, std::move(hold), [ticker, &tick] { (*ticker)(tick); });
    } catch (...) {
      try {
        RearmAfterTick(lock, expired);
      } catch (...) {  // the tick's exception is the one that comes out
      }
      throw;
    }
    RearmAfterTick(lock, expired);
  }

  // With the lock held: the next timing of a fixed delay, a period from
  // now, unless the timer was stopped or restarted meanwhile.
  void RearmAfterTick(std::unique_lock<std::mutex>& lock, std::uint64_t expired) {
    if (!running || generation != expired) return;
    TimerId* id = nullptr;
    try {
      const TimePoint now = clock->Now();
      if (now == TimePoint::max()) {
        // The top of the range: no deadline is a period later.
        running = false;
        pending = nullptr;
        return;
      }
      next = SaturatingAdd(now, period);
      id = Rearm(lock, next);
    } catch (...) {
      std::shared_ptr<const void> none;
      FailedRearm(lock, expired, true, none);
      throw;
    }
    if (id != nullptr) pending = id;
  }

  // With the lock held: no timing is left to tick on. What the callbacks
  // own goes outside the lock (their destructors may call this timer),
  // before a counted run is uncounted.
  void FailedRearm(std::unique_lock<std::mutex>& lock, std::uint64_t expired, bool uncounted,
                   std::shared_ptr<const void>& hold) {
    Stopped stopped;
    if (generation == expired) stopped = StopLocked();
    lock.unlock();
    stopped = Stopped{};
    hold.reset();
    lock.lock();
    if (!uncounted) Uncount();
  }

  // With the lock held: a counted run that does not run after all.
  void Drop(std::unique_lock<std::mutex>& lock, std::shared_ptr<const void>& hold) {
    lock.unlock();
    hold.reset();
    lock.lock();
    Uncount();
  }

  Duration period{};
  TimePoint next{};
  Repeat mode = Repeat::FixedRate;
  std::uint64_t missed = 0;  // deadlines skipped since the last tick
};

RepeatingTimer::RepeatingTimer(Factory& factory)
    : m_state(std::make_shared<RepeatingState>(factory)) {}

RepeatingTimer::RepeatingTimer(const SharedTimer& shared) : RepeatingTimer(shared, DispatchHook()) {}

RepeatingTimer::RepeatingTimer(const SharedTimer& shared, DispatchHook dispatch)
    : m_state(std::make_shared<RepeatingState>(shared.m_state, std::move(dispatch))) {}

RepeatingTimer::~RepeatingTimer() { m_state->Stop(); }

namespace {

void StartTicking(RepeatingState& state, const RepeatOptions& options,
                  std::shared_ptr<const void> current) {
  std::unique_lock<std::mutex> lock(state.mutex);
  ScheduleState::Replacement replacement(state, lock);
  const TimePoint first =
      SaturatingAdd(state.clock->Now(), options.first ? *options.first : options.period);
  if (!replacement.Start(first)) return;
  state.period = options.period;
  state.next = first;
  state.mode = options.mode;
  state.missed = 0;
  replacement.Commit(std::move(current));
}

void CheckPeriod(Duration period, const char* field) {
  if (period <= Duration::zero()) Refuse(field, "positive", Text(period));
}

}  // namespace

void RepeatingTimer::Start(Duration period, Callback tick) {
  CheckPeriod(period, "RepeatingTimer::Start: period");
  StartTicking(static_cast<RepeatingState&>(*m_state), RepeatOptions{period, std::nullopt, Repeat::FixedRate},
               std::make_shared<const Ticker>(Ticker{std::move(tick), {}}));
}

void RepeatingTimer::Start(const RepeatOptions& options, std::function<void(const Tick&)> tick) {
  CheckPeriod(options.period, "RepeatOptions::period");
  if (options.first && *options.first < Duration::zero()) {
    Refuse("RepeatOptions::first", "zero or more", Text(*options.first));
  }
  if (options.mode != Repeat::FixedRate && options.mode != Repeat::FixedDelay) {
    Refuse("RepeatOptions::mode", "Repeat::FixedRate or Repeat::FixedDelay", Text(options.mode));
  }
  StartTicking(static_cast<RepeatingState&>(*m_state), options,
               std::make_shared<const Ticker>(Ticker{{}, std::move(tick)}));
}

void RepeatingTimer::Stop() { m_state->Stop(); }

bool RepeatingTimer::IsRunning() const {
  const std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->running;
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
