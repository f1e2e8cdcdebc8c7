#include "Lumeth/Time/Scheduling/Backoff.h"

#include <cmath>
#include <cstdint>

#include "Refusal.h"
#include "UniformScale.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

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

}  // namespace

Duration Backoff::Delay(unsigned attempt, std::uint64_t random) const {
  if (initial < Duration::zero()) Refuse("Backoff::initial", "zero or more", Text(initial));
  if (max < Duration::zero()) Refuse("Backoff::max", "zero or more", Text(max));
  if (max < initial) {
    Refuse("Backoff::max", "Backoff::initial (" + Text(initial) + ") or more", Text(max));
  }
  if (!(std::isfinite(multiplier) && multiplier >= 1.0)) {
    Refuse("Backoff::multiplier", "finite and at least 1", Text(multiplier));
  }
  if (jitter != Jitter::None && jitter != Jitter::Full && jitter != Jitter::Equal) {
    Refuse("Backoff::jitter", "Jitter::None, Jitter::Full or Jitter::Equal", Text(jitter));
  }
  const std::int64_t delay = Capped(initial.count(), max.count(), multiplier, attempt);
  // delay <= max <= 2^63 - 1: the span's length + 1 fits in 64 unsigned bits.
  const auto whole = static_cast<std::uint64_t>(delay);
  switch (jitter) {
    case Jitter::None:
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
