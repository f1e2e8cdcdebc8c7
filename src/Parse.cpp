#include "Lumeth/Time/Parse.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Calendar.h"
#include "Conversions.h"

namespace Lumeth {
namespace Time {
namespace {

constexpr std::uint64_t kMicrosPerSecond = detail::kMicrosPerSecond;
constexpr std::uint64_t kMicrosPerMilli = 1'000;
constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr std::int64_t kSecondsPerDay = 24 * static_cast<std::int64_t>(kSecondsPerHour);
// The Gregorian calendar repeats every 400 years.
constexpr std::int64_t kYearsPerCycle = 400;

// Fraction digits read on a term or a time: nine, nanoseconds of a second.
constexpr std::uint64_t kFractionScale = 1'000'000'000;  // 10^9
constexpr std::uint64_t kNanosPerMicro = kFractionScale / kMicrosPerSecond;

// The magnitudes a Duration reaches either way: -min() does not fit in
// int64.
constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(detail::kMaxCount);
constexpr std::uint64_t kMaxNegative = kMaxPositive + 1;

template <typename T>
constexpr ParseResult<T> Refuse(ParseError error, std::size_t offset) noexcept {
  ParseResult<T> result;
  result.error = error;
  result.offset = offset;
  return result;
}

template <typename T>
constexpr ParseResult<T> Accept(T value, std::size_t size) noexcept {
  ParseResult<T> result;
  result.value = value;
  result.offset = size;
  return result;
}

constexpr bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// A position in the text, read forward.
class Cursor {
 public:
  explicit constexpr Cursor(std::string_view text) noexcept : m_text(text) {}

  constexpr std::size_t Offset() const noexcept { return m_at; }
  constexpr bool AtEnd() const noexcept { return m_at == m_text.size(); }
  // The byte at the cursor, or '\0' at the end (never a valid byte of any
  // form read here).
  constexpr char Peek(std::size_t ahead = 0) const noexcept {
    return m_at + ahead < m_text.size() ? m_text[m_at + ahead] : '\0';
  }
  constexpr bool Take(char c) noexcept {
    if (Peek() != c) return false;
    ++m_at;
    return true;
  }
  constexpr bool TakeText(std::string_view word) noexcept {
    if (m_text.substr(m_at, word.size()) != word) return false;
    m_at += word.size();
    return true;
  }
  constexpr unsigned TakeDigit() noexcept { return static_cast<unsigned>(m_text[m_at++] - '0'); }

