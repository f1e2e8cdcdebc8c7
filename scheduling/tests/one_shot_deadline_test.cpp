// A OneShotTimer's deadline, what remains of it, and restarts with a new
// delay: on manual time (a timer of its own, on a SharedTimer, and through
// a dispatch hook), against restarts and Starts on other threads, and on an
// io_context.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedFactory.h"

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>

#include "LoopThreads.h"
#endif

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::DispatchHook;
using Lumeth::Time::Scheduling::OneShotTimer;
using Lumeth::Time::Scheduling::SharedTimer;
using Lumeth::Time::Testing::ManualTimerFactory;
using namespace std::chrono_literals;

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

// Where a timer is made: its own, on a SharedTimer, or on one with a hook
// that holds each callback until the test runs it.
enum class On { kOwn, kShared, kHooked };

struct Made {
  std::unique_ptr<SharedTimer> shared;
  std::vector<Callback> held;  // what the hook was given, not yet run
  std::unique_ptr<OneShotTimer> timer;

  Made(Factory& factory, On on) {
    if (on == On::kOwn) {
      timer = std::make_unique<OneShotTimer>(factory);
      return;
    }
    shared = std::make_unique<SharedTimer>(factory);
    if (on == On::kShared) {
      timer = std::make_unique<OneShotTimer>(*shared);
    } else {
      timer = std::make_unique<OneShotTimer>(
          *shared, DispatchHook([this](Callback run) { held.push_back(std::move(run)); }));
    }
  }
  void RunHeld() {
    std::vector<Callback> run;
    run.swap(held);
    for (Callback& each : run) each();
  }
};

std::int64_t Micros(TimePoint at) { return at.time_since_epoch().count(); }

// One step, and what Deadline (microseconds from the start, kNone for
// TimePoint::max()), Remaining and the firings count after it.
struct Step {
  enum Op { kStart, kRestart, kRestartWith, kAdvance, kRunHeld, kStop } op;
  std::int64_t micros;
  std::int64_t deadline;
  std::int64_t remaining;  // kNone for Duration::max()
  int fired;
  // Only a hooked timer holds its due timing here; the others fired, and
  // the next kRunHeld row tells where they are.
  bool hook_holds = false;
};

TEST(OneShotTimerDeadlineTest, DeadlineAndRemainingFollowEveryStartRestartAndFiring) {
  using S = Step;
  // Starts at 0. kRunHeld advances by nothing and runs what the hook
  // holds: a hooked timer's firing waits there (still pending, due) until
  // then.
  const std::vector<Step> steps = {
      {S::kRestart, 0, kNone, kNone, 0},      // nothing started
      {S::kRestartWith, 5, kNone, kNone, 0},  // nor with a delay
      {S::kStart, 10, 10, 10, 0},
      {S::kAdvance, 4, 10, 6, 0},
      {S::kRestart, 0, 14, 10, 0},    // moved, the delay kept
      {S::kRestartWith, 3, 7, 3, 0},  // earlier than it held
      {S::kRestart, 0, 7, 3, 0},      // the new delay, kept
      {S::kAdvance, 1, 7, 2, 0},
      {S::kRestartWith, 20, 25, 20, 0},  // later: moved in place
      {S::kAdvance, 19, 25, 1, 0},
      {S::kRestart, 0, 44, 20, 0},
      {S::kRestartWith, 0, 24, 0, 0},  // due at once
      {S::kRunHeld, 0, kNone, kNone, 1},
      {S::kRestart, 0, 24, 0, 1},  // after firing, with 0
      {S::kRunHeld, 0, kNone, kNone, 2},
      {S::kRestartWith, 8, 32, 8, 2},    // after firing, with 8
      {S::kAdvance, 8, 32, 0, 2, true},  // due, not run yet
      {S::kRunHeld, 0, kNone, kNone, 3},
      {S::kRestart, 0, 40, 8, 3},
      {S::kStop, 0, kNone, kNone, 3},
      {S::kRestartWith, 2, kNone, kNone, 3},  // after Stop: nothing
      {S::kRestart, 0, kNone, kNone, 3},
      {S::kAdvance, 100, kNone, kNone, 3},
  };
  for (const On on : {On::kOwn, On::kShared, On::kHooked}) {
    SCOPED_TRACE(static_cast<int>(on));
    ManualTimerFactory factory;
    Made made(factory, on);
    OneShotTimer& timer = *made.timer;
    const TimePoint start = factory.CreateSteadyClock()->Now();
    int fired = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const Duration by(step.micros);
      switch (step.op) {
        case S::kStart:
          timer.Start(by, [&] { ++fired; });
          break;
        case S::kRestart:
          timer.Restart();
          break;
        case S::kRestartWith:
          timer.Restart(by);
          break;
        case S::kAdvance:
          factory.Advance(by);
          break;
        case S::kRunHeld:
          factory.Advance(Duration::zero());
          made.RunHeld();
          break;
        case S::kStop:
          timer.Stop();
          break;
      }
      if (step.hook_holds && on != On::kHooked) continue;
      const TimePoint deadline = timer.Deadline();
      EXPECT_EQ(deadline == TimePoint::max() ? kNone : Micros(deadline) - Micros(start),
                step.deadline);
      const Duration remaining = timer.Remaining();
      EXPECT_EQ(remaining == Duration::max() ? kNone : remaining.count(), step.remaining);
      EXPECT_EQ(timer.IsRunning(), step.deadline != kNone);
      EXPECT_EQ(fired, step.fired);
    }
  }
}

