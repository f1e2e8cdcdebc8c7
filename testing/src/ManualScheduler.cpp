#include "ManualScheduler.h"

#include <Lumeth/Time/Format.h>
#include <Lumeth/Time/TimerIds.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Conversions.h"
#include "Saturating.h"

namespace Lumeth {
namespace Time {
namespace Testing {
namespace {

using detail::Offset;
using detail::SaturatingAdd;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Distance Between(std::int64_t from, std::int64_t to) {
  if (to >= from)
    return {false, static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from)};
  return {true, static_cast<std::uint64_t>(from) - static_cast<std::uint64_t>(to)};
}

bool operator<(Distance a, Distance b) {
  if (a.behind != b.behind) return a.behind;
  return a.behind ? a.magnitude > b.magnitude : a.magnitude < b.magnitude;
}

bool operator==(Distance a, Distance b) {
  return a.behind == b.behind && a.magnitude == b.magnitude;
}

// The steady reading at which a timing `left` away falls due: `now` for
// one already passed. `left` must not lie beyond kMax.
std::int64_t DueAt(std::int64_t now, Distance left) {
  return left.behind ? now : Offset(now, left.magnitude);
}

std::int64_t Count(TimePoint time) { return time.time_since_epoch().count(); }
TimePoint At(std::int64_t count) { return TimePoint(Duration(count)); }

// Ids are numbers from the process's counter (detail::NextTimerId),
// carried in a pointer's bits (TimerIdFromNumber): unique in the process
// for its whole life and across every timer module, and never null. Within
// a scheduler ids grow in the order of Start.

// The handlers of manual schedulers that this thread is running, innermost
// first: a handler may run another scheduler's Advance, whose handler may
// run a third's, and none of them may move the time of a scheduler whose
// handler is running further out.
struct Running {
  const ManualScheduler* scheduler;
  const Running* outer;
};
thread_local const Running* t_running = nullptr;

// The handlers counted for the AdvanceUntilIdle calls running on this
// thread, innermost first (one per scheduler at most).
struct Tally {
  const ManualScheduler* scheduler;
  std::size_t runs;
  Tally* outer;
};
thread_local Tally* t_tally = nullptr;

}  // namespace

ManualSteadyClock::~ManualSteadyClock() = default;

ManualScheduler::ManualScheduler(TimePoint steady_start, TimePoint wall_start,
                                 CancelDelivery delivery)
    : m_steady(std::make_shared<ManualSteadyClock>(steady_start)),
      m_wall(std::make_shared<ManualClock>(wall_start)),
      m_delivery(delivery) {}

TimerId* ManualScheduler::Add(const void* owner, TimeLine line, TimePoint deadline,
                              FinishHandler& handler) {
  const std::int64_t at = Count(deadline);
  const std::lock_guard<std::mutex> lock(m_mutex);
  const std::uint64_t id = detail::NextTimerId(m_next_id, m_id_end, m_block);
  if (m_shut_down) return TimerIdFromNumber(id);
  const std::uint64_t sequence = m_sequence;
  m_where.emplace(id, Where{line, at, sequence});
  try {
    // Built in place: the handler is moved only once the node exists, so a
    // failure leaves it with the caller, who destroys it after the lock is
    // released (what it captured may call back in).
    On(line).emplace(std::piecewise_construct, std::forward_as_tuple(at, sequence),
                     std::forward_as_tuple(owner, id, std::move(handler)));
  } catch (...) {
    m_where.erase(id);
    throw;
  }
  ++m_sequence;
  return TimerIdFromNumber(id);
}

FinishHandler ManualScheduler::Take(TimeLine line, Timings::iterator timing) {
  FinishHandler handler = std::move(timing->second.handler);
  m_where.erase(timing->second.id);
  On(line).erase(timing);
  return handler;
}

bool ManualScheduler::Next(std::int64_t steady_now, std::int64_t wall_now, TimeLine& line,
                           Distance& left) const {
  bool found = false;
  std::uint64_t sequence = 0;
  for (const TimeLine candidate : {TimeLine::kSteady, TimeLine::kWall}) {
    const Timings& timings = candidate == TimeLine::kSteady ? m_on_steady : m_on_wall;
    if (timings.empty()) continue;
    const Key& key = timings.begin()->first;
    const Distance until =
        Between(candidate == TimeLine::kSteady ? steady_now : wall_now, key.first);
    if (!found || until < left || (until == left && key.second < sequence)) {
      found = true;
      line = candidate;
      left = until;
      sequence = key.second;
    }
  }
  return found;
}

void ManualScheduler::Run(FinishHandler& handler, ITimer::FinishReason reason) {
  struct Mark {
    explicit Mark(const ManualScheduler* self) : running{self, t_running} {
      t_running = &running;
    }
    ~Mark() { t_running = running.outer; }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    Running running;
  } mark(this);
  for (Tally* tally = t_tally; tally != nullptr; tally = tally->outer) {
    if (tally->scheduler == this) {
      ++tally->runs;
      break;
    }
  }
  FinishHandler finishing = std::move(handler);
  finishing(reason);
}

void ManualScheduler::ThrowIfInHandler(const char* operation) const {
  for (const Running* running = t_running; running != nullptr; running = running->outer) {
    if (running->scheduler == this) {
      throw std::logic_error(std::string("ManualTimerFactory::") + operation +
                             ": called from inside a handler of the same factory (directly or "
                             "through another factory's handler); time moves only from "
                             "outside its handlers (start a timing instead)");
    }
  }
}

bool ManualScheduler::Cancel(const void* owner, TimerId* id) {
  FinishHandler handler;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto where = m_where.find(TimerIdNumber(id));
    if (where == m_where.end()) return false;
    const TimeLine line = where->second.line;
    const auto timing = On(line).find(Key{where->second.deadline, where->second.sequence});
    if (timing == On(line).end() || timing->second.owner != owner) return false;
    if (m_delivery == CancelDelivery::Deferred) {
      m_deferred.push_back(
          Deferred{timing->first.second, {}});  // may throw: nothing claimed yet
      m_deferred.back().handler = Take(line, timing);
      return true;
    }
    handler = Take(line, timing);
  }
  // Outside the lock: the handler may start or cancel timings itself.
  Run(handler, ITimer::FinishReason::Cancelled);
  return true;
}

void ManualScheduler::CancelAll(const void* owner) {
  // What is pending now, in deadline order, then the order of starting;
  // what the handlers start meanwhile stays pending.
  std::vector<std::pair<TimeLine, Key>> now_pending;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const TimeLine line : {TimeLine::kSteady, TimeLine::kWall}) {
      for (const auto& timing : On(line)) {
        if (timing.second.owner == owner) now_pending.emplace_back(line, timing.first);
      }
    }
    if (m_delivery == CancelDelivery::Deferred) {
      for (const auto& pending : now_pending) {
        const auto timing = On(pending.first).find(pending.second);
        // May throw: what is claimed stays claimed.
        m_deferred.push_back(Deferred{pending.second.second, {}});
        m_deferred.back().handler = Take(pending.first, timing);
      }
      return;
    }
  }
  // One at a time, so that a handler that throws leaves the rest pending.
  for (const auto& pending : now_pending) {
    FinishHandler handler;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      const auto timing = On(pending.first).find(pending.second);
      if (timing == On(pending.first).end()) continue;  // a handler cancelled it
      handler = Take(pending.first, timing);
    }
    Run(handler, ITimer::FinishReason::Cancelled);
  }
}

