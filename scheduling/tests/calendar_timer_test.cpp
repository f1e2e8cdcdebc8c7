// CalendarTimer on manual time: the next run in UTC, Europe/Berlin and
// America/New_York, runs across both daylight-saving changes, weekdays,
// wall-clock jumps both ways, refused schedules and control from inside a
// run; and one run on an io_context, across a gap.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include "CalendarTesting.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClaimingTimer.h"
#include "DroppingFactories.h"

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/SystemClock.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <thread>
#endif

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::CalendarTimer;
using Lumeth::Time::Scheduling::DailySchedule;
using Lumeth::Time::Testing::ManualTimerFactory;
using namespace std::chrono_literals;
using Lumeth::Time::Scheduling::CalendarTesting::Show;
using Lumeth::Time::Scheduling::CalendarTesting::Utc;
#if defined(LUMETH_TIME_TEST_ASIO)
using Lumeth::Time::Scheduling::CalendarTesting::ShiftedFactory;
#endif

DailySchedule At(const char* zone, int hour, int minute, int second = 0,
                 std::uint8_t weekdays = 0x7F) {
  DailySchedule schedule;
  schedule.hour = hour;
  schedule.minute = minute;
  schedule.second = second;
  schedule.zone = zone;
  schedule.weekdays = weekdays;
  return schedule;
}

// A CalendarTimer on manual time that records the wall clock at each run.
class CalendarTimerTest : public ::testing::Test {
 protected:
  void Begin(TimePoint start, const DailySchedule& schedule) {
    factory_ = std::make_unique<ManualTimerFactory>(start);
    wall_ = factory_->WallClock();
    timer_ = std::make_unique<CalendarTimer>(*factory_);
    timer_->Start(schedule, [this] { runs_.push_back(wall_->Now()); });
  }
  // Moves both clocks on in steps of an hour.
  void AdvanceHours(int hours) {
    for (int i = 0; i < hours; ++i) factory_->Advance(1h);
  }

  std::unique_ptr<ManualTimerFactory> factory_;
  std::shared_ptr<Testing::ManualClock> wall_;
  std::unique_ptr<CalendarTimer> timer_;
  std::vector<TimePoint> runs_;
};

