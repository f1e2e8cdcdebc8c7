// CalendarTimer: a callback every day at a local time in a time zone.
//
// On chosen weekdays, with the zone's rules from the system's time-zone
// database.

#ifndef LUMETH_TIME_SCHEDULING_CALENDAR_TIMER_H_
#define LUMETH_TIME_SCHEDULING_CALENDAR_TIMER_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Timer.h>

#include <cstdint>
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

// Runs a callback at the times of a DailySchedule, on the wall clock.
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
