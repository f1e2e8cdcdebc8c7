#include "Lumeth/Time/Testing/ManualTimerFactory.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "ManualScheduler.h"

namespace Lumeth {
namespace Time {
namespace Testing {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// time + by, held at the ends of the range instead of overflowing.
TimePoint SaturatingAdd(TimePoint time, Duration by) {
  const std::int64_t base = time.time_since_epoch().count();
  const std::int64_t step = by.count();
  if (step > 0 && base > kMax - step) return TimePoint::max();
  if (step < 0 && base < kMin - step) return TimePoint::min();
  return time + by;
}

// Ids are numbers carried in a pointer's bits, unique in the process: each
// scheduler takes blocks of 2^32 of them, in increasing order, from one
// counter, so no factory's timer accepts another factory's id, and within a
// scheduler the ids grow in the order of Start. Block 0 is never handed
// out, so no id is null.
static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t),
              "timer ids are 64-bit numbers carried in a pointer");
constexpr std::uint64_t kIdBlock = std::uint64_t{1} << 32;
std::atomic<std::uint64_t> g_next_id_block{1};

TimerId* IdOf(std::uint64_t sequence) {
  return reinterpret_cast<TimerId*>(static_cast<std::uintptr_t>(sequence));
}

std::uint64_t SequenceOf(TimerId* id) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

}  // namespace

// --- ManualScheduler ------------------------------------------------------

ManualScheduler::ManualScheduler(std::shared_ptr<ManualClock> clock)
    : m_clock(std::move(clock)) {}

TimerId* ManualScheduler::Add(const void* owner, TimePoint deadline,
                              FinishHandler handler) {
  const std::int64_t at = deadline.time_since_epoch().count();
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (m_next_id == m_id_end) {
    m_next_id = g_next_id_block.fetch_add(1, std::memory_order_relaxed) * kIdBlock;
    m_id_end = m_next_id + kIdBlock;
  }
  const std::uint64_t id = m_next_id++;
  m_deadlines.emplace(id, at);
  try {
    m_pending.emplace(Key{at, id}, Timing{owner, std::move(handler)});
  } catch (...) {
    m_deadlines.erase(id);
    throw;
  }
  return IdOf(id);
}

template <typename Pick>
bool ManualScheduler::Take(Pick pick, Key* key, FinishHandler* taken) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    const auto verdict = pick(it->first, it->second);
    if (verdict < 0) return false;  // nothing further can match
    if (verdict == 0) continue;
    *key = it->first;
    *taken = std::move(it->second.handler);
    m_deadlines.erase(it->first.second);
    m_pending.erase(it);
    return true;
  }
  return false;
}

bool ManualScheduler::Cancel(const void* owner, TimerId* id) {
  FinishHandler handler;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto deadline = m_deadlines.find(SequenceOf(id));
    if (deadline == m_deadlines.end()) return false;
    const auto timing = m_pending.find(Key{deadline->second, deadline->first});
    if (timing == m_pending.end() || timing->second.owner != owner) return false;
    handler = std::move(timing->second.handler);
    m_pending.erase(timing);
    m_deadlines.erase(deadline);
  }
  // Outside the lock: the handler may start or cancel timings itself.
  handler(ITimer::FinishReason::Cancelled);
  return true;
}

void ManualScheduler::CancelAll(const void* owner) {
  Key key;
  FinishHandler handler;
  // One at a time, so that a handler that throws leaves the rest pending.
  while (Take([owner](const Key&, const Timing& timing) {
               return timing.owner == owner ? 1 : 0;
             },
              &key, &handler)) {
    FinishHandler finishing = std::move(handler);
    finishing(ITimer::FinishReason::Cancelled);
  }
}

void ManualScheduler::Advance(Duration by) {
  if (by < Duration::zero()) {
    throw std::invalid_argument(
        "ManualTimerFactory::Advance: cannot move time backwards (by " +
        std::to_string(by.count()) + " us)");
  }
  const TimePoint target = SaturatingAdd(m_clock->Now(), by);
  const std::int64_t until = target.time_since_epoch().count();
  Key key;
  FinishHandler handler;
  // The registry is read afresh for every timing, so that timings started
  // or cancelled by the handlers are seen.
  while (Take([until](const Key& candidate, const Timing&) {
               return candidate.first <= until ? 1 : -1;
             },
              &key, &handler)) {
    // The clock reads the timing's moment while its handler runs; a
    // deadline already passed does not set it back.
    const TimePoint due{Duration(key.first)};
    if (m_clock->Now() < due) m_clock->Set(due);
    FinishHandler finishing = std::move(handler);
    finishing(ITimer::FinishReason::Expired);
  }
  if (m_clock->Now() < target) m_clock->Set(target);
}