TEST_F(CalendarTimerTest, NextIsTheFirstScheduledTimeStrictlyAfterTheClock) {
  const struct {
    const char* zone;
    int hour, minute, second;
    std::uint8_t weekdays;
    TimePoint start, next;
  } kCases[] = {
      {"UTC", 9, 0, 0, 0x7F, Utc(2026, 1, 5, 8), Utc(2026, 1, 5, 9)},
      {"UTC", 9, 0, 0, 0x7F, Utc(2026, 1, 5, 9), Utc(2026, 1, 6, 9)},  // not at the very time
      {"UTC", 9, 0, 0, 0x7F, Utc(2026, 1, 5, 9) + 1us, Utc(2026, 1, 6, 9)},
      {"UTC", 9, 0, 0, 0x7F, Utc(2026, 1, 5, 9) - 1us, Utc(2026, 1, 5, 9)},
      {"UTC", 0, 0, 0, 0x7F, Utc(2026, 12, 31, 23, 59, 59), Utc(2027, 1, 1)},
      {"UTC", 23, 59, 59, 0x7F, Utc(2028, 2, 28, 23, 59, 59), Utc(2028, 2, 29, 23, 59, 59)},
      {"UTC", 9, 0, 0, 0x7F, Utc(1969, 12, 31, 12) + 500ms,
       Utc(1970, 1, 1, 9)},  // before the epoch
      {"UTC", 9, 0, 0, 0x7F, Utc(1969, 12, 31, 9) - 500ms, Utc(1969, 12, 31, 9)},
      {"UTC", 9, 0, 0, 0x1F, Utc(2026, 1, 9, 10), Utc(2026, 1, 12, 9)},  // Friday: on to Monday
      {"UTC", 9, 0, 0, 0x40, Utc(2026, 1, 5, 10), Utc(2026, 1, 11, 9)},  // Sundays only
      {"Europe/Berlin", 9, 0, 0, 0x7F, Utc(2026, 1, 5), Utc(2026, 1, 5, 8)},
      {"Europe/Berlin", 9, 0, 0, 0x7F, Utc(2026, 7, 5), Utc(2026, 7, 5, 7)},
      // Mondays at 00:30 in Berlin: Sunday 23:30 in UTC.
      {"Europe/Berlin", 0, 30, 0, 0x01, Utc(2026, 1, 4), Utc(2026, 1, 4, 23, 30)},
      // 02:30 does not exist on 2026-03-29: the first instant after the gap.
      {"Europe/Berlin", 2, 30, 0, 0x7F, Utc(2026, 3, 28, 12), Utc(2026, 3, 29, 1)},
      {"Europe/Berlin", 2, 0, 0, 0x7F, Utc(2026, 3, 28, 12), Utc(2026, 3, 29, 1)},
      {"Europe/Berlin", 3, 0, 0, 0x7F, Utc(2026, 3, 28, 12), Utc(2026, 3, 29, 1)},
      // 02:30 twice on 2026-10-25: the first, and after it the next day.
      {"Europe/Berlin", 2, 30, 0, 0x7F, Utc(2026, 10, 24, 12), Utc(2026, 10, 25, 0, 30)},
      {"Europe/Berlin", 2, 30, 0, 0x7F, Utc(2026, 10, 25, 0, 30), Utc(2026, 10, 26, 1, 30)},
      {"Europe/Berlin", 2, 30, 0, 0x7F, Utc(2026, 10, 25, 0, 45), Utc(2026, 10, 26, 1, 30)},
      {"America/New_York", 12, 0, 0, 0x7F, Utc(2026, 7, 4), Utc(2026, 7, 4, 16)},
      {"America/New_York", 2, 15, 0, 0x7F, Utc(2026, 3, 7, 12), Utc(2026, 3, 8, 7)},
      {"America/New_York", 1, 30, 0, 0x7F, Utc(2026, 10, 31, 12), Utc(2026, 11, 1, 5, 30)},
      {"America/New_York", 1, 30, 0, 0x7F, Utc(2026, 11, 1, 5, 30), Utc(2026, 11, 2, 6, 30)},
      {"America/New_York", 1, 30, 0, 0x7F, Utc(2026, 11, 1, 6), Utc(2026, 11, 2, 6, 30)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.hour) + ":" +
                 std::to_string(c.minute) + ":" + std::to_string(c.second) + " from " +
                 Show(c.start));
    Begin(c.start, At(c.zone, c.hour, c.minute, c.second, c.weekdays));
    EXPECT_TRUE(timer_->IsRunning());
    EXPECT_EQ(Show(timer_->Next()), Show(c.next));
  }
}

TEST_F(CalendarTimerTest, RunsOnceADayAcrossBothDaylightSavingChanges) {
  const struct {
    const char* zone;
    int hour, minute;
    TimePoint start;
    int hours;
    std::vector<TimePoint> runs;
  } kCases[] = {
      {"Europe/Berlin",
       2,
       30,
       Utc(2026, 3, 27, 12),
       4 * 24,
       {Utc(2026, 3, 28, 1, 30), Utc(2026, 3, 29, 1), Utc(2026, 3, 30, 0, 30),
        Utc(2026, 3, 31, 0, 30)}},
      {"Europe/Berlin",
       2,
       30,
       Utc(2026, 10, 24),
       3 * 24,
       {Utc(2026, 10, 24, 0, 30), Utc(2026, 10, 25, 0, 30), Utc(2026, 10, 26, 1, 30)}},
      {"America/New_York",
       2,
       15,
       Utc(2026, 3, 6, 12),
       4 * 24,
       {Utc(2026, 3, 7, 7, 15), Utc(2026, 3, 8, 7), Utc(2026, 3, 9, 6, 15),
        Utc(2026, 3, 10, 6, 15)}},
      {"America/New_York",
       1,
       30,
       Utc(2026, 10, 31),
       3 * 24,
       {Utc(2026, 10, 31, 5, 30), Utc(2026, 11, 1, 5, 30), Utc(2026, 11, 2, 6, 30)}},
      {"UTC",
       2,
       30,
       Utc(2026, 3, 28),
       2 * 24,
       {Utc(2026, 3, 28, 2, 30), Utc(2026, 3, 29, 2, 30)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " from " + Show(c.start));
    runs_.clear();
    Begin(c.start, At(c.zone, c.hour, c.minute));
    AdvanceHours(c.hours);
    ASSERT_EQ(runs_.size(), c.runs.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i)
      EXPECT_EQ(Show(runs_[i]), Show(c.runs[i])) << i;
  }
}

TEST_F(CalendarTimerTest, RunsOnlyOnItsWeekdaysOfTheLocalDate) {
  const auto days = [](std::vector<unsigned> january, int hour, int minute) {
    std::vector<TimePoint> at;
    for (const unsigned day : january) at.push_back(Utc(2026, 1, day, hour, minute));
    return at;
  };
  const struct {
    const char* zone;
    int hour, minute;
    std::uint8_t weekdays;
    std::vector<TimePoint> runs;  // from Sunday 2026-01-04 00:00 UTC, for 14 days
  } kCases[] = {
      {"UTC", 9, 0, 0x1F, days({5, 6, 7, 8, 9, 12, 13, 14, 15, 16}, 9, 0)},
      {"UTC", 9, 0, 0x60, days({4, 10, 11, 17}, 9, 0)},
      {"Europe/Berlin", 9, 0, 0x12, days({6, 9, 13, 16}, 8, 0)},  // Tuesdays and Fridays
      // Monday 00:30 in Berlin is Sunday 23:30 in UTC.
      {"Europe/Berlin", 0, 30, 0x01, days({4, 11}, 23, 30)},
      {"America/New_York", 21, 0, 0x40, days({5, 12}, 2, 0)},  // Sunday evenings
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " weekdays " + std::to_string(c.weekdays));
    runs_.clear();
    Begin(Utc(2026, 1, 4), At(c.zone, c.hour, c.minute, 0, c.weekdays));
    AdvanceHours(14 * 24);
    ASSERT_EQ(runs_.size(), c.runs.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i)
      EXPECT_EQ(Show(runs_[i]), Show(c.runs[i])) << i;
  }
}

