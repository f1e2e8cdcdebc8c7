// The generator a Retry or a spread RepeatingTimer uses when the caller
// gives no random source of its own.

#ifndef LUMETH_TIME_SCHEDULING_SRC_RANDOM_SOURCE_H_
#define LUMETH_TIME_SCHEDULING_SRC_RANDOM_SOURCE_H_

#include <cstdint>
#include <random>

namespace Lumeth {
namespace Time {
namespace Scheduling {

// splitmix64: a full-period 64-bit generator in one word of state, plenty
// for spreading delays (nothing here needs to be unpredictable).
inline std::uint64_t SplitMix64(std::uint64_t& state) {
  constexpr std::uint64_t kGamma = 0x9E37'79B9'7F4A'7C15u;
  constexpr std::uint64_t kMix1 = 0xBF58'476D'1CE4'E5B9u;
  constexpr std::uint64_t kMix2 = 0x94D0'49BB'1331'11EBu;
  std::uint64_t z = (state += kGamma);
  z = (z ^ (z >> 30)) * kMix1;
  z = (z ^ (z >> 27)) * kMix2;
  return z ^ (z >> 31);
}

// A seed for SplitMix64 from the system's source; throws what
// std::random_device throws.
inline std::uint64_t SeedFromDevice() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_RANDOM_SOURCE_H_
