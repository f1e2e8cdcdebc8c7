// Reference results of the library's conversions, computed in 128-bit
// arithmetic, where nothing can overflow: exact where the result fits in 64
// bits, and the library's documented saturation where it does not. The
// property test and the fuzz targets compare the library with these.

#ifndef LUMETH_TIME_TESTS_CONVERSION_REFERENCE_H_
#define LUMETH_TIME_TESTS_CONVERSION_REFERENCE_H_

#include <cstdint>
#include <limits>

namespace LumethTest {
namespace Reference {

__extension__ typedef __int128 Int128;

constexpr Int128 kMax = std::numeric_limits<std::int64_t>::max();
constexpr Int128 kMin = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t Saturate(Int128 value) {
  return static_cast<std::int64_t>(value > kMax ? kMax
                                   : value < kMin ? kMin
                                                  : value);
}

// trunc(counter * 1e6 / frequency), saturated; the largest count for a
// frequency that is not positive.
constexpr std::int64_t CounterToMicros(std::int64_t counter,
                                       std::int64_t frequency) {
  if (frequency <= 0) return std::numeric_limits<std::int64_t>::max();
  // Division of Int128 truncates toward zero, as the library does.
  return Saturate(Int128{counter} * 1'000'000 / frequency);
}

constexpr std::int64_t TicksToMicros(std::int64_t ticks,
                                     std::int64_t ticks_per_micro) {
  return Saturate(Int128{ticks} / ticks_per_micro);
}

// Whole seconds through the 100-ns tick form, which cannot overflow here.
constexpr std::int64_t MicrosToSeconds(std::int64_t micros) {
  return Saturate(Int128{micros} * 10 / 10'000'000);
}

constexpr std::int64_t SecondsToMicros(std::int64_t seconds) {
  return Saturate(Int128{seconds} * 1'000'000);
}

}  // namespace Reference
}  // namespace LumethTest

#endif  // LUMETH_TIME_TESTS_CONVERSION_REFERENCE_H_
