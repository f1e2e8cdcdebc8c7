// The pending timings of one ManualTimerFactory's timers, in deadline
// order, and the timers and chronometer that use them.

#ifndef LUMETH_TIME_TESTING_SRC_MANUAL_SCHEDULER_H_
#define LUMETH_TIME_TESTING_SRC_MANUAL_SCHEDULER_H_

#include <Lumeth/Time/Chronometer.h>
#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Timer.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Lumeth/Time/Testing/ManualClock.h"

namespace Lumeth {
namespace Time {
namespace Testing {

class ManualScheduler {
 public:
  explicit ManualScheduler(std::shared_ptr<ManualClock> clock);
  ManualScheduler(const ManualScheduler&) = delete;
  ManualScheduler& operator=(const ManualScheduler&) = delete;

  const std::shared_ptr<ManualClock>& clock() const { return m_clock; }

  // Registers a timing of the timer `owner` and returns its id: a token
  // that names it in the registry and is never dereferenced.
  TimerId* Add(const void* owner, TimePoint deadline, FinishHandler handler);

  // Finishes the pending timing `id` of `owner` with Cancelled.
  bool Cancel(const void* owner, TimerId* id);
  // The same for every pending timing of `owner`, in deadline order.
  void CancelAll(const void* owner);

  void Advance(Duration by);
  std::size_t Pending() const;

 private:
  // Deadline first, then the order of starting.
  using Key = std::pair<std::int64_t, std::uint64_t>;
  struct Timing {
    const void* owner;
    FinishHandler handler;
  };

  // Takes the first pending timing that satisfies `pick` out of the
  // registry, into `taken`; false if there is none.
  template <typename Pick>
  bool Take(Pick pick, Key* key, FinishHandler* taken);

  std::shared_ptr<ManualClock> m_clock;
  mutable std::mutex m_mutex;
  std::map<Key, Timing> m_pending;
  std::unordered_map<std::uint64_t, std::int64_t> m_deadlines;  // by id
  std::uint64_t m_next_id = 0;
  std::uint64_t m_id_end = 0;
};

// A deadline timer whose timings the scheduler fires, on the scheduler's
// clock (the only one the factory accepts for it).
class ManualDeadlineTimer : public IDeadlineTimer {
 public:
  explicit ManualDeadlineTimer(std::shared_ptr<ManualScheduler> scheduler);
  ManualDeadlineTimer(const ManualDeadlineTimer&) = delete;
  ManualDeadlineTimer& operator=(const ManualDeadlineTimer&) = delete;
  ~ManualDeadlineTimer() override;

  bool Cancel(TimerId* id) override;
  void CancelAll() override;

 protected:
  TimerId* DoStart(const TimePoint& deadline, FinishHandler handler) override;

 private:
  std::shared_ptr<ManualScheduler> m_scheduler;
};

// A duration timer: its deadline is the clock's time at Start plus the
// duration, saturated at the ends of the range.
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

// A chronometer on the manual clock: it starts at the clock's time when it
// is made, and Now is the clock's.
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