TEST_F(CalendarTimerTest, AJumpForwardPastScheduledTimesRunsOnceAtTheJump) {
  Begin(Utc(2026, 1, 5), At("Europe/Berlin", 9, 0));  // 08:00 UTC
  factory_->SetWallClock(Utc(2026, 1, 8, 12));        // past three scheduled times
  EXPECT_TRUE(runs_.empty());                         // noticed at the next Advance
  factory_->Advance(Duration::zero());
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(Show(runs_[0]), Show(Utc(2026, 1, 8, 12)));
  EXPECT_EQ(Show(timer_->Next()), Show(Utc(2026, 1, 9, 8)));  // from the new time on
  AdvanceHours(19);
  EXPECT_EQ(runs_.size(), 1u);
  factory_->Advance(1h);
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(Show(runs_[1]), Show(Utc(2026, 1, 9, 8)));
}

TEST_F(CalendarTimerTest, AJumpBackNeverRepeatsARunAndWaitsForTheScheduledTime) {
  Begin(Utc(2026, 1, 5, 7), At("America/New_York", 9, 0));  // 14:00 UTC
  AdvanceHours(7);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(Show(runs_[0]), Show(Utc(2026, 1, 5, 14)));

  // Back to before the run just made: it is not made again.
  factory_->SetWallClock(Utc(2026, 1, 5, 13, 30));
  AdvanceHours(2);
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_EQ(Show(timer_->Next()), Show(Utc(2026, 1, 6, 14)));

  // Back two days while waiting: the next run waits for its own time,
  // past the scheduled times the clock now crosses again.
  factory_->SetWallClock(Utc(2026, 1, 4, 12));
  AdvanceHours(49);  // 2026-01-06 13:00
  EXPECT_EQ(runs_.size(), 1u);
  factory_->Advance(1h);
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(Show(runs_[1]), Show(Utc(2026, 1, 6, 14)));
  EXPECT_EQ(Show(timer_->Next()), Show(Utc(2026, 1, 7, 14)));
}

// A wall clock set to the top of the range: the jump runs once, and the
// schedule's next time lies beyond the range, so nothing runs after it,
// however often time moves; started there, it never runs.
TEST_F(CalendarTimerTest, AtTheTopOfTheRangeNothingRunsAgain) {
  Begin(Utc(2026, 1, 5), At("UTC", 9, 0));
  factory_->SetWallClock(TimePoint::max());
  EXPECT_NO_THROW(factory_->Advance(Duration::zero()));
  EXPECT_NO_THROW(factory_->Advance(1h));
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_EQ(timer_->Next(), TimePoint::max());

  timer_->Start(At("Europe/Berlin", 0, 0), [this] { runs_.push_back(wall_->Now()); });
  EXPECT_NO_THROW(factory_->Advance(1h));
  EXPECT_NO_THROW(while (factory_->AdvanceToNext()){});
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_TRUE(timer_->IsRunning());
  EXPECT_EQ(timer_->Next(), TimePoint::max());
}

