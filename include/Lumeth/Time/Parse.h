// ParseDuration and ParseUtc: durations and wall time read back from text.
//
// The inverses of FormatDuration and FormatUtc. Both return a ParseResult:
// the value, or what was wrong and where (the offset into the text). They
// throw nothing, allocate nothing, read no clock, no locale and no time
// zone (the C library's TZ state included), and are safe to call from any
// number of threads at once. A value beyond the range of the result type is
// refused (ParseError::kOutOfRange), never wrapped or saturated.
// ParseDurationOrThrow and ParseUtcOrThrow are the throwing forms, for text
// that is wrong only by mistake.
//
// Every text that either function writes is read back to the value it was
// written from, for every value of the type.

#ifndef LUMETH_TIME_PARSE_H_
#define LUMETH_TIME_PARSE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/Export.h"

namespace Lumeth {
namespace Time {

// What was wrong with a text; ParseErrorText says it in words.
enum class ParseError : std::uint8_t {
  kNone = 0,         // read: the value is in the result
  kEmpty,            // the text is empty
  kExpectedDigit,    // a digit was expected
  kExpectedUnit,     // a duration unit was expected (h, m, s, ms, us, µs)
  kUnitOrder,        // a unit after a unit no larger than it ("1s2m", "1s1s")
  kTooPrecise,       // a tenth fraction digit: at most nine are read
  kExpectedHyphen,   // '-' expected in the date
  kExpectedColon,    // ':' expected in the time or the zone offset
  kExpectedT,        // 'T', 't' or a space expected between date and time
  kExpectedZone,     // 'Z', 'z', or an offset +hh:mm / -hh:mm expected
  kFieldOutOfRange,  // a month, day, hour, minute or second out of its range
  kLeapSecond,       // second 60 other than at the end of a month in UTC
  kOutOfRange,       // the value lies beyond the range of the result type
  kTrailingText,     // text after the end of the value
};

// What `error` means, in a few English words: "a digit was expected".
//
// A string with static storage; "unknown parse error" for a value that is not
// an enumerator.
LUMETH_TIME_API const char* ParseErrorText(ParseError error) noexcept;

// The result of a parse: the value, or what was wrong and where.
//
// `value` when `error` is ParseError::kNone, else a value-initialised T
// (zero) and, in `offset`, the index of the first byte of the text that is
// wrong: where the unexpected character is, where the text ended early (the
// text's length), or, for kOutOfRange, where the number or date that leaves
// the range begins. On success `offset` is the text's length.
template <typename T>
struct ParseResult {
  // The value read, or zero when refused.
  T value{};
  // What was wrong, or ParseError::kNone.
  ParseError error = ParseError::kNone;
  // Where it was wrong; the text's length when read.
  std::size_t offset = 0;

  // Whether the text was read: error is ParseError::kNone.
  constexpr bool Ok() const noexcept { return error == ParseError::kNone; }
  // Ok().
  constexpr explicit operator bool() const noexcept { return Ok(); }
};

// A duration in FormatDuration's form, or as people type it:
//   duration = [sign] ( "0" | term { term } )
//   term     = digits [ "." digits ] unit
//   sign     = "+" | "-"
//   unit     = "h" | "m" | "s" | "ms" | "us" | "µs" (U+00B5 or U+03BC)
// "2m30s", "1.5h", "250ms", "-1h30m", "+3us", "0", "0s". The sign applies to
// the whole ("-1h30m" is minus 90 minutes). Units go from the largest to
// the smallest, each at most once ("30s2m" and "1m1m" are refused with
// kUnitOrder), with nothing between the terms: no spaces. Leading zeros
// are allowed; a point needs a digit on both sides ("0.5s", not ".5s" or
// "5.s"). Any unit takes a fraction ("1.5h" is 90 minutes).
//
// Exact to the microsecond: the value of the whole text is computed
// exactly and then truncated toward zero, as every conversion of the
// library truncates ("1.0000009s" is 1,000,000 us, "-0.5us" is 0). A term
// takes at most nine fraction digits (nanoseconds of a second): a tenth is
// refused with kTooPrecise at its offset, so that the value is always known
// exactly. The range is that of Duration: from -2562047788h0m54.775808s to
// 2562047788h0m54.775807s; beyond it kOutOfRange at the term that leaves it.
LUMETH_TIME_API ParseResult<Duration> ParseDuration(std::string_view text) noexcept;

// A wall-clock time in RFC 3339's form, FormatUtc's included.
//
// Read as a TimePoint in microseconds since 1970-01-01 00:00:00 UTC:
//   "2026-12-23T12:33:49.550538Z", "2026-12-23 13:33:49+01:00",
//   "1985-04-12t23:20:50.52z", "+10000-01-01T00:00:00.000000Z".
// - Date: a year of exactly four digits, or a sign and four or more digits
//   (ISO 8601's expanded years, as FormatUtc writes beyond 0000 to 9999;
//   year 0 is the year before year 1), then "-MM-DD", every field of two
//   digits, the day within its month of the proleptic Gregorian calendar.
// - 'T', 't' or one space; then "hh:mm:ss", hours 00 to 23, minutes and
//   seconds 00 to 59; then, optionally, a point and one to nine fraction
//   digits (a tenth is refused with kTooPrecise).
// - 'Z', 'z', or an offset "+hh:mm" or "-hh:mm" (hours 00 to 23, minutes 00
//   to 59) by which the local time is ahead of UTC; "-00:00" reads as 'Z'.
// Digits beyond the sixth are truncated toward zero on the count of
// microseconds, as the system clock's own reading is: ".9999999" before the
// epoch, 0.1 us before it, reads 0, and after it reads .999999.
//
// Leap seconds: the count has none (a day is 86,400 s, as in Unix time).
// A second 60 is read as the first second of the next minute, its fraction
// kept ("2016-12-31T23:59:60.5Z" is 2017-01-01T00:00:00.5Z), and only where
// a leap second can be: at 23:59:60 UTC (after the offset is applied) on
// the last day of a month; elsewhere it is refused with kLeapSecond.
//
// The range is that of TimePoint: "-290308-12-21T19:59:05.224192Z" to
// "+294247-01-10T04:00:54.775807Z"; beyond it kOutOfRange at offset 0.
LUMETH_TIME_API ParseResult<TimePoint> ParseUtc(std::string_view text) noexcept;

// ParseDuration's value, or std::invalid_argument saying what was wrong.
//
// The message names the error, its offset and the text (its first 64 bytes,
// any but printable ASCII as '?'): "ParseDuration: a unit was expected (h,
// m, s, ms, us or µs) at offset 4 of \"2m30x\"". Throws std::bad_alloc if
// the message cannot be allocated.
LUMETH_TIME_API Duration ParseDurationOrThrow(std::string_view text);

// ParseUtc's value, or std::invalid_argument saying what was wrong.
//
// As ParseDurationOrThrow describes, the message beginning "ParseUtc: ".
LUMETH_TIME_API TimePoint ParseUtcOrThrow(std::string_view text);

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_PARSE_H_