std::size_t ManualScheduler::Pending() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_pending.size();
}

// --- Timers and chronometer ----------------------------------------------

ManualDeadlineTimer::ManualDeadlineTimer(
    std::shared_ptr<ManualScheduler> scheduler)
    : m_scheduler(std::move(scheduler)) {}

ManualDeadlineTimer::~ManualDeadlineTimer() { m_scheduler->CancelAll(this); }

bool ManualDeadlineTimer::Cancel(TimerId* id) {
  return m_scheduler->Cancel(this, id);
}

void ManualDeadlineTimer::CancelAll() { m_scheduler->CancelAll(this); }

TimerId* ManualDeadlineTimer::DoStart(const TimePoint& deadline,
                                      FinishHandler handler) {
  return m_scheduler->Add(this, deadline, std::move(handler));
}

ManualDurationTimer::ManualDurationTimer(
    std::shared_ptr<ManualScheduler> scheduler)
    : m_scheduler(std::move(scheduler)) {}

ManualDurationTimer::~ManualDurationTimer() { m_scheduler->CancelAll(this); }

bool ManualDurationTimer::Cancel(TimerId* id) {
  return m_scheduler->Cancel(this, id);
}

void ManualDurationTimer::CancelAll() { m_scheduler->CancelAll(this); }

TimerId* ManualDurationTimer::DoStart(const Duration& duration,
                                      FinishHandler handler) {
  const TimePoint deadline = SaturatingAdd(m_scheduler->clock()->Now(), duration);
  return m_scheduler->Add(this, deadline, std::move(handler));
}

ManualChronometer::ManualChronometer(std::shared_ptr<ManualClock> clock)
    : m_clock(std::move(clock)), m_start(m_clock->Now()) {}

ManualChronometer::~ManualChronometer() = default;

TimePoint ManualChronometer::Now() const { return m_clock->Now(); }

Duration ManualChronometer::GetCurrentTimeStamp() const {
  // The clock can be set back, so the difference may be negative; it wraps
  // rather than overflows at the ends of the range.
  const std::uint64_t difference =
      static_cast<std::uint64_t>(Now().time_since_epoch().count()) -
      static_cast<std::uint64_t>(m_start.time_since_epoch().count());
  return Duration(static_cast<std::int64_t>(difference));
}

// --- ManualTimerFactory ---------------------------------------------------

ManualTimerFactory::ManualTimerFactory(TimePoint start)
    : m_clock(std::make_shared<ManualClock>(start)),
      m_scheduler(std::make_shared<ManualScheduler>(m_clock)) {}

ManualTimerFactory::~ManualTimerFactory() = default;

std::shared_ptr<ManualClock> ManualTimerFactory::Clock() const {
  return m_clock;
}

std::shared_ptr<IClock> ManualTimerFactory::CreateSteadyClock() {
  return m_clock;
}

std::shared_ptr<ISystemClock> ManualTimerFactory::CreateSystemClock() {
  return m_clock;
}

std::shared_ptr<IChronometer> ManualTimerFactory::CreateChronometer() {
  return std::make_shared<ManualChronometer>(m_clock);
}

std::shared_ptr<IDeadlineTimer> ManualTimerFactory::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  if (clock.get() != static_cast<IClock*>(m_clock.get())) {
    throw std::invalid_argument(
        clock ? "ManualTimerFactory::CreateDeadlineTimer: the clock is not "
                "this factory's ManualClock"
              : "ManualTimerFactory::CreateDeadlineTimer: no clock");
  }
  return std::make_shared<ManualDeadlineTimer>(m_scheduler);
}

std::shared_ptr<IDurationTimer> ManualTimerFactory::CreateDurationTimer() {
  return std::make_shared<ManualDurationTimer>(m_scheduler);
}

void ManualTimerFactory::Advance(Duration by) { m_scheduler->Advance(by); }

std::size_t ManualTimerFactory::Pending() const {
  return m_scheduler->Pending();
}

}  // namespace Testing
}  // namespace Time
}  // namespace Lumeth
