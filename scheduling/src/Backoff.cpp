#include "Lumeth/Time/Scheduling/Backoff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "UniformScale.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

void Check(bool ok, const char* what, std::int64_t value) {
  if (!ok) {
    throw std::invalid_argument(std::string("Backoff::") + what + ", not " +
                                std::to_string(value) + " us");
  }
}

// min(max, initial * multiplier^attempt), the settings already checked.
std::int64_t Capped(std::int64_t initial, std::int64_t max, double multiplier, unsigned attempt) {
  if (initial == 0 || attempt == 0 || multiplier == 1.0) return initial;
  // In floating point the power cannot overflow: it goes to infinity,
  // which the comparison below sends to `max`.
  const double grown = static_cast<double>(initial) * std::pow(multiplier, attempt);
  // Rounding may take static_cast<double>(max) above max, but never above
  // 2^63, so a `grown` below it converts to std::int64_t safely; the
  // minimum then puts back what the rounding let through.
  if (!(grown < static_cast<double>(max))) return max;
  const auto delay = static_cast<std::int64_t>(grown);
  return delay < max ? delay : max;
}

void CheckSettings(const Backoff& backoff) {
  Check(backoff.initial >= Duration::zero(), "initial must not be negative",
        backoff.initial.count());
  Check(backoff.max >= Duration::zero(), "max must not be negative", backoff.max.count());
  Check(backoff.max >= backoff.initial, "max must not be less than initial", backoff.max.count());
  if (!(std::isfinite(backoff.multiplier) && backoff.multiplier >= 1.0)) {
    throw std::invalid_argument("Backoff::multiplier must be finite and at least 1, not " +
                                std::to_string(backoff.multiplier));
  }
}

// The growth of a decorrelated delay over the one before.
constexpr std::int64_t kDecorrelatedGrowth = 3;

}  // namespace

Duration Backoff::DelayAfter(Duration previous, std::uint64_t random) const {
  CheckSettings(*this);
  if (jitter != Jitter::Decorrelated) {
    throw std::invalid_argument(
        "Backoff::jitter must be Jitter::Decorrelated for DelayAfter; use Delay(attempt, random)");
  }
  const std::int64_t low = initial.count();
  const std::int64_t high = max.count();
  const std::int64_t before = std::min(std::max(previous.count(), low), high);
  // before <= high: compared with high / 3 first, so the product cannot
  // overflow.
  const std::int64_t top =
      before > high / kDecorrelatedGrowth ? high : before * kDecorrelatedGrowth;
  // 0 <= low <= top: the span's length + 1 fits in 64 unsigned bits.
  const auto span = static_cast<std::uint64_t>(top - low);
  return Duration(low + static_cast<std::int64_t>(ScaleUniform(random, span + 1)));
}

Duration Backoff::Delay(unsigned attempt, std::uint64_t random) const {
  CheckSettings(*this);
  if (jitter == Jitter::Decorrelated) {
    throw std::invalid_argument(
        "Backoff::jitter: Jitter::Decorrelated draws from the delay before; use DelayAfter or "
        "Retry");
  }
  const std::int64_t delay = Capped(initial.count(), max.count(), multiplier, attempt);
  // delay <= max <= 2^63 - 1: the span's length + 1 fits in 64 unsigned bits.
  const auto whole = static_cast<std::uint64_t>(delay);
  switch (jitter) {
    case Jitter::None:
    case Jitter::Decorrelated:  // refused above
      break;
    case Jitter::Full:
      return Duration(static_cast<std::int64_t>(ScaleUniform(random, whole + 1)));
    case Jitter::Equal: {
      const std::uint64_t half = whole / 2;
      const std::uint64_t low = whole - half;
      return Duration(static_cast<std::int64_t>(low + ScaleUniform(random, half + 1)));
    }
  }
  return Duration(delay);
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
