// A five-field cron expression: parsed into the sets of values it
// matches, and the first civil minute at or after a given one that it
// matches, found field by field.

#ifndef LUMETH_TIME_SCHEDULING_SRC_CRON_EXPRESSION_H_
#define LUMETH_TIME_SCHEDULING_SRC_CRON_EXPRESSION_H_

#include <cctz/civil_time.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Lumeth {
namespace Time {
namespace Scheduling {

// The values an expression matches, a bit each.
struct CronFields {
  std::uint64_t minutes = 0;  // bits 0 to 59
  std::uint32_t hours = 0;    // bits 0 to 23
  std::uint32_t days = 0;     // bits 1 to 31, of the month
  std::uint16_t months = 0;   // bits 1 to 12
  std::uint8_t weekdays = 0;  // bits 0 to 6, 0 Sunday (7 in the text is Sunday too)
  // Whether the day-of-month or day-of-week field was written starting
  // with "*" ("*", "*/2"): then a day must match both fields; otherwise
  // either.
  bool any_day = false;
  bool any_weekday = false;
};

// Parses `expression`; throws std::invalid_argument naming the field and
// the text it refuses, prefixed by `what` ("CronSchedule::expression").
CronFields ParseCron(const std::string& expression, const char* what);

// Whether `date` is a day the fields run on.
bool CronMatchesDay(const CronFields& fields, const cctz::civil_day& date);

// The first civil minute at or after `from` that the fields match; none
// where there is none within the next 400 years plus a day (one turn of
// the calendar: a parsed expression always has one within it).
std::optional<cctz::civil_minute> NextCronMinute(const CronFields& fields,
                                                 const cctz::civil_minute& from);

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_CRON_EXPRESSION_H_
