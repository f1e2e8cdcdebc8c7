// The scheduling timers on the Asio timers with every allocation of a Start
// made to fail in turn: a failed Start comes out as std::bad_alloc and
// changes nothing (the timing it was to replace still fires), and nothing
// leaks.

#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Scheduling.h>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <new>

#include "CountingNew.h"

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Asio::AsioTimerFactory;
using namespace std::chrono_literals;
namespace Allocations = LumethTest::Allocations;

TEST(SchedulingAllocationTest, AFailedStartOfAOneShotTimerChangesNothing) {
  for (std::int64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    const std::int64_t outstanding = Allocations::Outstanding();
    int first = 0;
    int second = 0;
    bool accepted = false;
    bool failed = false;
    {
      asio::io_context context;
      AsioTimerFactory factory(context);
      Scheduling::OneShotTimer timeout(factory);
      timeout.Start(2ms, [&] { ++first; });
      Allocations::FailAt(fail_at);
      try {
        timeout.Start(1ms, [&] { ++second; });
        accepted = true;
      } catch (const std::bad_alloc&) {
      }
      failed = Allocations::Failed();
      Allocations::FailAt(0);
      EXPECT_TRUE(timeout.IsRunning());
      context.run();  // until the one timing left has fired
      EXPECT_FALSE(timeout.IsRunning());
    }
    EXPECT_EQ(accepted, !failed);
    EXPECT_EQ(first, accepted ? 0 : 1);
    EXPECT_EQ(second, accepted ? 1 : 0);
    EXPECT_EQ(Allocations::Outstanding(), outstanding);
    if (!failed) break;
  }
}

TEST(SchedulingAllocationTest, AFailedStartOfARepeatingTimerChangesNothing) {
  for (std::int64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    const std::int64_t outstanding = Allocations::Outstanding();
    int first = 0;
    int second = 0;
    bool accepted = false;
    bool failed = false;
    {
      asio::io_context context;
      AsioTimerFactory factory(context);
      Scheduling::RepeatingTimer timer(factory);
      timer.Start(1ms, [&] {
        if (++first == 3) timer.Stop();
      });
      Allocations::FailAt(fail_at);
      try {
        timer.Start(1ms, [&] {
          if (++second == 2) timer.Stop();
        });
        accepted = true;
      } catch (const std::bad_alloc&) {
      }
      failed = Allocations::Failed();
      Allocations::FailAt(0);
      EXPECT_TRUE(timer.IsRunning());
      context.run();  // until the ticks stop themselves
    }
    EXPECT_EQ(accepted, !failed);
    EXPECT_EQ(first, accepted ? 0 : 3);
    EXPECT_EQ(second, accepted ? 2 : 0);
    EXPECT_EQ(Allocations::Outstanding(), outstanding);
    if (!failed) break;
  }
}

}  // namespace
