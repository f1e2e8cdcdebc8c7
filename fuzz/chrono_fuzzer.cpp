// FromSystemClock and FromSteadyClock over any count of std::chrono's
// clocks, in units finer and coarser than a microsecond and in ones that
// are neither (a third of a second, 7/3 s), against the reference; and
// every TimePoint back and forth.

#include <Lumeth/Time/Chrono.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ratio>
#include <type_traits>

#include "ConversionReference.h"
#include "FuzzInput.h"

namespace {

namespace Reference = LumethTest::Reference;

template <typename Clock, typename Period, typename Rep = std::int64_t>
void Check(Rep count) {
  using Unit = std::chrono::duration<Rep, Period>;
  const std::chrono::time_point<Clock, Unit> time{Unit(count)};
  std::int64_t micros = 0;
  if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
    micros = Lumeth::Time::FromSystemClock(time).time_since_epoch().count();
  } else {
#if LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS
    micros = Lumeth::Time::FromSteadyClock(time).time_since_epoch().count();
#else
    return;
#endif
  }
  LumethFuzz::Expect(
      micros,
      Reference::ScaleToMicros(count, Reference::Int128{Period::num} * 1'000'000, Period::den),
      "FromClock", static_cast<std::int64_t>(count), Period::den);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using std::chrono::steady_clock;
  using std::chrono::system_clock;
  const std::int64_t count = LumethFuzz::Word(data, size, 0);
  Check<system_clock, std::nano>(count);
  Check<system_clock, std::ratio<1, 10'000'000>>(count);
  Check<system_clock, std::milli>(count);
  Check<system_clock, std::ratio<3'600>>(count);
  Check<system_clock, std::ratio<1, 3>>(count);
  Check<system_clock, std::ratio<7, 3>>(count);
  Check<steady_clock, std::nano>(count);
  Check<steady_clock, std::ratio<86'400>>(count);
  // Ticks whose length in microseconds has a large numerator and
  // denominator (primes), so that the remainder's product leaves 64 bits;
  // and unsigned counts, whose largest values have no int64 counterpart.
  Check<system_clock, std::ratio<1'000'003, 999'999'937>>(count);
  Check<system_clock, std::ratio<9'223'372'036'847, 999'999'937>>(count);
  const auto unsigned_count = static_cast<std::uint64_t>(count);
  Check<system_clock, std::nano>(unsigned_count);
  Check<system_clock, std::ratio<1'000'003, 999'999'937>>(unsigned_count);
  Check<system_clock, std::ratio<7, 3>>(unsigned_count);

  const Lumeth::Time::TimePoint time{Lumeth::Time::Duration(count)};
  LumethFuzz::Expect(Lumeth::Time::FromSystemClock(Lumeth::Time::ToSystemClock(time))
                         .time_since_epoch()
                         .count(),
                     count, "FromSystemClock(ToSystemClock)", count);
  return 0;
}
