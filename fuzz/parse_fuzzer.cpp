// ParseDuration and ParseUtc, through the library's exports: the text of
// any value is read back to that value, and any text is either read to a
// value whose text reads back to it, or refused at an offset within the
// text, with nothing in the value. A duration read is the 128-bit
// reference's value of its text.

#include <Lumeth/Time/Format.h>
#include <Lumeth/Time/Parse.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ConversionReference.h"
#include "FuzzInput.h"

namespace {

using Lumeth::Time::Duration;
using Lumeth::Time::ParseError;
using Lumeth::Time::ParseResult;
using Lumeth::Time::TimePoint;

std::int64_t Count(Duration value) { return value.count(); }
std::int64_t Count(TimePoint value) { return value.time_since_epoch().count(); }

[[noreturn]] void Fail(const char* what, std::string_view text, const char* why) {
  std::fprintf(stderr, "%s(\"%.*s\"): %s\n", what, static_cast<int>(text.size()), text.data(),
               why);
  std::abort();
}

// Any text: refused at an offset within it (the end included) with a zero
// value, or read whole to a value whose text reads back to it.
template <typename T, typename Parse, typename Format>
void CheckText(const char* what, std::string_view text, Parse parse, Format format) {
  const ParseResult<T> result = parse(text);
  if (!result.Ok()) {
    if (result.offset > text.size()) Fail(what, text, "refused at an offset beyond the text");
    if (Count(result.value) != 0) Fail(what, text, "refused with a value");
    if (result.error == ParseError::kNone) Fail(what, text, "refused without an error");
    return;
  }
  if (result.offset != text.size()) Fail(what, text, "read with an offset short of the end");
  const std::string again = format(result.value);
  const ParseResult<T> back = parse(again);
  if (!back.Ok() || Count(back.value) != Count(result.value)) {
    Fail(what, again, "the text of a value read does not read back to it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::int64_t value = LumethFuzz::Word(data, size, 0);
  const std::string duration_text = Lumeth::Time::FormatDuration(Duration(value));
  LumethFuzz::Expect(Count(Lumeth::Time::ParseDuration(duration_text).value), value,
                     "ParseDuration(FormatDuration)", value);
  const std::string utc_text = Lumeth::Time::FormatUtc(TimePoint(Duration(value)));
  LumethFuzz::Expect(Count(Lumeth::Time::ParseUtc(utc_text).value), value, "ParseUtc(FormatUtc)",
                     value);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckText<Duration>("ParseDuration", text, Lumeth::Time::ParseDuration,
                      [](Duration d) { return Lumeth::Time::FormatDuration(d); });
  const ParseResult<Duration> duration = Lumeth::Time::ParseDuration(text);
  if (duration.Ok()) {
    const LumethTest::Reference::DurationValue expected =
        LumethTest::Reference::ReadDuration(text);
    if (!expected.in_range || expected.micros != duration.value.count()) {
      Fail("ParseDuration", text, "read to another value than the reference's");
    }
  }
  CheckText<TimePoint>("ParseUtc", text, Lumeth::Time::ParseUtc,
                       [](TimePoint t) { return Lumeth::Time::FormatUtc(t); });
  return 0;
}
