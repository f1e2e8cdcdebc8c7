#include "Lumeth/Time/Testing/ManualClock.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <Lumeth/Time/Format.h>

#include "ManualScheduler.h"
#include "Saturating.h"

namespace Lumeth {
namespace Time {
namespace Testing {

ManualClock::ManualClock(TimePoint start) noexcept : m_now(start.time_since_epoch().count()) {}

ManualClock::ManualClock(const ManualClock& other) noexcept
    : SystemClock(other), m_now(other.m_now.load()) {}

ManualClock& ManualClock::operator=(const ManualClock& other) noexcept {
  const std::int64_t to = other.m_now.load();
  // The factory's steady clock never goes back, by Set or by assignment;
  // assignment cannot throw, so an earlier reading leaves it where it is.
  if (dynamic_cast<const ManualSteadyClock*>(this) != nullptr) {
    MoveUpTo(to);
    return *this;
  }
  m_now.store(to);
  return *this;
}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() const { return TimePoint(Duration(m_now.load())); }

void ManualClock::Set(TimePoint time) {
  const std::int64_t to = time.time_since_epoch().count();
  if (dynamic_cast<const ManualSteadyClock*>(this) == nullptr) {
    m_now.store(to);
    return;
  }
  std::int64_t now = m_now.load();
  do {
    if (to < now) {
      throw std::invalid_argument("ManualClock::Set: a steady clock cannot be set back (from " +
                                  std::to_string(now) + " us to " + std::to_string(to) +
                                  " us); set the wall clock instead");
    }
  } while (!m_now.compare_exchange_weak(now, to));
}

void ManualClock::Advance(Duration by) {
  const std::int64_t step = by.count();
  if (step < 0) {
    throw std::invalid_argument("ManualClock::Advance: cannot move the clock backwards (by " +
                                FormatDuration(by) + "); use Set to set it back");
  }
  std::int64_t now = m_now.load();
  for (;;) {
    if (detail::AddOverflows(now, step)) {
      throw std::overflow_error("ManualClock::Advance: moving " + std::to_string(now) +
                                " us by " + FormatDuration(by) +
                                " passes the largest TimePoint");
    }
    if (m_now.compare_exchange_weak(now, now + step)) return;
  }
}

// Steps are unsigned: from one end of the range to the other is 2^64 - 1
// microseconds, which no int64 holds. The differences are taken as
// unsigned numbers, which is exact for any two readings a <= b.
std::uint64_t ManualClock::MoveUpTo(std::int64_t to) noexcept {
  std::int64_t now = m_now.load();
  do {
    if (now >= to) return 0;
  } while (!m_now.compare_exchange_weak(now, to));
  // After the exchange, now still holds the replaced reading: from -5 to 10 returns 15.
  return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(now);
}

void ManualClock::MoveBy(std::uint64_t step) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t now = m_now.load();
  std::int64_t to = 0;
  do {
    const std::uint64_t room =
        static_cast<std::uint64_t>(kMax) - static_cast<std::uint64_t>(now);
    to = step >= room ? kMax : static_cast<std::int64_t>(static_cast<std::uint64_t>(now) + step);
  } while (!m_now.compare_exchange_weak(now, to));
}

}  // namespace Testing
}  // namespace Time
}  // namespace Lumeth
