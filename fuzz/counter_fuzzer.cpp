// The counter conversion over any reading and any frequency.

#include <cstddef>
#include <cstdint>

#include "Conversions.h"
#include "ConversionReference.h"
#include "FuzzInput.h"

// Feeds one counter reading and one frequency, unfiltered, to the library's conversion and to the
// reference, which must agree even where the frequency is zero or negative.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::int64_t counter = LumethFuzz::Word(data, size, 0);
  const std::int64_t frequency = LumethFuzz::Word(data, size, 1);
  LumethFuzz::Expect(Lumeth::Time::detail::CounterToMicros(counter, frequency),
                     LumethTest::Reference::CounterToMicros(counter, frequency),
                     "CounterToMicros", counter, frequency);
  return 0;
}
