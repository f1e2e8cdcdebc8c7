#include "CronExpression.h"

#include <cctz/civil_time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Refusal.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

constexpr int kFieldCount = 5;
// Texts quoted in messages are cut to this many characters.
constexpr std::size_t kQuotedMax = 64;
// One turn of the Gregorian calendar, and the year the search begins in.
constexpr int kYearsSearched = 401;

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldSpec {
  const char* name;
  int low;
  int high;
  const char* const* names;  // or null; the first names `low`
  int name_count;
  bool high_is_low;  // `high` is another name of `low` (Sunday as 7)
};

const FieldSpec kFields[kFieldCount] = {
    {"minute", 0, 59, nullptr, 0, false},
    {"hour", 0, 23, nullptr, 0, false},
    {"day of month", 1, 31, nullptr, 0, false},
    {"month", 1, 12, kMonthNames, 12, false},
    // 0 and 7 are both Sunday.
    {"day of week", 0, 7, kWeekdayNames, 7, true},
};

std::string Quoted(const std::string& text) {
  if (text.size() <= kQuotedMax) return "\"" + text + "\"";
  return "\"" + text.substr(0, kQuotedMax) + "...\"";
}

// "<what>: <field> must be <rule>, not "<text>"", as the module words its
// refusals.
[[noreturn]] void RefuseField(const char* what, const FieldSpec& field, const std::string& text,
                              const std::string& rule) {
  Refuse(std::string(what) + ": " + field.name, rule, Quoted(text));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A number of at most four digits, or -1.
int SmallNumber(const std::string& text) {
  if (text.empty() || text.size() > 4) return -1;
  int value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// One value of a field: a number in its range or, where the field has
// them, a name (any case).
int ParseValue(const char* what, const FieldSpec& field, const std::string& element,
               const std::string& text) {
  if (AllDigits(text)) {
    const int value = SmallNumber(text);
    if (value < field.low || value > field.high) {
      RefuseField(what, field, element,
                  std::to_string(field.low) + " to " + std::to_string(field.high));
    }
    return value;
  }
  if (field.names != nullptr && text.size() == 3) {
    for (int i = 0; i < field.name_count; ++i) {
      const char* const name = field.names[i];
      if (Lower(text[0]) == name[0] && Lower(text[1]) == name[1] && Lower(text[2]) == name[2]) {
        return field.low + i;
      }
    }
  }
  RefuseField(what, field, element,
              field.names != nullptr ? std::string("a number or a name (") + field.names[0] +
                                           " to " + field.names[field.name_count - 1] + ")"
                                     : std::string("a number"));
}

// The values of one field's text, a bit each (day of week 7 as 0).
std::uint64_t ParseField(const char* what, const FieldSpec& field, const std::string& text) {
  std::uint64_t bits = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string element =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (element.empty()) RefuseField(what, field, text, "a list without empty elements");
    const std::size_t slash = element.find('/');
    const std::string base = element.substr(0, slash);
    int step = 1;
    if (slash != std::string::npos) {
      const std::string step_text = element.substr(slash + 1);
      step = SmallNumber(step_text);
      const int count = field.high - field.low + 1;
      if (step < 1 || step > count) {
        RefuseField(what, field, element, "stepped by 1 to " + std::to_string(count));
      }
    }
    int low = field.low;
    int high = field.high;
    if (base != "*") {
      const std::size_t dash = base.find('-');
      if (dash == std::string::npos) {
        if (slash != std::string::npos) {
          RefuseField(what, field, element, "\"*\" or a range before a step");
        }
        low = high = ParseValue(what, field, element, base);
      } else {
        low = ParseValue(what, field, element, base.substr(0, dash));
        high = ParseValue(what, field, element, base.substr(dash + 1));
        if (low > high) {
          RefuseField(what, field, element, "a range from its lower value to its higher");
        }
      }
    }
    for (int value = low; value <= high; value += step) {
      bits |= std::uint64_t{1} << (value == field.high && field.high_is_low ? field.low : value);
    }
    if (comma == std::string::npos) return bits;
    start = comma + 1;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string> SplitFields(const std::string& expression) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < expression.size()) {
    while (at < expression.size() && IsSpace(expression[at])) ++at;
    const std::size_t start = at;
    while (at < expression.size() && !IsSpace(expression[at])) ++at;
    if (at > start) fields.push_back(expression.substr(start, at - start));
  }
  return fields;
}

// The lowest set bit of `bits` at `from` or above, or -1.
int NextBit(std::uint64_t bits, int from) {
  const std::uint64_t above = from >= 64 ? 0 : bits >> from;
  if (above == 0) return -1;
  int bit = from;
  for (std::uint64_t rest = above; (rest & 1) == 0; rest >>= 1) ++bit;
  return bit;
}

int DaysInMonth(int month) {
  constexpr int kMostDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kMostDays[month];
}

}  // namespace

