// Restartable one-shot timeouts: on manual time, on a timer module of the
// test's own whose Cancel loses to a claimed expiry, and on an io_context.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ClaimingTimer.h"
#include "DroppingFactories.h"
#include "ScriptedFactory.h"

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "LoopThreads.h"
#endif

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::OneShotTimer;
using Lumeth::Time::Testing::ManualTimerFactory;
using namespace std::chrono_literals;

std::int64_t Micros(const IClock& clock) { return clock.Now().time_since_epoch().count(); }

TEST(OneShotTimerTest, RestartMovesTheFiringAndOnlyTheCurrentTimingFires) {
  ManualTimerFactory factory;
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  std::vector<std::int64_t> fired;
  OneShotTimer timeout(factory);
  timeout.Restart();  // nothing started: nothing happens
  EXPECT_FALSE(timeout.IsRunning());
  timeout.Start(Duration(10), [&] { fired.push_back(Micros(*clock)); });
  factory.Advance(Duration(8));
  timeout.Restart();  // a sign of life at 8
  factory.Advance(Duration(8));
  timeout.Restart();  // and at 16
  EXPECT_TRUE(timeout.IsRunning());
  factory.Advance(Duration(20));
  EXPECT_EQ(fired, std::vector<std::int64_t>{26});
  EXPECT_FALSE(timeout.IsRunning());
  timeout.Restart();  // after firing: once more
  factory.Advance(Duration(10));
  EXPECT_EQ(fired, (std::vector<std::int64_t>{26, 46}));
  timeout.Start(Duration(5), [&] { fired.push_back(-Micros(*clock)); });
  timeout.Start(Duration(3), [&] { fired.push_back(1000 + Micros(*clock)); });
  factory.Advance(Duration(10));
  EXPECT_EQ(fired, (std::vector<std::int64_t>{26, 46, 1049}));
  EXPECT_EQ(factory.Pending(), 0u);
  timeout.Restart();
  timeout.Stop();
  timeout.Restart();  // stopped: the callback is gone
  factory.Advance(Duration(10));
  EXPECT_EQ(fired.size(), 3u);
  EXPECT_FALSE(timeout.IsRunning());
}

TEST(OneShotTimerTest, DestroyedWithATimingPendingItNeverCallsBack) {
  for (const auto delivery :
       {Testing::CancelDelivery::Immediate, Testing::CancelDelivery::Deferred}) {
    ManualTimerFactory factory(TimePoint(), delivery);
    int fired = 0;
    auto token = std::make_shared<int>(0);
    {
      OneShotTimer timeout(factory);
      timeout.Start(Duration(10), [&, token] { ++fired; });
    }
    EXPECT_EQ(token.use_count(), 1);
    factory.Advance(Duration(100));
    EXPECT_EQ(fired, 0);
  }
  // Destroyed from inside its own callback.
  ManualTimerFactory factory;
  auto timeout = std::make_unique<OneShotTimer>(factory);
  timeout->Start(Duration(1), [&] { timeout.reset(); });
  factory.Advance(Duration(1));
  EXPECT_EQ(timeout, nullptr);
}

TEST(OneShotTimerTest, ACallbackReleasedInsideItsFiringMayCallTheTimerAsItGoes) {
  ManualTimerFactory factory;
  OneShotTimer timeout(factory);
  struct Probe {
    OneShotTimer& timer;
    bool& asked;
    ~Probe() { asked = !timer.IsRunning(); }
  };
  bool asked = false;
  auto probe = std::make_shared<Probe>(Probe{timeout, asked});
  timeout.Start(Duration(10), [probe] { probe->timer.Stop(); });
  probe.reset();
  factory.Advance(Duration(10));
  EXPECT_TRUE(asked);
}

bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5'000'000 && !flag.load(); ++i) std::this_thread::yield();
  return flag.load();
}

class ClaimingFactory : public Factory {
 public:
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(const std::shared_ptr<IClock>&) override {
    return timer;
  }
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return nullptr; }
  std::shared_ptr<ClaimingTimer> timer = std::make_shared<ClaimingTimer>();
};

