// CronSchedule on CalendarTimer: next runs of expressions in UTC and across
// daylight-saving changes in Europe/Berlin, America/New_York and
// Australia/Lord_Howe, the runs a callback is told of (after a gap, a
// repeated hour and a jump), refused expressions, and one run on an
// io_context at a gap.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CalendarTesting.h"

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::CalendarTimer;
using Lumeth::Time::Scheduling::CronSchedule;
using Lumeth::Time::Scheduling::DailySchedule;
using Lumeth::Time::Scheduling::ScheduledRun;
using Lumeth::Time::Scheduling::CalendarTesting::Show;
using Lumeth::Time::Scheduling::CalendarTesting::Utc;
using Lumeth::Time::Testing::ManualTimerFactory;
using namespace std::chrono_literals;

// Nothing is checked here. The table of refused expressions builds its schedules outside any try
// block, so a bad expression or zone may throw only once it is given to Start.
CronSchedule Cron(const char* expression, const char* zone = "UTC") {
  CronSchedule schedule;
  schedule.expression = expression;
  schedule.zone = zone;
  return schedule;
}

// "2026-10-25 02:30:00 +3600", as the run's local time reads.
std::string Local(const ScheduledRun& run) {
  // The texts compared in these tests are 29 characters long, such as "2026-04-05 01:40:00 +39600
  // w6", and snprintf cuts a longer one short rather than write past the buffer.
  char text[64];
  const auto& l = run.local;
  // The offset is in seconds and keeps its sign. It tells the two passes of a repeated hour apart:
  // 02:30 in Berlin is +7200 on the first and +3600 on the second. The weekday counts from Monday
  // as w0, so 2026-01-05 reads w0 and a Sunday w6. The year is cast because %lld needs exactly a
  // long long.
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d %+d w%d",
                static_cast<long long>(l.year), l.month, l.day, l.hour, l.minute, l.second,
                l.utc_offset_seconds, l.weekday);
  return text;
}

