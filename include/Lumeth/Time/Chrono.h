// The library's time points to and from std::chrono's clocks, exactly.
//
// FromSystemClock / ToSystemClock for the wall clock, and FromSteadyClock /
// ToSteadyClock for the steady clock where both read one source.
// Every function here is constexpr, noexcept, allocates nothing, reads no
// clock and is defined for every input. A time point of std::chrono's clock
// in any integer unit converts to whole microseconds truncated toward zero,
// as everywhere in the library (1,999 ns give 1 us, -1,999 ns give -1 us),
// exactly where the result fits in 64 bits; beyond, it saturates to
// TimePoint::max() or TimePoint::min(). Every TimePoint converts back
// exactly: the result keeps the library's microsecond Duration.
//
// What does not compile: a count of a floating-point type or of an integer
// type wider than 64 bits (a static_assert says so), and a unit whose
// length in microseconds std::ratio cannot hold (Period times 1/1,000,000
// overflowing std::intmax_t, as for a tick of 10^13 s), where std::ratio's
// own static_assert fires.
//
// Durations need no function of their own: a Duration is a
// std::chrono::duration, and coarser standard durations convert to it
// implicitly (std::chrono::seconds(5) is Duration(5'000'000)); finer ones
// with std::chrono::duration_cast, which truncates toward zero.

#ifndef LUMETH_TIME_CHRONO_H_
#define LUMETH_TIME_CHRONO_H_

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

#include "Lumeth/Time/Clock.h"

// 1 where FromSteadyClock and ToSteadyClock exist, else 0.
//
// LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS is 1 where the library's
// SteadyClock and this standard library's std::chrono::steady_clock read the
// same monotonic source from the same origin, so that FromSteadyClock and
// ToSteadyClock exist; 0 elsewhere, where they are not declared:
//   - Linux: both read CLOCK_MONOTONIC (libstdc++ and libc++).
//   - Windows: both read QueryPerformanceCounter (MSVC's standard library,
//     libc++, and MinGW-w64's libstdc++ with the POSIX thread model, whose
//     steady_clock goes through winpthreads' CLOCK_MONOTONIC; with the
//     win32 thread model it reads the wall clock, and these are not
//     declared). winpthreads rounds to the nearest nanosecond, so with a
//     counter frequency that does not divide a second into whole
//     nanoseconds a steady_clock reading may be one microsecond ahead of
//     SteadyClock's for the same count; at Windows' usual 10 MHz both agree.
//   - Elsewhere (Apple's libc++ reads another clock than CLOCK_MONOTONIC):
//     not declared.
#if defined(_WIN32)
#if defined(_MSVC_STL_VERSION) || defined(_LIBCPP_VERSION) || \
    (defined(__GLIBCXX__) && defined(_GLIBCXX_USE_CLOCK_MONOTONIC))
#define LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS 1
#endif
#elif defined(__linux__)
#if defined(_LIBCPP_VERSION) || (defined(__GLIBCXX__) && defined(_GLIBCXX_USE_CLOCK_MONOTONIC))
#define LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS 1
#endif
#endif
#ifndef LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS
#define LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS 0
#endif