TEST(OneShotTimerTest, AnExpiryThatLostToRestartOrStopNeverFires) {
  ClaimingFactory factory;
  int fired = 0;
  OneShotTimer timeout(factory);
  timeout.Start(Duration(10), [&] { ++fired; });
  FinishHandler claimed = factory.timer->Claim();  // the loop took it
  timeout.Restart();                               // Cancel loses
  claimed(ITimer::FinishReason::Expired);          // and then it runs
  EXPECT_EQ(fired, 0);
  claimed = factory.timer->Claim();
  timeout.Stop();
  claimed(ITimer::FinishReason::Expired);
  EXPECT_EQ(fired, 0);
  timeout.Start(Duration(10), [&] { ++fired; });
  claimed = factory.timer->Claim();
  claimed(ITimer::FinishReason::Expired);  // the current one fires, once
  claimed(ITimer::FinishReason::Expired);
  EXPECT_EQ(fired, 1);
}

// Manual time through a timer that counts what reaches it, and fails a
// Start when told to.
class CountingTimer : public IDeadlineTimer {
 public:
  explicit CountingTimer(std::shared_ptr<IDeadlineTimer> inner) : m_inner(std::move(inner)) {}
  bool Cancel(TimerId* id) override {
    ++cancels;
    return m_inner->Cancel(id);
  }
  void CancelAll() override { m_inner->CancelAll(); }
  int starts = 0;
  int cancels = 0;
  std::vector<std::int64_t> deadlines;
  bool fail = false;

 protected:
  TimerId* DoStart(const TimePoint& deadline, FinishHandler handler) override {
    ++starts;
    if (fail) throw std::bad_alloc();
    deadlines.push_back(deadline.time_since_epoch().count());
    auto shared = std::make_shared<FinishHandler>(std::move(handler));
    return m_inner->Start(
        deadline, [shared] { (*shared)(FinishReason::Expired); },
        [shared] { (*shared)(FinishReason::Cancelled); });
  }

 private:
  std::shared_ptr<IDeadlineTimer> m_inner;
};

class CountingFactory : public Factory {
 public:
  std::shared_ptr<IClock> CreateSteadyClock() override { return manual.CreateSteadyClock(); }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override {
    timer = std::make_shared<CountingTimer>(manual.CreateDeadlineTimer(clock));
    return timer;
  }
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return nullptr; }
  ManualTimerFactory manual;
  std::shared_ptr<CountingTimer> timer;
};

TEST(OneShotTimerTest, RestartsOfAPendingTimingStartAndCancelNothing) {
  CountingFactory factory;
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  std::vector<std::int64_t> fired;
  OneShotTimer timeout(factory);
  timeout.Start(Duration(10), [&] { fired.push_back(Micros(*clock)); });
  for (int step = 1; step <= 4; ++step) {
    factory.manual.Advance(Duration(2));
    for (int i = 0; i < 100; ++i) timeout.Restart();  // at 2, 4, 6, 8
  }
  EXPECT_EQ(factory.timer->starts, 1);
  EXPECT_EQ(factory.timer->cancels, 0);
  // Due at 10, the timing moves on to the newest deadline, once; the
  // timer fires there, and only there.
  factory.manual.Advance(Duration(7));
  EXPECT_EQ(factory.timer->deadlines, (std::vector<std::int64_t>{10, 18}));
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(timeout.IsRunning());
  factory.manual.Advance(Duration(3));
  EXPECT_EQ(fired, std::vector<std::int64_t>{18});
  EXPECT_FALSE(timeout.IsRunning());
  // Stopped after restarts: the moved deadline never fires.
  timeout.Restart();
  factory.manual.Advance(Duration(4));
  timeout.Restart();
  timeout.Stop();
  factory.manual.Advance(Duration(100));
  EXPECT_EQ(fired.size(), 1u);
  EXPECT_EQ(factory.manual.Pending(), 0u);
}

