// FormatDuration and FormatUtc, through the library's exports, over any
// microsecond count.

#include <Lumeth/Time/Format.h>

#include <cstddef>
#include <cstdint>

#include "ConversionReference.h"
#include "FuzzInput.h"

// Formats one count twice, as a span and as a moment, and compares each text with the reference's;
// no range check comes first, so both formatters must accept negative and extreme counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Reference = LumethTest::Reference;
  using Lumeth::Time::Duration;
  using Lumeth::Time::TimePoint;
  const std::int64_t value = LumethFuzz::Word(data, size, 0);
  LumethFuzz::ExpectText(Lumeth::Time::FormatDuration(Duration(value)),
                         Reference::FormatDuration(value), "FormatDuration", value);
  // The same count now means microseconds from the epoch, so a negative one is a moment before it.
  LumethFuzz::ExpectText(Lumeth::Time::FormatUtc(TimePoint(Duration(value))),
                         Reference::FormatUtc(value), "FormatUtc", value);
  return 0;
}
