// The generator a Retry or a spread RepeatingTimer uses when the caller
// gives no random source of its own.

#ifndef LUMETH_TIME_SCHEDULING_SRC_RANDOM_SOURCE_H_
#define LUMETH_TIME_SCHEDULING_SRC_RANDOM_SOURCE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace Lumeth {
namespace Time {
namespace Scheduling {

// splitmix64's step from one state to the next.
constexpr std::uint64_t kSplitMixGamma = 0x9E37'79B9'7F4A'7C15u;

// splitmix64: a full-period 64-bit generator in one word of state, plenty
// for spreading delays (nothing here needs to be unpredictable).
inline std::uint64_t SplitMix64(std::uint64_t& state) {
  constexpr std::uint64_t kMix1 = 0xBF58'476D'1CE4'E5B9u;
  constexpr std::uint64_t kMix2 = 0x94D0'49BB'1331'11EBu;
  std::uint64_t z = (state += kSplitMixGamma);
  z = (z ^ (z >> 30)) * kMix1;
  z = (z ^ (z >> 27)) * kMix2;
  return z ^ (z >> 31);
}

// A seed for SplitMix64, another at every call: the next value of one
// sequence for the process, which std::random_device seeds at the first
// call only (a read of the device costs tens of microseconds on some
// machines, some two hundred times a timer's Start), mixed with the steady
// clock's reading, so that processes forked after a first call still draw
// apart. Throws what std::random_device throws, at a first call; the next
// call tries again.
inline std::uint64_t SeedFromDevice() {
  static std::atomic<std::uint64_t> sequence{[] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }()};
  std::uint64_t state = sequence.fetch_add(kSplitMixGamma, std::memory_order_relaxed);
  const auto ticks =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return SplitMix64(state) ^ ticks;
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_RANDOM_SOURCE_H_