// Long random histories of Start, Restart, Stop and Advance on manual
// time, beside a model: the timer fires at the last Start or Restart plus
// the delay, once, unless stopped or started again first.
TEST(OneShotTimerTest, RandomHistoriesFireWhereTheModelSays) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    ManualTimerFactory factory;
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    std::vector<std::int64_t> fired;
    std::vector<std::int64_t> expected;
    OneShotTimer timeout(factory);
    std::mt19937 random(seed);
    bool started = false;  // a callback to restart with
    bool running = false;
    std::int64_t delay = 0;
    std::int64_t due = 0;
    for (int step = 0; step < 500; ++step) {
      const std::int64_t now = Micros(*clock);
      const auto action = random() % 10;
      if (action == 0) {
        delay = static_cast<std::int64_t>(random() % 20);
        timeout.Start(Duration(delay), [&] { fired.push_back(Micros(*clock)); });
        started = running = true;
        due = now + delay;
      } else if (action <= 5) {
        timeout.Restart();
        if (started) {
          running = true;
          due = now + delay;
        }
      } else if (action == 6) {
        timeout.Stop();
        started = running = false;
      } else {
        const auto by = static_cast<std::int64_t>(random() % 8);
        if (running && due <= now + by) {
          expected.push_back(due);
          running = false;
        }
        factory.Advance(Duration(by));
      }
      ASSERT_EQ(fired, expected) << "step " << step;
      ASSERT_EQ(timeout.IsRunning(), running) << "step " << step;
    }
    EXPECT_LE(factory.Pending(), 1u);
  }
}

// A restarted timing fires at its newest deadline wherever the clock
// stands: at the ends of the range, and across the middle half of it.
TEST(OneShotTimerTest, RestartsFireAtTheNewestDeadlineAcrossTheRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::int64_t start;
    std::int64_t delay;
    std::int64_t restart_after;
    std::int64_t fires_at;
  };
  const Row rows[] = {
      {0, 10, 5, 15},
      {kMax - 100, 10, 5, kMax - 85},
      {kMin + 100, 10, 5, kMin + 115},
      {kMax / 2 - 5, 10, 2, kMax / 2 + 7},
      {-(kMax / 2) - 5, 10, 2, -(kMax / 2) + 7},
      {kMax - 3, 10, 2, kMax},  // held at the end of the range
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.start);
    ManualTimerFactory factory{TimePoint(Duration(row.start))};
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    std::vector<std::int64_t> fired;
    OneShotTimer timeout(factory);
    timeout.Start(Duration(row.delay), [&] { fired.push_back(Micros(*clock)); });
    factory.Advance(Duration(row.restart_after));
    timeout.Restart();
    factory.Advance(Duration(row.fires_at - 1 - Micros(*clock)));
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(timeout.IsRunning());
    factory.Advance(Duration(1));
    EXPECT_EQ(fired, std::vector<std::int64_t>{row.fires_at});
    EXPECT_FALSE(timeout.IsRunning());
    EXPECT_EQ(factory.Pending(), 0u);
  }
}

TEST(OneShotTimerTest, AMoveToTheNewestDeadlineThatCannotStartStopsTheTimer) {
  CountingFactory factory;
  int fired = 0;
  auto token = std::make_shared<int>(0);
  OneShotTimer timeout(factory);
  timeout.Start(Duration(10), [&, token] { ++fired; });
  factory.manual.Advance(Duration(5));
  timeout.Restart();
  factory.timer->fail = true;
  EXPECT_THROW(factory.manual.Advance(Duration(5)), std::bad_alloc);
  EXPECT_FALSE(timeout.IsRunning());
  EXPECT_EQ(token.use_count(), 1);  // the callback is released
  factory.timer->fail = false;
  factory.manual.Advance(Duration(100));
  EXPECT_EQ(fired, 0);
  timeout.Restart();  // stopped: nothing to restart
  EXPECT_FALSE(timeout.IsRunning());
}

TEST(OneShotTimerStartTest, AFailedStartOrRestartChangesNothing) {
  LumethTest::ScriptedFactory factory;
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  std::vector<std::int64_t> fired;  // the first callback's times, the second's negated
  OneShotTimer timeout(factory);
  timeout.Start(Duration(10), [&] { fired.push_back(Micros(*clock)); });
  factory.manual.Advance(Duration(4));
  factory.script.fail_next = true;
  EXPECT_THROW(timeout.Start(Duration(3), [&] { fired.push_back(-Micros(*clock)); }),
               std::runtime_error);
  EXPECT_TRUE(timeout.IsRunning());
  factory.manual.Advance(Duration(6));  // the first timing, at its own deadline
  EXPECT_EQ(fired, std::vector<std::int64_t>{10});
  // After the firing a restart starts a timing (one of a pending timing
  // only moves its deadline, and calls nothing that could fail).
  factory.script.fail_next = true;
  EXPECT_THROW(timeout.Restart(), std::runtime_error);
  EXPECT_FALSE(timeout.IsRunning());
  timeout.Restart();  // the first delay and callback, kept
  factory.manual.Advance(Duration(10));
  EXPECT_EQ(fired, (std::vector<std::int64_t>{10, 20}));
  // Failed with nothing pending: still nothing pending.
  factory.script.fail_next = true;
  EXPECT_THROW(timeout.Start(Duration(3), [&] { fired.push_back(-Micros(*clock)); }),
               std::runtime_error);
  EXPECT_FALSE(timeout.IsRunning());
  EXPECT_EQ(factory.manual.Pending(), 0u);
}

