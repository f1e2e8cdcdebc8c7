#include "ManualScheduler.h"

#include <Lumeth/Time/TimerIds.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Lumeth {
namespace Time {
namespace Testing {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// a + b, held at the ends of the range instead of overflowing.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

// a - b, held at the ends of the range instead of overflowing.
std::int64_t SaturatingSubtract(std::int64_t a, std::int64_t b) {
  if (b < 0 && a > kMax + b) return kMax;
  if (b > 0 && a < kMin + b) return kMin;
  return a - b;
}

std::int64_t Count(TimePoint time) { return time.time_since_epoch().count(); }
TimePoint At(std::int64_t count) { return TimePoint(Duration(count)); }

// Ids are numbers carried in a pointer's bits, unique in the process for
// its whole life and across every timer module: each scheduler reserves
// blocks of them from the core library's one counter, small at first and
// doubling up to kLargestBlock, so a factory that starts few timings
// wastes few ids and one that starts millions seldom touches the counter.
// Within a scheduler ids grow in the order of Start. Id 0 is never handed
// out, so no id is null; should the 2^64 ids ever run out, Start throws
// rather than hand one out twice.
static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t),
              "timer ids are 64-bit numbers carried in a pointer");
constexpr std::uint64_t kFirstBlock = 16;
constexpr std::uint64_t kLargestBlock = std::uint64_t{1} << 20;

TimerId* IdOf(std::uint64_t id) {
  return reinterpret_cast<TimerId*>(static_cast<std::uintptr_t>(id));
}

std::uint64_t NumberOf(TimerId* id) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

// The scheduler whose handler this thread is running, if any.
thread_local const ManualScheduler* t_running = nullptr;

}  // namespace

ManualSteadyClock::~ManualSteadyClock() = default;

ManualScheduler::ManualScheduler(TimePoint start, CancelDelivery delivery)
    : m_steady(std::make_shared<ManualSteadyClock>(start)),
      m_wall(std::make_shared<ManualClock>(start)),
      m_delivery(delivery) {}

TimerId* ManualScheduler::Add(const void* owner, TimeLine line, TimePoint deadline,
                              FinishHandler handler) {
  const std::int64_t at = Count(deadline);
  // Made before the lock is taken: if registering fails, the handler is
  // destroyed after it is released (what it captured may call back in).
  Timing timing{owner, std::move(handler)};
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (m_next_id == m_id_end) {
    m_block = m_block == 0 ? kFirstBlock : std::min(m_block * 2, kLargestBlock);
    m_next_id = ReserveTimerIds(m_block);
    m_id_end = m_next_id + m_block;
  }
  const std::uint64_t id = m_next_id++;
  m_where.emplace(id, Where{line, at});
  try {
    On(line).emplace(Key{at, id}, std::move(timing));
  } catch (...) {
    m_where.erase(id);
    throw;
  }
  return IdOf(id);
}

FinishHandler ManualScheduler::Take(TimeLine line, Timings::iterator timing) {
  FinishHandler handler = std::move(timing->second.handler);
  m_where.erase(timing->first.second);
  On(line).erase(timing);
  return handler;
}

void ManualScheduler::Run(FinishHandler& handler, ITimer::FinishReason reason) {
  struct Mark {
    explicit Mark(const ManualScheduler* self) : previous(std::exchange(t_running, self)) {}
    ~Mark() { t_running = previous; }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    const ManualScheduler* previous;
  } mark(this);
  FinishHandler finishing = std::move(handler);
  finishing(reason);
}

void ManualScheduler::ThrowIfInHandler(const char* operation) const {
  if (t_running == this) {
    throw std::logic_error(std::string("ManualTimerFactory::") + operation +
                           ": called from inside a handler of the same factory; time moves "
                           "only from outside its handlers (start a timing instead)");
  }
}

