// OneShotTimers and RepeatingTimers sharing one module timer: each keeps
// its own promises, as on a timer of its own, and the module sees one clock
// and one timer for all of them.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <thread>
#endif

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::OneShotTimer;
using Lumeth::Time::Scheduling::RepeatingTimer;
using Lumeth::Time::Scheduling::SharedTimer;
using Lumeth::Time::Testing::ManualTimerFactory;

std::int64_t Micros(const IClock& clock) { return clock.Now().time_since_epoch().count(); }

// Manual time, counting the clocks and timers the factory makes; told to,
// it makes none.
class CountingFactory : public Factory {
 public:
  std::shared_ptr<IClock> CreateSteadyClock() override {
    ++clocks;
    return no_clock ? nullptr : manual.CreateSteadyClock();
  }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override {
    ++timers;
    return no_timer ? nullptr : manual.CreateDeadlineTimer(clock);
  }
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return nullptr; }

  ManualTimerFactory manual;
  int clocks = 0;
  int timers = 0;
  bool no_clock = false;
  bool no_timer = false;
};

// Long random histories of Start, Restart, Stop and Advance of several
// one-shot timers and two repeating timers on one shared timer, each beside
// a model of its own: a one-shot timer fires at its last Start or Restart
// plus its delay, once, unless stopped or started again first; a repeating
// timer ticks at every multiple of its period after its Start.
TEST(SharedTimerTest, TimersOnOneSharedTimerFireWhereEachOnesModelSays) {
  constexpr int kOneShots = 6;
  constexpr int kRepeating = 2;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    CountingFactory factory;
    const std::shared_ptr<IClock> clock = factory.manual.CreateSteadyClock();
    std::optional<SharedTimer> shared(std::in_place, factory);
    struct OneShot {
      std::unique_ptr<OneShotTimer> timer;
      std::vector<std::int64_t> fired, expected;
      bool started = false, running = false;
      std::int64_t delay = 0, due = 0;
    };
    struct Ticking {
      std::unique_ptr<RepeatingTimer> timer;
      std::vector<std::int64_t> ticks, expected;
      bool running = false;
      std::int64_t period = 1, next = 0;
    };
    std::vector<OneShot> one_shots(kOneShots);
    std::vector<Ticking> ticking(kRepeating);
    for (OneShot& o : one_shots) o.timer = std::make_unique<OneShotTimer>(*shared);
    for (Ticking& t : ticking) t.timer = std::make_unique<RepeatingTimer>(*shared);
    std::mt19937 random(seed);
    for (int step = 0; step < 600; ++step) {
      const std::int64_t now = Micros(*clock);
      if (step == 300) shared.reset();  // the timers keep their shares
      const auto action = random() % 12;
      if (action < 7) {
        OneShot& o = one_shots[random() % kOneShots];
        if (action == 0) {
          o.delay = static_cast<std::int64_t>(random() % 20);
          o.timer->Start(Duration(o.delay), [&o, &clock] { o.fired.push_back(Micros(*clock)); });
          o.started = o.running = true;
          o.due = now + o.delay;
        } else if (action <= 5) {
          o.timer->Restart();
          if (o.started) {
            o.running = true;
            o.due = now + o.delay;
          }
        } else {
          o.timer->Stop();
          o.started = o.running = false;
        }
      } else if (action < 9) {
        Ticking& t = ticking[random() % kRepeating];
        if (action == 7) {
          t.period = 1 + static_cast<std::int64_t>(random() % 9);
          t.timer->Start(Duration(t.period), [&t, &clock] { t.ticks.push_back(Micros(*clock)); });
          t.running = true;
          t.next = now + t.period;
        } else {
          t.timer->Stop();
          t.running = false;
        }
      } else {
        const std::int64_t to = now + static_cast<std::int64_t>(random() % 8);
        for (OneShot& o : one_shots) {
          if (o.running && o.due <= to) {
            o.expected.push_back(o.due);
            o.running = false;
          }
        }
        // Advance moves to each deadline in turn: every tick runs at its
        // own deadline, none is skipped.
        for (Ticking& t : ticking) {
          for (; t.running && t.next <= to; t.next += t.period) t.expected.push_back(t.next);
        }
        factory.manual.Advance(Duration(to - now));
      }
      for (std::size_t i = 0; i < one_shots.size(); ++i) {
        ASSERT_EQ(one_shots[i].fired, one_shots[i].expected) << "one-shot " << i << ", step " << step;
        ASSERT_EQ(one_shots[i].timer->IsRunning(), one_shots[i].running) << "one-shot " << i;
      }
      for (std::size_t i = 0; i < ticking.size(); ++i) {
        ASSERT_EQ(ticking[i].ticks, ticking[i].expected) << "repeating " << i << ", step " << step;
      }
    }
    EXPECT_EQ(factory.clocks, 1);
    EXPECT_EQ(factory.timers, 1);
    std::size_t finished = 0;
    for (const OneShot& o : one_shots) finished += o.fired.size();
    for (const Ticking& t : ticking) finished += t.ticks.size();
    EXPECT_GT(finished, 50u);
    one_shots.clear();
    ticking.clear();
    EXPECT_EQ(factory.manual.Pending(), 0u);
  }
}

