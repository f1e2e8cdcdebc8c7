// FormatDuration and FormatUtc: durations and wall time as text for logs.
//
// Both are exact (no rounding: every microsecond of the value is in the
// text), defined for every value of their argument, safe to call from any
// number of threads at once, and read no clock, no locale and no time zone.
// Each allocates only the std::string it returns (nothing when that string
// fits in the string's own storage) and throws std::bad_alloc if that
// allocation fails, nothing else.

#ifndef LUMETH_TIME_FORMAT_H_
#define LUMETH_TIME_FORMAT_H_

#include <string>

#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/Export.h"

namespace Lumeth {
namespace Time {

// The duration as exact text in its largest unit: "250ms", "2h3m4.5s".
//
// Its shortest exact form in the largest unit it reaches, with a '-' before
// a negative one:
//   - zero: "0s";
//   - below a millisecond: whole microseconds, "3us", "-999us";
//   - below a second: milliseconds with the microseconds as a fraction
//     without trailing zeros, "250ms", "1.5ms", "999.999ms";
//   - from a second on: hours, minutes and seconds, "1.5s", "1m", "2h3m4.5s",
//     each field with its unit, from the largest field that is not zero to
//     the smallest that is not zero, zero fields between them written
//     ("1h0m1s"), the seconds with the microseconds as a fraction without
//     trailing zeros. Hours are not grouped into days.
// The ends of the range: Duration::max() is "2562047788h0m54.775807s",
// Duration::min() "-2562047788h0m54.775808s". At most 25 characters, which
// a value with every field at its widest takes: "-2562047787h59m59.999999s".
LUMETH_TIME_API std::string FormatDuration(Duration duration);

// The wall TimePoint as ISO 8601 in UTC: "2026-12-23T12:33:49.550538Z".
//
// The wall TimePoint (microseconds since 1970-01-01 00:00:00 UTC) as an ISO
// 8601 date and time in UTC with six fraction digits, always. The calendar is
// the proleptic Gregorian one for every year, without leap seconds (a day is
// 86,400 s, as in Unix time), and a time before a full second reads the second
// it lies in: one microsecond before the epoch is
// "1969-12-31T23:59:59.999999Z".
//
// Years 0000 to 9999 are four digits; others take ISO 8601's expanded form,
// a sign and at least four digits, with year 0 the year before year 1:
// "+10000-01-01T00:00:00.000000Z", "-0001-12-31T23:59:59.999999Z". The ends
// of the range: TimePoint::max() is "+294247-01-10T04:00:54.775807Z",
// TimePoint::min() "-290308-12-21T19:59:05.224192Z". At most 30 characters.
LUMETH_TIME_API std::string FormatUtc(TimePoint wall);

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_FORMAT_H_
