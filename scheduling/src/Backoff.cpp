#include "Lumeth/Time/Scheduling/Backoff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "Refusal.h"
#include "UniformScale.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

// min(max, initial * multiplier^attempt), the settings already checked.
std::int64_t Capped(std::int64_t initial, std::int64_t max, double multiplier,
                    unsigned attempt) {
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
  const Duration initial = backoff.initial;
  const Duration max = backoff.max;
  if (initial < Duration::zero()) Refuse("Backoff::initial", "zero or more", Text(initial));
  if (max < Duration::zero()) Refuse("Backoff::max", "zero or more", Text(max));
  if (max < initial) {
    Refuse("Backoff::max", "Backoff::initial (" + Text(initial) + ") or more", Text(max));
  }
  if (!(std::isfinite(backoff.multiplier) && backoff.multiplier >= 1.0)) {
    Refuse("Backoff::multiplier", "finite and at least 1", Text(backoff.multiplier));
  }
  const Jitter jitter = backoff.jitter;
  if (jitter != Jitter::None && jitter != Jitter::Full && jitter != Jitter::Equal &&
      jitter != Jitter::Decorrelated) {
    Refuse("Backoff::jitter",
           "Jitter::None, Jitter::Full, Jitter::Equal or Jitter::Decorrelated", Text(jitter));
  }
}

// A jitter of a message: by name (a checked one).
std::string Name(Jitter jitter) {
  switch (jitter) {
    case Jitter::None:
      return "Jitter::None";
    case Jitter::Full:
      return "Jitter::Full";
    case Jitter::Equal:
      return "Jitter::Equal";
    case Jitter::Decorrelated:
      return "Jitter::Decorrelated";
  }
  return Text(jitter);
}

// The growth of a decorrelated delay over the one before.
constexpr std::int64_t kDecorrelatedGrowth = 3;

}  // namespace

Duration Backoff::DelayAfter(Duration previous, std::uint64_t random) const {
  CheckSettings(*this);
  if (jitter != Jitter::Decorrelated) {
    Refuse("Backoff::jitter", "Jitter::Decorrelated for DelayAfter (the others: Delay)",
           Name(jitter));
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
    Refuse("Backoff::jitter",
           "Jitter::None, Jitter::Full or Jitter::Equal for Delay (Jitter::Decorrelated draws "
           "from the delay before: DelayAfter, or Retry)",
           Name(jitter));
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