TEST(SharedTimerTest, CopiesShareOneClockAndTimer) {
  CountingFactory factory;
  const SharedTimer shared(factory);
  SharedTimer copy = shared;
  SharedTimer assigned(factory);
  assigned = copy;
  const SharedTimer moved = std::move(copy);  // copies: `copy` still works
  std::vector<int> fired;
  OneShotTimer a(shared), b(copy), c(assigned), d(moved);
  a.Start(Duration(4), [&] { fired.push_back(1); });
  b.Start(Duration(3), [&] { fired.push_back(2); });
  c.Start(Duration(2), [&] { fired.push_back(3); });
  d.Start(Duration(1), [&] { fired.push_back(4); });
  EXPECT_EQ(factory.manual.Pending(), 4u);
  factory.manual.AdvanceUntilIdle(Duration(100));
  EXPECT_EQ(fired, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(factory.clocks, 2);  // `shared` and `assigned`'s first
  EXPECT_EQ(factory.timers, 2);
}

TEST(SharedTimerTest, AFactoryThatMakesNoClockOrTimerIsRefused) {
  for (const bool no_clock : {true, false}) {
    SCOPED_TRACE(no_clock);
    CountingFactory factory;
    factory.no_clock = no_clock;
    factory.no_timer = !no_clock;
    EXPECT_THROW(SharedTimer{factory}, std::invalid_argument);
  }
}

#if defined(LUMETH_TIME_TEST_ASIO)
// On Asio, the callbacks of every timer on one shared timer run one after
// another, also on an io_context run by several threads, each at or after
// its own deadline.
TEST(SharedTimerAsioTest, CallbacksOfTheTimersOnOneSharedTimerNeverRunAtOnce) {
  using namespace std::chrono_literals;
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const SharedTimer shared(factory);
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  constexpr int kTimers = 400;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> early{0};
  std::atomic<int> fired{0};
  std::vector<std::unique_ptr<OneShotTimer>> timers;
  RepeatingTimer ticking(shared);
  std::atomic<int> ticks{0};
  const auto busy = [&] {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::sleep_for(20us);
    inside.fetch_sub(1);
  };
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<OneShotTimer>(shared));
    const Duration delay(1'000 + (i % 50) * 100);
    const std::int64_t due = Micros(*clock) + delay.count();
    timers.back()->Start(delay, [&, due] {
      if (Micros(*clock) < due) early.fetch_add(1);
      busy();
      fired.fetch_add(1);
    });
  }
  ticking.Start(Duration(500), [&] {
    busy();
    ticks.fetch_add(1);
  });
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (fired.load() < kTimers && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ticking.Stop();
  work.reset();
  context.stop();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(fired.load(), kTimers);
  EXPECT_GT(ticks.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(early.load(), 0);
}
#endif

}  // namespace
