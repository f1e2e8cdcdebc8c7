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
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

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

// A checked DailySchedule, with its zone's rules.
struct Rule {
  cctz::time_zone zone;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint8_t weekdays = 0x7F;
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

Rule MakeRule(const DailySchedule& schedule) {
  CheckField(schedule.hour >= 0 && schedule.hour <= 23, "hour", "0 to 23", schedule.hour);
  CheckField(schedule.minute >= 0 && schedule.minute <= 59, "minute", "0 to 59", schedule.minute);
  CheckField(schedule.second >= 0 && schedule.second <= 59, "second", "0 to 59", schedule.second);
  CheckField(schedule.weekdays >= 0x01 && schedule.weekdays <= 0x7F, "weekdays",
             "a set of days from 0x01 to 0x7F", schedule.weekdays);
  Rule rule;
  if (!IsZoneName(schedule.zone) || !InDatabase(schedule.zone) ||
      !cctz::load_time_zone(schedule.zone, &rule.zone)) {
    Refuse("DailySchedule::zone", "a time zone of the time-zone database",
           "\"" + schedule.zone.substr(0, kMaxZoneName) + "\"");
  }
  rule.hour = schedule.hour;
  rule.minute = schedule.minute;
  rule.second = schedule.second;
  rule.weekdays = schedule.weekdays;
  return rule;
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

// The first time of `rule` strictly after `after`.
TimePoint NextRun(const Rule& rule, TimePoint after) {
  const cctz::time_point<cctz::seconds> from = FloorSeconds(after);
  cctz::civil_day date(cctz::convert(from, rule.zone));
  for (int searched = 0; searched < kDatesSearched; ++searched, ++date) {
    const int day = static_cast<int>(cctz::get_weekday(date));  // 0 is Monday
    if (((rule.weekdays >> day) & 1) == 0) continue;
    const cctz::time_zone::civil_lookup found = rule.zone.lookup(cctz::civil_second(
        date.year(), date.month(), date.day(), rule.hour, rule.minute, rule.second));
    // Skipped: the instant the clocks moved forward, the first after the
    // gap. Repeated: the earlier of the two.
    const cctz::time_point<cctz::seconds> at =
        found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre;
    if (at > from) return FromSeconds(at);
  }
  return TimePoint::max();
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
    // Runs never overlap: one that falls due while the last still runs is
    // a missed one.
    const bool skip = callbacks_running > 0;
    std::shared_ptr<const void> run;
    if (!skip) {
      ++callbacks_running;
      run = callback;
    }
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
      Stopped stopped;
      if (generation == expired) stopped = StopLocked();  // no timing left to run on
      // What the callbacks own goes outside the lock (their destructors
      // may call this timer), before the run is uncounted.
      lock.unlock();
      stopped = Stopped{};
      run.reset();
      lock.lock();
      if (!skip) Uncount();
      throw;
    }
    if (id != nullptr) pending = id;
    if (skip) return;
    if (generation != expired) {  // stopped or restarted meanwhile
      lock.unlock();
      run.reset();
      lock.lock();
      Uncount();
      return;
    }
    const auto* callable = static_cast<const Callback*>(run.get());
    RunCounted(lock, std::move(run), [callable] {
      if (*callable) (*callable)();
    });
  }

  Rule rule;
  TimePoint next = TimePoint::max();
};

CalendarTimer::CalendarTimer(Factory& factory)
    : m_state(std::make_shared<CalendarState>(factory, MakeWallClock(factory))) {}

CalendarTimer::~CalendarTimer() { m_state->Stop(); }

void CalendarTimer::Start(const DailySchedule& schedule, Callback run) {
  Rule rule = MakeRule(schedule);
  std::shared_ptr<const void> current = std::make_shared<const Callback>(std::move(run));
  auto& state = static_cast<CalendarState&>(*m_state);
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
  replacement.Commit(std::move(current));
}

void CalendarTimer::Stop() { m_state->Stop(); }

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
