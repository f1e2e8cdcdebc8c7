// Not in the build: a fault in OneShotTimer.cpp, for its owner. A
// Restart(Duration) that must start a timing (its deadline comes before the
// pending one) publishes the new delay before the module's Start; a
// lock-free Restart() made meanwhile moves the pending timing with that
// delay, and when the module's Start then fails, the delay is put back but
// the move stays: the timer ends with a deadline that no order of the two
// calls gives (the failed call must change nothing).

#include <Lumeth/Time/Scheduling.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "ScriptedFactory.h"

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::OneShotTimer;

TEST(OneShotTimerDeadlineTest, ARestartDuringAFailedRestartWithADelayUsesTheKeptDelay) {
  LumethTest::ScriptedFactory factory;
  OneShotTimer timer(factory);
  int fired = 0;
  timer.Start(Duration(10), [&] { ++fired; });
  const TimePoint start = timer.Deadline() - Duration(10);
  factory.manual.Advance(Duration(8));
  // Inside the module's Start of Restart(Duration(1)), which then fails: a
  // Restart() as another thread would make it, the lock released.
  factory.script.before_accept = [&] { timer.Restart(); };
  factory.script.fail_next = true;
  EXPECT_THROW(timer.Restart(Duration(1)), std::runtime_error);
  // Either order of the two calls leaves the delay 10, counted from 8.
  EXPECT_EQ(timer.Deadline(), start + Duration(18));
  timer.Restart();
  EXPECT_EQ(timer.Deadline(), start + Duration(18));
}

}  // namespace