// A Restart that reads the clock while a Start replaces the timing moves
// the new timing by the new delay, never by the one it replaced: on a timer
// of its own and on a SharedTimer.
TEST(OneShotTimerRestartTest, ARestartRacingAStartTakesTheNewDelay) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    LumethTest::ScriptedFactory factory;
    const Scheduling::SharedTimer on(factory);
    auto timeout =
        shared ? std::make_unique<OneShotTimer>(on) : std::make_unique<OneShotTimer>(factory);
    int fired = 0;
    timeout->Start(1000s, [&] { fired += 100; });
    factory.script.on_clock_read = [&] { timeout->Start(1s, [&] { ++fired; }); };
    timeout->Restart();  // reads the clock, and the Start goes in meanwhile
    factory.manual.Advance(1s);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timeout->IsRunning());
  }
}

// The same race on threads: three threads restart while the clock stands
// still and a Start replaces a long timing with a short one; in every order
// the timer ends due at the short one's deadline.
TEST(OneShotTimerRestartTest, RestartsOnThreadsRacingAStartEndDueAtItsDeadline) {
  constexpr int kRounds = 20'000;
  constexpr int kThreads = 3;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    ManualTimerFactory factory;
    const Scheduling::SharedTimer on(factory);
    auto timeout =
        shared ? std::make_unique<OneShotTimer>(on) : std::make_unique<OneShotTimer>(factory);
    std::atomic<int> round{0};
    std::atomic<bool> restarting{false};
    std::atomic<int> paused{0};
    std::atomic<long> restarts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        int seen = 0;
        for (;;) {
          int now = round.load();
          while (now == seen) {
            std::this_thread::yield();
            now = round.load();
          }
          if (now < 0) return;
          seen = now;
          while (restarting.load()) {
            timeout->Restart();
            restarts.fetch_add(1);
          }
          paused.fetch_add(1);
        }
      });
    }
    int fired = 0;
    int late = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;  // a slow (instrumented) build
    for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < give_up; ++i) {
      timeout->Start(1000s, [&] { fired += 1000; });
      paused.store(0);
      restarting.store(true);
      const long before = restarts.load();
      round.store(i + 1);
      while (restarts.load() < before + kThreads) std::this_thread::yield();
      timeout->Start(1s, [&] { ++fired; });
      restarting.store(false);
      while (paused.load() < kThreads) std::this_thread::yield();
      const int was = fired;
      factory.Advance(1s);
      if (fired != was + 1) ++late;
      timeout->Stop();
      fired = was + 1;
    }
    round.store(-1);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(late, 0);
  }
}

// While Start waits for the timer module, the timing it replaces is still
// the current one: if it falls due then, it fires, whether the new Start
// then fails or succeeds; and a new timing that the module finishes before
// its Start returns (inline, as some modules do) fires too.
TEST(OneShotTimerStartTest, ExpiriesWhileStartIsUnderWayAreKept) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails);
    LumethTest::ScriptedFactory factory;
    int first = 0;
    int second = 0;
    OneShotTimer timeout(factory);
    timeout.Start(Duration(10), [&] { ++first; });
    factory.script.before_accept = [&] { factory.manual.Advance(Duration(10)); };
    factory.script.fail_next = fails;
    if (fails) {
      EXPECT_THROW(timeout.Start(Duration(5), [&] { ++second; }), std::runtime_error);
    } else {
      timeout.Start(Duration(5), [&] { ++second; });
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(timeout.IsRunning(), !fails);
    factory.manual.Advance(Duration(10));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, fails ? 0 : 1);
    EXPECT_EQ(factory.manual.Pending(), 0u);
  }
  LumethTest::ScriptedFactory factory;
  int fired = 0;
  OneShotTimer timeout(factory);
  timeout.Start(Duration(10), [&] { fired += 100; });
  factory.script.after_accept = [&] { factory.manual.Advance(Duration::zero()); };
  timeout.Start(Duration::zero(), [&] { ++fired; });  // due at once: fires inside Start
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timeout.IsRunning());
  factory.manual.Advance(Duration(20));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(factory.manual.Pending(), 0u);
}

