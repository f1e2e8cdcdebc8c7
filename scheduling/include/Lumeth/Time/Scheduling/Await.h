// SleepFor and SleepUntil: co_await on any timer (C++20).
//
// Each also with a std::stop_token that cancels that one sleep. Header-only:
// include it from code compiled as C++20 with coroutines; the module itself
// needs no coroutine support.

#ifndef LUMETH_TIME_SCHEDULING_AWAIT_H_
#define LUMETH_TIME_SCHEDULING_AWAIT_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Timer.h>

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "Lumeth/Time/Scheduling/Retry.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

namespace Internal {

template <typename>
inline constexpr bool kNeverTrue = false;

// The waits resume their coroutine from the timer's handler, which Asio's
// awaitable coroutines do not allow: their promise takes only what it can
// call with a pointer to its own frame. These waits answer that probe with
// a message that names the wait to use instead of a page of overloads; no
// other code calls them so.
struct RefusedInAsioAwaitables {
  template <typename Frame>
  auto operator()(Frame*) const {
    static_assert(kNeverTrue<Frame>,
                  "co_await SleepFor, SleepUntil or NextRetry in an asio::awaitable: use "
                  "co_await Lumeth::Time::Asio::AsyncWait(timer, time, [stop_token,] "
                  "asio::use_awaitable) (BoostAsio::AsyncWait for Boost.Asio)");
    // Accepted by the probe, so that this message is the only error.
    return nullptr;
  }
};

// What a wait shares with its timing's handler, its owner's frame and its
// stop callback, each of which may be the last to go.
struct WaitState {
  std::mutex mutex;
  std::coroutine_handle<> coroutine;
  TimerId* id = nullptr;
  ITimer::FinishReason reason = ITimer::FinishReason::Cancelled;
  bool started = false;         // Start has returned `id`
  bool finished = false;        // the handler ran and resumes the coroutine
  bool abandoned = false;       // the frame was destroyed first
  bool stop_requested = false;  // the stop token was stopped

  // The handler's side: resumes the coroutine, unless its frame is gone.
  void Finish(ITimer::FinishReason why) {
    std::unique_lock<std::mutex> lock(mutex);
    if (abandoned || finished) return;
    finished = true;
    reason = why;
    const std::coroutine_handle<> resumed = coroutine;
    lock.unlock();
    resumed.resume();
  }
};

// Starts the wait's timing as the last step of await_suspend: from the
// call of Start on, the handler may resume (and end) the coroutine, and
// with it the awaiter, on another thread, so only `state` (a share of the
// caller's own), `timer` and `time` (a copy: the module may read it
// during Start) are touched from then on.
template <typename Timer, typename Time>
void StartWait(Timer& timer, Time time, const std::shared_ptr<WaitState>& state) {
  WaitState* const shared = state.get();
  // Both callbacks live in the one handler that Start builds: the
  // cancelled one may refer to the state that the expired one owns. The
  // handler may have run and gone before Start returns: `state` keeps the
  // state alive until this call ends.
  TimerId* const id = timer.Start(
      time, [owner = state] { owner->Finish(ITimer::FinishReason::Expired); },
      [shared] { shared->Finish(ITimer::FinishReason::Cancelled); });
  std::unique_lock<std::mutex> lock(shared->mutex);
  if (shared->finished) return;
  shared->id = id;
  shared->started = true;
  // The frame went, or a stop was requested, while Start ran: cancelled
  // here, now that the id is known.
  const bool cancel = shared->abandoned || shared->stop_requested;
  lock.unlock();
  if (cancel) timer.Cancel(id);
}

// The frame's side, from the awaiter's destructor: unless the wait
// finished, its handler is told to resume nothing and its timing is
// cancelled.
template <typename Timer>
void AbandonWait(Timer& timer, WaitState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.finished) return;
  state.abandoned = true;
  TimerId* const id = state.started ? state.id : nullptr;
  lock.unlock();
  if (id != nullptr) timer.Cancel(id);
}

}  // namespace Internal

