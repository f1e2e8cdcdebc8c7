// CronSchedule's next run against a reference that steps through local
// minutes one at a time. The input picks a zone, an instant between 1990
// and 2040, and each field's text, built from lists of "*", steps, values,
// ranges and names together with the set of values it means; a
// CalendarTimer on manual time started at the instant must find the same
// next run as the reference, which tries every local minute for eight days,
// make that run when it falls due, telling it its time, and then find the
// run after it as the reference does. An input whose first byte has its top
// bit set is taken as an expression as it stands, which must be accepted or
// refused with std::invalid_argument and nothing else.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using namespace Lumeth::Time;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// 1990-01-01 and 2040-01-01, in seconds since the epoch.
constexpr std::int64_t kFirstSecond = 631'152'000;
constexpr std::int64_t kLastSecond = 2'208'988'800;
constexpr int kWindowMinutes = 8 * 24 * 60;

// Besides the common shifts of an hour: a 30-minute one (Lord_Howe), a
// 2-hour one (Troll), changes at midnight (Sao_Paulo, until 2019), a
// 45-minute offset (Chatham) and a date skipped whole (Apia, 2011-12-30).
const char* const kZones[] = {"UTC",
                              "Europe/Berlin",
                              "America/New_York",
                              "Australia/Lord_Howe",
                              "Antarctica/Troll",
                              "America/Sao_Paulo",
                              "Pacific/Chatham",
                              "Pacific/Apia"};
constexpr unsigned kZoneCount = sizeof(kZones) / sizeof(kZones[0]);
const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Reads the input a byte at a time, zeros past its end.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  unsigned Next() { return m_at < m_size ? m_data[m_at++] : 0u; }
  // A value in [0, count).
  int Below(int count) { return static_cast<int>(Next() % static_cast<unsigned>(count)); }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

struct Field {
  int low, high;
  const char* const* names;
  int name_count;
  bool seven_is_sunday;
};

const Field kFields[5] = {
    {0, 59, nullptr, 0, false},      {0, 23, nullptr, 0, false},     {1, 31, nullptr, 0, false},
    {1, 12, kMonthNames, 12, false}, {0, 7, kWeekdayNames, 7, true},
};

// One field's text, and the values it means (a bit each).
struct Built {
  std::string text;
  std::uint64_t bits = 0;
};

std::string Value(const Field& field, int value, Bytes& in) {
  if (field.names != nullptr && value - field.low < field.name_count && in.Below(2) == 0) {
    std::string name = field.names[value - field.low];
    if (in.Below(2) == 0) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
  }
  return std::to_string(value);
}

void Add(Built& built, const Field& field, int low, int high, int step) {
  for (int value = low; value <= high; value += step) {
    built.bits |= std::uint64_t{1} << (field.seven_is_sunday && value == 7 ? 0 : value);
  }
}

Built BuildField(const Field& field, Bytes& in) {
  Built built;
  const int count = field.high - field.low + 1;
  const int elements = 1 + in.Below(3);
  for (int i = 0; i < elements; ++i) {
    if (i > 0) built.text += ',';
    const int a = field.low + in.Below(count);
    const int b = a + in.Below(field.high - a + 1);
    const int step = 1 + in.Below(count);
    switch (in.Below(6)) {
      case 0:
      case 1:
        built.text += '*';
        Add(built, field, field.low, field.high, 1);
        break;
      case 2:
        built.text += "*/" + std::to_string(step);
        Add(built, field, field.low, field.high, step);
        break;
      case 3:
        built.text += Value(field, a, in);
        Add(built, field, a, a, 1);
        break;
      case 4:
        built.text += Value(field, a, in) + "-" + Value(field, b, in);
        Add(built, field, a, b, 1);
        break;
      default:
        built.text +=
            Value(field, a, in) + "-" + Value(field, b, in) + "/" + std::to_string(step);
        Add(built, field, a, b, step);
        break;
    }
  }
  return built;
}

bool Has(std::uint64_t bits, int value) { return ((bits >> value) & 1) != 0; }

// The expression's meaning, minute by minute, as cron states it.
bool Matches(const Built (&fields)[5], const cctz::civil_minute& at) {
  if (!Has(fields[0].bits, at.minute()) || !Has(fields[1].bits, at.hour()) ||
      !Has(fields[3].bits, at.month())) {
    return false;
  }
  const bool day = Has(fields[2].bits, at.day());
  const int weekday = (static_cast<int>(cctz::get_weekday(cctz::civil_day(at))) + 1) % 7;
  const bool weekday_matches = Has(fields[4].bits, weekday);
  if (fields[2].text[0] == '*' || fields[4].text[0] == '*') return day && weekday_matches;
  return day || weekday_matches;
}

// The reference: the first local minute from the local time of `from` on
// that matches and resolves to a later instant (a gap's times to its end, a
// repeated time to its first pass), in microseconds; none within the window.
std::optional<std::int64_t> ReferenceNext(const Built (&fields)[5], const cctz::time_zone& zone,
                                          std::int64_t from_seconds) {
  const cctz::time_point<cctz::seconds> from{cctz::seconds(from_seconds)};
  const cctz::civil_minute begin(cctz::convert(from, zone));
  for (int minute = 0; minute < kWindowMinutes; ++minute) {
    const cctz::civil_minute local = begin + minute;
    if (!Matches(fields, local)) continue;
    const cctz::time_zone::civil_lookup found = zone.lookup(cctz::civil_second(local));
    const cctz::time_point<cctz::seconds> at =
        found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre;
    if (at <= from) continue;
    return at.time_since_epoch().count() * kMicrosPerSecond;
  }
  return std::nullopt;
}