// No time passes in this test. Each case sets a manual clock to its start, starts a timer there
// and reads Next, so it checks the search alone and not the firing.
TEST(CronScheduleTest, NextIsTheFirstMatchingTimeStrictlyAfterTheClock) {
  const struct {
    const char* expression;
    const char* zone;
    TimePoint start, next;
  } kCases[] = {
      {"*/15 * * * *", "UTC", Utc(2026, 1, 5, 10, 7), Utc(2026, 1, 5, 10, 15)},
      {"*/15 * * * *", "UTC", Utc(2026, 1, 5, 10, 15), Utc(2026, 1, 5, 10, 30)},
      {"*/15 * * * *", "UTC", Utc(2026, 1, 5, 10, 15) - 1us, Utc(2026, 1, 5, 10, 15)},
      {"* * * * *", "UTC", Utc(2026, 1, 5, 10, 7, 30), Utc(2026, 1, 5, 10, 8)},
      {"0 0 29 2 *", "UTC", Utc(2026, 3, 1), Utc(2028, 2, 29)},
      {"0 0 29 2 *", "UTC", Utc(2096, 3, 1), Utc(2104, 2, 29)},  // 2100 is no leap year
      {"59 23 31 12 *", "UTC", Utc(2026, 12, 31, 23, 59), Utc(2027, 12, 31, 23, 59)},
      {"0 0 31 * *", "UTC", Utc(2026, 1, 31, 0, 0, 1), Utc(2026, 3, 31)},
      {"0 9 * * mon-fri", "UTC", Utc(2026, 1, 9, 10),
       Utc(2026, 1, 12, 9)},                                            // Friday: on to Monday
      {"30 4 * * 7", "UTC", Utc(2026, 1, 5), Utc(2026, 1, 11, 4, 30)},  // 7 is Sunday
      {"30 4 * * SUN", "UTC", Utc(2026, 1, 5), Utc(2026, 1, 11, 4, 30)},
      {"0 12 * jan,JUL *", "UTC", Utc(2026, 2, 1), Utc(2026, 7, 1, 12)},
      {"0 8-18/5 * * *", "UTC", Utc(2026, 1, 5, 13, 1), Utc(2026, 1, 5, 18)},
      {"5,10-12 3 * * *", "UTC", Utc(2026, 1, 5, 3, 10, 30), Utc(2026, 1, 5, 3, 11)},
      // Both days restricted: either one. The 13th or a Friday: Friday 2nd.
      {"0 0 13 * fri", "UTC", Utc(2026, 1, 1), Utc(2026, 1, 2)},
      // A day of month that February lacks, with a weekday: Mondays then.
      {"0 0 30 2 mon", "UTC", Utc(2026, 1, 1), Utc(2026, 2, 2)},
      // One written with "*": both. Odd days that are Mondays.
      {"0 0 */2 * mon", "UTC", Utc(2026, 1, 6), Utc(2026, 1, 19)},
      {"0 0 * * mon", "UTC", Utc(2026, 1, 6), Utc(2026, 1, 12)},
      {"0 0 * * *", "UTC", Utc(1969, 12, 31, 12), Utc(1970, 1, 1)},  // before the epoch
      {"0 9 * * *", "Europe/Berlin", Utc(2026, 1, 5), Utc(2026, 1, 5, 8)},
      {"0 9 * * *", "Europe/Berlin", Utc(2026, 7, 5), Utc(2026, 7, 5, 7)},
      // Berlin, 2026-03-29: 02:00 CET becomes 03:00 CEST at 01:00 UTC. The
      // gap's times run at its end, once.
      {"30 2 * * *", "Europe/Berlin", Utc(2026, 3, 28, 12), Utc(2026, 3, 29, 1)},
      {"*/15 * * * *", "Europe/Berlin", Utc(2026, 3, 29, 0, 50), Utc(2026, 3, 29, 1)},
      {"*/15 * * * *", "Europe/Berlin", Utc(2026, 3, 29, 1), Utc(2026, 3, 29, 1, 15)},
      {"30 2 * * *", "Europe/Berlin", Utc(2026, 3, 29, 1), Utc(2026, 3, 30, 0, 30)},
      // Berlin, 2026-10-25: 03:00 CEST becomes 02:00 CET at 01:00 UTC. The
      // repeated times run at their first pass only.
      {"30 2 * * *", "Europe/Berlin", Utc(2026, 10, 24, 12), Utc(2026, 10, 25, 0, 30)},
      {"30 2 * * *", "Europe/Berlin", Utc(2026, 10, 25, 0, 30), Utc(2026, 10, 26, 1, 30)},
      {"*/15 * * * *", "Europe/Berlin", Utc(2026, 10, 25, 0, 40), Utc(2026, 10, 25, 0, 45)},
      {"*/15 * * * *", "Europe/Berlin", Utc(2026, 10, 25, 0, 50), Utc(2026, 10, 25, 2)},
      {"*/15 * * * *", "Europe/Berlin", Utc(2026, 10, 25, 1, 10), Utc(2026, 10, 25, 2)},
      // New York, 2026-03-08: 02:00 EST becomes 03:00 EDT at 07:00 UTC.
      {"30 2 * * *", "America/New_York", Utc(2026, 3, 7, 12), Utc(2026, 3, 8, 7)},
      {"0 * * * *", "America/New_York", Utc(2026, 3, 8, 6, 30), Utc(2026, 3, 8, 7)},
      {"0 * * * *", "America/New_York", Utc(2026, 3, 8, 7), Utc(2026, 3, 8, 8)},
      // New York, 2026-11-01: 02:00 EDT becomes 01:00 EST at 06:00 UTC.
      {"30 1 * * *", "America/New_York", Utc(2026, 10, 31, 12), Utc(2026, 11, 1, 5, 30)},
      {"30 1 * * *", "America/New_York", Utc(2026, 11, 1, 5, 30), Utc(2026, 11, 2, 6, 30)},
      {"*/20 * * * *", "America/New_York", Utc(2026, 11, 1, 6, 5), Utc(2026, 11, 1, 7)},
      // Lord Howe, 2026-10-04: 02:00 (+10:30) becomes 02:30 (+11:00) at
      // 15:30 UTC the day before: a gap of half an hour.
      {"15 2 * * *", "Australia/Lord_Howe", Utc(2026, 10, 3), Utc(2026, 10, 3, 15, 30)},
      {"*/10 * * * *", "Australia/Lord_Howe", Utc(2026, 10, 3, 15, 25),
       Utc(2026, 10, 3, 15, 30)},
      {"*/10 * * * *", "Australia/Lord_Howe", Utc(2026, 10, 3, 15, 30),
       Utc(2026, 10, 3, 15, 40)},
      // Lord Howe, 2026-04-05: 02:00 (+11:00) becomes 01:30 (+10:30) at
      // 15:00 UTC the day before: half an hour repeated.
      {"45 1 * * *", "Australia/Lord_Howe", Utc(2026, 4, 4), Utc(2026, 4, 4, 14, 45)},
      {"45 1 * * *", "Australia/Lord_Howe", Utc(2026, 4, 4, 14, 45), Utc(2026, 4, 5, 15, 15)},
      {"*/10 * * * *", "Australia/Lord_Howe", Utc(2026, 4, 4, 15, 5), Utc(2026, 4, 4, 15, 30)},
  };
  for (const auto& c : kCases) {
    // Names the case in a failure message, as all the rows share the same two expectations.
    SCOPED_TRACE(std::string(c.expression) + " in " + c.zone + " from " + Show(c.start));
    // A factory for each case, because the start of its clock is what the case varies.
    ManualTimerFactory factory(c.start);
    CalendarTimer timer(factory);
    timer.Start(Cron(c.expression, c.zone), [] {});
    EXPECT_TRUE(timer.IsRunning());
    EXPECT_EQ(Show(timer.Next()), Show(c.next));
  }
}

