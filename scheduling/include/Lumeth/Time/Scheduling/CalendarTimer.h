// CalendarTimer: a callback at local times in a time zone, daily or by cron.
//
// Every day on chosen weekdays, or at the times of a five-field cron
// expression, with the zone's rules from the system's time-zone database.

#ifndef LUMETH_TIME_SCHEDULING_CALENDAR_TIMER_H_
#define LUMETH_TIME_SCHEDULING_CALENDAR_TIMER_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Timer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Lumeth/Time/Scheduling/Config.h"
#include "Lumeth/Time/Scheduling/Export.h"

#if !LUMETH_TIME_SCHEDULING_HAS_CALENDAR
#error "This build of Lumeth Time Scheduling has no CalendarTimer (built without cctz)"
#endif

namespace Lumeth {
namespace Time {
namespace Scheduling {

class ScheduleState;

// A local time of day in a time zone, on chosen weekdays.
//
// Every day at hour:minute:second local time in `zone`, on the weekdays
// whose bits are set: bit 0 Monday, bit 1 Tuesday, ... bit 6 Sunday (0x1F
// is Monday to Friday). The weekday is that of the local date.
//
// Valid settings: hour 0 to 23, minute 0 to 59, second 0 to 59 (no leap
// second), weekdays 1 to 0x7F (at least one day, bit 7 clear), and a zone
// named as in the time-zone database ("UTC", "Europe/Berlin",
// "America/New_York"): letters, digits and "/_-+.", never starting with
// "/" and with no "." or ".." part, so a name never reaches another file.
struct DailySchedule {
  // The local time of day: 0 to 23, 0 to 59, 0 to 59.
  int hour = 0;
  // See hour.
  int minute = 0;
  // See hour.
  int second = 0;
  // The time zone, as the time-zone database names it.
  std::string zone = "UTC";
  // The days to run on, a bit each: 0x01 Monday ... 0x40 Sunday.
  std::uint8_t weekdays = 0x7F;
};

// The times of a five-field cron expression in a time zone.
//
//   minute hour day-of-month month day-of-week
//
// - Fields are separated by spaces or tabs. Each is a list, separated by
//   commas, of "*" (every value), a value, a range "a-b" (a <= b), or "*"
//   or a range with a step ("*/15": 0, 15, 30, 45; "8-18/2").
// - Values: minute 0 to 59, hour 0 to 23, day of month 1 to 31, month 1 to
//   12 or jan to dec, day of week 0 to 7 or sun to sat (0 and 7 are both
//   Sunday); names in any case, in ranges too ("mon-fri").
// - The day: when neither day field starts with "*", a day runs if either
//   matches ("0 0 1,15 * mon": the 1st, the 15th and every Monday); when
//   one does ("*", "*/2"), a day must match both, so the other alone
//   decides ("0 0 * * mon": Mondays). Day-of-month values a month does not
//   have are skipped in it ("0 0 31 * *": the months with a 31st; "0 0 29 2
//   *": leap years).
// - Times are whole minutes (second 0) of the local civil time in `zone`,
//   with the same daylight-saving rules as a DailySchedule: a time in a gap
//   runs at the first instant after the gap (so all the times a gap
//   swallows run once there), a repeated time runs once, at its first
//   occurrence (the second pass through a repeated stretch runs nothing).
// - The zone is named as for DailySchedule.
// - Refused, with std::invalid_argument naming the field and quoting the
//   text ("CronSchedule::expression: day of month must be 1 to 31, not
//   \"32\""): another number of fields, an empty list element, a value
//   out of range or unknown, a backward range, a step of 0 or above the
//   field's count of values, a step on a single value, a character that is
//   not printable ASCII, and day-of-month values that no month of the
//   month field has when both days must match ("0 0 30 2 *").
struct CronSchedule {
  // The five fields, as above.
  std::string expression = "* * * * *";
  // The time zone, as the time-zone database names it.
  std::string zone = "UTC";
};

// The local civil time of an instant in a zone.
//
// With the zone's offset from UTC then, which tells the two passes of a
// repeated hour apart.
struct CivilTime {
  // The year of the proleptic Gregorian calendar.
  std::int64_t year = 1970;
  // 1 to 12.
  int month = 1;
  // 1 to 31.
  int day = 1;
  // 0 to 23.
  int hour = 0;
  // 0 to 59.
  int minute = 0;
  // 0 to 59.
  int second = 0;
  // 0 Monday to 6 Sunday, as DailySchedule::weekdays counts (1970-01-01 was
  // a Thursday).
  int weekday = 3;
  // The local time minus UTC, in seconds.
  int utc_offset_seconds = 0;
};

// Which run a callback is.
//
// The wall-clock time it was scheduled for (not the time it began, which is
// later after a jump or a late wake) and that time's local civil time in the
// schedule's zone. For a time in a gap, both are those of the instant it
// runs at (the first after the gap).
struct ScheduledRun {
  // The wall-clock time the run was scheduled for.
  TimePoint time;
  // That time's local civil time in the schedule's zone.
  CivilTime local;
};

// A callback that takes the run it is for.
using RunCallback = std::function<void(const ScheduledRun&)>;

// Runs a callback at the times of a DailySchedule or a CronSchedule.
//
// - It makes the wall clock with the factory's CreateSystemClock and its
//   timer on that clock with CreateDeadlineTimer: on a ManualTimerFactory
//   it runs on the manual wall clock (SetWallClock), on an
//   AsioTimerFactory on the system's calendar time and an io_context. The
//   factory may be destroyed afterwards.
// - A run is scheduled for the first time of the schedule strictly after
//   the wall clock's time: at Start, and when a run falls due, after the
//   later of the clock's time and the time the run was scheduled for.
// - Daylight saving: a local time that does not exist that day (the clocks
//   went forward over it) runs at the first instant after the gap; a local
//   time that occurs twice (the clocks went back) runs once, at its first
//   occurrence.
// - Wall-clock jumps: the timing waits for the scheduled wall time, so a
//   clock set forward past one or more scheduled times runs the callback
//   once, when the timer notices the jump, and the schedule goes on from
//   the clock's new time (missed days are not replayed); after a clock set
//   back, the next run waits for its scheduled wall time, and a run already
//   made is not made again. When a jump is noticed is the timer module's
//   rule: on manual time at the next Advance; on the Asio timers a clock
//   set back at once, one set forward at the timer's next waking, which is
//   the scheduled time as the clock read before the jump. Where the
//   schedule's next time lies beyond the range of TimePoint (a clock set
//   near TimePoint::max()), nothing runs any more: the timer stays
//   running, with Next() at TimePoint::max().
// - Runs never overlap: a time that falls due while the last run still
//   runs (on an io_context run by several threads) is skipped.
// - The callback runs on the threads that run the timer module's handlers.
//   The next run is scheduled before the callback runs, so an exception
//   from it comes out where the handler ran and the schedule goes on. If
//   scheduling the next run fails, that exception comes out there instead,
//   the run that fell due is not made, and the timer is stopped.
// - Start, Stop, IsRunning and Next may be called from any thread, the
//   callback included; destroying the timer stops it and waits for a run
//   on another thread to finish (from inside its own run it waits for
//   nothing).
class LUMETH_TIME_SCHEDULING_API CalendarTimer {
 public:
  // Throws what the factory throws, and std::invalid_argument if it makes
  // no clock or no timer.
  explicit CalendarTimer(Factory& factory);
  CalendarTimer(const CalendarTimer&) = delete;
  CalendarTimer& operator=(const CalendarTimer&) = delete;
  ~CalendarTimer();