 private:
  std::string_view m_text;
  std::size_t m_at = 0;
};

// A decimal fraction of at most nine digits after the point
// (which the caller has taken), as nanoseconds of its unit: ".5" is
// 500,000,000. Fails with the error and its offset.
struct Fraction {
  std::uint64_t nanos = 0;
  ParseError error = ParseError::kNone;
  std::size_t offset = 0;
};

constexpr Fraction ReadFraction(Cursor& at) noexcept {
  Fraction fraction;
  if (!IsDigit(at.Peek())) {
    fraction.error = ParseError::kExpectedDigit;
    fraction.offset = at.Offset();
    return fraction;
  }
  std::uint64_t scale = kFractionScale;
  while (IsDigit(at.Peek())) {
    if (scale == 1) {
      fraction.error = ParseError::kTooPrecise;
      fraction.offset = at.Offset();
      return fraction;
    }
    scale /= 10;
    fraction.nanos += at.TakeDigit() * scale;
  }
  return fraction;
}

// --- Durations --------------------------------------------------------------

struct Unit {
  std::uint64_t micros;
  int rank;  // 0 for hours, growing toward the smaller units
};

constexpr Unit kHour{kSecondsPerHour * kMicrosPerSecond, 0};
constexpr Unit kMinute{kSecondsPerMinute * kMicrosPerSecond, 1};
constexpr Unit kSecond{kMicrosPerSecond, 2};
constexpr Unit kMilli{kMicrosPerMilli, 3};
constexpr Unit kMicro{1, 4};

// The unit at the cursor, taken; rank -1 where there is none. "ms" and the
// three spellings of microseconds are tried before "m".
constexpr Unit TakeUnit(Cursor& at) noexcept {
  if (at.TakeText("ms")) return kMilli;
  if (at.TakeText("us") || at.TakeText("\xC2\xB5s") || at.TakeText("\xCE\xBCs")) {
    return kMicro;
  }
  if (at.Take('h')) return kHour;
  if (at.Take('m')) return kMinute;
  if (at.Take('s')) return kSecond;
  return {0, -1};
}

}  // namespace

ParseResult<Duration> ParseDuration(std::string_view text) noexcept {
  if (text.empty()) return Refuse<Duration>(ParseError::kEmpty, 0);
  Cursor at(text);
  const bool negative = at.Peek() == '-';
  if (negative || at.Peek() == '+') at.Take(at.Peek());
  if (text.substr(at.Offset()) == "0") return Accept(Duration::zero(), text.size());

  // The magnitude in unsigned arithmetic against the limit of the sign.
  // Each term adds its whole microseconds at once; the parts of a
  // microsecond that the fractions leave, in units of 10^-9 us, are summed
  // apart and added at the end, so that the text is truncated once, not
  // term by term.
  const std::uint64_t limit = negative ? kMaxNegative : kMaxPositive;
  std::uint64_t total = 0;
  std::uint64_t below_micro = 0;  // five terms of below 10^9 each at most
  int last_rank = -1;
  std::size_t term_start = at.Offset();
  do {
    term_start = at.Offset();
    if (!IsDigit(at.Peek())) return Refuse<Duration>(ParseError::kExpectedDigit, at.Offset());
    std::uint64_t whole = 0;
    while (IsDigit(at.Peek())) {
      const unsigned digit = at.TakeDigit();
      if (whole > (limit - digit) / 10) {
        return Refuse<Duration>(ParseError::kOutOfRange, term_start);
      }
      whole = whole * 10 + digit;
    }
    Fraction fraction;
    if (at.Take('.')) {
      fraction = ReadFraction(at);
      if (fraction.error != ParseError::kNone) {
        return Refuse<Duration>(fraction.error, fraction.offset);
      }
    }
    const std::size_t unit_start = at.Offset();
    const Unit unit = TakeUnit(at);
    if (unit.rank < 0) return Refuse<Duration>(ParseError::kExpectedUnit, unit_start);
    if (unit.rank <= last_rank) return Refuse<Duration>(ParseError::kUnitOrder, unit_start);
    last_rank = unit.rank;
    // nanos < 10^9 and a unit is at most 3.6 * 10^9 us: the product stays
    // below 3.6 * 10^18, within 64 bits.
    const std::uint64_t scaled = fraction.nanos * unit.micros;
    below_micro += scaled % kFractionScale;
    const std::uint64_t fraction_micros = scaled / kFractionScale;
    if (whole > limit / unit.micros) {
      return Refuse<Duration>(ParseError::kOutOfRange, term_start);
    }
    const std::uint64_t term = whole * unit.micros;
    if (term > limit - total || fraction_micros > limit - total - term) {
      return Refuse<Duration>(ParseError::kOutOfRange, term_start);
    }
    total += term + fraction_micros;
  } while (!at.AtEnd());

  const std::uint64_t carried = below_micro / kFractionScale;
  if (carried > limit - total) return Refuse<Duration>(ParseError::kOutOfRange, term_start);
  total += carried;
  std::int64_t count;
  if (!negative) {
    count = static_cast<std::int64_t>(total);
  } else if (total == kMaxNegative) {
    count = detail::kMinCount;
  } else {
    count = -static_cast<std::int64_t>(total);
  }
  return Accept(Duration(count), text.size());
}

namespace {

// --- Time points ------------------------------------------------------------

// Exactly `digits` digits as a number, or the offset of the first that is
// not a digit.
struct Field {
  unsigned value = 0;
  bool ok = false;
  std::size_t offset = 0;  // where the field begins, or the non-digit
};

constexpr Field ReadField(Cursor& at, int digits) noexcept {
  Field field;
  field.offset = at.Offset();
  for (int i = 0; i < digits; ++i) {
    if (!IsDigit(at.Peek())) {
      field.offset = at.Offset();
      return field;
    }
    field.value = field.value * 10 + at.TakeDigit();
  }
  field.ok = true;
  return field;
}

// seconds * 10^6 + micros for micros in [0, 10^6], where it fits in int64.
constexpr bool CombineMicros(std::int64_t seconds, std::int64_t micros,
                             std::int64_t& count) noexcept {
  constexpr std::int64_t kPerSecond = detail::kMicrosPerSecond;
  if (seconds >= 0) {
    if (seconds > (detail::kMaxCount - micros) / kPerSecond) return false;
    count = seconds * kPerSecond + micros;
    return true;
  }
  // (seconds + 1) * 10^6 - (10^6 - micros): the product of seconds itself
  // may leave the range that the sum comes back into (TimePoint::min() is
  // 05.224192 in the second 06 begins).
  const std::int64_t next = seconds + 1;
  if (next < detail::kMinCount / kPerSecond) return false;
  const std::int64_t product = next * kPerSecond;
  const std::int64_t back = kPerSecond - micros;
  const std::uint64_t room =
      static_cast<std::uint64_t>(product) - static_cast<std::uint64_t>(detail::kMinCount);
  if (room < static_cast<std::uint64_t>(back)) return false;
  count = product - back;
  return true;
}

}  // namespace

ParseResult<TimePoint> ParseUtc(std::string_view text) noexcept {
  using T = TimePoint;
  if (text.empty()) return Refuse<T>(ParseError::kEmpty, 0);
  Cursor at(text);

  // The year: four digits, or a sign and four or more.
  std::int64_t year = 0;
  bool year_in_reach = true;
  // Whether a year is a leap year follows from the year modulo 400 (and
  // not from its sign), kept for a year beyond reach: its dates are checked
  // as any other's, so that a valid one is refused as out of range, not as
  // a day its month lacks.
  std::int64_t year_in_cycle = 0;
  const bool signed_year = at.Peek() == '+' || at.Peek() == '-';
  const bool negative_year = at.Peek() == '-';
  if (signed_year) at.Take(at.Peek());
  const std::size_t year_digits_start = at.Offset();
  while (IsDigit(at.Peek()) && (signed_year || at.Offset() - year_digits_start < 4)) {
    const unsigned digit = at.TakeDigit();
    year_in_cycle = (year_in_cycle * 10 + digit) % kYearsPerCycle;
    if (year > (detail::kMaxCalendarYear - digit) / 10) {
      year_in_reach = false;  // read on: the form is checked before the range
    } else {
      year = year * 10 + digit;
    }
  }
  if (at.Offset() - year_digits_start < 4)
    return Refuse<T>(ParseError::kExpectedDigit, at.Offset());
  if (negative_year) year = -year;

  if (!at.Take('-')) return Refuse<T>(ParseError::kExpectedHyphen, at.Offset());
  const Field month = ReadField(at, 2);
  if (!month.ok) return Refuse<T>(ParseError::kExpectedDigit, month.offset);
  if (month.value < 1 || month.value > 12) {
    return Refuse<T>(ParseError::kFieldOutOfRange, month.offset);
  }
  if (!at.Take('-')) return Refuse<T>(ParseError::kExpectedHyphen, at.Offset());
  const Field day = ReadField(at, 2);
  if (!day.ok) return Refuse<T>(ParseError::kExpectedDigit, day.offset);
  if (day.value < 1 ||
      day.value > detail::DaysInMonth(year_in_reach ? year : year_in_cycle, month.value)) {
    return Refuse<T>(ParseError::kFieldOutOfRange, day.offset);
  }
  if (!at.Take('T') && !at.Take('t') && !at.Take(' ')) {
    return Refuse<T>(ParseError::kExpectedT, at.Offset());
  }

  const Field hour = ReadField(at, 2);
  if (!hour.ok) return Refuse<T>(ParseError::kExpectedDigit, hour.offset);
  if (hour.value > 23) return Refuse<T>(ParseError::kFieldOutOfRange, hour.offset);
  if (!at.Take(':')) return Refuse<T>(ParseError::kExpectedColon, at.Offset());
  const Field minute = ReadField(at, 2);
  if (!minute.ok) return Refuse<T>(ParseError::kExpectedDigit, minute.offset);
  if (minute.value > 59) return Refuse<T>(ParseError::kFieldOutOfRange, minute.offset);
  if (!at.Take(':')) return Refuse<T>(ParseError::kExpectedColon, at.Offset());
  const Field second = ReadField(at, 2);
  if (!second.ok) return Refuse<T>(ParseError::kExpectedDigit, second.offset);
  if (second.value > 60) return Refuse<T>(ParseError::kFieldOutOfRange, second.offset);
  Fraction fraction;
  if (at.Take('.')) {
    fraction = ReadFraction(at);
    if (fraction.error != ParseError::kNone) return Refuse<T>(fraction.error, fraction.offset);
  }

  // The zone, as seconds by which the local time is ahead of UTC.
  std::int64_t zone_seconds = 0;
  if (!at.Take('Z') && !at.Take('z')) {
    const bool behind = at.Peek() == '-';
    if (!behind && at.Peek() != '+') return Refuse<T>(ParseError::kExpectedZone, at.Offset());
    at.Take(at.Peek());
    const Field zone_hour = ReadField(at, 2);
    if (!zone_hour.ok) return Refuse<T>(ParseError::kExpectedDigit, zone_hour.offset);
    if (zone_hour.value > 23) return Refuse<T>(ParseError::kFieldOutOfRange, zone_hour.offset);
    if (!at.Take(':')) return Refuse<T>(ParseError::kExpectedColon, at.Offset());
    const Field zone_minute = ReadField(at, 2);
    if (!zone_minute.ok) return Refuse<T>(ParseError::kExpectedDigit, zone_minute.offset);
    if (zone_minute.value > 59) {
      return Refuse<T>(ParseError::kFieldOutOfRange, zone_minute.offset);
    }
    zone_seconds = static_cast<std::int64_t>(zone_hour.value * kSecondsPerHour +
                                             zone_minute.value * kSecondsPerMinute);
    if (behind) zone_seconds = -zone_seconds;
  }
  if (!at.AtEnd()) return Refuse<T>(ParseError::kTrailingText, at.Offset());
  if (!year_in_reach) return Refuse<T>(ParseError::kOutOfRange, 0);

  // Seconds since the epoch in UTC: within +-4 * 10^16 for every year in
  // reach, far inside 64 bits.
  const std::int64_t days = detail::DaysFromCivil(year, month.value, day.value);
  const std::int64_t utc_seconds =
      days * kSecondsPerDay +
      static_cast<std::int64_t>(hour.value * kSecondsPerHour + minute.value * kSecondsPerMinute +
                                second.value) -
      zone_seconds;
  if (second.value == 60) {
    // Second 60 is the first second of the next minute: it must be the
    // first second of a month's first day in UTC.
    const std::int64_t utc_day = detail::FloorDivide(utc_seconds, kSecondsPerDay);
    if (utc_seconds - utc_day * kSecondsPerDay != 0 || detail::CivilFromDays(utc_day).day != 1) {
      return Refuse<T>(ParseError::kLeapSecond, second.offset);
    }
  }

  // Truncated toward zero on the count: before the epoch, a part of a
  // microsecond moves the count up by one.
  const std::uint64_t sub_micro = fraction.nanos % kNanosPerMicro;
  std::int64_t micros = static_cast<std::int64_t>(fraction.nanos / kNanosPerMicro);
  if (utc_seconds < 0 && sub_micro != 0) micros += 1;
  std::int64_t count = 0;
  if (!CombineMicros(utc_seconds, micros, count)) return Refuse<T>(ParseError::kOutOfRange, 0);
  return Accept(TimePoint(Duration(count)), text.size());
}

const char* ParseErrorText(ParseError error) noexcept {
  switch (error) {
    case ParseError::kNone:
      return "no error";
    case ParseError::kEmpty:
      return "the text is empty";
    case ParseError::kExpectedDigit:
      return "a digit was expected";
    case ParseError::kExpectedUnit:
      return "a unit was expected (h, m, s, ms, us or \xC2\xB5s)";
    case ParseError::kUnitOrder:
      return "units must go from the largest to the smallest, each at most once";
    case ParseError::kTooPrecise:
      return "at most nine fraction digits are read";
    case ParseError::kExpectedHyphen:
      return "'-' was expected";
    case ParseError::kExpectedColon:
      return "':' was expected";
    case ParseError::kExpectedT:
      return "'T' or a space was expected between the date and the time";
    case ParseError::kExpectedZone:
      return "'Z' or an offset (+hh:mm or -hh:mm) was expected";
    case ParseError::kFieldOutOfRange:
      return "a field is out of its range (month 01-12, day of the month, hour 00-23, "
             "minute and second 00-59, offset hour 00-23)";
    case ParseError::kLeapSecond:
      return "a leap second (60) falls only at 23:59:60 UTC on the last day of a month";
    case ParseError::kOutOfRange:
      return "the value is beyond the range of 64-bit microseconds (about 292,277 years "
             "either way)";
    case ParseError::kTrailingText:
      return "text follows the value";
  }
  return "unknown parse error";
}

namespace {

constexpr std::size_t kQuotedBytes = 64;

[[noreturn]] void ThrowParseError(const char* function, std::string_view text, ParseError error,
                                  std::size_t offset) {
  std::string message(function);
  message += ": ";
  message += ParseErrorText(error);
  message += " at offset ";
  message += std::to_string(offset);
  message += " of \"";
  for (std::size_t i = 0; i < text.size() && i < kQuotedBytes; ++i) {
    const char c = text[i];
    message += c >= ' ' && c <= '~' ? c : '?';
  }
  if (text.size() > kQuotedBytes) message += "...";
  message += '"';
  throw std::invalid_argument(message);
}

}  // namespace

Duration ParseDurationOrThrow(std::string_view text) {
  const ParseResult<Duration> result = ParseDuration(text);
  if (!result) ThrowParseError("ParseDuration", text, result.error, result.offset);
  return result.value;
}

TimePoint ParseUtcOrThrow(std::string_view text) {
  const ParseResult<TimePoint> result = ParseUtc(text);
  if (!result) ThrowParseError("ParseUtc", text, result.error, result.offset);
  return result.value;
}

}  // namespace Time
}  // namespace Lumeth
