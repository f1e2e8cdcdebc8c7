// What a RepeatingTimer or a OneShotTimer shares with the timings it has
// started: the clock and timer, the current callback, and which timing is
// current.

#ifndef LUMETH_TIME_SCHEDULING_SRC_SCHEDULE_STATE_H_
#define LUMETH_TIME_SCHEDULING_SRC_SCHEDULE_STATE_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Timer.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Lumeth {
namespace Time {
namespace Scheduling {

// Timings hold the state only weakly: once its owner is gone, a timing that
// still finishes finds nothing and calls nothing. Every timing is started
// for one generation; Start, Restart and Stop move to the next, so an
// expiry of an earlier one is recognised and dropped.
class ScheduleState : public std::enable_shared_from_this<ScheduleState> {
 public:
  explicit ScheduleState(Factory& factory);
  // A state on `clock` (not empty), with a deadline timer the factory
  // makes on it: a CalendarTimer's wall clock.
  ScheduleState(Factory& factory, std::shared_ptr<IClock> clock);
  ScheduleState(const ScheduleState&) = delete;
  ScheduleState& operator=(const ScheduleState&) = delete;
  virtual ~ScheduleState();

  // What the owner does when a timing of `generation` expires, with the
  // lock held.
  virtual void Expired(std::unique_lock<std::mutex>& lock, std::uint64_t generation) = 0;

  // Starts a timing for `deadline` of `generation_started`, with the lock
  // released around the timer's Start (a timer module may run a handler
  // from inside it). Returns the id, or null if the generation moved on
  // meanwhile (the timing is then cancelled). Exceptions from Start pass
  // out, with the lock held again.
  TimerId* StartTiming(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                       std::uint64_t generation_started);

  // Runs `callback` with the lock released. The caller has counted it in
  // callbacks_running already; when it returns or throws, the copy is
  // released, outside the lock, and then the run is uncounted (and waiters
  // woken), with the lock held again.
  void RunCounted(std::unique_lock<std::mutex>& lock, std::shared_ptr<const Callback> callback);
  // Uncounts a callback counted in callbacks_running that does not run.
  void Uncount();

  // With the lock held: stops; returns the timing to cancel and the
  // callback to release, outside the lock.
  struct Stopped {
    TimerId* pending = nullptr;
    std::shared_ptr<const Callback> callback;
  };
  Stopped StopLocked();
  void Stop();

  // Stops, and waits for the callbacks running on other threads: the
  // owner's destructor.
  void Close();

  std::shared_ptr<IClock> clock;
  std::shared_ptr<IDeadlineTimer> timer;
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::shared_ptr<const Callback> callback;  // the current callback
  std::uint64_t generation = 0;              // that of the current timing
  TimerId* pending = nullptr;                // the current timing
  bool running = false;
  int callbacks_running = 0;

 private:
  // The callback of a timing started for `generation`, to pass to Start.
  Callback OnExpiry(std::uint64_t generation_started);
  // With the lock held: callbacks of this state running on this thread.
  int RunningHere() const;
};

// time + by, held at the ends of the range instead of overflowing.
TimePoint SaturatingAdd(TimePoint time, Duration by);

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_SCHEDULE_STATE_H_
