// The wall-clock tick conversion over any tick count, for 100-ns ticks and
// nanosecond ticks.

#include <cstddef>
#include <cstdint>

#include "Conversions.h"
#include "ConversionReference.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = Lumeth::Time::detail;
  namespace Reference = LumethTest::Reference;
  const std::int64_t ticks = LumethFuzz::Word(data, size, 0);
  LumethFuzz::Expect(detail::TicksToMicros<10>(ticks), Reference::TicksToMicros(ticks, 10),
                     "TicksToMicros<10>", ticks);
  LumethFuzz::Expect(detail::TicksToMicros<1'000>(ticks), Reference::TicksToMicros(ticks, 1'000),
                     "TicksToMicros<1000>", ticks);
  return 0;
}