bool ManualScheduler::Cancel(const void* owner, TimerId* id) {
  FinishHandler handler;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto where = m_where.find(NumberOf(id));
    if (where == m_where.end()) return false;
    const TimeLine line = where->second.line;
    const auto timing = On(line).find(Key{where->second.deadline, where->first});
    if (timing == On(line).end() || timing->second.owner != owner) return false;
    if (m_delivery == CancelDelivery::Deferred) {
      m_deferred.emplace_back();  // may throw: nothing is claimed yet
      m_deferred.back() = Take(line, timing);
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
        m_deferred.emplace_back();  // may throw: what is claimed stays claimed
        m_deferred.back() = Take(pending.first, timing);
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

bool ManualScheduler::RunOneDeferred() {
  FinishHandler handler;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_deferred.empty()) return false;
    handler = std::move(m_deferred.front());
    m_deferred.pop_front();
  }
  Run(handler, ITimer::FinishReason::Cancelled);
  return true;
}

void ManualScheduler::Advance(Duration by) {
  ThrowIfInHandler("Advance");
  if (by < Duration::zero()) {
    throw std::invalid_argument(
        "ManualTimerFactory::Advance: cannot move time backwards (by " +
        std::to_string(by.count()) + " us)");
  }
  const std::int64_t target = SaturatingAdd(Count(m_steady->Now()), by.count());
  // Both clocks move by the same steps; a timing on the wall clock falls
  // due when the wall clock reaches its deadline, wherever it was set.
  const auto move_both_to = [this](std::int64_t steady_time) {
    const std::int64_t step = steady_time - Count(m_steady->Now());
    if (step <= 0) return;
    m_steady->Set(At(steady_time));
    m_wall->Set(At(SaturatingAdd(Count(m_wall->Now()), step)));
  };
  for (;;) {
    // Cancellations first, in the order they were made, as a loop
    // delivers them before the expiries that follow.
    if (RunOneDeferred()) continue;
    FinishHandler handler;
    std::int64_t due = 0;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      const std::int64_t steady_now = Count(m_steady->Now());
      const std::int64_t wall_now = Count(m_wall->Now());
      // The next timing of each clock, as the time left until it is due.
      bool found = false;
      TimeLine line = TimeLine::kSteady;
      std::int64_t left = 0;
      std::uint64_t id = 0;
      for (const TimeLine candidate : {TimeLine::kSteady, TimeLine::kWall}) {
        if (On(candidate).empty()) continue;
        const Key& key = On(candidate).begin()->first;
        const std::int64_t until = SaturatingSubtract(
            key.first, candidate == TimeLine::kSteady ? steady_now : wall_now);
        if (!found || until < left || (until == left && key.second < id)) {
          found = true;
          line = candidate;
          left = until;
          id = key.second;
        }
      }
      if (!found) break;
      const std::int64_t remaining = SaturatingSubtract(target, steady_now);
      if (left > remaining) break;
      // A deadline already passed fires at the time reached, not back at it.
      due = SaturatingAdd(steady_now, std::max<std::int64_t>(left, 0));
      handler = Take(line, On(line).begin());
    }
    // The clocks read the timing's moment while its handler runs.
    move_both_to(due);
    Run(handler, ITimer::FinishReason::Expired);
  }
  move_both_to(target);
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

TimerId* ManualDeadlineTimer::DoStart(const TimePoint& deadline, FinishHandler handler) {
  return m_scheduler->Add(this, m_line, deadline, std::move(handler));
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
  return m_scheduler->Add(this, TimeLine::kSteady, deadline, std::move(handler));
}

ManualChronometer::ManualChronometer(std::shared_ptr<ManualClock> clock)
    : m_clock(std::move(clock)), m_start(m_clock->Now()) {}

ManualChronometer::~ManualChronometer() = default;

TimePoint ManualChronometer::Now() const { return m_clock->Now(); }

Duration ManualChronometer::GetCurrentTimeStamp() const {
  // Differences of any two readings: wraps rather than overflows at the
  // ends of the range.
  const std::uint64_t difference =
      static_cast<std::uint64_t>(Count(Now())) - static_cast<std::uint64_t>(Count(m_start));
  return Duration(static_cast<std::int64_t>(difference));
}

}  // namespace Testing
}  // namespace Time
}  // namespace Lumeth