void ManualScheduler::Release(const void* owner) {
  CancelAll(owner);
  std::vector<FinishHandler> dropped;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const TimeLine line : {TimeLine::kSteady, TimeLine::kWall}) {
      for (auto timing = On(line).begin(); timing != On(line).end();) {
        if (timing->second.owner == owner) {
          const auto taken = timing++;
          dropped.push_back(Take(line, taken));
        } else {
          ++timing;
        }
      }
    }
  }
  // Destroyed here, outside the lock.
}

void ManualScheduler::Shutdown() noexcept {
  Timings on_steady;
  Timings on_wall;
  std::deque<Deferred> deferred;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_shut_down = true;
    on_steady.swap(m_on_steady);
    on_wall.swap(m_on_wall);
    deferred.swap(m_deferred);
    m_where.clear();
  }
  // Destroyed here, outside the lock, unrun: cancellations in the order
  // they were made, then the timings in deadline order.
  deferred.clear();
  on_steady.clear();
  on_wall.clear();
}

void ManualScheduler::RunUntil(std::int64_t target, bool until_idle) {
  // Both clocks move by the same steps; a timing on the wall clock falls
  // due when the wall clock reaches its deadline, wherever it was set.
  // Each clock moves in one atomic step, so that a reading set from
  // another thread meanwhile (SetWallClock, the clocks' own Set and
  // Advance) is moved on, not overwritten.
  const auto move_both_to = [this](std::int64_t steady_time) {
    const std::uint64_t step = m_steady->MoveUpTo(steady_time);
    if (step != 0) m_wall->MoveBy(step);
  };
  // Handlers that start timings due at the moment they run would keep
  // time where it is for ever: those are counted, from the moment time
  // reached its present reading (what was pending then is not).
  std::int64_t moment = 0;
  std::uint64_t first_new = 0;  // the sequence of the first timing started since
  std::size_t runs_without_moving = 0;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    moment = Count(m_steady->Now());
    first_new = m_sequence;
  }
  for (;;) {
    FinishHandler handler;
    ITimer::FinishReason reason = ITimer::FinishReason::Expired;
    std::int64_t due = 0;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      // A handler destroyed the factory: nothing more runs.
      if (m_shut_down) return;
      const std::int64_t steady_now = Count(m_steady->Now());
      std::uint64_t sequence = 0;
      TimeLine line = TimeLine::kSteady;
      if (!m_deferred.empty()) {
        // Cancellations first, in the order they were made, as a loop
        // delivers them before the expiries that follow.
        due = steady_now;
        sequence = m_deferred.front().sequence;
        reason = ITimer::FinishReason::Cancelled;
      } else {
        Distance left{};
        if (!Next(steady_now, Count(m_wall->Now()), line, left)) {
          if (until_idle) return;
          break;
        }
        if (Between(steady_now, target) < left) break;
        // A deadline already passed fires at the time reached, not back at it.
        due = DueAt(steady_now, left);
        sequence = On(line).begin()->first.second;
      }
      if (due > moment) {
        moment = due;
        first_new = m_sequence;
        runs_without_moving = 0;
      }
      if (sequence >= first_new) {
        if (runs_without_moving == ManualTimerFactory::kMaxRunsWithoutTimeMoving) {
          throw std::runtime_error(
              "ManualTimerFactory: " + std::to_string(runs_without_moving) +
              " handlers ran at " + std::to_string(moment) +
              " us for timings started at that very moment, without time "
              "moving: something keeps starting timings due at once (a handler that "
              "retries with no delay?) and Advance would never return. What is due "
              "stays pending.");
        }
        ++runs_without_moving;
      }
      if (reason == ITimer::FinishReason::Cancelled) {
        handler = std::move(m_deferred.front().handler);
        m_deferred.pop_front();
      } else {
        handler = Take(line, On(line).begin());
      }
    }
    // The clocks read the timing's moment while its handler runs.
    move_both_to(due);
    Run(handler, reason);
  }
  move_both_to(target);
}

