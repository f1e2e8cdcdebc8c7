// ToTimeT and FromTimeT, through the library's exported SystemClock, over
// any microsecond count and any seconds value.

#include <Lumeth/Time/SystemClock.h>

#include <cstddef>
#include <cstdint>

#include "ConversionReference.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Reference = LumethTest::Reference;
  using Lumeth::Time::Duration;
  using Lumeth::Time::TimePoint;
  const Lumeth::Time::SystemClock clock;
  const Lumeth::Time::ISystemClock& wall = clock;
  const std::int64_t value = LumethFuzz::Word(data, size, 0);
  LumethFuzz::Expect(wall.ToTimeT(TimePoint(Duration(value))), Reference::MicrosToSeconds(value),
                     "ToTimeT", value);
  LumethFuzz::Expect(wall.FromTimeT(value).time_since_epoch().count(),
                     Reference::SecondsToMicros(value), "FromTimeT", value);
  return 0;
}
