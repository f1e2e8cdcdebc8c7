// The proleptic Gregorian calendar in days since 1970-01-01, both ways.
//
// Private to the library: FormatUtc writes dates with CivilFromDays and
// ParseUtc reads them with DaysFromCivil. Both are constexpr and free of
// undefined behaviour for every year within +-kMaxCalendarYear, far beyond
// the +-292,277 years that a TimePoint reaches.

#ifndef LUMETH_TIME_SRC_CALENDAR_H_
#define LUMETH_TIME_SRC_CALENDAR_H_

#include <cstdint>

namespace Lumeth {
namespace Time {
namespace detail {

// Days of one 400-year cycle of the Gregorian calendar, and from
// 0000-03-01 (the start of a cycle, counted from March so that the leap
// day ends the year) to 1970-01-01.
constexpr std::int64_t kDaysPer400Years = 146'097;
constexpr std::int64_t kDaysFrom0000March1To1970 = 719'468;

// The years DaysFromCivil takes: beyond them a TimePoint is long out of
// reach, and the day count still fits in 64 bits many times over.
constexpr std::int64_t kMaxCalendarYear = 1'000'000'000;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

constexpr bool IsLeapYear(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days of `month` (1 to 12) of `year`.
constexpr unsigned DaysInMonth(std::int64_t year, unsigned month) noexcept {
  if (month == 2) return IsLeapYear(year) ? 29U : 28U;
  return month == 4 || month == 6 || month == 9 || month == 11 ? 30U : 31U;
}

// Floor division by a positive divisor: the cycle that holds a day (or a
// year) before year 0 is negative.
constexpr std::int64_t FloorDivide(std::int64_t value, std::int64_t divisor) noexcept {
  return (value >= 0 ? value : value - (divisor - 1)) / divisor;
}

// The proleptic Gregorian date `days` days after 1970-01-01. The count is
// moved to years beginning on 1 March, so that the leap day is the last day
// of a year and each month's first day follows from its index alone; the
// 400-year cycles repeat exactly. Defined for |days| up to far beyond the
// 106,751,992 days that a TimePoint reaches.
constexpr CivilDate CivilFromDays(std::int64_t days) noexcept {
  const std::int64_t z = days + kDaysFrom0000March1To1970;
  const std::int64_t era = FloorDivide(z, kDaysPer400Years);
  const std::int64_t day_of_era = z - era * kDaysPer400Years;  // [0, 146096]
  // The leap days of the cycle before `day_of_era`: every 4th year but
  // every 100th, and the 400th, taken out before dividing by 365.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 -
                                    day_of_era / (kDaysPer400Years - 1)) /
                                   365;  // [0, 399]
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // [0, 365]
  // Months from March, of 31, 30, 31, 30, 31 days repeating: 153 days
  // every 5 months.
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;  // [0, 11]
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Days from 1970-01-01 to the date, which must be a valid one (month 1 to
// 12, day within the month) with |year| <= kMaxCalendarYear. The inverse of
// CivilFromDays, by the same March-based years.
constexpr std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept {
  const std::int64_t march_year = month <= 2 ? year - 1 : year;
  const std::int64_t era = FloorDivide(march_year, 400);
  const std::int64_t year_of_era = march_year - era * 400;  // [0, 399]
  const std::int64_t month_from_march =
      month > 2 ? std::int64_t{month} - 3 : std::int64_t{month} + 9;  // [0, 11]
  const std::int64_t day_of_year =
      (153 * month_from_march + 2) / 5 + std::int64_t{day} - 1;  // [0, 365]
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * kDaysPer400Years + day_of_era - kDaysFrom0000March1To1970;
}

static_assert(CivilFromDays(0).year == 1970 && CivilFromDays(0).month == 1 &&
                  CivilFromDays(0).day == 1,
              "the Unix epoch");
static_assert(CivilFromDays(11'016).year == 2000 && CivilFromDays(11'016).month == 2 &&
                  CivilFromDays(11'016).day == 29,
              "a leap day of a 400th year");
static_assert(DaysFromCivil(1970, 1, 1) == 0, "the Unix epoch");
static_assert(DaysFromCivil(2000, 2, 29) == 11'016, "a leap day of a 400th year");
static_assert(DaysFromCivil(1969, 12, 31) == -1, "the day before the epoch");
static_assert(DaysFromCivil(0, 3, 1) == -kDaysFrom0000March1To1970,
              "the start of the calendar's cycles");

}  // namespace detail
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SRC_CALENDAR_H_
