#include "Lumeth/Time/Scheduling/CalendarTimer.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "CronExpression.h"
#include "Refusal.h"
#include "ScheduleState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::size_t kMaxZoneName = 255;
// Any set of weekdays has a day within 7 dates; the rest is room for a
// zone that skips a date or repeats one.
constexpr int kDatesSearched = 15;
// A guard on the matching minutes of a cron rule that resolve to no later
// time: the minute searched from and repeated stretches, a few at most.
constexpr int kCronMisses = 64;

// A checked DailySchedule's times.
struct Daily {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint8_t weekdays = 0x7F;
};

// A checked schedule, with its zone's rules.
struct Rule {
  cctz::time_zone zone;
  std::variant<Daily, CronFields> times;
};

void CheckField(bool ok, const char* field, const char* range, int value) {
  if (!ok) Refuse(std::string("DailySchedule::") + field, range, std::to_string(value));
}

bool IsZoneCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == '+' || c == '.';
}

// A name as the time-zone database spells them, so that the loader, which
// takes a name as a path below its folder (and an absolute path or a
// "file:" prefix as one anywhere), never opens another file.
bool IsZoneName(const std::string& name) {
  if (name.empty() || name.size() > kMaxZoneName) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (!std::all_of(part.begin(), part.end(), IsZoneCharacter)) return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

// Whether the database has a file for `name` (a name IsZoneName accepts),
// looked up where the loader looks. Checked before the loader is asked,
// since the loader keeps every name it was asked for, found or not, for
// the life of the process: names refused here leave nothing behind, and
// one refused while its file was missing is found once the file is there.
bool InDatabase(const std::string& name) {
  if (name == "UTC") return true;  // the loader's own, without a file
  const char* const folder = std::getenv("TZDIR");
  std::string path = folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo";
  path += '/';
  path += name;
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The rules of the zone `name`; `field` names it in the message.
cctz::time_zone LoadZone(const std::string& name, const char* field) {
  cctz::time_zone zone;
  if (!IsZoneName(name) || !InDatabase(name) || !cctz::load_time_zone(name, &zone)) {
    Refuse(field, "a time zone of the time-zone database",
           "\"" + name.substr(0, kMaxZoneName) + "\"");
  }
  return zone;
}

Rule MakeRule(const DailySchedule& schedule) {
  CheckField(schedule.hour >= 0 && schedule.hour <= 23, "hour", "0 to 23", schedule.hour);
  CheckField(schedule.minute >= 0 && schedule.minute <= 59, "minute", "0 to 59",
             schedule.minute);
  CheckField(schedule.second >= 0 && schedule.second <= 59, "second", "0 to 59",
             schedule.second);
  CheckField(schedule.weekdays >= 0x01 && schedule.weekdays <= 0x7F, "weekdays",
             "a set of days from 0x01 to 0x7F", schedule.weekdays);
  return Rule{LoadZone(schedule.zone, "DailySchedule::zone"),
              Daily{schedule.hour, schedule.minute, schedule.second, schedule.weekdays}};
}

Rule MakeRule(const CronSchedule& schedule) {
  CronFields fields = ParseCron(schedule.expression, "CronSchedule::expression");
  return Rule{LoadZone(schedule.zone, "CronSchedule::zone"), fields};
}

// The whole seconds of `time`, rounded toward the past: a time point of
// whole seconds is after `time` exactly when it is after these.
cctz::time_point<cctz::seconds> FloorSeconds(TimePoint time) {
  const std::int64_t micros = time.time_since_epoch().count();
  std::int64_t seconds = micros / kMicrosPerSecond;
  if (micros % kMicrosPerSecond < 0) --seconds;
  return cctz::time_point<cctz::seconds>(cctz::seconds(seconds));
}

// The next time of a schedule whose times lie beyond TimePoint's range:
// never a time of a schedule (those are whole seconds), and no timing is
// started for it, since one for the end of the range, once the clock
// reached it, would fall due again at every run.
constexpr TimePoint kBeyondRange = TimePoint::max();

// Held at the ends of TimePoint's range instead of overflowing.
TimePoint FromSeconds(cctz::time_point<cctz::seconds> time) {
  const std::int64_t seconds = time.time_since_epoch().count();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kMicrosPerSecond;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / kMicrosPerSecond;
  if (seconds > kMax) return TimePoint::max();
  if (seconds < kMin) return TimePoint::min();
  return TimePoint(Duration(seconds * kMicrosPerSecond));
}

// Where a local civil time falls: in a gap, the instant the clocks moved
// forward, the first after the gap; repeated, the earlier of the two.
cctz::time_point<cctz::seconds> Instant(const cctz::time_zone::civil_lookup& found) {
  return found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre;
}

// The first time of a daily rule strictly after `from`.
TimePoint NextRun(const cctz::time_zone& zone, const Daily& daily,
                  cctz::time_point<cctz::seconds> from) {
  cctz::civil_day date(cctz::convert(from, zone));
  for (int searched = 0; searched < kDatesSearched; ++searched, ++date) {
    const int day = static_cast<int>(cctz::get_weekday(date));  // 0 is Monday
    if (((daily.weekdays >> day) & 1) == 0) continue;
    const cctz::time_point<cctz::seconds> at = Instant(zone.lookup(cctz::civil_second(
        date.year(), date.month(), date.day(), daily.hour, daily.minute, daily.second)));
    if (at > from) return FromSeconds(at);
  }
  return TimePoint::max();
}

// The first time of a cron rule strictly after `from`. Local times only
// grow with the instants they resolve to, so the first matching minute
// from the local time of `from` on that resolves to after it is the
// answer. Those that resolve to no later lie in the minute of `from`
// itself or, when `from` is in the second pass through a repeated
// stretch, in the rest of that stretch, which is skipped whole.
TimePoint NextRun(const cctz::time_zone& zone, const CronFields& fields,
                  cctz::time_point<cctz::seconds> from) {
  cctz::civil_minute candidate(cctz::convert(from, zone));
  // Each miss moves past its minute or its whole repeated stretch: a few
  // at most, the bound only a guard.
  for (int misses = 0; misses < kCronMisses; ++misses) {
    const std::optional<cctz::civil_minute> local = NextCronMinute(fields, candidate);
    if (!local) return kBeyondRange;
    const cctz::time_zone::civil_lookup found = zone.lookup(cctz::civil_second(*local));
    const cctz::time_point<cctz::seconds> at = Instant(found);
    if (at > from) return FromSeconds(at);
    cctz::civil_minute next = *local + 1;
    if (found.kind == cctz::time_zone::civil_lookup::REPEATED && from >= found.trans) {
      // In the second pass: every time left in the stretch had its first
      // pass already. The stretch's local times end where the first pass
      // ended.
      const cctz::civil_second end = cctz::convert(found.trans - cctz::seconds(1), zone) + 1;
      const cctz::civil_minute after_stretch =
          cctz::civil_minute(end) + (end.second() == 0 ? 0 : 1);
      if (after_stretch > next) next = after_stretch;
    }
    candidate = next;
  }
  return kBeyondRange;
}

// The first time of `rule` strictly after `after`.
TimePoint NextRun(const Rule& rule, TimePoint after) {
  const cctz::time_point<cctz::seconds> from = FloorSeconds(after);
  return std::visit([&](const auto& times) { return NextRun(rule.zone, times, from); },
                    rule.times);
}

// The run scheduled for `time` (whole seconds, within the range).
ScheduledRun MakeRun(const cctz::time_zone& zone, TimePoint time) {
  const cctz::time_point<cctz::seconds> at = FloorSeconds(time);
  const cctz::time_zone::absolute_lookup found = zone.lookup(at);
  ScheduledRun run;
  run.time = time;
  run.local.year = found.cs.year();
  run.local.month = found.cs.month();
  run.local.day = found.cs.day();
  run.local.hour = found.cs.hour();
  run.local.minute = found.cs.minute();
  run.local.second = found.cs.second();
  run.local.weekday = static_cast<int>(cctz::get_weekday(cctz::civil_day(found.cs)));
  run.local.utc_offset_seconds = found.offset;
  return run;
}

std::shared_ptr<IClock> MakeWallClock(Factory& factory) {
  std::shared_ptr<IClock> clock = factory.CreateSystemClock();
  if (!clock) throw std::invalid_argument("Lumeth::Time::Scheduling: the factory made no clock");
  return clock;
}

}  // namespace

class CalendarState final : public ScheduleState {
 public:
  using ScheduleState::ScheduleState;

  void Expired(std::unique_lock<std::mutex>& lock) override {
    // A timing held at the top of the range: the schedule's next time lies
    // beyond it, so there is no run to make, and re-arming there would be
    // due again at once, for ever.
    if (next == TimePoint::max()) {
      pending = nullptr;
      return;
    }
    const std::uint64_t expired = generation;
    const TimePoint scheduled = next;
    // Runs never overlap: one that falls due while the last still runs is
    // a missed one.
    const bool skip = callbacks_running > 0;
    std::optional<CountedRun<RunCallback>> run;
    if (!skip) run.emplace(*this, callback, lock);
    // The next run is scheduled before this one runs, so the schedule goes
    // on whatever the callback does.
    TimerId* id = nullptr;
    try {
      // After the scheduled time even if the timer woke early, and after
      // the clock's time however far it jumped: one run, and no run again.
      next = NextRun(rule, std::max(clock->Now(), next));
      if (next == kBeyondRange) {
        pending = nullptr;  // the timing that expired
      } else {
        id = Rearm(lock, next);
      }
    } catch (...) {
      RunCallback released;
      if (generation == expired) {  // no timing left to run on
        StopLocked();
        released = callback.Clear();
      }
      // What the callback owns goes outside the lock (its destructor may
      // call this timer), before the run ends.
      lock.unlock();
      released = nullptr;
      lock.lock();
      throw;
    }
    if (id != nullptr) pending = id;
    if (skip) return;
    if (generation != expired) return;  // stopped or restarted meanwhile
    const ScheduledRun made = MakeRun(rule.zone, scheduled);
    run->Run([&made](const RunCallback& callable) {
      if (callable) callable(made);
    });
  }

  HeldCallback<RunCallback> callback;
  Rule rule;
  TimePoint next = TimePoint::max();
};

CalendarTimer::CalendarTimer(Factory& factory)
    : m_state(std::make_shared<CalendarState>(factory, MakeWallClock(factory))) {}

namespace {

CalendarState& StateOf(const std::shared_ptr<ScheduleState>& state) {
  return static_cast<CalendarState&>(*state);
}

}  // namespace

CalendarTimer::~CalendarTimer() {
  CalendarState& state = StateOf(m_state);
  state.Stop(state.callback);
}

namespace {

// A plain callback as one that takes its run.
RunCallback Ignoring(Callback run) {
  if (!run) return nullptr;
  return [run = std::move(run)](const ScheduledRun&) { run(); };
}

void StartRule(CalendarState& state, Rule rule, RunCallback run) {
  std::unique_lock<std::mutex> lock(state.mutex);
  // Takes effect once the module accepted the first timing; until then
  // (and if it fails) the schedule it replaces goes on.
  ScheduleState::Replacement replacement(state, lock);
  const TimePoint first = NextRun(rule, state.clock->Now());
  // Beyond the range there is nothing to wait for: the schedule is current,
  // with no timing.
  if (first == kBeyondRange) {
    replacement.StartNone();
  } else if (!replacement.Start(first)) {
    return;
  }
  state.rule = std::move(rule);
  state.next = first;
  const RunCallback replaced = state.callback.Replace(std::move(run));
  replacement.Commit();
}

}  // namespace

void CalendarTimer::Start(const DailySchedule& schedule, Callback run) {
  StartRule(static_cast<CalendarState&>(*m_state), MakeRule(schedule), Ignoring(std::move(run)));
}

void CalendarTimer::Start(const DailySchedule& schedule, RunCallback run) {
  StartRule(static_cast<CalendarState&>(*m_state), MakeRule(schedule), std::move(run));
}

void CalendarTimer::Start(const CronSchedule& schedule, Callback run) {
  StartRule(static_cast<CalendarState&>(*m_state), MakeRule(schedule), Ignoring(std::move(run)));
}

void CalendarTimer::Start(const CronSchedule& schedule, RunCallback run) {
  StartRule(static_cast<CalendarState&>(*m_state), MakeRule(schedule), std::move(run));
}
void CalendarTimer::Stop() {
  CalendarState& state = StateOf(m_state);
  state.Stop(state.callback);
}

bool CalendarTimer::IsRunning() const {
  const std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->running;
}

TimePoint CalendarTimer::Next() const {
  const auto& state = static_cast<const CalendarState&>(*m_state);
  const std::lock_guard<std::mutex> lock(state.mutex);
  return state.running ? state.next : TimePoint::max();
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