// Each run as the callback is told of it, and the wall clock then.
struct Seen {
  std::string local;
  // The instant the run was due, as the timer tells it.
  TimePoint scheduled;
  // Read from the factory's wall clock inside the callback, so that a late run would show as a
  // difference from the scheduled time.
  TimePoint began;
};

TEST(CronScheduleTest, RunsAreToldTheirScheduledTimeAcrossDaylightSavingChanges) {
  // Each row ends exactly on its last expected run: 00:40 UTC plus 50 minutes is 01:30 UTC, 03:30
  // in Berlin. The second row starts at 02:00 CEST itself, which is a match but not strictly after
  // the clock, so its list begins with 02:30.
  const struct {
    const char* expression;
    const char* zone;
    TimePoint start;
    // The wall clock moves by step until length has passed. Each expected run falls on the end of
    // a step, so keep that when adding a row: scheduled and actual time are compared for equality.
    Duration step, length;
    std::vector<std::string> locals;
  } kCases[] = {
      // The gap: 02:00 to 02:45 all run once, at 03:00 CEST.
      {"*/15 * * * *",
       "Europe/Berlin",
       Utc(2026, 3, 29, 0, 40),
       5min,
       50min,
       {"2026-03-29 01:45:00 +3600 w6", "2026-03-29 03:00:00 +7200 w6",
        "2026-03-29 03:15:00 +7200 w6", "2026-03-29 03:30:00 +7200 w6"}},
      // The repeated hour: its first pass runs, the second does not.
      {"*/30 * * * *",
       "Europe/Berlin",
       Utc(2026, 10, 25),
       10min,
       150min,
       {"2026-10-25 02:30:00 +7200 w6", "2026-10-25 03:00:00 +3600 w6",
        "2026-10-25 03:30:00 +3600 w6"}},
      {"*/20 * * * *",
       "Australia/Lord_Howe",
       Utc(2026, 4, 4, 14, 30),
       5min,
       80min,
       {"2026-04-05 01:40:00 +39600 w6", "2026-04-05 02:00:00 +37800 w6",
        "2026-04-05 02:20:00 +37800 w6"}},
      {"0 * * * *",
       "America/New_York",
       Utc(2026, 3, 8, 5, 30),
       15min,
       150min,
       {"2026-03-08 01:00:00 -18000 w6", "2026-03-08 03:00:00 -14400 w6",
        "2026-03-08 04:00:00 -14400 w6"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.expression) + " in " + c.zone + " from " + Show(c.start));
    ManualTimerFactory factory(c.start);
    const auto wall = factory.WallClock();
    CalendarTimer timer(factory);
    std::vector<Seen> seen;
    // Start takes a callback with the run as its argument as well as one without, as used above.
    timer.Start(Cron(c.expression, c.zone), [&](const ScheduledRun& run) {
      seen.push_back({Local(run), run.time, wall->Now()});
    });
    // With a step of 5 minutes and a length of 50 this advances ten times, and the tenth brings
    // the clock to the last expected run.
    for (Duration passed{}; passed < c.length; passed += c.step) factory.Advance(c.step);
    std::vector<std::string> locals;
    for (const Seen& s : seen) {
      locals.push_back(s.local);
      EXPECT_EQ(Show(s.scheduled), Show(s.began));  // on time, on manual time
    }
    // Comparing whole lists also catches a run too many, such as a second pass of the repeated
    // hour, and runs out of order.
    EXPECT_EQ(locals, c.locals);
  }
}

