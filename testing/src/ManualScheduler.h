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
#include "TimerIdBlocks.h"

namespace Lumeth {
namespace Time {
namespace Testing {

// The factory's steady clock: a ManualClock that refuses to be set back.
class ManualSteadyClock final : public ManualClock {
 public:
  using ManualClock::ManualClock;
  ~ManualSteadyClock() override;
};

// How far a deadline lies ahead of a clock's reading, or behind it: exact
// for any two readings, up to 2^64 - 1 microseconds either way, which no
// int64 holds (a wall clock set to one end of the range and a deadline at
// the other).
struct Distance {
  bool behind;  // the deadline has passed
  std::uint64_t magnitude;
};

// Which of the factory's clocks a timing's deadline is read on.
enum class TimeLine : std::uint8_t { kSteady, kWall };

class ManualScheduler {
 public:
  ManualScheduler(TimePoint steady_start, TimePoint wall_start, CancelDelivery delivery);
  ManualScheduler(const ManualScheduler&) = delete;
  ManualScheduler& operator=(const ManualScheduler&) = delete;

  const std::shared_ptr<ManualClock>& steady() const { return m_steady; }
  const std::shared_ptr<ManualClock>& wall() const { return m_wall; }

  // Registers a timing of the timer `owner`, moving the handler out of
  // `handler`, and returns its id: a number unique in the process, never
  // dereferenced. Once the scheduler is shut down it registers nothing and
  // leaves the handler where it is, for the caller to destroy unrun
  // outside the lock; the id it then returns names nothing. If registering
  // fails, the exception comes out with the handler still in `handler`.
  TimerId* Add(const void* owner, TimeLine line, TimePoint deadline, FinishHandler& handler);

  // Cancels the pending timing `id` of `owner`.
  bool Cancel(const void* owner, TimerId* id);
  // Cancels the timings of `owner` pending at the call, in deadline order.
  void CancelAll(const void* owner);
  // The timer `owner` is being destroyed: cancels its pending timings, and
  // drops without running any that their handlers start on it meanwhile.
  void Release(const void* owner);

  void Advance(Duration by);
  bool AdvanceToNext();
  std::size_t AdvanceUntilIdle(Duration limit);
  void SetWallClock(TimePoint time);
  std::size_t Pending() const;

  // The factory is being destroyed: destroys every handler that has not
  // run, pending timings and undelivered cancellations alike, without
  // running it, and refuses every timing started from now on (see Add).
  // The handlers are destroyed outside the lock: what they own may call
  // the timers back.
  void Shutdown() noexcept;

 private:
  // Deadline first, then the order of starting.
  using Key = std::pair<std::int64_t, std::uint64_t>;
  struct Timing {
    Timing(const void* owner_, std::uint64_t id_, FinishHandler&& handler_) noexcept
        : owner(owner_), id(id_), handler(std::move(handler_)) {}
    const void* owner;
    std::uint64_t id;
    FinishHandler handler;
  };
  using Timings = std::map<Key, Timing>;
  struct Where {
    TimeLine line;
    std::int64_t deadline;
    std::uint64_t sequence;  // in the order of starting
  };
  // A cancellation waiting for delivery, with its timing's sequence.
  struct Deferred {
    std::uint64_t sequence;
    FinishHandler handler;
  };

  Timings& On(TimeLine line) { return line == TimeLine::kSteady ? m_on_steady : m_on_wall; }

  // Under the lock: takes the pending timing out of the registry.
  FinishHandler Take(TimeLine line, Timings::iterator timing);
  // Under the lock: the pending timing due first, as the time left until it
  // is due on its clock (behind once passed); false if none is pending.
  bool Next(std::int64_t steady_now, std::int64_t wall_now, TimeLine& line,
            Distance& left) const;
  // Runs a handler on this thread, marked as running inside this
  // scheduler's handler so that Advance refuses to run from it.
  void Run(FinishHandler& handler, ITimer::FinishReason reason);
  // Moves time up to the steady reading `target`, delivering cancellations
  // and running expiries on the way; with `until_idle`, stops where the
  // last handler ran as soon as nothing is pending.
  void RunUntil(std::int64_t target, bool until_idle);
  void ThrowIfInHandler(const char* operation) const;

  const std::shared_ptr<ManualClock> m_steady;
  const std::shared_ptr<ManualClock> m_wall;
  const CancelDelivery m_delivery;
  mutable std::mutex m_mutex;
  Timings m_on_steady;
  Timings m_on_wall;
  std::unordered_map<std::uint64_t, Where> m_where;  // by id
  std::deque<Deferred> m_deferred;                   // cancelled, in the order of cancelling
  std::uint64_t m_sequence = 0;                      // of the next timing started
  bool m_shut_down = false;
  std::uint64_t m_next_id = 0;  // detail::NextTimerId's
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
