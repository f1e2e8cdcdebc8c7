// co_await on Lumeth Time's timers (C++20): SleepFor and SleepUntil.
//
// Header-only: include it from code compiled as C++20 with coroutines; the
// module itself needs no coroutine support.

#ifndef LUMETH_TIME_SCHEDULING_AWAIT_H_
#define LUMETH_TIME_SCHEDULING_AWAIT_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Timer.h>

#include <coroutine>

namespace Lumeth {
namespace Time {
namespace Scheduling {

// The awaiter of SleepFor and SleepUntil: one timing on `Timer`, whose
// finish resumes the coroutine with the timing's FinishReason.
//
// - The coroutine resumes on the thread that runs the timing's handler: a
//   thread of the io_context on the Asio timers; on manual time the caller
//   of Advance (or of CancelAll, or of the timer's destruction, when the
//   wait is cancelled), so a test drives a coroutine's waits step by step.
// - A wait hands out no id: the timer's CancelAll or destruction cancels
//   it (the wait then gives Cancelled); use a timer per waiting coroutine
//   to cancel one wait alone.
// - A wait whose handler is destroyed without running (its io_context
//   destroyed first) never resumes its coroutine.
// - The handler may run on another thread before the call that starts the
//   timing has returned: the awaiter publishes everything before that call
//   and touches nothing of itself after it. It allocates nothing beyond
//   the one allocation of Start; if that fails, std::bad_alloc comes out
//   of the co_await.
// - It works in any coroutine whose promise does not restrict co_await.
template <typename Timer, typename Time>
class TimerAwaiter {
 public:
  // A wait on `timer` for `time` (a deadline or a duration, as the timer
  // takes); nothing starts before the co_await.
  TimerAwaiter(Timer& timer, Time time) noexcept : m_timer(timer), m_time(time) {}

  // Never ready: every wait goes through the timer, a passed deadline too.
  bool await_ready() const noexcept { return false; }

  // Starts the timing that resumes `coroutine`; std::bad_alloc, or what the
  // timer's Start throws, comes out of the co_await with nothing started.
  void await_suspend(std::coroutine_handle<> coroutine) {
    m_coroutine = coroutine;
    // The last step: from here on the handler may resume (and end) the
    // coroutine, and with it this awaiter, on another thread.
    m_timer.Start(
        m_time,
        [this] {
          m_reason = ITimer::FinishReason::Expired;
          m_coroutine.resume();
        },
        [this] {
          m_reason = ITimer::FinishReason::Cancelled;
          m_coroutine.resume();
        });
  }

  // How the wait ended: Expired, or Cancelled.
  ITimer::FinishReason await_resume() const noexcept { return m_reason; }

 private:
  Timer& m_timer;
  Time m_time;
  std::coroutine_handle<> m_coroutine;
  ITimer::FinishReason m_reason = ITimer::FinishReason::Cancelled;
};

// co_await SleepFor(timer, duration): `duration` on a duration timer.
inline TimerAwaiter<IDurationTimer, Duration> SleepFor(IDurationTimer& timer,
                                                       Duration duration) noexcept {
  return {timer, duration};
}

// co_await SleepUntil(timer, deadline): until `deadline` of the deadline
// timer's clock.
inline TimerAwaiter<IDeadlineTimer, TimePoint> SleepUntil(IDeadlineTimer& timer,
                                                          TimePoint deadline) noexcept {
  return {timer, deadline};
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_AWAIT_H_