// A timer whose timing the module finishes inside its own Start (as a module
// that runs due handlers inline may), destroyed by that very callback: on a
// timer of its own and on a SharedTimer, one-shot and repeating alike.
TEST(OneShotTimerStartTest, ATimerDestroyedByACallbackRunInsideItsStartGoesCleanly) {
  for (const bool on_shared : {false, true}) {
    for (const bool repeating : {false, true}) {
      SCOPED_TRACE(testing::Message() << "shared " << on_shared << ", repeating " << repeating);
      LumethTest::ScriptedFactory factory;
      std::unique_ptr<Scheduling::SharedTimer> shared;
      if (on_shared) shared = std::make_unique<Scheduling::SharedTimer>(factory);
      int fired = 0;
      factory.script.expire_next = true;
      if (repeating) {
        std::unique_ptr<Scheduling::RepeatingTimer> timer =
            on_shared ? std::make_unique<Scheduling::RepeatingTimer>(*shared)
                      : std::make_unique<Scheduling::RepeatingTimer>(factory);
        Scheduling::RepeatOptions options{Duration(10)};
        options.first = Duration::zero();
        timer->Start(options, [&](const Scheduling::Tick&) {
          ++fired;
          timer.reset();
        });
      } else {
        std::unique_ptr<OneShotTimer> timer = on_shared ? std::make_unique<OneShotTimer>(*shared)
                                                        : std::make_unique<OneShotTimer>(factory);
        timer->Start(Duration::zero(), [&] {
          ++fired;
          timer.reset();
        });
      }
      EXPECT_EQ(fired, 1);
      factory.manual.Advance(Duration(100));
      EXPECT_EQ(fired, 1);
      EXPECT_EQ(factory.manual.Pending(), 0u);
    }
  }
}

// A move to the newest deadline whose timing the module finishes inside its
// Start (as a module that runs due handlers inline may), and that a restart
// made meanwhile moves on again, leaves that later timing current: Stop
// cancels it, and nothing stays in the module.
TEST(OneShotTimerStartTest, AMoveFinishedInsideStartLeavesTheNextTimingCurrent) {
  LumethTest::ScriptedFactory factory;
  int fired = 0;
  OneShotTimer timeout(factory);
  timeout.Start(Duration(10), [&] { ++fired; });
  factory.manual.Advance(Duration(5));
  timeout.Restart();                                         // due at 15
  factory.script.after_accept = [&] { timeout.Restart(); };  // at 10, inside the move: due at 20
  factory.script.expire_next = true;                         // and the timing for 15 finishes
  factory.manual.Advance(Duration(5));
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timeout.IsRunning());
  EXPECT_EQ(factory.manual.Pending(), 1u);
  timeout.Stop();
  EXPECT_EQ(factory.manual.Pending(), 0u);
  factory.manual.Advance(Duration(100));
  EXPECT_EQ(fired, 0);
}