void ManualScheduler::Advance(Duration by) {
  ThrowIfInHandler("Advance");
  if (by < Duration::zero()) {
    throw std::invalid_argument("ManualTimerFactory::Advance: cannot move time backwards (by " +
                                FormatDuration(by) + ")");
  }
  RunUntil(SaturatingAdd(Count(m_steady->Now()), by.count()), false);
}

bool ManualScheduler::AdvanceToNext() {
  ThrowIfInHandler("AdvanceToNext");
  std::int64_t target = 0;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const std::int64_t steady_now = Count(m_steady->Now());
    TimeLine line = TimeLine::kSteady;
    Distance left{};
    // A wall deadline further ahead than the steady clock can still move
    // never falls due by moving time: a caller that steps until false
    // would otherwise step for ever.
    const bool reachable = Next(steady_now, Count(m_wall->Now()), line, left) &&
                           !(Between(steady_now, kMax) < left);
    if (!reachable && m_deferred.empty()) return false;
    // With only cancellations to run, they are delivered where time is.
    target = reachable ? DueAt(steady_now, left) : steady_now;
  }
  RunUntil(target, false);
  return true;
}

std::size_t ManualScheduler::AdvanceUntilIdle(Duration limit) {
  ThrowIfInHandler("AdvanceUntilIdle");
  if (limit < Duration::zero()) {
    throw std::invalid_argument(
        "ManualTimerFactory::AdvanceUntilIdle: cannot move time backwards (limit " +
        FormatDuration(limit) + ")");
  }
  struct Counting {
    explicit Counting(const ManualScheduler* self) : tally{self, 0, t_tally} {
      t_tally = &tally;
    }
    ~Counting() { t_tally = tally.outer; }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
    Tally tally;
  } counting(this);
  RunUntil(SaturatingAdd(Count(m_steady->Now()), limit.count()), true);
  return counting.tally.runs;
}

