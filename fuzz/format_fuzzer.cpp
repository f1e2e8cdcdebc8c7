// FormatDuration and FormatUtc, through the library's exports, over any
// microsecond count.

#include <Lumeth/Time/Format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ConversionReference.h"
#include "FuzzInput.h"

// Reads one signed 64-bit count from the input and formats it twice, as a span and as an instant
// since the epoch, so each input exercises both functions on the same value, negative ones
// included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Reference = LumethTest::Reference;
  using Lumeth::Time::Duration;
  using Lumeth::Time::TimePoint;
  // The longest texts the header promises.
  constexpr std::size_t kLongestDuration = 25;
  constexpr std::size_t kLongestUtc = 30;
  const std::int64_t value = LumethFuzz::Word(data, size, 0);
  const std::string duration = Lumeth::Time::FormatDuration(Duration(value));
  const std::string utc = Lumeth::Time::FormatUtc(TimePoint(Duration(value)));
  LumethFuzz::ExpectText(duration, Reference::FormatDuration(value), "FormatDuration", value);
  LumethFuzz::ExpectText(utc, Reference::FormatUtc(value), "FormatUtc", value);
  // Separate from the comparisons above: a text on which library and reference agree still fails
  // here if it exceeds its limit. Exactly 25 or 30 characters passes.
  if (duration.size() > kLongestDuration || utc.size() > kLongestUtc) {
    std::fprintf(stderr, "%lld: \"%s\" or \"%s\" is longer than promised\n",
                 static_cast<long long>(value), duration.c_str(), utc.c_str());
    // Aborting is what makes libFuzzer record the input as a crash; returning would count it as a
    // pass.
    std::abort();
  }
  return 0;
}
