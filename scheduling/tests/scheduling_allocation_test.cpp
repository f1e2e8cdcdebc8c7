// The scheduling timers and the coroutine waits on the Asio timers with
// every allocation of a Start (or of a co_await) made to fail in turn: a
// failed Start comes out as std::bad_alloc and changes nothing (the timing
// it was to replace still fires), a failed wait comes out of the co_await
// with nothing started, and nothing leaks.

#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "CountingNew.h"
#include "EagerTask.h"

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

// A timer made on a SharedTimer allocates its own state and nothing of the
// module (the shared timer's room for restarts grows in chunks, the first
// with the first timer); restarting its pending timeout allocates nothing
// at all.
TEST(SchedulingAllocationTest, ATimerOnASharedTimerAllocatesItsStateOnly) {
  asio::io_context context;
  AsioTimerFactory factory(context);
  const Scheduling::SharedTimer shared(factory);
  const Scheduling::OneShotTimer first(shared);
  std::int64_t before = Allocations::Count();
  Scheduling::OneShotTimer timeout(shared);
  Scheduling::RepeatingTimer ticking(shared);
  EXPECT_EQ(Allocations::Count() - before, 2);
  int fired = 0;
  timeout.Start(1h, [&] { ++fired; });
  before = Allocations::Count();
  for (int i = 0; i < 1000; ++i) timeout.Restart();
  EXPECT_EQ(Allocations::Count(), before);
  timeout.Stop();
  context.run();
  EXPECT_EQ(fired, 0);
}