// Deadlines at the ends of the range: those no restart moves in place, and
// those that saturate.
TEST(OneShotTimerDeadlineTest, FarDeadlinesAreReportedExactly) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const On on : {On::kOwn, On::kShared}) {
    SCOPED_TRACE(static_cast<int>(on));
    ManualTimerFactory factory;
    Made made(factory, on);
    OneShotTimer& timer = *made.timer;
    const std::int64_t now = Micros(factory.CreateSteadyClock()->Now());
    int fired = 0;
    const Duration distant(kMax / 2 + 1000);  // beyond what a restart moves in place
    timer.Start(distant, [&] { ++fired; });
    EXPECT_EQ(Micros(timer.Deadline()), now + distant.count());
    EXPECT_EQ(timer.Remaining(), distant);
    factory.Advance(Duration(10));
    EXPECT_EQ(timer.Remaining(), distant - Duration(10));
    timer.Restart();
    EXPECT_EQ(Micros(timer.Deadline()), now + 10 + distant.count());
    timer.Restart(Duration(kMax / 2 + 7));
    EXPECT_EQ(Micros(timer.Deadline()), now + 10 + kMax / 2 + 7);
    timer.Restart(Duration(5));  // back into the range moved in place
    EXPECT_EQ(Micros(timer.Deadline()), now + 15);
    timer.Restart(Duration::max());  // saturates: pending, but never due
    EXPECT_EQ(timer.Deadline(), TimePoint::max());
    EXPECT_EQ(timer.Remaining(), Duration::max());
    EXPECT_TRUE(timer.IsRunning());
    timer.Restart(Duration(2));
    EXPECT_EQ(timer.Remaining(), Duration(2));
    factory.Advance(Duration(2));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timer.Deadline(), TimePoint::max());
  }
}

// A Restart with a delay that has to start a timing, and fails, changes
// nothing: the pending timing, its deadline and the delay stay.
TEST(OneShotTimerDeadlineTest, AFailedRestartWithADelayChangesNothing) {
  LumethTest::ScriptedFactory factory;
  OneShotTimer timer(factory);
  int fired = 0;
  timer.Start(Duration(10), [&] { ++fired; });
  const TimePoint deadline = timer.Deadline();
  factory.script.fail_next = true;
  EXPECT_THROW(timer.Restart(Duration(3)), std::runtime_error);  // earlier: starts a timing
  EXPECT_EQ(timer.Deadline(), deadline);
  timer.Restart();  // the kept delay is still 10, from the same now
  EXPECT_EQ(timer.Deadline(), deadline);
  factory.manual.Advance(Duration(9));
  EXPECT_EQ(fired, 0);
  factory.manual.Advance(Duration(1));
  EXPECT_EQ(fired, 1);
}

// A Restart(Duration) that must start a timing (its deadline before the
// pending one) and fails: a lock-free Restart() made while the module's
// Start is under way moves the pending timing with the delay in force, as
// if made before it, and nothing of the failed call remains.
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

