// Reference results of the library's conversions, of its formatting and of
// its reading of durations, computed in 128-bit arithmetic, where nothing can overflow: exact where
// the result fits in 64 bits, and the library's documented saturation where
// it does not. The property tests and the fuzz targets compare the library
// with these.

#ifndef LUMETH_TIME_TESTS_CONVERSION_REFERENCE_H_
#define LUMETH_TIME_TESTS_CONVERSION_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace LumethTest {
namespace Reference {

__extension__ typedef __int128 Int128;

constexpr Int128 kMax = std::numeric_limits<std::int64_t>::max();
constexpr Int128 kMin = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t Saturate(Int128 value) {
  return static_cast<std::int64_t>(value > kMax ? kMax : value < kMin ? kMin : value);
}

// trunc(counter * 1e6 / frequency), saturated; the largest count for a
// frequency that is not positive.
constexpr std::int64_t CounterToMicros(std::int64_t counter, std::int64_t frequency) {
  if (frequency <= 0) return std::numeric_limits<std::int64_t>::max();
  // Division of Int128 truncates toward zero, as the library does.
  return Saturate(Int128{counter} * 1'000'000 / frequency);
}

constexpr std::int64_t TicksToMicros(std::int64_t ticks, std::int64_t ticks_per_micro) {
  return Saturate(Int128{ticks} / ticks_per_micro);
}

// Whole seconds through the 100-ns tick form, which cannot overflow here.
constexpr std::int64_t MicrosToSeconds(std::int64_t micros) {
  return Saturate(Int128{micros} * 10 / 10'000'000);
}

constexpr std::int64_t SecondsToMicros(std::int64_t seconds) {
  return Saturate(Int128{seconds} * 1'000'000);
}

// trunc(count * num / den) of a std::chrono count with ticks of num/den
// microseconds, saturated.
constexpr std::int64_t ScaleToMicros(Int128 count, Int128 num, Int128 den) {
  return Saturate(count * num / den);
}

// The decimal digits of a non-negative value, at least `width` of them.
inline std::string Digits(Int128 value, std::size_t width = 1) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// "." and the fraction's `width` digits without trailing zeros; "" for 0.
inline std::string Fraction(Int128 fraction, std::size_t width) {
  if (fraction == 0) return "";
  std::string digits = Digits(fraction, width);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

// The documented text of FormatDuration, field by field from the hours down.
inline std::string FormatDuration(std::int64_t count) {
  constexpr Int128 kMilli = 1'000;
  constexpr Int128 kSecond = 1'000'000;
  constexpr Int128 kMinute = 60 * kSecond;
  constexpr Int128 kHour = 60 * kMinute;
  Int128 micros = count;
  if (micros == 0) return "0s";
  const std::string sign = micros < 0 ? "-" : "";
  if (micros < 0) micros = -micros;
  if (micros < kMilli) return sign + Digits(micros) + "us";
  if (micros < kSecond) {
    return sign + Digits(micros / kMilli) + Fraction(micros % kMilli, 3) + "ms";
  }
  const Int128 hours = micros / kHour;
  const Int128 minutes = micros % kHour / kMinute;
  const Int128 seconds = micros % kMinute;  // with the fraction, in us
  std::string text = sign;
  if (hours != 0) text += Digits(hours) + "h";
  if (minutes != 0 || (hours != 0 && seconds != 0)) text += Digits(minutes) + "m";
  if (seconds != 0) {
    text += Digits(seconds / kSecond) + Fraction(seconds % kSecond, 6) + "s";
  }
  return text;
}

constexpr bool IsLeapYear(Int128 year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr Int128 FloorDiv(Int128 a, Int128 b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The documented text of FormatUtc, the date found by whole 400-year
// cycles from 0000-01-01 and then year by year and month by month.
inline std::string FormatUtc(std::int64_t count) {
  constexpr Int128 kMicrosPerDay = Int128{86'400} * 1'000'000;
  constexpr Int128 kDaysPerCycle = 146'097;
  constexpr Int128 kDaysFrom0000To1970 = 719'528;
  const Int128 micros = count;
  const Int128 days = FloorDiv(micros, kMicrosPerDay);
  const Int128 of_day = micros - days * kMicrosPerDay;

  Int128 day = days + kDaysFrom0000To1970;
  const Int128 cycles = FloorDiv(day, kDaysPerCycle);
  day -= cycles * kDaysPerCycle;
  Int128 year = cycles * 400;
  while (day >= (IsLeapYear(year) ? 366 : 365)) {
    day -= IsLeapYear(year) ? 366 : 365;
    ++year;
  }
  const int lengths[] = {31, IsLeapYear(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (day >= lengths[month]) day -= lengths[month++];

  std::string text;
  if (year < 0) {
    text = "-" + Digits(-year, 4);
  } else {
    text = (year > 9'999 ? "+" : "") + Digits(year, 4);
  }
  const Int128 seconds = of_day / 1'000'000;
  text += "-" + Digits(month + 1, 2) + "-" + Digits(day + 1, 2) + "T" +
          Digits(seconds / 3'600, 2) + ":" + Digits(seconds / 60 % 60, 2) + ":" +
          Digits(seconds % 60, 2) + "." + Digits(of_day % 1'000'000, 6) + "Z";
  return text;
}

// The value of a duration text that the library's grammar accepts
// ([sign] and terms of digits, an optional fraction and a unit), with the
// terms taken in any order: the exact sum, in units of 10^-9 us, truncated
// toward zero once. `in_range` is false where the value leaves the range of
// 64-bit microseconds; `micros` then means nothing.
struct DurationValue {
  bool in_range;
  std::int64_t micros;
};

inline DurationValue ReadDuration(std::string_view text) {
  constexpr Int128 kScale = 1'000'000'000;  // 10^-9 us per us
  // Beyond this the sum is out of range whatever follows: no overflow.
  constexpr Int128 kHopeless = (kMax + 2) * kScale;
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) at = 1;
  Int128 total = 0;
  while (at < text.size()) {
    Int128 whole = 0;
    bool hopeless = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      whole = whole * 10 + (text[at++] - '0');
      if (whole > kMax + 1) {
        hopeless = true;
        whole = kMax + 1;
      }
    }
    Int128 fraction = 0;  // in 10^-9 of the unit
    if (at < text.size() && text[at] == '.') {
      ++at;
      Int128 scale = kScale;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        scale /= 10;
        fraction += (text[at++] - '0') * scale;
      }
    }
    Int128 unit = 0;
    const std::string_view rest = text.substr(at);
    std::size_t length = 1;
    if (rest.substr(0, 2) == "ms") {
      unit = 1'000;
      length = 2;
    } else if (rest.substr(0, 2) == "us") {
      unit = 1;
      length = 2;
    } else if (rest.substr(0, 3) == "\xC2\xB5s" || rest.substr(0, 3) == "\xCE\xBCs") {
      unit = 1;
      length = 3;
    } else if (rest.substr(0, 1) == "h") {
      unit = 3'600'000'000;
    } else if (rest.substr(0, 1) == "m") {
      unit = 60'000'000;
    } else {
      unit = 1'000'000;  // "s"
    }
    at += length;
    if (hopeless) return {false, 0};
    total += whole * unit * kScale + fraction * unit;
    if (total > kHopeless) return {false, 0};
  }
  const Int128 micros = (negative ? -total : total) / kScale;
  if (micros > kMax || micros < kMin) return {false, 0};
  return {true, static_cast<std::int64_t>(micros)};
}

// Microseconds since the epoch of a UTC time given by its fields (a valid
// date, hours 0-23, minutes 0-59, seconds 0-60, nanoseconds, and the zone's
// offset ahead of UTC in minutes), second 60 counted as the next minute's
// first: the days by a count of leap years (independent of the library's
// 400-year cycles), and the nanoseconds truncated toward zero on the count.
constexpr Int128 LeapYearsThrough(Int128 year) {  // in (0, year], less those in (year, 0]
  return FloorDiv(year, 4) - FloorDiv(year, 100) + FloorDiv(year, 400);
}

inline Int128 UtcMicros(Int128 year, int month, int day, int hour, int minute, int second,
                        std::int64_t nanos, int offset_minutes) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  Int128 days = 365 * (year - 1970) + LeapYearsThrough(year - 1) - LeapYearsThrough(1969);
  for (int m = 1; m < month; ++m) days += kMonthDays[m - 1] + (m == 2 && leap ? 1 : 0);
  days += day - 1;
  const Int128 seconds =
      days * 86'400 + hour * 3'600 + minute * 60 + second - Int128{offset_minutes} * 60;
  const Int128 exact_nanos = seconds * 1'000'000'000 + nanos;
  return exact_nanos / 1'000;  // truncation toward zero, as Int128 divides
}

}  // namespace Reference
}  // namespace LumethTest

#endif  // LUMETH_TIME_TESTS_CONVERSION_REFERENCE_H_
