// Integer conversions between the platform's time units and microseconds.
//
// Every function here is constexpr, total (defined for every argument) and
// free of undefined behaviour, so that the tests can pin them with tables and
// static_asserts for any counter frequency and tick length. Divisions
// truncate toward zero, as everywhere in the library.

#ifndef LUMETH_TIME_SRC_CONVERSIONS_H_
#define LUMETH_TIME_SRC_CONVERSIONS_H_

#include <cstdint>
#include <limits>

#include "Lumeth/Time/Chrono.h"

namespace Lumeth {
namespace Time {
namespace detail {

constexpr std::int64_t kNanosPerMicro = 1'000;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kNanosPerSecond = kNanosPerMicro * kMicrosPerSecond;

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinCount = std::numeric_limits<std::int64_t>::min();

// The nanosecond form of CounterToMicros stays within 64 bits while the
// whole seconds W satisfy |W| < kMaxNanoFormSeconds (about 292 years of
// counting) and the frequency is at most kMaxNanoFormFrequency: then
// W * 1e9 + (R * 1e9) / F < (W + 1) * 1e9 <= max, and R < F keeps
// R * 1e9 <= (kMaxNanoFormFrequency - 1) * 1e9 <= max.
constexpr std::int64_t kMaxNanoFormSeconds = kMaxCount / kNanosPerSecond;
constexpr std::int64_t kMaxNanoFormFrequency = kMaxNanoFormSeconds + 1;

// floor(value * factor / divisor) for value < divisor: one definition,
// with the public conversions of Chrono.h.
using chrono_detail::MulDivBelowOne;

// trunc(counter * 1e6 / frequency) for a split counter = whole * frequency +
// rest (whole and rest of one sign, |rest| < frequency), saturated to the
// 64-bit range. Used where the nanosecond form would overflow; slower, exact.
constexpr std::int64_t ExactCounterToMicros(std::int64_t whole, std::int64_t rest,
                                            std::int64_t frequency) noexcept {
  const bool negative = whole < 0 || rest < 0;
  // Magnitudes in unsigned arithmetic: -kMinCount does not fit in int64.
  const std::uint64_t mag_whole =
      negative ? 0U - static_cast<std::uint64_t>(whole) : static_cast<std::uint64_t>(whole);
  const std::uint64_t mag_rest =
      negative ? 0U - static_cast<std::uint64_t>(rest) : static_cast<std::uint64_t>(rest);
  const std::uint64_t micros_per_second = kMicrosPerSecond;
  const std::uint64_t fraction =
      MulDivBelowOne(mag_rest, micros_per_second, static_cast<std::uint64_t>(frequency));
  const std::uint64_t limit = static_cast<std::uint64_t>(kMaxCount) + (negative ? 1U : 0U);
  if (mag_whole > (limit - fraction) / micros_per_second) {
    return negative ? kMinCount : kMaxCount;
  }
  const std::uint64_t magnitude = mag_whole * micros_per_second + fraction;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  if (magnitude == limit) return kMinCount;
  return -static_cast<std::int64_t>(magnitude);
}

// Microseconds of a monotonic counter reading K at `frequency` F counts per
// second: trunc(K * 1e6 / F), exactly.
//
// Formed through nanoseconds, which never overflow within the limits above:
//   W = K / F, R = K - W * F            (R keeps the sign of K)
//   N = W * 1e9 + (R * 1e9) / F
//   U = N / 1000
// Truncating to nanoseconds and then to microseconds gives the same whole
// number as one truncation of the exact quotient. Forming K * 1e6 directly
// would overflow once K passes 9,223,372,036,854 counts (10.7 days of a
// 10 MHz counter).
//
// Beyond those limits (|W| of 292 years or more, or F above 9,223,372,037)
// the result is computed exactly another way. Where the exact result does
// not fit in 64 bits the conversion saturates: to the largest count for a
// positive counter, to the smallest for a negative one. A frequency that is
// not positive is no frequency at all; it gives the largest count.
constexpr std::int64_t SplitCounterToMicros(std::int64_t whole, std::int64_t rest,
                                            std::int64_t frequency) noexcept;

constexpr std::int64_t CounterToMicros(std::int64_t counter, std::int64_t frequency) noexcept {
  if (frequency <= 0) return kMaxCount;
  const std::int64_t whole = counter / frequency;
  return SplitCounterToMicros(whole, counter - whole * frequency, frequency);
}

// Steps N and U of CounterToMicros for a reading that the platform delivers
// already split into whole seconds W and a remainder R of F counts per
// second (as a timespec is, with F = 1e9). W and R must have one sign and
// |R| < F, as the truncating split gives them. A frequency that is not
// positive gives the largest count, as in CounterToMicros (the check folds
// away for a constant frequency).
constexpr std::int64_t SplitCounterToMicros(std::int64_t whole, std::int64_t rest,
                                            std::int64_t frequency) noexcept {
  if (frequency <= 0) return kMaxCount;
  if (frequency <= kMaxNanoFormFrequency && whole < kMaxNanoFormSeconds &&
      whole > -kMaxNanoFormSeconds) {
    const std::int64_t nanos = whole * kNanosPerSecond + rest * kNanosPerSecond / frequency;
    return nanos / kNanosPerMicro;
  }
  return ExactCounterToMicros(whole, rest, frequency);
}

// Microseconds of a wall-clock reading of `ticks` ticks of 1/TicksPerMicro
// microsecond each, truncated toward zero (-19 ticks of 100 ns give -1 us).
// Defined for every tick count: the divisor is a positive constant.
template <std::int64_t TicksPerMicro>
constexpr std::int64_t TicksToMicros(std::int64_t ticks) noexcept {
  static_assert(TicksPerMicro >= 1, "wall-clock ticks must be one microsecond or finer");
  return ticks / TicksPerMicro;
}

// Whole seconds of a microsecond count, truncated toward zero. Dividing the
// microseconds directly, rather than first scaling them to 100-ns ticks,
// keeps this exact for every count: the tick form overflows beyond
// +-922,337,203,685,477,580 us.
constexpr std::int64_t MicrosToSeconds(std::int64_t micros) noexcept {
  return micros / kMicrosPerSecond;
}

// Microseconds of a whole-second count, saturated to the 64-bit range
// beyond +-9,223,372,036,854 s.
constexpr std::int64_t SecondsToMicros(std::int64_t seconds) noexcept {
  if (seconds > kMaxCount / kMicrosPerSecond) return kMaxCount;
  if (seconds < kMinCount / kMicrosPerSecond) return kMinCount;
  return seconds * kMicrosPerSecond;
}

// A timespec's seconds and nanoseconds (the nanoseconds in [0, 1e9), as
// the platform keeps them) split for SplitCounterToMicros: the split
// truncates toward zero, so a negative reading carries its nanoseconds to
// the same sign.
struct SplitReading {
  std::int64_t whole;
  std::int64_t rest;
};

constexpr SplitReading SplitTimespec(std::int64_t seconds, std::int64_t nanos) noexcept {
  if (seconds < 0 && nanos > 0) return {seconds + 1, nanos - kNanosPerSecond};
  return {seconds, nanos};
}

// Microseconds of a timespec reading, truncated toward zero.
constexpr std::int64_t TimespecToMicros(std::int64_t seconds, std::int64_t nanos) noexcept {
  const SplitReading split = SplitTimespec(seconds, nanos);
  return SplitCounterToMicros(split.whole, split.rest, kNanosPerSecond);
}

// The 100-nanosecond ticks of a Windows FILETIME (since 1601-01-01), moved
// to the Unix epoch and truncated toward zero to microseconds. A FILETIME
// counts up to 2^64 ticks; those beyond 2^63 (the year 30828) do not occur,
// and would read as the last tick below 2^63.
constexpr std::int64_t kFileTimeTicksPerMicro = 10;
// 1601-01-01 to 1970-01-01: 134,774 days.
constexpr std::int64_t kFileTimeTicksFrom1601To1970 =
    std::int64_t{134'774} * 86'400 * kMicrosPerSecond * kFileTimeTicksPerMicro;

constexpr std::int64_t FileTimeToMicros(std::uint64_t since_1601) noexcept {
  const std::uint64_t limit = static_cast<std::uint64_t>(kMaxCount);
  const std::int64_t ticks = static_cast<std::int64_t>(since_1601 > limit ? limit : since_1601) -
                             kFileTimeTicksFrom1601To1970;
  return TicksToMicros<kFileTimeTicksPerMicro>(ticks);
}

// Microseconds of a count of milliseconds (Windows' tick count), saturated
// at the largest count.
constexpr std::int64_t MillisToMicros(std::uint64_t millis) noexcept {
  constexpr std::uint64_t kMicrosPerMilli = 1'000;
  const std::uint64_t limit = static_cast<std::uint64_t>(kMaxCount) / kMicrosPerMilli;
  if (millis > limit) return kMaxCount;
  return static_cast<std::int64_t>(millis * kMicrosPerMilli);
}

// A clock's step of `nanos` nanoseconds as whole microseconds, rounded up
// so that a step is never reported finer than it is, and at least 1 us
// (the unit of every reading). Saturates at the largest count.
constexpr std::int64_t StepNanosToMicros(std::int64_t nanos) noexcept {
  if (nanos <= kNanosPerMicro) return 1;
  return nanos / kNanosPerMicro + (nanos % kNanosPerMicro != 0 ? 1 : 0);
}

// a - b on 64-bit counts, wrapping as two's complement instead of
// overflowing.
constexpr std::int64_t WrappingDifference(std::int64_t a, std::int64_t b) noexcept {
  const std::uint64_t difference = static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b);
  // Converting a value above the signed maximum is only defined from C++20
  // on; going through the negated magnitude is defined in every version.
  if (difference <= static_cast<std::uint64_t>(kMaxCount)) {
    return static_cast<std::int64_t>(difference);
  }
  return -static_cast<std::int64_t>(~difference) - 1;
}

}  // namespace detail
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SRC_CONVERSIONS_H_