// Stop from inside a callback waits for the others running elsewhere, and
// two callbacks that stop the timer at once do not wait for each other,
// whichever stops first. (The test's module runs the second callback on a
// thread of its own, while the first still runs.)
TEST(OneShotTimerTest, StopInsideACallbackWaitsForTheOthers) {
  const struct {
    bool second_stops;
    Duration first_stops_after;  // the second's callback takes 2 ms
  } kCases[] = {{false, Duration::zero()}, {true, Duration::zero()}, {true, 10ms}};
  for (const auto& c : kCases) {
    const bool second_stops = c.second_stops;
    SCOPED_TRACE(::testing::Message() << second_stops << " " << c.first_stops_after.count());
    ClaimingFactory factory;
    OneShotTimer timeout(factory);
    std::atomic<bool> second_entered{false};
    std::atomic<bool> second_left{false};
    bool second_left_at_stop = false;
    timeout.Start(Duration(10), [&] {
      timeout.Start(Duration(10), [&] {
        second_entered.store(true);
        std::this_thread::sleep_for(2ms);
        if (second_stops) timeout.Stop();
        second_left.store(true);
      });
      std::thread other(
          [handler = factory.timer->Claim()] { handler(ITimer::FinishReason::Expired); });
      if (WaitFor(second_entered)) {
        std::this_thread::sleep_for(c.first_stops_after);
        timeout.Stop();
        second_left_at_stop = second_left.load();
      }
      other.join();
    });
    factory.timer->Claim()(ITimer::FinishReason::Expired);
    EXPECT_TRUE(second_left.load());
    if (!second_stops) {
      EXPECT_TRUE(second_left_at_stop);
    }
  }
}

// Timers on `factory`, one pending on a timer of its own, one pending on a
// SharedTimer and one never started, before and after `drop` makes the
// module drop every timing without finishing it: a timer whose timing was
// dropped, or whose module drops what it starts, can never fire, and says
// so; a Restart or Start then leaves it so.
void ExpectDroppedTimingsNotRunning(Factory& factory, const std::function<void()>& drop) {
  int fired = 0;
  const Scheduling::SharedTimer shared(factory);
  OneShotTimer own(factory);
  OneShotTimer on_shared(shared);
  OneShotTimer never(factory);
  own.Start(1h, [&] { ++fired; });
  on_shared.Start(1h, [&] { ++fired; });
  own.Restart();  // moved without the module
  EXPECT_TRUE(own.IsRunning());
  EXPECT_TRUE(on_shared.IsRunning());
  drop();
  for (OneShotTimer* timer : {&own, &on_shared, &never}) {
    SCOPED_TRACE(timer == &own ? "own" : timer == &on_shared ? "shared" : "never started");
    EXPECT_FALSE(timer->IsRunning());
    timer->Restart();
    EXPECT_FALSE(timer->IsRunning());
    timer->Start(Duration::zero(), [&] { ++fired; });
    EXPECT_FALSE(timer->IsRunning());
    timer->Restart();
    EXPECT_FALSE(timer->IsRunning());
    timer->Stop();
    EXPECT_FALSE(timer->IsRunning());
  }
  EXPECT_EQ(fired, 0);
}

TEST(OneShotTimerTest, ATimingItsModuleDroppedIsNotRunning) {
  ForEachDroppingFactory(ExpectDroppedTimingsNotRunning);
}