// The awaiter of SleepFor and SleepUntil: one timing on `Timer`.
//
// The timing's finish resumes the coroutine with its FinishReason.
//
// - The coroutine resumes on the thread that runs the timing's handler: a
//   thread of the io_context on the Asio timers; on manual time the caller
//   of Advance (or of CancelAll, or of the timer's destruction, when the
//   wait is cancelled), so a test drives a coroutine's waits step by step.
// - A wait hands out no id: the timer's CancelAll or destruction cancels
//   it (the wait then gives Cancelled), and so does a stop request on the
//   std::stop_token of the stoppable forms, for that one wait alone.
// - A coroutine may be destroyed while it waits (an owning task type
//   destroyed early, after CancelAll or not): destroying the suspended
//   frame cancels its timing, and the coroutine is never resumed, whenever
//   the timing's handler runs. The timer must still exist then. Destroy a
//   suspended coroutine on a thread that cannot be resuming it at that
//   moment (on manual time, or on an io_context run by one thread, from
//   that thread or once it has stopped): a frame that is being resumed on
//   another thread as it is destroyed is a race no awaiter can settle.
// - A wait whose handler is destroyed without running (its io_context
//   destroyed first) never resumes its coroutine.
// - The handler may run on another thread before the call that starts the
//   timing has returned: the awaiter publishes everything before that call
//   and touches nothing of itself after it.
// - Besides what the timer's Start allocates, a wait allocates the small
//   state it shares with the timing's handler (so that either may go
//   first), and the callback that owns a share of it may take one more
//   (where std::function keeps such a callback on the heap, as libstdc++
//   does). If an allocation fails, std::bad_alloc comes out of the
//   co_await and nothing was started; so does any exception of Start.
// - They work in any coroutine whose promise does not restrict co_await.
template <typename Timer, typename Time>
class TimerAwaiter : public Internal::RefusedInAsioAwaitables {
 public:
  // A wait on `timer` for `time` (a deadline or a duration, as the timer
  // takes); nothing starts before the co_await.
  TimerAwaiter(Timer& timer, Time time) noexcept : m_timer(timer), m_time(time) {}
  TimerAwaiter(const TimerAwaiter&) = delete;
  TimerAwaiter& operator=(const TimerAwaiter&) = delete;
  ~TimerAwaiter() {
    if (m_state) Internal::AbandonWait(m_timer, *m_state);
  }

  // Never ready: every wait goes through the timer, a passed deadline too.
  bool await_ready() const noexcept { return false; }

  // Starts the timing that resumes `coroutine`; std::bad_alloc, or what the
  // timer's Start throws, comes out of the co_await with nothing started.
  void await_suspend(std::coroutine_handle<> coroutine) {
    m_state = std::make_shared<Internal::WaitState>();
    m_state->coroutine = coroutine;
    // A share of this call's own: the awaiter may be gone before Start
    // returns.
    const std::shared_ptr<Internal::WaitState> state = m_state;
    Internal::StartWait(m_timer, m_time, state);
  }

  // How the wait ended: Expired, or Cancelled.
  ITimer::FinishReason await_resume() const noexcept { return m_state->reason; }

 private:
  Timer& m_timer;
  Time m_time;
  std::shared_ptr<Internal::WaitState> m_state;
};

// TimerAwaiter with a stop token, whose stop request cancels this one wait.
//
// A stop request cancels this one wait (it then gives Cancelled) and nothing
// else on the timer; a token already stopped gives Cancelled at once, without
// starting a timing.
//
// The cancellation runs on the thread that requests the stop, and the
// Cancelled outcome is delivered as the timer delivers cancellations: on
// manual time with CancelDelivery::Immediate the coroutine resumes inside
// request_stop, on the Asio timers on a thread of the io_context. The
// timer must exist as long as a stop may be requested during the wait.
template <typename Timer, typename Time>
class StoppableTimerAwaiter : public Internal::RefusedInAsioAwaitables {
 public:
  // A wait on `timer` for `time` that a stop request on `token` ends;
  // nothing starts before the co_await.
  StoppableTimerAwaiter(Timer& timer, Time time, std::stop_token token) noexcept
      : m_timer(timer), m_time(time), m_token(std::move(token)) {}
  StoppableTimerAwaiter(const StoppableTimerAwaiter&) = delete;
  StoppableTimerAwaiter& operator=(const StoppableTimerAwaiter&) = delete;
  ~StoppableTimerAwaiter() {
    // Marked abandoned first: a stop callback running meanwhile on another
    // thread, which the stop callback's destruction waits for, then
    // resumes nothing.
    if (m_state) Internal::AbandonWait(m_timer, *m_state);
    m_on_stop.reset();
  }

  // Ready, with Cancelled, when a stop was requested already.
  bool await_ready() const noexcept { return m_token.stop_requested(); }

  // Starts the timing that resumes `coroutine`, watching the token from
  // before it starts; std::bad_alloc, or what the timer's Start throws,
  // comes out of the co_await with nothing started.

  void await_suspend(std::coroutine_handle<> coroutine) {
    m_state = std::make_shared<Internal::WaitState>();
    m_state->coroutine = coroutine;
    // Registered before Start: a stop requested from here on is seen,
    // either by the callback (the timing known) or by StartWait.
    m_on_stop.emplace(m_token, OnStop{m_state.get(), &m_timer});
    const std::shared_ptr<Internal::WaitState> state = m_state;
    Internal::StartWait(m_timer, m_time, state);
  }

  // How the wait ended: Expired, or Cancelled (a stop request included).
  ITimer::FinishReason await_resume() const noexcept {
    return m_state ? m_state->reason : ITimer::FinishReason::Cancelled;
  }

