#include "Lumeth/Time/Format.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "Conversions.h"

namespace Lumeth {
namespace Time {
namespace {

constexpr std::uint64_t kMicrosPerMilli = 1'000;
constexpr std::uint64_t kMicrosPerSecond = detail::kMicrosPerSecond;
constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr std::int64_t kMicrosPerDay =
    std::int64_t{24} * static_cast<std::int64_t>(kSecondsPerHour) *
    detail::kMicrosPerSecond;

// Days of one 400-year cycle of the Gregorian calendar, and from
// 0000-03-01 (the start of a cycle, counted from March so that the leap
// day ends the year) to 1970-01-01.
constexpr std::int64_t kDaysPer400Years = 146'097;
constexpr std::int64_t kDaysFrom0000March1To1970 = 719'468;

// Text built on the stack, copied once into the result.
class Buffer {
 public:
  void Put(char c) { m_text[m_size++] = c; }
  void Put(const char* text) {
    while (*text != '\0') Put(*text++);
  }

  // `value` in decimal, at least `width` digits with leading zeros.
  void PutDecimal(std::uint64_t value, int width = 1) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int pad = count; pad < width; ++pad) Put('0');
    while (count > 0) Put(digits[--count]);
  }

  // "." and `fraction` as `width` digits without the trailing zeros, or
  // nothing for a zero fraction.
  void PutFraction(std::uint64_t fraction, int width) {
    if (fraction == 0) return;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    Put('.');
    PutDecimal(fraction, width);
  }

  std::string Text() const { return std::string(m_text, m_size); }

 private:
  // Beyond the longest text of either function (30 characters).
  char m_text[40];
  std::size_t m_size = 0;
};

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// The proleptic Gregorian date `days` days after 1970-01-01. The count is
// moved to years beginning on 1 March, so that the leap day is the last day
// of a year and each month's first day follows from its index alone; the
// 400-year cycles repeat exactly. Defined for |days| up to far beyond the
// 106,751,992 days that a TimePoint reaches.
constexpr CivilDate CivilFromDays(std::int64_t days) {
  const std::int64_t z = days + kDaysFrom0000March1To1970;
  // Floor division: the cycle that holds a day before 0000-03-01 is
  // negative.
  const std::int64_t era =
      (z >= 0 ? z : z - (kDaysPer400Years - 1)) / kDaysPer400Years;
  const std::int64_t day_of_era = z - era * kDaysPer400Years;  // [0, 146096]
  // The leap days of the cycle before `day_of_era`: every 4th year but
  // every 100th, and the 400th, taken out before dividing by 365.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 -
       day_of_era / (kDaysPer400Years - 1)) /
      365;  // [0, 399]
  const std::int64_t day_of_year =
      day_of_era -
      (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // [0, 365]
  // Months from March, of 31, 30, 31, 30, 31 days repeating: 153 days
  // every 5 months.
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;  // [0, 11]
  const auto day =
      static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(
      month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

static_assert(CivilFromDays(0).year == 1970 && CivilFromDays(0).month == 1 &&
                  CivilFromDays(0).day == 1,
              "the Unix epoch");
static_assert(CivilFromDays(11'016).year == 2000 &&
                  CivilFromDays(11'016).month == 2 &&
                  CivilFromDays(11'016).day == 29,
              "a leap day of a 400th year");

}  // namespace

std::string FormatDuration(Duration duration) {
  const std::int64_t count = duration.count();
  if (count == 0) return std::string("0s");
  Buffer text;
  // The magnitude in unsigned arithmetic: that of the smallest count does
  // not fit in int64.
  std::uint64_t micros = static_cast<std::uint64_t>(count);
  if (count < 0) {
    text.Put('-');
    micros = 0U - micros;
  }
  if (micros < kMicrosPerMilli) {
    text.PutDecimal(micros);
    text.Put("us");
  } else if (micros < kMicrosPerSecond) {
    text.PutDecimal(micros / kMicrosPerMilli);
    text.PutFraction(micros % kMicrosPerMilli, 3);
    text.Put("ms");
  } else {
    const std::uint64_t seconds = micros / kMicrosPerSecond;
    const std::uint64_t fraction = micros % kMicrosPerSecond;
    const std::uint64_t hours = seconds / kSecondsPerHour;
    const std::uint64_t minutes = seconds / kSecondsPerMinute % 60;
    const std::uint64_t whole_seconds = seconds % kSecondsPerMinute;
    const bool has_seconds = whole_seconds != 0 || fraction != 0;
    if (hours != 0) {
      text.PutDecimal(hours);
      text.Put('h');
    }
    if (minutes != 0 || (hours != 0 && has_seconds)) {
      text.PutDecimal(minutes);
      text.Put('m');
    }
    if (has_seconds) {
      text.PutDecimal(whole_seconds);
      text.PutFraction(fraction, 6);
      text.Put('s');
    }
  }
  return text.Text();
}

std::string FormatUtc(TimePoint wall) {
  const std::int64_t micros = wall.time_since_epoch().count();
  // Floor division into days and the time of day, which is never negative:
  // neither step leaves 64 bits, even for the smallest count.
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t of_day = micros % kMicrosPerDay;
  if (of_day < 0) {
    days -= 1;
    of_day += kMicrosPerDay;
  }
  const CivilDate date = CivilFromDays(days);
  const auto time_of_day = static_cast<std::uint64_t>(of_day);
  const std::uint64_t seconds_of_day = time_of_day / kMicrosPerSecond;

  Buffer text;
  if (date.year < 0) {
    text.Put('-');
    text.PutDecimal(0U - static_cast<std::uint64_t>(date.year), 4);
  } else {
    if (date.year > 9'999) text.Put('+');
    text.PutDecimal(static_cast<std::uint64_t>(date.year), 4);
  }
  text.Put('-');
  text.PutDecimal(date.month, 2);
  text.Put('-');
  text.PutDecimal(date.day, 2);
  text.Put('T');
  text.PutDecimal(seconds_of_day / kSecondsPerHour, 2);
  text.Put(':');
  text.PutDecimal(seconds_of_day / kSecondsPerMinute % 60, 2);
  text.Put(':');
  text.PutDecimal(seconds_of_day % kSecondsPerMinute, 2);
  text.Put('.');
  text.PutDecimal(time_of_day % kMicrosPerSecond, 6);
  text.Put('Z');
  return text.Text();
}

}  // namespace Time
}  // namespace Lumeth