  // Runs `run` at the times of `schedule`, replacing what was running.
  //
  // Reads the zone's rules from the system's time-zone database ($TZDIR,
  // else /usr/share/zoneinfo; a zone once read stays cached for the
  // process, while a name without a file there is not kept, and is found
  // once its file is there). A field out of range or a zone the database
  // does not have throws std::invalid_argument naming the field
  // ("DailySchedule::hour", "DailySchedule::zone", ...) and changes
  // nothing; so does a failure to start the timing (its exception passes
  // out, and the schedule that was running goes on).
  void Start(const DailySchedule& schedule, Callback run);

  // Runs `run` at the times of `schedule`, telling it the run it is for.
  //
  // As the form above in every other way.
  void Start(const DailySchedule& schedule, RunCallback run);

  // Starts `schedule` with no callback (`nullptr` or `{}`): it runs nothing.
  void Start(const DailySchedule& schedule, std::nullptr_t) { Start(schedule, Callback()); }

  // Runs `run` at the times of a cron schedule, replacing what was running.
  //
  // As Start for a DailySchedule does. The expression is refused as
  // described at CronSchedule, the zone as for a DailySchedule
  // ("CronSchedule::zone"); either changes nothing. The next run is found
  // field by field, at once for any expression ("0 0 29 2 *" included).
  void Start(const CronSchedule& schedule, Callback run);

  // Runs `run` at the times of a cron schedule, telling it the run it is for.
  //
  // As the form above in every other way.
  void Start(const CronSchedule& schedule, RunCallback run);

  // Starts `schedule` with no callback (`nullptr` or `{}`): it runs nothing.
  void Start(const CronSchedule& schedule, std::nullptr_t) { Start(schedule, Callback()); }

  // Stops the schedule: once Stop has returned, no run runs or begins.
  //
  // It waits for a run on another thread to finish (from inside a run it does
  // not wait for that one). The callback, and what it captured, is released
  // then.
  void Stop();

  // Whether a schedule is started and not stopped, and its timing was not
  // dropped by the timer module without finishing it: once its io_context
  // (or ManualTimerFactory) is destroyed, while the timer waits or before a
  // Start, whose timing such a module drops at once, no run can come, and
  // IsRunning is false (Next() is TimePoint::max()). Such a Start still
  // takes effect (it replaces the schedule), and leaves the timer not
  // running. Where the module copies the handlers it is given, a dropped
  // timing goes unnoticed, and IsRunning stays true.
  bool IsRunning() const;

  // The wall-clock time of the next run.
  //
  // In microseconds since the Unix epoch; TimePoint::max() when not running,
  // and where the schedule's next time lies beyond the range of TimePoint (it
  // then runs no more).
  TimePoint Next() const;

 private:
  std::shared_ptr<ScheduleState> m_state;
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_CALENDAR_TIMER_H_