 private:
  struct OnStop {
    Internal::WaitState* state;
    Timer* timer;
    void operator()() const {
      // Copied first: cancelling may resume the coroutine on this thread,
      // which destroys this callback before Cancel returns.
      Internal::WaitState& wait = *state;
      Timer& cancelled = *timer;
      std::unique_lock<std::mutex> lock(wait.mutex);
      if (wait.finished || wait.abandoned) return;
      wait.stop_requested = true;
      if (!wait.started) return;  // StartWait cancels once Start has returned
      TimerId* const id = wait.id;
      lock.unlock();
      cancelled.Cancel(id);
    }
  };

  Timer& m_timer;
  Time m_time;
  std::stop_token m_token;
  std::shared_ptr<Internal::WaitState> m_state;
  std::optional<std::stop_callback<OnStop>> m_on_stop;
};

// co_await SleepFor(timer, duration): `duration` on a duration timer.
inline TimerAwaiter<IDurationTimer, Duration> SleepFor(IDurationTimer& timer,
                                                       Duration duration) noexcept {
  return {timer, duration};
}

// co_await SleepUntil(timer, deadline): until `deadline` on the timer's clock.
inline TimerAwaiter<IDeadlineTimer, TimePoint> SleepUntil(IDeadlineTimer& timer,
                                                          TimePoint deadline) noexcept {
  return {timer, deadline};
}

// co_await SleepFor(timer, duration, token): as above, and a stop request
// on `token` ends this sleep with Cancelled.
inline StoppableTimerAwaiter<IDurationTimer, Duration> SleepFor(IDurationTimer& timer,
                                                                Duration duration,
                                                                std::stop_token token) noexcept {
  return {timer, duration, std::move(token)};
}

// co_await SleepUntil(timer, deadline, token): as above, and a stop request
// on `token` ends this sleep with Cancelled.
inline StoppableTimerAwaiter<IDeadlineTimer, TimePoint> SleepUntil(
    IDeadlineTimer& timer, TimePoint deadline, std::stop_token token) noexcept {
  return {timer, deadline, std::move(token)};
}

// The awaiter of NextRetry: the Retry's next delay, slept on a timer.
//
// It sleeps as SleepFor(timer, delay, token) does.
// - true: the whole delay passed; make the next attempt.
// - false: give up. The policy is spent (nothing was slept), or the sleep
//   was cancelled: by a stop request (a token already stopped takes no
//   delay from the Retry), the timer's CancelAll or its destruction.
// - Exceptions of Retry::Next come out of the co_await, and nothing was
//   slept; a sleep behaves as StoppableTimerAwaiter's in every other way.
class RetryAwaiter : public Internal::RefusedInAsioAwaitables {
 public:
  // Takes nothing from `retry` before the co_await.
  RetryAwaiter(Retry& retry, IDurationTimer& timer, std::stop_token token) noexcept
      : m_retry(retry), m_timer(timer), m_token(std::move(token)) {}
  RetryAwaiter(const RetryAwaiter&) = delete;
  RetryAwaiter& operator=(const RetryAwaiter&) = delete;

  // Ready, with false, when a stop was requested or the policy is spent.
  bool await_ready() {
    if (m_token.stop_requested()) return true;
    const std::optional<Duration> delay = m_retry.Next();
    if (!delay) return true;
    m_sleep.emplace(m_timer, *delay, m_token);
    return m_sleep->await_ready();
  }

  // Starts the sleep that resumes `coroutine`, as StoppableTimerAwaiter
  // does.
  void await_suspend(std::coroutine_handle<> coroutine) { m_sleep->await_suspend(coroutine); }

  // Whether the delay passed in full.
  bool await_resume() const noexcept {
    return m_sleep && m_sleep->await_resume() == ITimer::FinishReason::Expired;
  }

 private:
  Retry& m_retry;
  IDurationTimer& m_timer;
  std::stop_token m_token;
  std::optional<StoppableTimerAwaiter<IDurationTimer, Duration>> m_sleep;
};

// co_await NextRetry(retry, timer, token): sleeps the retry's next delay.
//
// After a failure, sleeps the retry's next delay on `timer`; true when it
// is time for the next attempt, false when the policy is spent or a stop
// was requested.
//
//   while (!Connect()) {
//     const bool again = co_await NextRetry(retry, *timer, stop);
//     if (!again) co_return;
//   }
//   retry.Reset();
//
// (The result is taken into a variable first: GCC 12 miscompiles a
// co_await inside an if's condition in a loop.)
inline RetryAwaiter NextRetry(Retry& retry, IDurationTimer& timer,
                              std::stop_token token = {}) noexcept {
  return {retry, timer, std::move(token)};
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_AWAIT_H_
