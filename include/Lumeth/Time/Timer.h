// ITimer, IDeadlineTimer and IDurationTimer: the contract of timers.
//
// With their vocabulary: ITimer::FinishReason, TimerId, Callback and
// FinishHandler. The library contains no concrete timer. A timer module
// derives from IDeadlineTimer and/or IDurationTimer and implements DoStart,
// Cancel and CancelAll; applications call Start with one callback per outcome.
// A timer that implements both interfaces has one ITimer part, and brings both
// Start operations into its scope with `using IDeadlineTimer::Start;` and
// `using IDurationTimer::Start;`.

#ifndef LUMETH_TIME_TIMER_H_
#define LUMETH_TIME_TIMER_H_

#include <cstdint>
#include <functional>

#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/Export.h"

namespace Lumeth {
namespace Time {

// The handle of one started timing, opaque.
//
// What it points to, and for how long, belongs to the timer that handed it
// out. The library never dereferences, compares, stores or frees one.
struct TimerId;

// An action of the application. May be empty.
using Callback = std::function<void()>;

// The root of the timer interfaces: cancelling what was started.
//
// Contract for implementations (the library itself calls neither
// operation):
// - A timing finishes exactly once, by invoking its FinishHandler with
//   FinishReason::Expired when it reached its deadline or duration, or with
//   FinishReason::Cancelled when it was cancelled.
// - Cancel(id) stops the timing that `id` names if it is still pending and
//   returns true; the timer then finishes it with Cancelled. For a timing
//   that has already finished, or an id the timer never handed out, it
//   returns false and does nothing.
// - CancelAll() does the same for every pending timing of this timer.
// Which thread finishes a timing, and whether these operations may be
// called concurrently, is documented by each implementation.
class LUMETH_TIME_API ITimer {
 public:
  // Why a timing finished. A FinishHandler built by Start runs the first
  // callback for Expired, the second for Cancelled, and nothing for any
  // other value.
  enum class FinishReason : std::uint32_t { Expired = 0, Cancelled = 1 };

  ITimer() = default;
  ITimer(const ITimer&) = default;
  ITimer& operator=(const ITimer&) = default;

  // Cancels the pending timing that `id` names; false if there is none.
  //
  // Stops the timing that `id` names if it is still pending and returns
  // true; it then finishes with FinishReason::Cancelled. Returns false, and
  // does nothing, for a timing already finished or an id this timer never
  // handed out (null included).
  virtual bool Cancel(TimerId* id) = 0;
  // Cancels every timing of this timer that is pending, as Cancel does.
  virtual void CancelAll() = 0;

  virtual ~ITimer() = 0;
};

// What a timer invokes, with the reason, when a started timing finishes.
using FinishHandler = std::function<void(ITimer::FinishReason)>;

// A timer started for a point in time of the clock it runs on.
class LUMETH_TIME_API IDeadlineTimer : public virtual ITimer {
 public:
  IDeadlineTimer() = default;
  IDeadlineTimer(const IDeadlineTimer&) = default;
  IDeadlineTimer(IDeadlineTimer&&) = default;
  IDeadlineTimer& operator=(const IDeadlineTimer&) = default;
  IDeadlineTimer& operator=(IDeadlineTimer&&) = default;
  ~IDeadlineTimer() override;

  // Starts a timing for `deadline` and returns the id DoStart gives it.
  //
  // Folds the two callbacks into one FinishHandler (on_expired for Expired,
  // on_cancelled for Cancelled; either may be empty), calls DoStart once
  // with `deadline` and that handler, and returns what DoStart returns.
  //
  // The callbacks are moved, not copied, into the handler: building it is
  // one allocation. If that allocation fails, std::bad_alloc leaves Start
  // and DoStart is not called. An exception from DoStart passes through
  // unchanged. Either way nothing of the call stays allocated.
  TimerId* Start(const TimePoint& deadline, Callback on_expired, Callback on_cancelled);

 protected:
  // The module's start of a timing for `deadline`, as Start calls it.
  //
  // What an implementation may rely on:
  // - `deadline` is the very reference Start received, valid only during
  //   the call: copy the value to keep it.
  // - `handler` is never empty and is the timer's own: it holds its own
  //   callbacks and refers to nothing of Start's caller, so the timer may
  //   move it into its own storage and invoke it at any later time, on any
  //   thread, any number of times. Moving it allocates nothing; copying it
  //   copies both callbacks and may throw std::bad_alloc.
  // - The result, null included, reaches Start's caller unchanged.
  virtual TimerId* DoStart(const TimePoint& deadline, FinishHandler handler) = 0;
};

// A timer started for a span of time from the moment of the call.
class LUMETH_TIME_API IDurationTimer : public virtual ITimer {
 public:
  IDurationTimer() = default;
  IDurationTimer(const IDurationTimer&) = default;
  IDurationTimer(IDurationTimer&&) = default;
  IDurationTimer& operator=(const IDurationTimer&) = default;
  IDurationTimer& operator=(IDurationTimer&&) = default;
  ~IDurationTimer() override;

  // Starts a timing for `duration`, exactly as IDeadlineTimer::Start does
  // for a deadline.
  TimerId* Start(const Duration& duration, Callback on_expired, Callback on_cancelled);

 protected:
  // As IDeadlineTimer::DoStart, with the duration in place of the
  // deadline.
  virtual TimerId* DoStart(const Duration& duration, FinishHandler handler) = 0;
};

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_TIMER_H_
