#include "Lumeth/Time/Scheduling/RepeatingTimer.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "RandomSource.h"
#include "Refusal.h"
#include "Saturating.h"
#include "ScheduleState.h"
#include "DispatchRecord.h"
#include "SharedTimerState.h"
#include "UniformScale.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using Time::detail::Offset;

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
  const auto step = static_cast<std::uint64_t>(period.count());
  // A tick on time, the usual case, without the division.
  return behind < step ? 0 : behind / step;
}

// The callback of either Start, whichever form it has: one of the two
// function types, in one place (a tick's state holds one, not both).
class Ticker {
 public:
  using Detailed = std::function<void(const Tick&)>;

  Ticker() noexcept : m_plain() {}
  explicit Ticker(Callback plain) noexcept : m_plain(std::move(plain)) {}
  explicit Ticker(Detailed detailed) noexcept
      : m_detailed(std::move(detailed)), m_is_detailed(true) {}
  Ticker(Ticker&& other) noexcept { Take(other); }
  Ticker& operator=(Ticker&& other) noexcept {
    if (this != &other) {
      Destroy();
      Take(other);
    }
    return *this;
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { Destroy(); }

  void operator()(const Tick& tick) const {
    if (m_is_detailed) {
      if (m_detailed) m_detailed(tick);
    } else if (m_plain) {
      m_plain();
    }
  }

 private:
  void Destroy() noexcept {
    if (m_is_detailed) {
      m_detailed.~Detailed();
    } else {
      m_plain.~Callback();
    }
  }
  // With no member alive: the one `other` holds, moved in.
  void Take(Ticker& other) noexcept {
    m_is_detailed = other.m_is_detailed;
    if (m_is_detailed) {
      new (&m_detailed) Detailed(std::move(other.m_detailed));
    } else {
      new (&m_plain) Callback(std::move(other.m_plain));
    }
  }

  union {
    Callback m_plain;
    Detailed m_detailed;
  };
  bool m_is_detailed = false;
};

}  // namespace

class RepeatingState : public ScheduleState {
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
  // ticks go on whatever the tick does. Ticks never overlap: one that
  // falls due while the last still runs is a missed one (counted before
  // the next timing is started, which may release the lock).
  void ExpiredAtRate(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t expired = generation;
    const TimePoint due = next;
    std::uint64_t passed = 0;
    if (callbacks_running > 0) {
      if (!RearmAtRate(lock, expired, due, passed)) return;
      missed = Time::detail::SaturatingAdd(
          missed, Time::detail::SaturatingAdd(passed, std::uint64_t{1}));
      return;
    }
    CountedRun<Ticker> run(*this, callback, lock);
    if (!RearmAtRate(lock, expired, due, passed)) return;
    const Tick tick{due, Time::detail::SaturatingAdd(missed, passed)};
    missed = 0;
    run.Run([&tick](const Ticker& ticker) { ticker(tick); });
  }

  // With the lock held: the timing after `due`, of generation `expired`,
  // and the deadlines passed on the way. False where the timer was stopped
  // or restarted meanwhile (the lock may be released). At the top of the
  // range there is no later deadline to tick at: the timer stops, and this
  // tick still runs.
  bool RearmAtRate(std::unique_lock<std::mutex>& lock, std::uint64_t expired, TimePoint due,
                   std::uint64_t& passed) {
    if (due == TimePoint::max()) {
      running = false;
      pending = nullptr;
      return true;
    }
    TimerId* id = nullptr;
    try {
      const TimePoint now = ExpiryNow();
      passed = Passed(due, now, period);
      next = NextTick(due, now, period);
      id = Rearm(lock, next);
    } catch (...) {
      FailedRearm(lock, expired);
      throw;
    }
    if (id != nullptr) pending = id;
    return generation == expired;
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
      missed = Time::detail::SaturatingAdd(missed, std::uint64_t{1});
      RearmAfterTick(lock, expired);
      return;
    }
    const Tick tick{nominal, missed};
    missed = 0;
    try {
      // Over, the callback given back or released, before the next timing.
      CountedRun<Ticker> run(*this, callback, lock);
      run.Run([&tick](const Ticker& ticker) { ticker(tick); });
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
      nominal = SaturatingAdd(now, period);
      next = SaturatingAdd(nominal, Draw(jitter));
      id = Rearm(lock, next);
    } catch (...) {
      FailedRearm(lock, expired);
      throw;
    }
    if (id != nullptr) pending = id;
  }

  // With the lock held: no timing is left to tick on. What the callback
  // owns goes outside the lock (its destructor may call this timer), before
  // a counted run ends.
  void FailedRearm(std::unique_lock<std::mutex>& lock, std::uint64_t expired) {
    Ticker released;
    if (generation == expired) {
      StopLocked();
      released = callback.Clear();
    }
    lock.unlock();
    released = Ticker();
    lock.lock();
  }

  // With the lock held: uniform in [0, most], from the spread's source.
  Duration Draw(Duration most) {
    if (most <= Duration::zero()) return Duration::zero();
    const std::uint64_t value = random ? random() : SplitMix64(seed);
    // most <= 2^63 - 1: most + 1 fits in 64 unsigned bits.
    return Duration(static_cast<std::int64_t>(
        ScaleUniform(value, static_cast<std::uint64_t>(most.count()) + 1)));
  }

  HeldCallback<Ticker> callback;
  Duration period{};
  TimePoint next{};
  // A fixed delay's deadline without its jitter, which its Tick reports.
  TimePoint nominal{};
  Repeat mode = Repeat::FixedRate;
  std::uint64_t missed = 0;  // deadlines skipped since the last tick
  Duration jitter{};         // a fixed delay's extra wait, at most
  std::function<std::uint64_t()> random;
  std::uint64_t seed = 0;  // the own generator's, without `random`
};