namespace Lumeth {
namespace Time {
namespace chrono_detail {

constexpr std::uint64_t kMaxMagnitude =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// floor(value * factor / divisor) for value < divisor, without forming the
// product, which may not fit in 64 bits; the result is below `factor`.
// Binary long multiplication: (q, rem) holds value * (the bits of factor
// seen so far) as q * divisor + rem with rem < divisor, so neither the
// doubling nor the addition of `value` leaves 64 bits.
constexpr std::uint64_t MulDivBelowOne(std::uint64_t value, std::uint64_t factor,
                                       std::uint64_t divisor) noexcept {
  std::uint64_t q = 0;
  std::uint64_t rem = 0;
  for (int bit = 63; bit >= 0; --bit) {
    q <<= 1;
    if (rem >= divisor - rem) {
      rem -= divisor - rem;
      q += 1;
    } else {
      rem <<= 1;
    }
    if (((factor >> bit) & 1U) != 0) {
      if (rem >= divisor - value) {
        rem -= divisor - value;
        q += 1;
      } else {
        rem += value;
      }
    }
  }
  return q;
}

// trunc(count * Period / 1 us), saturated to the 64-bit range, for a count
// of any integer type of at most 64 bits.
template <typename Period, typename Rep>
constexpr std::int64_t ToMicros(Rep count) noexcept {
  static_assert(std::is_integral<Rep>::value && sizeof(Rep) <= 8,
                "a std::chrono count of an integer type of at most 64 bits");
  using Scale = std::ratio_divide<Period, std::micro>;
  static_assert(Scale::num > 0 && Scale::den > 0, "a positive tick length");
  constexpr auto factor = static_cast<std::uint64_t>(Scale::num);
  constexpr auto divisor = static_cast<std::uint64_t>(Scale::den);

  bool negative = false;
  std::uint64_t magnitude = 0;
  if constexpr (std::is_signed<Rep>::value) {
    const auto wide = static_cast<std::int64_t>(count);
    negative = wide < 0;
    // In unsigned arithmetic: the magnitude of the smallest count does not
    // fit in int64.
    magnitude =
        negative ? 0U - static_cast<std::uint64_t>(wide) : static_cast<std::uint64_t>(wide);
  } else {
    magnitude = static_cast<std::uint64_t>(count);
  }
  const std::uint64_t limit = kMaxMagnitude + (negative ? 1U : 0U);

  // count * factor / divisor = whole * factor + rest * factor / divisor,
  // for count = whole * divisor + rest: neither part leaves 64 bits before
  // it is compared with the limit.
  const std::uint64_t whole = magnitude / divisor;
  const std::uint64_t rest = magnitude % divisor;
  std::uint64_t micros = limit;
  if (whole <= limit / factor) {
    const std::uint64_t high = whole * factor;
    const std::uint64_t low = rest == 0 ? 0 : MulDivBelowOne(rest, factor, divisor);
    micros = low > limit - high ? limit : high + low;
  }
  if (!negative) return static_cast<std::int64_t>(micros);
  if (micros == limit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(micros);
}

}  // namespace chrono_detail

// A std::chrono::system_clock time point as the wall TimePoint.
//
// The wall TimePoint (microseconds since 1970-01-01 00:00:00 UTC, as
// SystemClock reads) of a std::chrono::system_clock time point in any
// integer unit, system_clock::time_point among them (the epoch of
// system_clock is the same Unix epoch). Truncates toward zero to whole
// microseconds; exact for every time point within about +-292,271 years of
// 1970, saturating to TimePoint::max() / TimePoint::min() beyond (reachable
// only from units coarser than a microsecond).
template <typename Rep, typename Period>
constexpr TimePoint FromSystemClock(
    const std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<Rep, Period>>&
        time) noexcept {
  return TimePoint(Duration(chrono_detail::ToMicros<Period>(time.time_since_epoch().count())));
}

// A wall TimePoint as a std::chrono::system_clock time point, exactly.
//
// The std::chrono::system_clock time point of a wall TimePoint, exact for
// every value: it keeps the microsecond Duration. Converting it on to
// system_clock::time_point is the standard's own conversion, which (with
// nanosecond ticks, as libstdc++'s) holds only +-292 years of 1970; within
// them it is exact.
constexpr std::chrono::time_point<std::chrono::system_clock, Duration> ToSystemClock(
    TimePoint wall) noexcept {
  return std::chrono::time_point<std::chrono::system_clock, Duration>(wall.time_since_epoch());
}

#if LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS

// A std::chrono::steady_clock time point as the steady TimePoint.
//
// The steady TimePoint (as SteadyClock reads) of a std::chrono::steady_clock
// time point in any integer unit: both count from the same origin (see
// LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS above for where). Truncates
// toward zero, exact where the result fits, saturating beyond, as
// FromSystemClock. SteadyClock().Now() taken after a steady_clock::now() is
// never less than FromSteadyClock of that reading (but for winpthreads'
// rounding, above).
template <typename Rep, typename Period>
constexpr TimePoint FromSteadyClock(
    const std::chrono::time_point<std::chrono::steady_clock, std::chrono::duration<Rep, Period>>&
        time) noexcept {
  return TimePoint(Duration(chrono_detail::ToMicros<Period>(time.time_since_epoch().count())));
}

// A steady TimePoint as a std::chrono::steady_clock time point, exactly.
//
// The std::chrono::steady_clock time point of a steady TimePoint, exact for
// every value (microsecond Duration), to compare with steady_clock::now() or
// to pass to waits that take steady_clock time points
// (std::condition_variable::wait_until, std::this_thread::sleep_until).
constexpr std::chrono::time_point<std::chrono::steady_clock, Duration> ToSteadyClock(
    TimePoint steady) noexcept {
  return std::chrono::time_point<std::chrono::steady_clock, Duration>(steady.time_since_epoch());
}

#endif  // LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_CHRONO_H_