#if defined(LUMETH_TIME_TEST_ASIO)
TEST(OneShotTimerAsioTest, RestartsFromAnotherThreadAgainstTheLoop) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> loop;
  for (int i = 0; i < 4; ++i) loop.emplace_back([&] { context.run(); });
  Asio::AsioTimerFactory factory(context);
  std::atomic<int> fired{0};
  std::atomic<int> live_epoch{0};
  std::atomic<int> stale{0};
  {
    OneShotTimer timeout(factory);
    // Each Start carries its epoch and is superseded some 20 us later,
    // long before its 1 ms are up: a stale expiry would run about 50
    // epochs late, where only the current one may run.
    for (int epoch = 1; epoch <= 200; ++epoch) {
      timeout.Start(Duration(1'000), [&, epoch] {
        if (epoch < live_epoch.load() - 10) ++stale;
        fired.fetch_add(1);
      });
      live_epoch.store(epoch);
      for (int i = 0; i < 3; ++i) timeout.Restart();
      std::this_thread::sleep_for(20us);
    }
    timeout.Start(Duration(100), [&] { fired.fetch_add(1000); });
    for (int i = 0; i < 5'000 && fired.load() < 1000; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GE(fired.load(), 1000);
  }
  EXPECT_EQ(stale.load(), 0);
  // Destroyed with a timing pending, under ASan: nothing runs after.
  const int before = fired.load();
  {
    OneShotTimer pending(factory);
    pending.Start(Duration(1'000), [&] { fired.fetch_add(1); });
  }
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired.load(), before);
  work.reset();
  for (auto& thread : loop) thread.join();
}

TEST(OneShotTimerAsioTest, RestartsFromSeveralThreadsWhileTheTimingMovesAndFires) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> loop;
  for (int i = 0; i < 4; ++i) loop.emplace_back([&] { context.run(); });
  Asio::AsioTimerFactory factory(context);
  std::atomic<int> fired{0};
  {
    OneShotTimer timeout(factory);
    // 50 us: timings fall due and move on, and some fire, while three
    // threads restart it (after a firing, a restart starts it again).
    timeout.Start(Duration(50), [&] { fired.fetch_add(1); });
    std::atomic<bool> go{true};
    std::vector<std::thread> restarters;
    for (int t = 0; t < 3; ++t) {
      restarters.emplace_back([&, t] {
        while (go.load()) {
          timeout.Restart();
          std::this_thread::sleep_for(std::chrono::microseconds(10 * (t + 1)));
        }
      });
    }
    std::this_thread::sleep_for(30ms);
    go.store(false);
    for (auto& thread : restarters) thread.join();
    // Once restarts stop, it fires once more, and then no more.
    for (int i = 0; i < 5'000 && timeout.IsRunning(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(timeout.IsRunning());
    const int settled = fired.load();
    EXPECT_GE(settled, 1);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fired.load(), settled);
    // Restarted, then stopped: nothing fires after Stop has returned and
    // the loop is idle again. (The 50 us timing the restart starts may
    // fire before Stop, on a slow machine: once, then.)
    timeout.Restart();
    timeout.Restart();
    timeout.Stop();
    const int stopped = fired.load();
    EXPECT_LE(stopped, settled + 1);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fired.load(), stopped);
    EXPECT_FALSE(timeout.IsRunning());
  }
  work.reset();
  for (auto& thread : loop) thread.join();
}

void BusyWait(Duration span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Once Stop has returned, no callback of the timer runs or starts, unless
// Stop was called from inside one: what the callback uses may be freed
// right after (a late one shows under ASan or TSan, and in the count).
TEST(OneShotTimerAsioTest, StopIsABarrierOnAThreadedLoop) {
  LoopThreads loop(4);
  Asio::AsioTimerFactory factory(loop.context());
  OneShotTimer timeout(factory);
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  timeout.Start(Duration::zero(), [&] {
    entered.store(true);
    std::this_thread::sleep_for(2ms);
    left.store(true);
  });
  ASSERT_TRUE(WaitFor(entered));
  timeout.Stop();
  EXPECT_TRUE(left.load());

  std::atomic<int> stopped_round{-1};
  std::atomic<int> late{0};
  std::atomic<int> fired{0};
  for (int round = 0; round < 3'000; ++round) {
    auto used = std::make_unique<int>(0);
    const int before = fired.load();
    timeout.Start(Duration(round % 40), [&, round, data = used.get()] {
      if (stopped_round.load() >= round) late.fetch_add(1);
      ++*data;
      fired.fetch_add(1);
    });
    BusyWait(Duration(round * 7 % 50));
    // Now and then the callback is let begin, so that some Stops meet it
    // running, on a slow machine too.
    for (int wait = 0; round % 50 == 0 && wait < 5'000'000 && fired.load() == before; ++wait) {
      std::this_thread::yield();
    }
    timeout.Stop();
    stopped_round.store(round);
    used.reset();
  }
  EXPECT_EQ(late.load(), 0);
  EXPECT_GT(fired.load(), 0);
}

// A timing due at once may finish on a loop thread before Start returns:
// it fires all the same, once.
TEST(OneShotTimerAsioTest, ATimingDueAtOnceFiresOnceEvenBeforeStartReturns) {
  LoopThreads loop(4);
  Asio::AsioTimerFactory factory(loop.context());
  OneShotTimer timeout(factory);
  std::atomic<int> fired{0};
  for (int i = 1; i <= 2'000; ++i) {
    timeout.Start(Duration::zero(), [&] { fired.fetch_add(1); });
    for (int wait = 0; wait < 5'000'000 && fired.load() < i; ++wait) std::this_thread::yield();
    ASSERT_EQ(fired.load(), i);
  }
  timeout.Stop();
  EXPECT_EQ(fired.load(), 2'000);
}
#endif

}  // namespace