TEST_F(CalendarTimerTest, RefusesAFieldOutOfRangeOrAnUnknownZoneNamingItAndChangesNothing) {
  Begin(Utc(2026, 1, 5), At("UTC", 9, 0));
  const struct {
    DailySchedule schedule;
    const char* field;
  } kCases[] = {
      {At("UTC", -1, 0), "DailySchedule::hour"},
      {At("UTC", 24, 0), "DailySchedule::hour"},
      {At("UTC", 0, -1), "DailySchedule::minute"},
      {At("UTC", 0, 60), "DailySchedule::minute"},
      {At("UTC", 0, 0, -1), "DailySchedule::second"},
      {At("UTC", 0, 0, 60), "DailySchedule::second"},  // no leap second
      {At("UTC", 0, 0, 0, 0x00), "DailySchedule::weekdays"},
      {At("UTC", 0, 0, 0, 0x80), "DailySchedule::weekdays"},
      {At("UTC", 0, 0, 0, 0xFF), "DailySchedule::weekdays"},
      {At("Mars/Olympus_Mons", 0, 0), "DailySchedule::zone"},
      {At("", 0, 0), "DailySchedule::zone"},
      {At("Europe/Berlin/", 0, 0), "DailySchedule::zone"},
      {At("/usr/share/zoneinfo/UTC", 0, 0), "DailySchedule::zone"},
      {At("../zoneinfo/UTC", 0, 0), "DailySchedule::zone"},
      {At("Europe/../UTC", 0, 0), "DailySchedule::zone"},
      {At("file:UTC", 0, 0), "DailySchedule::zone"},
      {At("Europe Berlin", 0, 0), "DailySchedule::zone"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field + (" \"" + c.schedule.zone + "\""));
    try {
      timer_->Start(c.schedule, [] { ADD_FAILURE() << "the refused schedule ran"; });
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
    }
    EXPECT_TRUE(timer_->IsRunning());
    EXPECT_EQ(Show(timer_->Next()), Show(Utc(2026, 1, 5, 9)));
  }
  AdvanceHours(9);
  EXPECT_EQ(runs_.size(), 1u);  // the schedule before them
}