RepeatingTimer::RepeatingTimer(Factory& factory)
    : m_state(std::make_shared<RepeatingState>(factory)) {}

RepeatingTimer::RepeatingTimer(const SharedTimer& shared)
    : RepeatingTimer(shared, DispatchHook()) {}

RepeatingTimer::RepeatingTimer(const SharedTimer& shared, DispatchHook dispatch)
    : m_state(std::make_shared<RepeatingState>(shared.m_state, std::move(dispatch))) {}

RepeatingTimer::RepeatingTimer(const SharedTimer& shared, const DispatchTarget& target)
    : m_state(std::make_shared<Linked<RepeatingState>>(target.m_record, shared.m_state)) {}

namespace {

RepeatingState& StateOf(const std::shared_ptr<ScheduleState>& state) {
  return static_cast<RepeatingState&>(*state);
}

}  // namespace

RepeatingTimer::~RepeatingTimer() {
  RepeatingState& state = StateOf(m_state);
  state.Stop(state.callback);
  // From inside its own tick, delivered by a SharedTimer's wake: the state
  // lives on until that expiry is over.
  std::shared_ptr<void> share = std::move(m_state);
  ScheduleState::LeaveToWake(state, share);
}

namespace {

void StartTicking(RepeatingState& state, const RepeatOptions& options, Ticker current,
                  RepeatSpread* spread = nullptr) {
  // The generator is seeded outside the lock: std::random_device may block.
  const bool own_random = spread != nullptr && !spread->random;
  std::uint64_t seed = own_random ? SeedFromDevice() : 0;
  std::unique_lock<std::mutex> lock(state.mutex);
  ScheduleState::Replacement replacement(state, lock);
  TimePoint first;
  if (spread != nullptr && spread->random_phase) {
    // Drawn from the new source, which the state takes once the Start
    // takes effect.
    const std::uint64_t value = own_random ? SplitMix64(seed) : spread->random();
    const Duration offset(static_cast<std::int64_t>(
        ScaleUniform(value, static_cast<std::uint64_t>(options.period.count()))));
    const Duration delay = options.first.value_or(Duration::zero());
    first = SaturatingAdd(SaturatingAdd(state.clock->Now(), delay), offset);
  } else {
    first = SaturatingAdd(state.clock->Now(), options.first ? *options.first : options.period);
  }
  if (!replacement.Start(first)) return;
  state.period = options.period;
  state.next = first;
  state.nominal = first;
  state.mode = options.mode;
  state.missed = 0;
  state.jitter = spread != nullptr ? spread->jitter : Duration::zero();
  // The source replaced goes outside the lock, which Commit releases.
  std::function<std::uint64_t()> replaced =
      std::exchange(state.random, spread != nullptr ? std::move(spread->random) : nullptr);
  state.seed = seed;
  const Ticker replaced_tick = state.callback.Replace(std::move(current));
  replacement.Commit();
}

void CheckPeriod(Duration period, const char* field) {
  if (period <= Duration::zero()) Refuse(field, "positive", Text(period));
}

void CheckOptions(const RepeatOptions& options) {
  CheckPeriod(options.period, "RepeatOptions::period");
  if (options.first && *options.first < Duration::zero()) {
    Refuse("RepeatOptions::first", "zero or more", Text(*options.first));
  }
  if (options.mode != Repeat::FixedRate && options.mode != Repeat::FixedDelay) {
    Refuse("RepeatOptions::mode", "Repeat::FixedRate or Repeat::FixedDelay", Text(options.mode));
  }
}

}  // namespace

void RepeatingTimer::Start(Duration period, Callback tick) {
  CheckPeriod(period, "RepeatingTimer::Start: period");
  StartTicking(StateOf(m_state), RepeatOptions{period, std::nullopt, Repeat::FixedRate},
               Ticker(std::move(tick)));
}

void RepeatingTimer::Start(const RepeatOptions& options, std::function<void(const Tick&)> tick) {
  CheckOptions(options);
  StartTicking(StateOf(m_state), options, Ticker(std::move(tick)));
}

void RepeatingTimer::Start(const RepeatOptions& options, RepeatSpread spread,
                           std::function<void(const Tick&)> tick) {
  CheckOptions(options);
  if (spread.jitter < Duration::zero()) {
    Refuse("RepeatSpread::jitter", "zero or more", Text(spread.jitter));
  }
  if (spread.jitter > Duration::zero() && options.mode != Repeat::FixedDelay) {
    Refuse("RepeatSpread::jitter",
           "zero on a fixed rate, which keeps its deadlines (Repeat::FixedDelay takes one)",
           Text(spread.jitter));
  }
  StartTicking(StateOf(m_state), options, Ticker(std::move(tick)), &spread);
}

void RepeatingTimer::Stop() {
  RepeatingState& state = StateOf(m_state);
  state.Stop(state.callback);
}

bool RepeatingTimer::IsRunning() const {
  const std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->running;
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
