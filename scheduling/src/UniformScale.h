// The arithmetic of Backoff's jitter, as constexpr functions of plain
// integers so that the tests can pin them.

#ifndef LUMETH_TIME_SCHEDULING_SRC_UNIFORM_SCALE_H_
#define LUMETH_TIME_SCHEDULING_SRC_UNIFORM_SCALE_H_

#include <cstdint>

namespace Lumeth {
namespace Time {
namespace Scheduling {

// The high 64 bits of the 128-bit product a * b, from 32-bit halves (no
// 128-bit type needed). No partial sum overflows: the middle one is at most
// (2^32 - 1) + (2^32 - 1) + (2^32 - 1)^2 = 2^64 - 1.
constexpr std::uint64_t ProductHigh64(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kLow = 0xFFFF'FFFFu;
  const std::uint64_t a_low = a & kLow;
  const std::uint64_t a_high = a >> 32;
  const std::uint64_t b_low = b & kLow;
  const std::uint64_t b_high = b >> 32;
  const std::uint64_t low_low = a_low * b_low;
  const std::uint64_t high_low = a_high * b_low;
  const std::uint64_t low_high = a_low * b_high;
  const std::uint64_t middle = (low_low >> 32) + (high_low & kLow) + low_high;
  return a_high * b_high + (high_low >> 32) + (middle >> 32);
}

// `random`, a uniform 64-bit value, mapped onto [0, count) for count >= 1
// by floor(random * count / 2^64): the count values split 2^64 inputs
// into runs whose lengths differ by at most one and are spread evenly
// over the range, where `random % count` would give the low values up to
// twice the share of the high ones when count is near 2^63. Grows with
// `random`; 2^64 - 1 gives count - 1. A count of 0 gives 0.
constexpr std::uint64_t ScaleUniform(std::uint64_t random, std::uint64_t count) {
  return ProductHigh64(random, count);
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_UNIFORM_SCALE_H_