TEST(CronScheduleTest, AfterAJumpTheRunIsToldTheTimeItWasScheduledFor) {
  ManualTimerFactory factory(Utc(2026, 1, 5));
  CalendarTimer timer(factory);
  std::vector<ScheduledRun> runs;
  timer.Start(Cron("0 9 * * *", "Europe/Berlin"),
              [&](const ScheduledRun& run) { runs.push_back(run); });
  // 09:00 in Berlin is 08:00 UTC in January, so the jump passes that time on the 5th, 6th, 7th and
  // 8th, yet the callback is to run once for all of them.
  factory.SetWallClock(Utc(2026, 1, 8, 12));  // past three scheduled times
  // Advancing by nothing lets the run that the jump made due happen without moving the clock
  // further.
  factory.Advance(Duration::zero());
  // This has to be an ASSERT, as the next lines index runs[0].
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(Show(runs[0].time), Show(Utc(2026, 1, 5, 8)));  // the first missed
  EXPECT_EQ(Local(runs[0]), "2026-01-05 09:00:00 +3600 w0");
  // The next run is counted from the clock after the jump, not from the time the late run was
  // told: 08:00 on the 8th is already past, so it is the 9th.
  EXPECT_EQ(Show(timer.Next()), Show(Utc(2026, 1, 9, 8)));

  // A DailySchedule tells its runs too.
  DailySchedule daily;
  daily.hour = 10;
  daily.zone = "America/New_York";
  // Starting again replaces the cron schedule. Otherwise its run at 08:00 UTC on the 9th would
  // fall within the 24 hours below and make three runs.
  timer.Start(daily, [&](const ScheduledRun& run) { runs.push_back(run); });
  // From 12:00 UTC on the 8th to 12:00 on the 9th there is one 10:00 in New York, at 15:00 UTC on
  // the 8th.
  factory.Advance(24h);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(Show(runs[1].time), Show(Utc(2026, 1, 8, 15)));
  EXPECT_EQ(Local(runs[1]), "2026-01-08 10:00:00 -18000 w3");
}

