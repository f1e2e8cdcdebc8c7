// Retry: the state of a retry loop around a Backoff.
//
// The attempts made, a cap on them, a time budget on the steady clock,
// reset after a success.

#ifndef LUMETH_TIME_SCHEDULING_RETRY_H_
#define LUMETH_TIME_SCHEDULING_RETRY_H_

#include <Lumeth/Time/Clock.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Lumeth/Time/Scheduling/Backoff.h"
#include "Lumeth/Time/Scheduling/Export.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

// What a Retry allows.
struct RetryPolicy {
  // The delays, each jitter kind included.
  Backoff backoff;
  // The attempts in all, the first one (made before any Next) included:
  // 1 or more; none for no cap. With 3, Next grants two retries.
  std::optional<unsigned> max_attempts;
  // The time a series of retries may take, on the steady clock, from its
  // first Next: zero or more; none for no budget. Needs a clock.
  std::optional<Duration> budget;
};

// The state of one retry loop around a Backoff.
//
// Next after each failure gives the delay to wait before the next attempt,
// or nothing once the policy is spent; Reset after a success starts a new
// series.
//
//   Retry retry(policy, factory.CreateSteadyClock());
//   while (!Connect()) {
//     const std::optional<Duration> delay = retry.Next();
//     if (!delay) return Failed();
//     Sleep(*delay);  // or a OneShotTimer, or co_await NextRetry(...)
//   }
//   retry.Reset();
//
// - Retry number n (0 for the first Next of a series) waits
//   policy.backoff.Delay(n, random()), or with Jitter::Decorrelated
//   policy.backoff.DelayAfter(the delay before, random()), the first
//   drawn after `initial`.
// - The budget's time counts from the first Next of a series on the clock
//   given (a steady clock: the factory's CreateSteadyClock, on manual
//   time the manual one). Next grants a delay only if the retry it leads
//   to begins within the budget: elapsed + delay <= budget. No retry
//   begins after the budget, and none is cut short to fit it.
// - Once Next has said the policy is spent, it says so until Reset.
// - The random source gives uniform 64-bit values; by default each Retry
//   has its own generator, seeded when it is made from a sequence for the
//   process, which std::random_device seeds at its first use. A test
//   supplies its own to pin the sequence. It is called once per granted
//   or refused Next that reaches the Backoff (not once spent).
// - A copy takes the series as it stands (the retries granted, the
//   budget's start, the delay before) and, without a source of the
//   caller's, a generator seeded afresh, so that Retrys copied from one
//   (a prototype per connection) draw apart; a caller's source is copied.
// - A Retry is one loop's state, like a std::vector: calls on one Retry
//   must not overlap (one thread, a strand, a coroutine, a timer's
//   callbacks); distinct Retrys are independent.
// - Exceptions: the constructor throws std::invalid_argument for settings
//   the Backoff refuses, a max_attempts of 0, a negative budget or a budget
//   without a clock, naming the field (and what std::random_device
//   throws, without a source of the caller's). Next throws what the clock
//   or the random source throws, and nothing changes then.
// - A Retry moved from keeps its policy and its series but not its clock:
//   without a budget its Next goes on granting delays (their random values
//   from a generator of its own where the move took the caller's source);
//   with one, Next throws std::logic_error naming RetryPolicy::budget.
//   Assigning it a Retry makes it whole again.
class LUMETH_TIME_SCHEDULING_API Retry {
 public:
  // A uniform 64-bit value for each jittered delay.
  using RandomSource = std::function<std::uint64_t()>;

  // Checks `policy` (see above); `clock` may be empty without a budget;
  // `random` may be empty for the Retry's own generator.
  explicit Retry(RetryPolicy policy, std::shared_ptr<IClock> clock = nullptr,
                 RandomSource random = nullptr);
  // The series of `other`, with a generator of its own (see above).
  // Throws std::bad_alloc, or what std::random_device throws.
  Retry(const Retry& other);
  // As the copy above, in place of this Retry's series and generator.
  Retry& operator=(const Retry& other);
  Retry(Retry&&) noexcept = default;
  Retry& operator=(Retry&&) noexcept = default;
  ~Retry() = default;

  // The delay before the next attempt, or nothing when the attempts or
  // the budget are spent.
  std::optional<Duration> Next();

  // After a success: the next Next starts a new series (retry 0, a fresh
  // budget).
  void Reset() noexcept;

  // The retries granted in this series.
  unsigned Retries() const noexcept;

 private:
  RetryPolicy m_policy;
  std::shared_ptr<IClock> m_clock;
  RandomSource m_random;
  std::uint64_t m_seed = 0;  // the own generator's state, without `random`
  TimePoint m_series_start{};
  Duration m_previous{};
  unsigned m_retries = 0;
  bool m_started = false;
  bool m_spent = false;
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_RETRY_H_