void ManualScheduler::SetWallClock(TimePoint time) { m_wall->Set(time); }

std::size_t ManualScheduler::Pending() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_where.size() + m_deferred.size();
}

// --- Timers and chronometer ----------------------------------------------

ManualDeadlineTimer::ManualDeadlineTimer(std::shared_ptr<ManualScheduler> scheduler,
                                         TimeLine line)
    : m_scheduler(std::move(scheduler)), m_line(line) {}

ManualDeadlineTimer::~ManualDeadlineTimer() { m_scheduler->Release(this); }

// A handler run inside Cancel or CancelAll may destroy this very timer:
// the scheduler is held for the length of the call, and nothing of the
// timer is touched after it.
bool ManualDeadlineTimer::Cancel(TimerId* id) {
  const std::shared_ptr<ManualScheduler> scheduler = m_scheduler;
  return scheduler->Cancel(this, id);
}

void ManualDeadlineTimer::CancelAll() {
  const std::shared_ptr<ManualScheduler> scheduler = m_scheduler;
  scheduler->CancelAll(this);
}

// A handler refused (the factory is gone) stays in the parameter and is
// destroyed by Start after this returns, touching nothing of the timer.
TimerId* ManualDeadlineTimer::DoStart(const TimePoint& deadline, FinishHandler handler) {
  return m_scheduler->Add(this, m_line, deadline, handler);
}

ManualDurationTimer::ManualDurationTimer(std::shared_ptr<ManualScheduler> scheduler)
    : m_scheduler(std::move(scheduler)) {}

ManualDurationTimer::~ManualDurationTimer() { m_scheduler->Release(this); }

bool ManualDurationTimer::Cancel(TimerId* id) {
  const std::shared_ptr<ManualScheduler> scheduler = m_scheduler;
  return scheduler->Cancel(this, id);
}

void ManualDurationTimer::CancelAll() {
  const std::shared_ptr<ManualScheduler> scheduler = m_scheduler;
  scheduler->CancelAll(this);
}

TimerId* ManualDurationTimer::DoStart(const Duration& duration, FinishHandler handler) {
  const TimePoint deadline =
      At(SaturatingAdd(Count(m_scheduler->steady()->Now()), duration.count()));
  return m_scheduler->Add(this, TimeLine::kSteady, deadline, handler);
}

ManualChronometer::ManualChronometer(std::shared_ptr<ManualClock> clock)
    : m_clock(std::move(clock)), m_start(m_clock->Now()) {}

ManualChronometer::~ManualChronometer() = default;

TimePoint ManualChronometer::Now() const { return m_clock->Now(); }

Duration ManualChronometer::GetCurrentTimeStamp() const {
  // Differences of any two readings: wraps rather than overflows at the
  // ends of the range, as the library's chronometers do.
  return Duration(detail::WrappingDifference(Count(Now()), Count(m_start)));
}

}  // namespace Testing
}  // namespace Time
}  // namespace Lumeth
