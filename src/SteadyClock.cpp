#include "Lumeth/Time/SteadyClock.h"

#include <chrono>
#include <cstdint>

#include "Conversions.h"
#include "Win32.h"

#if !defined(_WIN32) && (defined(__unix__) || defined(__APPLE__))
#include <time.h>
#endif

namespace Lumeth {
namespace Time {
namespace {

// A reading of the platform's monotonic source, split into whole seconds
// and the counts of the second begun, as the conversion takes it.
struct MonotonicReading {
  std::int64_t whole;
  std::int64_t rest;
  std::int64_t frequency;
};

#if defined(_WIN32)

// The performance counter, with its frequency read first and on every
// call: the library keeps nothing between calls. Both never fail on the
// systems this builds for.
MonotonicReading ReadMonotonic() noexcept {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  const std::int64_t f = frequency.QuadPart;
  const std::int64_t k = counter.QuadPart;
  if (f <= 0) return {k, 0, f};  // the conversion's answer for a bad frequency
  return {k / f, k % f, f};
}

#elif defined(CLOCK_MONOTONIC)

// CLOCK_MONOTONIC, the source behind std::chrono::steady_clock here, read
// directly: the call through the standard library adds a call level to
// every reading, and a timespec is already split.
MonotonicReading ReadMonotonic() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const detail::SplitReading split = detail::SplitTimespec(
      static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec));
  return {split.whole, split.rest, detail::kNanosPerSecond};
}

#else

MonotonicReading ReadMonotonic() noexcept {
  using Source = std::chrono::steady_clock;
  static_assert(Source::period::num == 1, "the monotonic source must tick at a whole frequency");
  constexpr std::int64_t kFrequency = Source::period::den;
  const auto counter = static_cast<std::int64_t>(Source::now().time_since_epoch().count());
  return {counter / kFrequency, counter % kFrequency, kFrequency};
}

#endif

}  // namespace

SteadyClock::~SteadyClock() = default;

TimePoint SteadyClock::Now() const {
  // The frequency is known before the counter is read: a compile-time
  // constant, or (Windows) read first.
  const MonotonicReading reading = ReadMonotonic();
  return TimePoint(
      Duration(detail::SplitCounterToMicros(reading.whole, reading.rest, reading.frequency)));
}

}  // namespace Time
}  // namespace Lumeth