// A wall clock set to either end of the range: from the top, the jump runs
// once and nothing after it; from the bottom, the next run is found.
TEST(CronScheduleTest, AtTheEndsOfTheRangeTheSearchHoldsAndNothingRunsPastTheTop) {
  for (const char* zone : {"UTC", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(zone);
    ManualTimerFactory factory(Utc(2026, 1, 5));
    CalendarTimer timer(factory);
    int runs = 0;
    timer.Start(Cron("0 0 29 2 *", zone), [&] { ++runs; });
    factory.SetWallClock(TimePoint::max());
    factory.Advance(Duration::zero());
    // A further day at the top must not bring a second run.
    factory.Advance(24h);
    EXPECT_EQ(runs, 1);
    // TimePoint::max() stands for no next run, but the timer still counts as running, so Next
    // alone does not tell whether it was stopped.
    EXPECT_EQ(timer.Next(), TimePoint::max());
    EXPECT_TRUE(timer.IsRunning());

    // The clock is set before Start, so the new search begins at the lowest time there is.
    factory.SetWallClock(TimePoint::min());
    timer.Start(Cron("*/5 * * * *", zone), [&] { ++runs; });
    EXPECT_GT(timer.Next(), TimePoint::min());
    // A five-minute schedule has a match within five minutes of any start; the bound leaves one
    // second more.
    EXPECT_LE(timer.Next(), TimePoint::min() + 5min + 1s);
  }
}

TEST(CronScheduleTest, RefusesABadExpressionNamingTheFieldAndTextAndChangesNothing) {
  ManualTimerFactory factory(Utc(2026, 1, 5));
  CalendarTimer timer(factory);
  int runs = 0;
  // This schedule must survive every refusal below. It is due at 09:00 UTC, nine hours after the
  // start.
  timer.Start(Cron("0 9 * * *"), [&] { ++runs; });
  // Messages are compared whole, with the offending text and, for a wrong number of fields, the
  // count in parentheses. "mon-sun" is refused because sun is the lower value, 0. A 30 February is
  // refused here only because the weekday is "*"; with "mon" the first test accepts it, as Mondays
  // still match. The newline follows five stars and four spaces, hence offset 9.
  const struct {
    CronSchedule schedule;
    const char* message;
  } kCases[] = {
      {Cron(""),
       "CronSchedule::expression must be five fields (minute, hour, day of month, month, day of "
       "week), not \"\" (0)"},
      {Cron("* * * *"),
       "CronSchedule::expression must be five fields (minute, hour, day of month, month, day of "
       "week), not \"* * * *\" (4)"},
      {Cron("* * * * * *"),
       "CronSchedule::expression must be five fields (minute, hour, day of month, month, day of "
       "week), not \"* * * * * *\" (6)"},
      {Cron("60 * * * *"), "CronSchedule::expression: minute must be 0 to 59, not \"60\""},
      {Cron("99999999999 * * * *"),
       "CronSchedule::expression: minute must be 0 to 59, not \"99999999999\""},
      {Cron("-1 * * * *"), "CronSchedule::expression: minute must be a number, not \"-1\""},
      {Cron("* 24 * * *"), "CronSchedule::expression: hour must be 0 to 23, not \"24\""},
      {Cron("* * 0 * *"), "CronSchedule::expression: day of month must be 1 to 31, not \"0\""},
      {Cron("* * 32 * *"), "CronSchedule::expression: day of month must be 1 to 31, not \"32\""},
      {Cron("* * * 13 *"), "CronSchedule::expression: month must be 1 to 12, not \"13\""},
      {Cron("* * * foo *"),
       "CronSchedule::expression: month must be a number or a name (jan to dec), not \"foo\""},
      {Cron("* * * mon *"),
       "CronSchedule::expression: month must be a number or a name (jan to dec), not \"mon\""},
      {Cron("* * * * 8"), "CronSchedule::expression: day of week must be 0 to 7, not \"8\""},
      {Cron("* * * * monday"),
       "CronSchedule::expression: day of week must be a number or a name (sun to sat), not "
       "\"monday\""},
      {Cron("* * * * mon-sun"),
       "CronSchedule::expression: day of week must be a range from its lower value to its "
       "higher, not \"mon-sun\""},
      {Cron("5-1 * * * *"),
       "CronSchedule::expression: minute must be a range from its lower value to its higher, not "
       "\"5-1\""},
      {Cron("*/0 * * * *"),
       "CronSchedule::expression: minute must be stepped by 1 to 60, not \"*/0\""},
      {Cron("*/61 * * * *"),
       "CronSchedule::expression: minute must be stepped by 1 to 60, not \"*/61\""},
      {Cron("*/ * * * *"),
       "CronSchedule::expression: minute must be stepped by 1 to 60, not \"*/\""},
      {Cron("5/10 * * * *"),
       "CronSchedule::expression: minute must be \"*\" or a range before a step, not \"5/10\""},
      {Cron("1,,2 * * * *"),
       "CronSchedule::expression: minute must be a list without empty elements, not \"1,,2\""},
      {Cron("1, * * * *"),
       "CronSchedule::expression: minute must be a list without empty elements, not \"1,\""},
      {Cron("1-2-3 * * * *"),
       "CronSchedule::expression: minute must be a number, not \"1-2-3\""},
      {Cron("* * 30 2 *"),
       "CronSchedule::expression: day of month must be a day that a month of \"2\" has, not "
       "\"30\""},
      {Cron("* * 31 apr,6 *"),
       "CronSchedule::expression: day of month must be a day that a month of \"apr,6\" has, not "
       "\"31\""},
      {Cron("* * * * *\n"),
       "CronSchedule::expression must be printable ASCII, spaces and tabs, not a character of "
       "code 10 at offset 9"},
      {Cron("* * * * *", "Mars/Base"),
       "CronSchedule::zone must be a time zone of the time-zone database, not \"Mars/Base\""},
      {Cron("* * * * *", "../UTC"),
       "CronSchedule::zone must be a time zone of the time-zone database, not \"../UTC\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("\"" + c.schedule.expression + "\" in " + c.schedule.zone);
    try {
      // The callback fails the test if a refused schedule was stored after all and comes due in
      // the advance after the loop.
      timer.Start(c.schedule, [] { ADD_FAILURE() << "the refused schedule ran"; });
      // Reached only when Start did not throw. An exception of another type is not caught below
      // and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // Checked after each refusal, so the case that disturbed the pending schedule is the one
    // named.
    EXPECT_EQ(Show(timer.Next()), Show(Utc(2026, 1, 5, 9)));
  }
  factory.Advance(9h);
  EXPECT_EQ(runs, 1);  // the schedule before them
}

#if defined(LUMETH_TIME_TEST_ASIO)
TEST(CronScheduleAsioTest, RunsAtTheEndOfAHalfHourGapOnAnIoContext) {
  asio::io_context context;
  // Half a second before Lord Howe's clocks go from 02:00 to 02:30.
  const TimePoint gap = Utc(2026, 10, 3, 15, 30);
  // The last argument is the distance from the real time now to half a second before the gap, so
  // the test waits about that long and not for the actual date.
  Scheduling::CalendarTesting::ShiftedFactory factory(context,
                                                      gap - 500ms - SystemClock().Now());
  // Taken from the shifted factory, so that its readings can be compared with the gap.
  const auto wall = factory.CreateSystemClock();
  CalendarTimer timer(factory);
  std::vector<ScheduledRun> runs;
  TimePoint began;
  timer.Start(Cron("*/10 * * * *", "Australia/Lord_Howe"), [&](const ScheduledRun& run) {
    runs.push_back(run);
    began = wall->Now();
    // Ends run_for after the first run; the schedule would otherwise keep the context busy until
    // the limit.
    context.stop();
  });
  // The times 02:00, 02:10 and 02:20 fall in the gap and 02:30 is its end, so all four make a
  // single run there.
  EXPECT_EQ(Show(timer.Next()), Show(gap));
  // The callback runs on this thread inside this call, so runs and began need no lock. The 30
  // seconds are only a limit for when no run comes.
  context.run_for(std::chrono::seconds(30));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(Show(runs[0].time), Show(gap));
  EXPECT_EQ(Local(runs[0]), "2026-10-04 02:30:00 +39600 w6");
  // Real timers may fire late, so unlike on manual time only an early run is an error.
  EXPECT_GE(began, gap);
  EXPECT_EQ(Show(timer.Next()), Show(gap + 10min));
}
#endif

}  // namespace
