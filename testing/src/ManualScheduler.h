// The pending timings of one ManualTimerFactory's timers, on its steady and
// its wall clock, and the timers and chronometer that use them.

#ifndef LUMETH_TIME_TESTING_SRC_MANUAL_SCHEDULER_H_
#define LUMETH_TIME_TESTING_SRC_MANUAL_SCHEDULER_H_

#include <Lumeth/Time/Chronometer.h>
#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Timer.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Lumeth/Time/Testing/ManualClock.h"
#include "Lumeth/Time/Testing/ManualTimerFactory.h"

namespace Lumeth {
namespace Time {
namespace Testing {

// The factory's steady clock: a ManualClock that refuses to be set back.
class ManualSteadyClock final : public ManualClock {
 public:
  using ManualClock::ManualClock;
  ~ManualSteadyClock() override;
};

// Which of the factory's clocks a timing's deadline is read on.
enum class TimeLine : std::uint8_t { kSteady, kWall };

class ManualScheduler {
 public:
  ManualScheduler(TimePoint start, CancelDelivery delivery);
  ManualScheduler(const ManualScheduler&) = delete;
  ManualScheduler& operator=(const ManualScheduler&) = delete;

  const std::shared_ptr<ManualClock>& steady() const { return m_steady; }
  const std::shared_ptr<ManualClock>& wall() const { return m_wall; }

  // Registers a timing of the timer `owner` and returns its id: a number
  // unique in the process, never dereferenced.
  TimerId* Add(const void* owner, TimeLine line, TimePoint deadline, FinishHandler handler);

  // Cancels the pending timing `id` of `owner`.
  bool Cancel(const void* owner, TimerId* id);
  // Cancels the timings of `owner` pending at the call, in deadline order.
  void CancelAll(const void* owner);
  // The timer `owner` is being destroyed: cancels its pending timings, and
  // drops without running any that their handlers start on it meanwhile.
  void Release(const void* owner);

  void Advance(Duration by);
  void SetWallClock(TimePoint time);
  std::size_t Pending() const;

 private:
  // Deadline first, then the order of starting.
  using Key = std::pair<std::int64_t, std::uint64_t>;
  struct Timing {
    const void* owner;
    FinishHandler handler;
  };
  using Timings = std::map<Key, Timing>;
  struct Where {
    TimeLine line;
    std::int64_t deadline;
  };

  Timings& On(TimeLine line) { return line == TimeLine::kSteady ? m_on_steady : m_on_wall; }

  // Under the lock: takes the pending timing out of the registry.
  FinishHandler Take(TimeLine line, Timings::iterator timing);
  // Finishes `handler` as cancelled: at once, on this thread, or at the
  // next Advance. Called without the lock, with the handler already taken.
  void Finish(FinishHandler handler);
  // Runs a handler on this thread, marked as running inside this
  // scheduler's handler so that Advance refuses to run from it.
  void Run(FinishHandler& handler, ITimer::FinishReason reason);
  // Runs the deferred cancellations, in order; false if there were none.
  bool RunOneDeferred();
  void ThrowIfInHandler(const char* operation) const;

  const std::shared_ptr<ManualClock> m_steady;
  const std::shared_ptr<ManualClock> m_wall;
  const CancelDelivery m_delivery;
  mutable std::mutex m_mutex;
  Timings m_on_steady;
  Timings m_on_wall;
  std::unordered_map<std::uint64_t, Where> m_where;  // by id
  std::deque<FinishHandler> m_deferred;  // cancelled, in the order of cancelling
  std::uint64_t m_next_id = 0;
  std::uint64_t m_id_end = 0;
  std::uint64_t m_block = 0;
};

// A deadline timer whose timings the scheduler fires, on one of the
// factory's clocks.
class ManualDeadlineTimer : public IDeadlineTimer {
 public:
  ManualDeadlineTimer(std::shared_ptr<ManualScheduler> scheduler, TimeLine line);
  ManualDeadlineTimer(const ManualDeadlineTimer&) = delete;
  ManualDeadlineTimer& operator=(const ManualDeadlineTimer&) = delete;
  ~ManualDeadlineTimer() override;

  bool Cancel(TimerId* id) override;
  void CancelAll() override;

 protected:
  TimerId* DoStart(const TimePoint& deadline, FinishHandler handler) override;

 private:
  std::shared_ptr<ManualScheduler> m_scheduler;
  TimeLine m_line;
};

// A duration timer on the steady clock: its deadline is the clock's time at
// Start plus the duration, saturated at the ends of the range.
class ManualDurationTimer : public IDurationTimer {
 public:
  explicit ManualDurationTimer(std::shared_ptr<ManualScheduler> scheduler);
  ManualDurationTimer(const ManualDurationTimer&) = delete;
  ManualDurationTimer& operator=(const ManualDurationTimer&) = delete;
  ~ManualDurationTimer() override;

  bool Cancel(TimerId* id) override;
  void CancelAll() override;

 protected:
  TimerId* DoStart(const Duration& duration, FinishHandler handler) override;

 private:
  std::shared_ptr<ManualScheduler> m_scheduler;
};

// A chronometer on the steady manual clock: it starts at the clock's time
// when it is made, and Now is the clock's.
class ManualChronometer : public IChronometer {
 public:
  explicit ManualChronometer(std::shared_ptr<ManualClock> clock);
  ~ManualChronometer() override;

  TimePoint Now() const override;
  Duration GetCurrentTimeStamp() const override;

 private:
  std::shared_ptr<ManualClock> m_clock;
  TimePoint m_start;
};

}  // namespace Testing
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_TESTING_SRC_MANUAL_SCHEDULER_H_
