// Readings of the standard library's clocks in whole microseconds, the
// yardstick that the library's readings are bracketed by.

#ifndef LUMETH_TIME_TESTS_RAW_CLOCKS_H_
#define LUMETH_TIME_TESTS_RAW_CLOCKS_H_

#include <chrono>
#include <cstdint>

#include "../src/Win32.h"

namespace LumethTest {

#if defined(_WIN32)

// The platform's own sources, exactly converted (128-bit products), as
// the yardstick: the standard library's clocks may read coarser ones.
inline std::int64_t RawSteadyMicros() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  __extension__ using Wide = __int128;
  return static_cast<std::int64_t>(static_cast<Wide>(counter.QuadPart) * 1'000'000 /
                                   frequency.QuadPart);
}

inline std::int64_t RawSystemMicros() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t since_1601 =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return (static_cast<std::int64_t>(since_1601) - 116'444'736'000'000'000) / 10;
}

#else

inline std::int64_t RawSteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::int64_t RawSystemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

#endif

}  // namespace LumethTest

#endif  // LUMETH_TIME_TESTS_RAW_CLOCKS_H_