// A refused name leaves nothing behind: once the database has the zone, the
// same name is accepted (and refusing ever new names keeps nothing).
TEST_F(CalendarTimerTest, AZoneRefusedWhileTheDatabaseLacksItIsAcceptedOnceItIsThere) {
  Begin(Utc(2026, 1, 5), At("UTC", 9, 0));
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("lumeth-calendar-tzdir-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "Test");
  const char* const previous = std::getenv("TZDIR");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TZDIR", folder.c_str(), 1);
  EXPECT_THROW(timer_->Start(At("Test/Later", 9, 0), [] {}), std::invalid_argument);
  EXPECT_THROW(timer_->Start(At("Test", 9, 0), [] {}), std::invalid_argument);  // a folder
  std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Berlin", folder / "Test" / "Later");
  EXPECT_NO_THROW(timer_->Start(At("Test/Later", 9, 0), [] {}));
  EXPECT_EQ(Show(timer_->Next()), Show(Utc(2026, 1, 5, 8)));
  if (previous != nullptr) {
    ::setenv("TZDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TZDIR");
  }
  std::filesystem::remove_all(folder);
}

TEST_F(CalendarTimerTest, StopsRestartsAndIsDestroyedFromInsideARun) {
  Begin(Utc(2026, 1, 5), At("UTC", 1, 0));
  int second_runs = 0;
  bool restarted = false;
  timer_->Start(At("UTC", 1, 0), [&] {
    runs_.push_back(wall_->Now());
    if (!restarted) {
      restarted = true;
      timer_->Start(At("Europe/Berlin", 2, 0), [&] {
        ++second_runs;
        if (second_runs == 2) timer_->Stop();
      });
    }
  });
  AdvanceHours(4 * 24);
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_EQ(second_runs, 2);
  EXPECT_FALSE(timer_->IsRunning());
  EXPECT_EQ(timer_->Next(), TimePoint::max());
  EXPECT_EQ(factory_->Pending(), 0u);

  int runs = 0;
  timer_->Start(At("UTC", 0, 0), [&] {
    ++runs;
    timer_.reset();
  });
  AdvanceHours(3 * 24);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(timer_, nullptr);
  EXPECT_EQ(factory_->Pending(), 0u);
}

// TimePoint::max() is 04:00:54.775807 UTC on 10 January 294247: a
// schedule whose next time lies beyond it never runs, also once the clock
// reaches the end of the range (where a timing for TimePoint::max() would
// fall due again and again).
TEST_F(CalendarTimerTest, NeverRunsWhenTheNextTimeLiesBeyondTheRange) {
  Begin(TimePoint::max() - 1h, At("UTC", 9, 0));
  EXPECT_TRUE(timer_->IsRunning());
  EXPECT_EQ(timer_->Next(), TimePoint::max());
  int runs = 0;
  timer_->Start(At("UTC", 9, 0), [&] {
    if (++runs == 10) timer_->Stop();  // ends the test if it runs on
  });
  factory_->Advance(2h);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(timer_->IsRunning());
  EXPECT_EQ(factory_->Pending(), 0u);

  // 03:00:00 still fits: it runs once, and after it nothing is left.
  runs = 0;
  factory_->SetWallClock(TimePoint::max() - 2h);
  timer_->Start(At("UTC", 3, 0), [&] { ++runs; });
  EXPECT_EQ(Show(timer_->Next()), Show(TimePoint::max() - 54775807us - 1h));
  factory_->SetWallClock(TimePoint::max());
  factory_->Advance(Duration::zero());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(timer_->Next(), TimePoint::max());
  EXPECT_EQ(factory_->Pending(), 0u);
}

TEST_F(CalendarTimerTest, AnExceptionFromARunComesOutOfAdvanceAndTheScheduleGoesOn) {
  Begin(Utc(2026, 1, 5), At("UTC", 9, 0));
  int runs = 0;
  timer_->Start(At("UTC", 9, 0), [&] {
    if (++runs == 1) throw std::runtime_error("the job failed");
  });
  EXPECT_THROW(AdvanceHours(10), std::runtime_error);
  EXPECT_EQ(Show(timer_->Next()), Show(Utc(2026, 1, 6, 9)));
  AdvanceHours(24);
  EXPECT_EQ(runs, 2);
}

class ClaimingFactory final : public Factory {
 public:
  std::shared_ptr<ISystemClock> CreateSystemClock() override { return wall; }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(const std::shared_ptr<IClock>&) override {
    return timer;
  }
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return nullptr; }
  std::shared_ptr<Testing::ManualClock> wall =
      std::make_shared<Testing::ManualClock>(Utc(2026, 1, 5));
  std::shared_ptr<ClaimingTimer> timer = std::make_shared<ClaimingTimer>();
};

TEST(CalendarTimerClaimTest, AnExpiryThatLostToStopOrANewStartNeverRuns) {
  ClaimingFactory factory;
  std::vector<int> runs;
  CalendarTimer timer(factory);
  timer.Start(At("UTC", 9, 0), [&] { runs.push_back(1); });
  factory.wall->Set(Utc(2026, 1, 5, 9));
  FinishHandler claimed = factory.timer->Claim();  // the loop took it
  timer.Stop();                                    // Cancel loses
  claimed(ITimer::FinishReason::Expired);          // and then it runs
  EXPECT_TRUE(runs.empty());

  timer.Start(At("UTC", 10, 0), [&] { runs.push_back(2); });
  factory.wall->Set(Utc(2026, 1, 5, 10));
  claimed = factory.timer->Claim();
  timer.Start(At("UTC", 11, 0), [&] { runs.push_back(3); });
  claimed(ITimer::FinishReason::Expired);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(Show(timer.Next()), Show(Utc(2026, 1, 5, 11)));

  factory.wall->Set(Utc(2026, 1, 5, 11));
  factory.timer->Claim()(ITimer::FinishReason::Expired);  // the current one runs
  EXPECT_EQ(runs, std::vector<int>({3}));
  EXPECT_EQ(Show(timer.Next()), Show(Utc(2026, 1, 6, 11)));
  factory.timer->Claim()(ITimer::FinishReason::Cancelled);  // nothing for a cancellation
  EXPECT_EQ(runs, std::vector<int>({3}));
}