[[noreturn]] void Fail(const std::string& expression, const char* zone, std::int64_t start,
                       const char* what, std::int64_t library, std::int64_t reference) {
  std::fprintf(stderr, "\"%s\" in %s from %lld us: %s: library %lld, reference %lld\n",
               expression.c_str(), zone, static_cast<long long>(start), what,
               static_cast<long long>(library), static_cast<long long>(reference));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const unsigned first = in.Next();
  const char* const zone_name = kZones[first % kZoneCount];
  std::uint64_t word = 0;  // the next eight bytes, little-endian
  for (int i = 0; i < 8; ++i) word |= std::uint64_t{in.Next()} << (8 * i);
  constexpr auto kSpan = static_cast<std::uint64_t>(kLastSecond - kFirstSecond);
  const std::int64_t seconds = kFirstSecond + static_cast<std::int64_t>(word % kSpan);
  const std::int64_t micros = static_cast<std::int64_t>((word >> 40) % kMicrosPerSecond);
  const TimePoint start(Duration(seconds * kMicrosPerSecond + micros));

  Testing::ManualTimerFactory factory(start);
  Scheduling::CalendarTimer timer(factory);
  Scheduling::CronSchedule schedule;
  schedule.zone = zone_name;
  schedule.expression.clear();

  if ((first & 0x80) != 0) {
    const std::size_t used = size < 9 ? size : 9;
    schedule.expression.assign(reinterpret_cast<const char*>(data) + used, size - used);
    try {
      timer.Start(schedule, nullptr);
    } catch (const std::invalid_argument&) {
      return 0;
    }
    if (!(timer.Next() > start)) {
      Fail(schedule.expression, zone_name, start.time_since_epoch().count(),
           "a next run not after the start", timer.Next().time_since_epoch().count(),
           start.time_since_epoch().count());
    }
    return 0;
  }

  Built fields[5];
  for (int i = 0; i < 5; ++i) {
    fields[i] = BuildField(kFields[i], in);
    if (i > 0) schedule.expression += ' ';
    schedule.expression += fields[i].text;
  }
  try {
    timer.Start(schedule, nullptr);
  } catch (const std::invalid_argument&) {
    // Refused only where no day can match: a day must match both day
    // fields and no day of the month field falls in a month of its own.
    const bool both = fields[2].text[0] == '*' || fields[4].text[0] == '*';
    constexpr int kMostDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool possible = false;
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= kMostDays[month]; ++day) {
        if (Has(fields[3].bits, month) && Has(fields[2].bits, day)) possible = true;
      }
    }
    if (!both || possible) {
      Fail(schedule.expression, zone_name, start.time_since_epoch().count(),
           "refused a possible expression", 0, 0);
    }
    return 0;
  }
  const TimePoint next = timer.Next();

  cctz::time_zone zone;
  if (!cctz::load_time_zone(zone_name, &zone)) std::abort();
  // Whole seconds, toward the past: a run (whole seconds) is after the
  // start exactly when it is after these.
  const std::optional<std::int64_t> expected = ReferenceNext(fields, zone, seconds);
  if (!expected) {
    // None within the window: the library's lies beyond it.
    const cctz::time_point<cctz::seconds> library{
        cctz::seconds(next.time_since_epoch().count() / kMicrosPerSecond)};
    const cctz::civil_minute begin(
        cctz::convert(cctz::time_point<cctz::seconds>{cctz::seconds(seconds)}, zone));
    if (cctz::civil_minute(cctz::convert(library, zone)) < begin + kWindowMinutes) {
      Fail(schedule.expression, zone_name, start.time_since_epoch().count(),
           "a next run inside the window, where the reference has none",
           next.time_since_epoch().count(), 0);
    }
    return 0;
  }
  if (next.time_since_epoch().count() != *expected) {
    Fail(schedule.expression, zone_name, start.time_since_epoch().count(), "next run",
         next.time_since_epoch().count(), *expected);
  }

  // The run itself: made at that time, told it, and the one after it
  // found from there.
  std::optional<Scheduling::ScheduledRun> made;
  timer.Start(schedule, [&made](const Scheduling::ScheduledRun& run) { made = run; });
  factory.AdvanceToNext();
  if (!made || made->time != next) {
    Fail(schedule.expression, zone_name, start.time_since_epoch().count(), "the run made",
         made ? made->time.time_since_epoch().count() : -1, *expected);
  }
  const std::optional<std::int64_t> after =
      ReferenceNext(fields, zone, *expected / kMicrosPerSecond);
  if (after && timer.Next().time_since_epoch().count() != *after) {
    Fail(schedule.expression, zone_name, start.time_since_epoch().count(), "the run after",
         timer.Next().time_since_epoch().count(), *after);
  }
  return 0;
}