CronFields ParseCron(const std::string& expression, const char* what) {
  for (std::size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    if (!IsSpace(c) && (c < '!' || c > '~')) {
      Refuse(what, "printable ASCII, spaces and tabs",
             "a character of code " + std::to_string(static_cast<unsigned char>(c)) +
                 " at offset " + std::to_string(i));
    }
  }
  const std::vector<std::string> texts = SplitFields(expression);
  if (texts.size() != kFieldCount) {
    Refuse(what, "five fields (minute, hour, day of month, month, day of week)",
           Quoted(expression) + " (" + std::to_string(texts.size()) + ")");
  }
  CronFields fields;
  fields.minutes = ParseField(what, kFields[0], texts[0]);
  fields.hours = static_cast<std::uint32_t>(ParseField(what, kFields[1], texts[1]));
  fields.days = static_cast<std::uint32_t>(ParseField(what, kFields[2], texts[2]));
  fields.months = static_cast<std::uint16_t>(ParseField(what, kFields[3], texts[3]));
  fields.weekdays = static_cast<std::uint8_t>(ParseField(what, kFields[4], texts[4]));
  fields.any_day = texts[2][0] == '*';
  fields.any_weekday = texts[4][0] == '*';
  // When a day must match both fields, some day of the month field must
  // fall in some month of its own; then every weekday comes with it in
  // time. Otherwise either field is enough, and every month has every
  // weekday.
  if (fields.any_day || fields.any_weekday) {
    bool possible = false;
    for (int month = 1; month <= 12 && !possible; ++month) {
      if (((fields.months >> month) & 1) == 0) continue;
      const std::uint64_t in_month =
          (std::uint64_t{2} << DaysInMonth(month)) - 2;  // bits 1 to n
      possible = (fields.days & in_month) != 0;
    }
    if (!possible) {
      Refuse(std::string(what) + ": day of month",
             "a day that a month of " + Quoted(texts[3]) + " has", Quoted(texts[2]));
    }
  }
  return fields;
}

bool CronMatchesDay(const CronFields& fields, const cctz::civil_day& date) {
  const bool day = ((fields.days >> date.day()) & 1) != 0;
  // cctz counts from Monday; cron from Sunday.
  const int weekday = (static_cast<int>(cctz::get_weekday(date)) + 1) % 7;
  const bool weekday_matches = ((fields.weekdays >> weekday) & 1) != 0;
  if (fields.any_day || fields.any_weekday) return day && weekday_matches;
  return day || weekday_matches;
}

std::optional<cctz::civil_minute> NextCronMinute(const CronFields& fields,
                                                 const cctz::civil_minute& from) {
  // Each step moves to the next month, day or hour that could hold a run,
  // or returns one: a few hundred steps a year at most.
  const cctz::year_t last_year = from.year() + kYearsSearched;
  cctz::civil_minute at = from;
  while (at.year() <= last_year) {
    if (((fields.months >> at.month()) & 1) == 0) {
      at = cctz::civil_minute(cctz::civil_month(at) + 1);
      continue;
    }
    if (!CronMatchesDay(fields, cctz::civil_day(at))) {
      at = cctz::civil_minute(cctz::civil_day(at) + 1);
      continue;
    }
    const int hour = NextBit(fields.hours, at.hour());
    if (hour < 0) {
      at = cctz::civil_minute(cctz::civil_day(at) + 1);
      continue;
    }
    if (hour != at.hour()) at = cctz::civil_minute(at.year(), at.month(), at.day(), hour, 0);
    const int minute = NextBit(fields.minutes, at.minute());
    if (minute < 0) {
      at = cctz::civil_minute(cctz::civil_hour(at) + 1);
      continue;
    }
    return cctz::civil_minute(at.year(), at.month(), at.day(), at.hour(), minute);
  }
  return std::nullopt;
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