// Restart(Duration), Restart() and Start on three threads while the clock
// stands still: however they interleave, the timer ends as one order of
// them leaves it: the delay later restarts use is the one its deadline
// was counted with, and it fires once, there: with the Start's callback,
// or, where a restart that started a timing of its own was accepted first
// and overtook the Start, with the callback it restarted.
TEST(OneShotTimerDeadlineTest, RestartWithADelayRacingRestartAndStartEndsInAValidOrder) {
  constexpr int kRounds = 400;
  const std::vector<std::int64_t> delays = {1'000'000'000, 5'000, 7'000, 3'000};
  for (const On on : {On::kOwn, On::kShared}) {
    SCOPED_TRACE(static_cast<int>(on));
    ManualTimerFactory factory;
    Made made(factory, on);
    OneShotTimer& timer = *made.timer;
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    int bad = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;  // a slow (instrumented) build
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < give_up; ++round) {
      int fired_old = 0;
      std::atomic<int> fired_new{0};
      timer.Start(Duration(delays[0]), [&] { ++fired_old; });
      std::atomic<int> go{0};
      const auto wait = [&] {
        go.fetch_add(1);
        while (go.load() < 4) std::this_thread::yield();
      };
      // Meanwhile every reading is one of the deadlines the calls count.
      std::atomic<bool> done{false};
      std::atomic<int> torn{0};
      std::thread reader([&] {
        const std::int64_t at = Micros(clock->Now());
        wait();
        const auto counted = [&](std::int64_t left) {
          for (const std::int64_t delay : delays) {
            if (left == delay) return true;
          }
          return false;
        };
        while (!done.load()) {
          // The clock stands still: what remains is a whole delay too.
          if (!counted(Micros(timer.Deadline()) - at) || !counted(timer.Remaining().count())) {
            torn.fetch_add(1);
          }
        }
      });
      std::thread with([&] {
        wait();
        for (int i = 0; i < 20; ++i)
          timer.Restart(Duration(delays[static_cast<std::size_t>(1 + (round + i) % 2)]));
      });
      std::thread plain([&] {
        wait();
        for (int i = 0; i < 40; ++i) timer.Restart();
      });
      std::thread start([&] {
        wait();
        timer.Start(Duration(delays[3]), [&] { fired_new.fetch_add(1); });
      });
      with.join();
      plain.join();
      start.join();
      done.store(true);
      reader.join();
      if (torn.load() != 0) ++bad;
      const std::int64_t now = Micros(clock->Now());
      const std::int64_t left = Micros(timer.Deadline()) - now;
      timer.Restart();  // with the delay kept: the deadline must not move
      const std::int64_t again = Micros(timer.Deadline()) - now;
      const bool restarted = left == delays[1] || left == delays[2];
      const bool known = restarted || left == delays[3];
      factory.Advance(Duration(left - 1));
      const int early = fired_new.load() + fired_old;
      factory.Advance(Duration(1));
      const bool once = fired_new.load() + fired_old == 1 && (fired_old == 0 || restarted);
      if (!known || again != left || early != 0 || !once ||
          timer.Deadline() != TimePoint::max()) {
        if (bad++ < 3) {
          ADD_FAILURE() << "left " << left << " again " << again << " early " << early << " new "
                        << fired_new.load() << " old " << fired_old;
        }
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

#if defined(LUMETH_TIME_TEST_ASIO)
// On an io_context run by threads, restarts from another thread: the
// deadline is the steady clock's now plus the delay last given, and the
// timer fires no earlier than it.
TEST(OneShotTimerDeadlineAsioTest, DeadlineAndRestartWithADelayOnALoop) {
  LoopThreads loop(2);
  Asio::AsioTimerFactory factory(loop.context());
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    const SharedTimer on(factory);
    auto timer =
        shared ? std::make_unique<OneShotTimer>(on) : std::make_unique<OneShotTimer>(factory);
    std::atomic<std::int64_t> fired_at{0};
    const TimePoint before = clock->Now();
    timer->Start(10s, [&] { fired_at.store(Micros(clock->Now())); });
    EXPECT_GE(timer->Deadline(), before + 10s);
    EXPECT_LE(timer->Remaining(), Duration(10s));
    std::thread other([&] { timer->Restart(Duration(30s)); });  // moved in place
    other.join();
    EXPECT_GE(timer->Deadline(), before + 30s);
    const TimePoint restarted = clock->Now();
    timer->Restart(Duration(20ms));  // earlier: a timing of its own
    const TimePoint deadline = timer->Deadline();
    EXPECT_GE(deadline, restarted + 20ms);
    EXPECT_LE(timer->Remaining(), Duration(20ms));
    for (int i = 0; i < 5'000 && fired_at.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(fired_at.load(), 0);
    EXPECT_GE(fired_at.load(), Micros(deadline));
    EXPECT_EQ(timer->Deadline(), TimePoint::max());
    EXPECT_EQ(timer->Remaining(), Duration::max());
    timer->Restart();  // the 20 ms kept
    EXPECT_LE(timer->Remaining(), Duration(20ms));
    timer->Stop();
  }
}

// A restart that moves the pending timing without the lock counts from the
// call, on the library's steady clock: its deadline lies between readings
// taken around it, plus the delay.
TEST(OneShotTimerDeadlineAsioTest, ARestartMovedInPlaceCountsFromTheCall) {
  LoopThreads loop(1);
  Asio::AsioTimerFactory factory(loop.context());
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  for (const On on : {On::kOwn, On::kShared}) {
    SCOPED_TRACE(static_cast<int>(on));
    Made made(factory, on);
    OneShotTimer& timer = *made.timer;
    timer.Start(10s, [] {});
    for (int i = 0; i < 200; ++i) {
      const TimePoint before = clock->Now();
      timer.Restart();
      const TimePoint after = clock->Now();
      const TimePoint deadline = timer.Deadline();
      ASSERT_GE(deadline, before + 10s) << "restart " << i;
      ASSERT_LE(deadline, after + 10s) << "restart " << i;
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    timer.Stop();
  }
}
#endif

}  // namespace