TEST(CalendarTimerClaimTest, AFailureToStartATimingChangesNothingInStartAndStopsAnExpiry) {
  ClaimingFactory factory;
  int runs = 0;
  CalendarTimer timer(factory);
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = captured;
  timer.Start(At("UTC", 9, 0), [&runs, captured] { ++runs; });
  captured.reset();
  const TimePoint next = timer.Next();
  FinishHandler first = factory.timer->Claim();

  // From Start: the schedule that was running goes on, its callback kept.
  factory.timer->fail = true;
  EXPECT_THROW(timer.Start(At("UTC", 10, 0), [&] { runs += 100; }), std::bad_alloc);
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(timer.Next(), next);
  EXPECT_FALSE(watch.expired());
  factory.timer->fail = false;
  factory.wall->Set(next);
  first(ITimer::FinishReason::Expired);
  EXPECT_EQ(runs, 1);
  timer.Stop();
  EXPECT_TRUE(watch.expired());

  // From an expiry: the exception comes out of the handler, the run that
  // fell due is not made, and the timer stops.
  runs = 0;
  timer.Start(At("UTC", 9, 0), [&] { ++runs; });
  factory.wall->Set(Utc(2026, 1, 5, 9));
  FinishHandler due = factory.timer->Claim();
  factory.timer->fail = true;
  EXPECT_THROW(due(ITimer::FinishReason::Expired), std::bad_alloc);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(timer.Next(), TimePoint::max());
}

// A timer on `factory` with a schedule running and one never started,
// before and after `drop` makes the module drop every timing without
// finishing it: a timer whose timing was dropped, or whose module drops
// what it starts, can never run, and says so; a Start then leaves it so.
void ExpectDroppedTimingsNotRunning(Factory& factory, const std::function<void()>& drop) {
  int runs = 0;
  CalendarTimer started(factory);
  CalendarTimer never(factory);
  started.Start(At("UTC", 12, 0), [&] { ++runs; });
  EXPECT_TRUE(started.IsRunning());
  drop();
  for (CalendarTimer* timer : {&started, &never}) {
    SCOPED_TRACE(timer == &started ? "started" : "never started");
    EXPECT_FALSE(timer->IsRunning());
    EXPECT_EQ(timer->Next(), TimePoint::max());
    timer->Start(At("Europe/Berlin", 3, 0), [&] { ++runs; });
    EXPECT_FALSE(timer->IsRunning());
    EXPECT_EQ(timer->Next(), TimePoint::max());
    timer->Stop();
    EXPECT_FALSE(timer->IsRunning());
  }
  EXPECT_EQ(runs, 0);
}

TEST(CalendarTimerClaimTest, ATimingItsModuleDroppedIsNotRunning) {
  ForEachDroppingFactory(ExpectDroppedTimingsNotRunning);
}

#if defined(LUMETH_TIME_TEST_ASIO)
TEST(CalendarTimerAsioTest, RunsAtTheEndOfADaylightSavingGapOnAnIoContext) {
  asio::io_context context;
  // Half a second before the clocks in Berlin go from 02:00 to 03:00.
  const Duration shift = Utc(2026, 3, 29, 1) - 500ms - SystemClock().Now();
  ShiftedFactory factory(context, shift);
  const auto wall = factory.CreateSystemClock();
  CalendarTimer timer(factory);
  std::vector<TimePoint> runs;
  timer.Start(At("Europe/Berlin", 2, 30), [&] {
    runs.push_back(wall->Now());
    context.stop();
  });
  EXPECT_EQ(Show(timer.Next()), Show(Utc(2026, 3, 29, 1)));
  context.run_for(std::chrono::seconds(30));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_GE(runs[0], Utc(2026, 3, 29, 1));
  EXPECT_EQ(Show(timer.Next()), Show(Utc(2026, 3, 30, 0, 30)));
}

TEST(CalendarTimerAsioTest, NoRunBeginsOnceStopHasReturnedOnAnIoContextOfFourThreads) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
  {
    // The timers fall due 100 ms from now, while they are being stopped.
    ShiftedFactory factory(context, Utc(2026, 1, 5, 9) - 100ms - SystemClock().Now());
    constexpr int kTimers = 16;
    std::atomic<bool> stopped[kTimers] = {};
    std::atomic<int> late{0};
    std::vector<std::unique_ptr<CalendarTimer>> timers;
    for (int i = 0; i < kTimers; ++i) {
      timers.push_back(std::make_unique<CalendarTimer>(factory));
      timers.back()->Start(At("UTC", 9, 0), [&stopped, &late, i] {
        if (stopped[i]) ++late;
      });
    }
    for (int i = 0; i < kTimers; ++i) {
      std::this_thread::sleep_for(10ms);
      timers[static_cast<std::size_t>(i)]->Stop();
      stopped[i] = true;
    }
    EXPECT_EQ(late, 0);
  }  // the timers go while the loop runs
  work.reset();
  for (auto& thread : threads) thread.join();
}
#endif

}  // namespace
