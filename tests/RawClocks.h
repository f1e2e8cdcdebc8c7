// Readings of the standard library's clocks in whole microseconds, the
// yardstick that the library's readings are bracketed by.

#ifndef LUMETH_TIME_TESTS_RAW_CLOCKS_H_
#define LUMETH_TIME_TESTS_RAW_CLOCKS_H_

#include <chrono>
#include <cstdint>

namespace LumethTest {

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

}  // namespace LumethTest

#endif  // LUMETH_TIME_TESTS_RAW_CLOCKS_H_