// Once a timer on a SharedTimer exists, its Starts with a callback small
// enough to be held in place allocate nothing: not for the callback, which
// the state holds, nor for the queue (the module's timing already waits for
// an earlier deadline), whether the callback is new or replaces one, and
// whether it fires or is stopped.
TEST(SchedulingAllocationTest, StartsOfTimersOnASharedTimerAllocateNothing) {
  Testing::ManualTimerFactory factory;
  const Scheduling::SharedTimer shared(factory);
  Scheduling::OneShotTimer earliest(shared);
  Scheduling::OneShotTimer timeout(shared);
  Scheduling::RepeatingTimer ticking(shared);
  int fired = 0;
  int ticks = 0;
  earliest.Start(Duration(1), [&fired] { ++fired; });
  const std::int64_t before = Allocations::Count();
  for (int round = 0; round < 3; ++round) {
    timeout.Start(Duration(1'000), [&fired] { ++fired; });
    timeout.Start(Duration(2'000), [&fired] { fired += 2; });
    timeout.Restart(Duration(3'000));
    ticking.Start(Duration(1'000), [&ticks] { ++ticks; });
    ticking.Stop();
    ticking.Start(Scheduling::RepeatOptions{Duration(1'000)},
                  [&ticks](const Scheduling::Tick&) { ++ticks; });
  }
  timeout.Stop();
  EXPECT_EQ(Allocations::Count(), before);
  factory.Advance(Duration(1'000));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(ticks, 1);
  ticking.Stop();
}

// A OneShotTimer made on a SharedTimer allocates its state, and, when more
// timers are on the shared timer than ever before, now and then a block of
// room for the restarts of the next ones, in blocks growing in size: a
// few for a hundred timers. Once that room is there, timers made in place
// of destroyed ones allocate their state alone.
TEST(SchedulingAllocationTest, TimersOnASharedTimerAllocateTheirStateAndNowAndThenRoom) {
  asio::io_context context;
  AsioTimerFactory factory(context);
  const Scheduling::SharedTimer shared(factory);
  std::array<std::optional<Scheduling::OneShotTimer>, 100> timers;
  std::int64_t room = 0;  // the blocks beyond the states
  for (std::size_t i = 0; i < timers.size(); ++i) {
    const std::int64_t before = Allocations::Count();
    timers[i].emplace(shared);
    room += Allocations::Count() - before - 1;
  }
  EXPECT_GT(room, 0);
  EXPECT_LE(room, 8);
  for (auto& timer : timers) timer.reset();
  for (std::size_t i = 0; i < timers.size(); ++i) {
    SCOPED_TRACE(i);
    const std::int64_t before = Allocations::Count();
    timers[timers.size() - 1 - i].emplace(shared);
    EXPECT_EQ(Allocations::Count() - before, 1);
  }
}

// Ticks and firings of the timers on a SharedTimer allocate nothing but the
// queue's one module timing, started once per wake, however many timers a
// wake delivers (manual time: every timer due at each moment).
TEST(SchedulingAllocationTest, TicksAndFiringsOnASharedTimerAllocateOnlyTheQueuesTiming) {
  Testing::ManualTimerFactory factory;
  const Scheduling::SharedTimer shared(factory);
  constexpr int kTimers = 100;
  constexpr int kMoments = 50;
  std::vector<std::unique_ptr<Scheduling::RepeatingTimer>> ticking;
  std::vector<std::unique_ptr<Scheduling::OneShotTimer>> firing;
  int ticks = 0;
  int fired = 0;
  for (int i = 0; i < kTimers; ++i) {
    ticking.push_back(std::make_unique<Scheduling::RepeatingTimer>(shared));
    ticking.back()->Start(Duration(10), [&ticks] { ++ticks; });
    firing.push_back(std::make_unique<Scheduling::OneShotTimer>(shared));
    firing.back()->Start(Duration(10 * kMoments), [&fired] { ++fired; });
  }
  // The module's allocations for one timing of the queue, started and run.
  std::int64_t before = Allocations::Count();
  factory.Advance(Duration(10));
  const std::int64_t per_wake = Allocations::Count() - before;
  EXPECT_EQ(ticks, kTimers);
  before = Allocations::Count();
  factory.Advance(Duration(10 * (kMoments - 1)));
  EXPECT_EQ(ticks, kTimers * kMoments);
  EXPECT_EQ(fired, kTimers);
  // One module timing per moment, and one more at the moment the one-shots
  // fire (the wake, holding only due timings after the first, keeps a
  // timing pending meanwhile): 5,000 timings delivered, some 50 started.
  EXPECT_LE(Allocations::Count() - before, per_wake * kMoments);
  for (auto& timer : ticking) timer->Stop();
}

// Firings on Asio whose callbacks run on per-connection strands, round
// after round (each timer started due at once, the loop run until all have
// fired): with a dispatch target per strand a round allocates what the same
// round allocates without strands (the queue's module timing; Asio's
// handler memory for the batches is recycled), where a hook per timer
// allocates one callable or more per timing.
TEST(SchedulingAllocationTest, FiringsOnStrandsThroughTargetsAllocateNothingPerTiming) {
  enum class Way { kNone, kTarget, kHook };
  constexpr int kStrands = 10;
  constexpr int kPerStrand = 20;
  constexpr std::int64_t kTimings = kStrands * kPerStrand;
  std::int64_t per_round[3] = {};
  for (const Way way : {Way::kNone, Way::kTarget, Way::kHook}) {
    SCOPED_TRACE(static_cast<int>(way));
    asio::io_context context;
    AsioTimerFactory factory(context);
    const Scheduling::SharedTimer shared(factory);
    std::vector<asio::strand<asio::io_context::executor_type>> strands;
    std::vector<Scheduling::DispatchTarget> targets;
    for (int s = 0; s < kStrands; ++s) {
      strands.push_back(asio::make_strand(context));
      targets.push_back(Asio::PostTarget(strands.back()));
    }
    std::vector<std::unique_ptr<Scheduling::OneShotTimer>> timers;
    for (int i = 0; i < kTimings; ++i) {
      const auto on = static_cast<std::size_t>(i / kPerStrand);
      switch (way) {
        case Way::kNone:
          timers.push_back(std::make_unique<Scheduling::OneShotTimer>(shared));
          break;
        case Way::kTarget:
          timers.push_back(std::make_unique<Scheduling::OneShotTimer>(shared, targets[on]));
          break;
        case Way::kHook:
          timers.push_back(
              std::make_unique<Scheduling::OneShotTimer>(shared, Asio::PostTo(strands[on])));
          break;
      }
    }
    std::int64_t fired = 0;
    const auto round = [&] {
      for (auto& timer : timers) timer->Start(Duration::zero(), [&fired] { ++fired; });
      context.run();
      context.restart();
    };
    round();  // the first grows what is kept: the lists, Asio's recycled memory
    round();
    std::int64_t least = -1;
    for (int r = 0; r < 5; ++r) {
      const std::int64_t before = Allocations::Count();
      round();
      const std::int64_t count = Allocations::Count() - before;
      if (least < 0 || count < least) least = count;
    }
    EXPECT_EQ(fired, 7 * kTimings);
    per_round[static_cast<int>(way)] = least;
  }
  EXPECT_EQ(per_round[1], per_round[0]);
  EXPECT_GE(per_round[2], per_round[0] + kTimings);
}

// Every allocation of making a timer on a SharedTimer failed in turn: the
// failure comes out, nothing leaks, and the shared timer goes on serving
// the timers made next.
TEST(SchedulingAllocationTest, AFailedTimerOnASharedTimerLeavesNothing) {
  asio::io_context context;
  AsioTimerFactory factory(context);
  const Scheduling::SharedTimer shared(factory);
  // Taken under a trace, as those below are: GoogleTest keeps the storage
  // of a thread's first trace.
  std::int64_t outstanding = 0;
  {
    SCOPED_TRACE("before");
    outstanding = Allocations::Outstanding();
  }
  for (std::int64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    Allocations::FailAt(fail_at);
    bool made = false;
    try {
      Scheduling::OneShotTimer timeout(shared);
      made = true;
    } catch (const std::bad_alloc&) {
    }
    const bool failed = Allocations::Failed();
    Allocations::FailAt(0);
    EXPECT_EQ(made, !failed);
    if (!failed) break;
  }
  // The slots' first chunk and list, and the queue's room.
  EXPECT_EQ(Allocations::Outstanding(), outstanding + 3);
  {
    int fired = 0;
    Scheduling::OneShotTimer timeout(shared);
    timeout.Start(0ms, [&] { ++fired; });
    context.run();
    EXPECT_EQ(fired, 1);
  }
}

// On a SharedTimer, every allocation of one timer's Start made to fail in
// turn, with the others' timings pending in the same queue and the queue at
// every size it grows at: the failed Start changes nothing of its own timer
// nor of the others, which all fire once, and nothing leaks.
TEST(SchedulingAllocationTest, AFailedStartOnASharedTimerLeavesTheOthersAlone) {
  for (int others = 0; others <= 40; ++others) {
    for (std::int64_t fail_at = 1;; ++fail_at) {
      SCOPED_TRACE(::testing::Message() << others << " others, allocation " << fail_at);
      const std::int64_t outstanding = Allocations::Outstanding();
      int first = 0;
      int second = 0;
      int fired = 0;
      bool accepted = false;
      bool failed = false;
      {
        asio::io_context context;
        AsioTimerFactory factory(context);
        const Scheduling::SharedTimer shared(factory);
        std::vector<std::unique_ptr<Scheduling::OneShotTimer>> timers;
        for (int i = 0; i < others; ++i) {
          timers.push_back(std::make_unique<Scheduling::OneShotTimer>(shared));
          // Out of deadline order, so that the queue keeps a heap too.
          timers.back()->Start(std::chrono::microseconds(100 + (i * 37) % 400),
                               [&] { ++fired; });
        }
        Scheduling::RepeatingTimer ticking(shared);
        int ticks = 0;
        ticking.Start(300us, [&] {
          if (++ticks == 2) ticking.Stop();
        });
        Scheduling::OneShotTimer timeout(shared);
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
        context.run();
        EXPECT_FALSE(timeout.IsRunning());
        EXPECT_EQ(ticks, 2);
      }
      EXPECT_EQ(accepted, !failed);
      EXPECT_EQ(first, accepted ? 0 : 1);
      EXPECT_EQ(second, accepted ? 1 : 0);
      EXPECT_EQ(fired, others);
      EXPECT_EQ(Allocations::Outstanding(), outstanding);
      if (!failed) break;
    }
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

// Plants the failure inside the coroutine, right before its co_await.
Task SleepWithAFailure(IDurationTimer& timer, std::int64_t fail_at, bool& threw,
                       ITimer::FinishReason& reason) {
  try {
    Allocations::FailAt(fail_at);
    reason = co_await Scheduling::SleepFor(timer, 1ms);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
}

TEST(SchedulingAllocationTest, AFailedWaitComesOutOfTheCoAwaitWithNothingStarted) {
  for (std::int64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    const std::int64_t outstanding = Allocations::Outstanding();
    bool threw = false;
    bool failed = false;
    ITimer::FinishReason reason = ITimer::FinishReason::Cancelled;
    {
      asio::io_context context;
      AsioTimerFactory factory(context);
      const auto timer = factory.CreateDurationTimer();
      {
        const Task task = SleepWithAFailure(*timer, fail_at, threw, reason);
        failed = Allocations::Failed();
        Allocations::FailAt(0);
        context.run();  // nothing pending when the wait failed
      }
    }
    EXPECT_EQ(threw, failed);
    EXPECT_EQ(reason, threw ? ITimer::FinishReason::Cancelled : ITimer::FinishReason::Expired);
    EXPECT_EQ(Allocations::Outstanding(), outstanding);
    if (!failed) break;
  }
}

}  // namespace
