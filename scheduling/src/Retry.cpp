#include "Lumeth/Time/Scheduling/Retry.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "RandomSource.h"
#include "Refusal.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

// The time from `start` to `now`, zero if `now` is not after it. The
// difference of two 64-bit counts may not fit in one: taken in unsigned
// arithmetic, where it is exact whenever now > start.
std::uint64_t Elapsed(TimePoint start, TimePoint now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(now.time_since_epoch().count()) -
         static_cast<std::uint64_t>(start.time_since_epoch().count());
}

}  // namespace

Retry::Retry(RetryPolicy policy, std::shared_ptr<IClock> clock, RandomSource random)
    : m_policy(std::move(policy)), m_clock(std::move(clock)), m_random(std::move(random)) {
  // The Backoff's own checks, once here rather than at the first failure.
  if (m_policy.backoff.jitter == Jitter::Decorrelated) {
    m_policy.backoff.DelayAfter(Duration::zero(), 0);
  } else {
    m_policy.backoff.Delay(0, 0);
  }
  if (m_policy.max_attempts && *m_policy.max_attempts == 0) {
    Refuse("RetryPolicy::max_attempts", "1 or more", "0");
  }
  if (m_policy.budget) {
    if (*m_policy.budget < Duration::zero()) {
      Refuse("RetryPolicy::budget", "zero or more", Text(*m_policy.budget));
    }
    if (!m_clock) {
      Refuse("RetryPolicy::budget", "empty when no clock is given", Text(*m_policy.budget));
    }
  }
  if (!m_random) m_seed = SeedFromDevice();
}

Retry::Retry(const Retry& other)
    : m_policy(other.m_policy),
      m_clock(other.m_clock),
      m_random(other.m_random),
      m_seed(other.m_random ? 0 : SeedFromDevice()),
      m_series_start(other.m_series_start),
      m_previous(other.m_previous),
      m_retries(other.m_retries),
      m_started(other.m_started),
      m_spent(other.m_spent) {}

Retry& Retry::operator=(const Retry& other) {
  if (this != &other) *this = Retry(other);
  return *this;
}

std::optional<Duration> Retry::Next() {
  if (m_spent) return std::nullopt;
  // The attempts made so far: the first and each retry granted.
  if (m_policy.max_attempts && m_retries >= *m_policy.max_attempts - 1) {
    m_spent = true;
    return std::nullopt;
  }
  TimePoint start = m_series_start;
  std::uint64_t elapsed = 0;
  if (m_policy.budget) {
    // Only a Retry moved from has a budget and no clock (the constructor
    // refuses one): its series cannot be measured any more.
    if (!m_clock) {
      throw std::logic_error(
          "Retry::Next: this Retry was moved from and has no clock left to measure "
          "RetryPolicy::budget on; assign it a Retry to use it again");
    }
    const TimePoint now = m_clock->Now();
    if (m_started) {
      elapsed = Elapsed(start, now);
    } else {
      start = now;
    }
  }
  const std::uint64_t random = m_random ? m_random() : SplitMix64(m_seed);
  const Duration delay = m_policy.backoff.jitter == Jitter::Decorrelated
                             ? m_policy.backoff.DelayAfter(m_previous, random)
                             : m_policy.backoff.Delay(m_retries, random);
  // Committed only now: a clock or source that threw changed nothing.
  m_series_start = start;
  m_started = true;
  if (m_policy.budget) {
    const auto budget = static_cast<std::uint64_t>(m_policy.budget->count());
    // delay >= 0, so both sides are exact in unsigned arithmetic.
    if (elapsed > budget || static_cast<std::uint64_t>(delay.count()) > budget - elapsed) {
      m_spent = true;
      return std::nullopt;
    }
  }
  m_previous = delay;
  // Held at the top: past it Delay gives the cap anyway.
  if (m_retries < std::numeric_limits<unsigned>::max()) ++m_retries;
  return delay;
}

void Retry::Reset() noexcept {
  m_previous = Duration::zero();
  m_retries = 0;
  m_started = false;
  m_spent = false;
}

unsigned Retry::Retries() const noexcept { return m_retries; }

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
