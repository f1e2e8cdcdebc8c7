// Arithmetic on 64-bit counts held at the ends of the range instead of
// overflowing: the one definition that the library and its modules use
// (a private header, never installed).
//
// Every function is constexpr, noexcept and defined for every argument.

#ifndef LUMETH_TIME_SRC_SATURATING_H_
#define LUMETH_TIME_SRC_SATURATING_H_

#include <cstdint>
#include <limits>

#include "Lumeth/Time/Clock.h"

namespace Lumeth {
namespace Time {
namespace detail {

constexpr std::int64_t kSaturatedMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSaturatedMin = std::numeric_limits<std::int64_t>::min();

// Whether a + b leaves the int64 range.
constexpr bool AddOverflows(std::int64_t a, std::int64_t b) noexcept {
  return b > 0 ? a > kSaturatedMax - b : a < kSaturatedMin - b;
}

// a + b, held at the ends of the int64 range.
constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) noexcept {
  if (AddOverflows(a, b)) return b > 0 ? kSaturatedMax : kSaturatedMin;
  return a + b;
}

// a - b, held at the ends of the int64 range.
constexpr std::int64_t SaturatingSubtract(std::int64_t a, std::int64_t b) noexcept {
  if (b < 0 && a > kSaturatedMax + b) return kSaturatedMax;
  if (b > 0 && a < kSaturatedMin + b) return kSaturatedMin;
  return a - b;
}

// a + b, held at the largest uint64.
constexpr std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// value * factor for a positive factor, held at the ends of the int64 range.
constexpr std::int64_t SaturatingMultiply(std::int64_t value, std::int64_t factor) noexcept {
  if (value > kSaturatedMax / factor) return kSaturatedMax;
  if (value < kSaturatedMin / factor) return kSaturatedMin;
  return value * factor;
}

// base + ahead, for an `ahead` no larger than the distance from base to the
// largest int64: the sum is in range, though `ahead` itself may not be (for
// a base below zero).
constexpr std::int64_t Offset(std::int64_t base, std::uint64_t ahead) noexcept {
  if (base >= 0) return base + static_cast<std::int64_t>(ahead);
  // -base as unsigned, exact down to the range's bottom.
  const std::uint64_t to_zero = 0 - static_cast<std::uint64_t>(base);
  if (ahead < to_zero) return base + static_cast<std::int64_t>(ahead);  // stays below zero
  return static_cast<std::int64_t>(ahead - to_zero);
}

// time + by, held at TimePoint::min() and TimePoint::max().
constexpr TimePoint SaturatingAdd(TimePoint time, Duration by) noexcept {
  return TimePoint(Duration(SaturatingAdd(time.time_since_epoch().count(), by.count())));
}

}  // namespace detail
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SRC_SATURATING_H_
