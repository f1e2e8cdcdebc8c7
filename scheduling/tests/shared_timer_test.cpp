// OneShotTimers and RepeatingTimers sharing one module timer: each keeps
// its own promises, as on a timer of its own, and the module sees one clock
// and one timer for all of them.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedFactory.h"

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>

#include "LoopThreads.h"
#endif

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::DispatchBatch;
using Lumeth::Time::Scheduling::DispatchHook;
using Lumeth::Time::Scheduling::DispatchTarget;
using Lumeth::Time::Scheduling::OneShotTimer;
using Lumeth::Time::Scheduling::Repeat;
using Lumeth::Time::Scheduling::RepeatingTimer;
using Lumeth::Time::Scheduling::RepeatOptions;
using Lumeth::Time::Scheduling::SharedTimer;
using Lumeth::Time::Scheduling::Tick;
using Lumeth::Time::Testing::CancelDelivery;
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
          t.timer->Start(Duration(t.period),
                         [&t, &clock] { t.ticks.push_back(Micros(*clock)); });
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
        ASSERT_EQ(one_shots[i].fired, one_shots[i].expected)
            << "one-shot " << i << ", step " << step;
        ASSERT_EQ(one_shots[i].timer->IsRunning(), one_shots[i].running) << "one-shot " << i;
      }
      for (std::size_t i = 0; i < ticking.size(); ++i) {
        ASSERT_EQ(ticking[i].ticks, ticking[i].expected)
            << "repeating " << i << ", step " << step;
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
  EXPECT_EQ(factory.manual.Pending(), 1u);  // one timing, for the earliest
  factory.manual.AdvanceUntilIdle(Duration(100));
  EXPECT_EQ(fired, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(factory.clocks, 2);  // `shared` and `assigned`'s first
  EXPECT_EQ(factory.timers, 2);
}

// Timings queued before a wake that fall due while it delivers (the clock
// moved on meanwhile) are delivered by the same wake, in (deadline, start
// order), after what was due when it began, and what a callback queued
// for that reading after them; what is due later waits for its own wake.
TEST(SharedTimerTest, AWakeDeliversWhatFellDueWhileItDelivered) {
  ManualTimerFactory factory;
  const std::shared_ptr<Testing::ManualClock> clock = factory.Clock();
  const SharedTimer shared(factory);
  std::vector<char> fired;
  OneShotTimer a(shared), b(shared), c(shared), d(shared), late(shared);
  a.Start(Duration(10), [&] {
    fired.push_back('a');
    clock->Advance(Duration(10));  // the clock alone: the wake reads it
    d.Start(Duration::zero(), [&] { fired.push_back('d'); });
  });
  c.Start(Duration(20), [&] { fired.push_back('c'); });
  b.Start(Duration(15), [&] { fired.push_back('b'); });
  late.Start(Duration(21), [&] { fired.push_back('l'); });
  factory.Advance(Duration(10));
  EXPECT_EQ(fired, (std::vector<char>{'a', 'b', 'c', 'd'}));
  factory.Advance(Duration(1));
  EXPECT_EQ(fired.back(), 'l');
}

// Several threads make timers on one SharedTimer, and copies of it, at
// once, start and restart them, and destroy them in another order than
// they were made, while time moves (a data race here shows under
// ThreadSanitizer).
TEST(SharedTimerTest, ThreadsMakeTimersOnOneSharedTimerAtOnce) {
  CountingFactory factory;
  const SharedTimer shared(factory);
  std::atomic<int> fired{0};
  std::atomic<bool> done{false};
  std::thread advancing([&] {
    while (!done.load()) {
      factory.manual.Advance(Duration(1));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, &fired, t] {
      std::mt19937 random(t);
      std::vector<std::unique_ptr<OneShotTimer>> timeouts;
      for (int i = 0; i < 150; ++i) {
        const SharedTimer copy = shared;
        timeouts.push_back(std::make_unique<OneShotTimer>(random() % 2 == 0 ? shared : copy));
        timeouts.back()->Start(Duration(5), [&fired] { fired.fetch_add(1); });
        RepeatingTimer ticking(copy);
        ticking.Start(Duration(10), [] {});
        for (const auto& timeout : timeouts) timeout->Restart();
        if (timeouts.size() > 8)
          timeouts.erase(timeouts.begin() + static_cast<long>(random() % timeouts.size()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done.store(true);
  advancing.join();
  EXPECT_EQ(factory.clocks, 1);
  EXPECT_EQ(factory.timers, 1);
  EXPECT_EQ(factory.manual.Pending(), 0u);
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

// Callbacks acting on the other timers of their shared timer, in both
// delivery modes of manual time and across the ends of the range, each
// action checked at once against a model of every timer: a one-shot timer
// fires at its last Start or Restart plus its delay (held at the top of the
// range), once, unless stopped, started again or destroyed first; a
// repeating timer ticks at every period after its Start, and stops after a
// tick at the top of the range. What a callback does to a timer due at the
// same moment (later in the same batch) is seen by that timer's expiry.
TEST(SharedTimerTest, CallbacksThatActOnTheOtherTimersKeepEachOnesModel) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::size_t kSlots = 8;
  // Where restarts stop moving their timing in place and start another.
  constexpr std::int64_t kFarthest = kMax / 2;
  const std::int64_t starts[] = {0, kFarthest - 300, -kFarthest - 300, kMax - 3000, kMin + 100};
  for (const CancelDelivery delivery : {CancelDelivery::Immediate, CancelDelivery::Deferred}) {
    for (const std::int64_t start : starts) {
      for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(::testing::Message()
                     << "deferred " << (delivery == CancelDelivery::Deferred) << ", start "
                     << start << ", seed " << seed);
        ManualTimerFactory factory(TimePoint(Duration(start)), delivery);
        const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
        std::optional<SharedTimer> shared(std::in_place, factory);
        struct Slot {
          std::unique_ptr<OneShotTimer> one;      // slots 0 .. 5
          std::unique_ptr<RepeatingTimer> ticks;  // slots 6, 7 (7 on a fixed delay)
          bool started = false, running = false;
          std::int64_t delay = 0, due = 0;
          int token = 0;  // of the last Start
        };
        std::vector<Slot> slots(kSlots);
        const auto make = [&](std::size_t i) {
          if (i < 6) {
            slots[i].one = std::make_unique<OneShotTimer>(*shared);
          } else {
            slots[i].ticks = std::make_unique<RepeatingTimer>(*shared);
          }
          slots[i].started = slots[i].running = false;
        };
        for (std::size_t i = 0; i < kSlots; ++i) make(i);
        const auto later = [](std::int64_t now, std::int64_t by) {
          return now > kMax - by ? kMax : now + by;
        };
        std::mt19937 random(seed);
        int tokens = 0;
        int faults = 0;
        int fired = 0;
        int budget = 0;  // of actions from callbacks, per Advance
        std::function<void(bool)> act;
        const auto on_fire = [&](std::size_t i, int token) {
          Slot& s = slots[i];
          const std::int64_t now = Micros(*clock);
          ++fired;
          if (!s.running || s.token != token || s.due != now) {
            ++faults;
            ADD_FAILURE() << "slot " << i << " fired at " << now << ", model: running "
                          << s.running << ", due " << s.due << ", token " << s.token
                          << " (fired " << token << ")";
          }
          if (s.one || s.due == kMax) {
            s.running = false;
          } else {
            s.due = later(now, s.delay);
          }
          if (budget > 0) {
            --budget;
            act(true);
          }
        };
        act = [&](bool inside) {
          const std::size_t i = random() % kSlots;
          Slot& s = slots[i];
          const std::int64_t now = Micros(*clock);
          const auto what = random() % (inside ? 10 : 12);
          if (!s.one && !s.ticks) {
            make(i);
          } else if (what < 4) {
            s.delay = 1 + static_cast<std::int64_t>(random() % 40);
            const int token = ++tokens;
            if (s.one) {
              s.one->Start(Duration(s.delay), [&on_fire, i, token] { on_fire(i, token); });
            } else if (i == 6) {
              s.ticks->Start(Duration(s.delay), [&on_fire, i, token] { on_fire(i, token); });
            } else {
              Scheduling::RepeatOptions options;
              options.period = Duration(s.delay);
              options.mode = Scheduling::Repeat::FixedDelay;
              s.ticks->Start(
                  options, [&on_fire, i, token](const Scheduling::Tick&) { on_fire(i, token); });
            }
            s.token = token;
            s.started = s.running = true;
            s.due = later(now, s.delay);
          } else if (what < 7) {
            if (s.one) {
              s.one->Restart();
              if (s.started) {
                s.running = true;
                s.due = later(now, s.delay);
              }
            }
          } else if (what < 9) {
            if (s.one) s.one->Stop();
            if (s.ticks) s.ticks->Stop();
            s.started = s.running = false;
          } else if (what == 9) {
            s.one.reset();
            s.ticks.reset();
            s.started = s.running = false;
          } else {
            // Outside: time moves; whatever is due on the way fires.
            const std::int64_t to = later(now, static_cast<std::int64_t>(random() % 30));
            budget = 40;
            factory.Advance(Duration(to - now));
            for (std::size_t k = 0; k < kSlots; ++k) {
              const bool on = slots[k].one ? slots[k].one->IsRunning()
                                           : slots[k].ticks && slots[k].ticks->IsRunning();
              EXPECT_EQ(on, slots[k].running) << "slot " << k;
              if (slots[k].running && slots[k].due <= to) {
                ++faults;
                ADD_FAILURE() << "slot " << k << " due at " << slots[k].due
                              << " did not fire by " << to;
              }
            }
          }
        };
        for (int step = 0; step < 1500 && faults == 0; ++step) {
          if (step == 700) shared.reset();       // the timers keep their shares
          if (!shared) shared.emplace(factory);  // new timers on another one
          act(false);
        }
        EXPECT_GT(fired, 100);
        slots.clear();
        factory.Advance(Duration::zero());  // deferred cancellations
        EXPECT_EQ(factory.Pending(), 0u);
      }
    }
  }
}

// Every timer, and the last copy of the SharedTimer, destroyed by one
// callback of the batch in which all of them fall due: the module timer
// goes from inside its own handler, and nothing after that callback runs.
// Returns how many callbacks ran; `run` runs the module until it is idle.
int DestroyEverythingFromTheFifthCallback(Factory& factory, const std::function<void()>& run) {
  struct Everything {
    std::optional<SharedTimer> shared;
    std::vector<std::unique_ptr<OneShotTimer>> one_shots;
    std::unique_ptr<RepeatingTimer> ticking;
  };
  auto everything = std::make_unique<Everything>();
  everything->shared.emplace(factory);
  std::atomic<int> fired{0};
  for (int i = 0; i < 10; ++i) {
    everything->one_shots.push_back(std::make_unique<OneShotTimer>(*everything->shared));
    // One deadline: due in one batch, in the order started.
    everything->one_shots.back()->Start(Duration(100), [&, i] {
      fired.fetch_add(1);
      if (i == 4) everything.reset();
    });
  }
  everything->ticking = std::make_unique<RepeatingTimer>(*everything->shared);
  everything->ticking->Start(Duration(100), [&] { fired.fetch_add(1); });
  run();
  EXPECT_EQ(everything, nullptr);
  return fired.load();
}

TEST(SharedTimerTest, ACallbackMayDestroyEveryTimerAndTheLastSharedTimer) {
  for (const CancelDelivery delivery : {CancelDelivery::Immediate, CancelDelivery::Deferred}) {
    SCOPED_TRACE(delivery == CancelDelivery::Deferred);
    ManualTimerFactory factory(delivery);
    EXPECT_EQ(
        DestroyEverythingFromTheFifthCallback(factory, [&] { factory.Advance(Duration(200)); }),
        5);
    EXPECT_EQ(factory.Pending(), 0u);
  }
}

// A callback that destroys the factory, with other timings due in the same
// batch: nothing more runs, and the timers on the shared timer, which
// outlive the factory, may still be called and destroyed.
TEST(SharedTimerTest, ACallbackMayDestroyTheFactory) {
  for (const CancelDelivery delivery : {CancelDelivery::Immediate, CancelDelivery::Deferred}) {
    SCOPED_TRACE(delivery == CancelDelivery::Deferred);
    auto factory = std::make_unique<ManualTimerFactory>(delivery);
    ManualTimerFactory* const advancing = factory.get();
    auto shared = std::make_unique<SharedTimer>(*factory);
    std::vector<int> fired;
    OneShotTimer first(*shared), second(*shared), third(*shared);
    RepeatingTimer ticking(*shared);
    ticking.Start(Duration(5), [&] { fired.push_back(4); });  // at 5; at 10 after the others
    first.Start(Duration(10), [&] {
      fired.push_back(1);
      second.Stop();
      factory.reset();
      third.Start(Duration(1), [&] { fired.push_back(5); });
    });
    second.Start(Duration(10), [&] { fired.push_back(2); });
    third.Start(Duration(10), [&] { fired.push_back(3); });
    advancing->Advance(Duration(20));
    EXPECT_EQ(fired, (std::vector<int>{4, 1}));
    third.Restart();
    ticking.Stop();
    shared.reset();
  }
}

// A timer that cannot start its timing (its Start or its Restart, refused
// by the module) changes nothing of the other timers on the shared timer;
// nor does a wake after which the shared timer cannot wait again.
TEST(SharedTimerTest, AFailedStartOfOneTimerLeavesTheOthersAlone) {
  LumethTest::ScriptedFactory factory;
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  const SharedTimer shared(factory);
  std::vector<std::int64_t> fired;  // the callbacks' numbers * 1000 + the time
  const auto note = [&](int number) { fired.push_back(number * 1000 + Micros(*clock)); };
  OneShotTimer first(shared), second(shared), third(shared);
  RepeatingTimer ticking(shared);
  first.Start(Duration(10), [&] { note(1); });
  second.Start(Duration(20), [&] { note(2); });
  ticking.Start(Duration(15), [&] { note(4); });
  factory.script.fail_next = true;
  EXPECT_THROW(third.Start(Duration(5), [&] { note(3); }), std::runtime_error);
  factory.script.fail_next = true;
  EXPECT_THROW(ticking.Start(Duration(1), [&] { note(9); }), std::runtime_error);
  factory.script.fail_next = true;
  EXPECT_THROW(first.Start(Duration(1), [&] { note(9); }), std::runtime_error);
  EXPECT_FALSE(third.IsRunning());
  factory.manual.Advance(Duration(5));
  second.Restart();  // moves its timing to 25
  factory.manual.Advance(Duration(25));
  EXPECT_EQ(fired, (std::vector<std::int64_t>{1010, 4015, 2025, 4030}));
  // The move of a restarted timing to its newest deadline starts nothing in
  // the module, so it cannot fail. Where the shared timer's own timing
  // cannot be started again after a wake, the exception comes out of
  // Advance, no timer stops, and the next Start of any timer on it starts
  // that timing again.
  fired.clear();
  third.Start(Duration(10), [&] { note(3); });   // at 40
  second.Start(Duration(20), [&] { note(2); });  // at 50
  factory.manual.Advance(Duration(5));
  third.Restart();  // to 45
  ticking.Stop();
  factory.script.fail_next = true;  // the wake at 40 moves `third` on, and cannot wait again
  EXPECT_THROW(factory.manual.Advance(Duration(10)), std::runtime_error);
  EXPECT_TRUE(third.IsRunning());
  EXPECT_TRUE(second.IsRunning());
  EXPECT_EQ(factory.manual.Pending(), 0u);
  first.Start(Duration(100), [&] { note(1); });
  factory.manual.Advance(Duration(100));
  EXPECT_EQ(fired, (std::vector<std::int64_t>{3045, 2050, 1140}));
  EXPECT_EQ(factory.manual.Pending(), 0u);
}

// A wake whose reading of the clock throws: the exception comes out where
// the wake ran, nothing is dropped, and the next wake delivers what was due.
// A timer destroyed from its own callback, in the middle of a batch due at
// once: the wake holds no share of what it delivers, so the destroyed
// timer's state must live until its expiry is over, and the timers due
// after it still fire, once each.
TEST(SharedTimerTest, ATimerDestroyedFromItsOwnCallbackLeavesTheRestOfTheBatch) {
  enum class Kind { OneShot, FixedRate, FixedDelay };
  for (const Kind kind : {Kind::OneShot, Kind::FixedRate, Kind::FixedDelay}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ManualTimerFactory factory;
    SharedTimer shared(factory);
    std::vector<std::unique_ptr<OneShotTimer>> before_and_after;
    int fired_others = 0;
    int fired_victim = 0;
    const auto other = [&] {
      before_and_after.push_back(std::make_unique<OneShotTimer>(shared));
      before_and_after.back()->Start(Duration(100), [&] { ++fired_others; });
    };
    other();
    std::unique_ptr<OneShotTimer> one_shot;
    std::unique_ptr<RepeatingTimer> ticking;
    if (kind == Kind::OneShot) {
      one_shot = std::make_unique<OneShotTimer>(shared);
      one_shot->Start(Duration(100), [&] {
        ++fired_victim;
        one_shot.reset();
      });
    } else {
      ticking = std::make_unique<RepeatingTimer>(shared);
      const Repeat mode = kind == Kind::FixedRate ? Repeat::FixedRate : Repeat::FixedDelay;
      ticking->Start(RepeatOptions{Duration(100), std::nullopt, mode}, [&](const Tick&) {
        ++fired_victim;
        ticking.reset();
      });
    }
    for (int i = 0; i < 3; ++i) other();
    factory.Advance(Duration(100));
    EXPECT_EQ(fired_victim, 1);
    EXPECT_EQ(fired_others, 4);
    EXPECT_EQ(one_shot, nullptr);
    EXPECT_EQ(ticking, nullptr);
    factory.Advance(Duration(1000));
    EXPECT_EQ(fired_victim, 1);
    EXPECT_EQ(factory.Pending(), 0u);
  }
}

// A wake takes a timing that a Start on another thread queued and has not
// yet committed (the module's Start is under way), and waits for it; the
// Start commits, and its thread destroys the timer. The wake, which holds
// no share of what it delivers, must find the state still there (ASan
// tells); it fires the timer once if it took the lock between the commit
// and the destruction, and never after it.
TEST(SharedTimerTest, AWakeWaitingForAStartOutlivesTheTimerItsThreadDestroys) {
  LumethTest::ScriptedFactory factory;
  SharedTimer shared(factory);
  OneShotTimer other(shared);
  int fired_other = 0;
  other.Start(Duration(100), [&] { ++fired_other; });
  auto victim = std::make_unique<OneShotTimer>(shared);
  std::atomic<int> fired_victim{0};
  std::thread waker;
  // Inside the module's Start of the victim's timing (earlier than the one
  // pending), the queue unlocked: the module's timing pending falls due on
  // another thread, whose wake takes the victim's timing.
  factory.script.before_accept = [&] {
    waker = std::thread([&] { factory.manual.Advance(Duration(100)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  victim->Start(Duration::zero(), [&] { fired_victim.fetch_add(1); });
  victim.reset();
  waker.join();
  EXPECT_LE(fired_victim.load(), 1);
  EXPECT_EQ(fired_other, 1);
}

TEST(SharedTimerTest, AWakeWhoseClockThrowsLeavesItsTimingsForTheNext) {
  LumethTest::ScriptedFactory factory;
  const SharedTimer shared(factory);
  int fired = 0;
  OneShotTimer timeout(shared);
  timeout.Start(Duration(10), [&] { ++fired; });
  factory.script.on_clock_read = [] { throw std::runtime_error("clock"); };
  EXPECT_THROW(factory.manual.Advance(Duration(10)), std::runtime_error);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timeout.IsRunning());
  factory.manual.Advance(Duration::zero());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(factory.manual.Pending(), 0u);
}

// The timers with a dispatch hook call back where the hook runs what it is
// handed (here a queue the test drains, as an executor would), after the
// check that their timing is still current: a Stop made there first wins,
// a restarted one-shot moves on to its newest deadline, a repeating timer
// ticks on, and the timers without a hook call back in the wake as before.
// A hook that throws leaves its timing due for the next wake.
TEST(SharedTimerDispatchTest, CallbacksRunWhereTheHookRunsThem) {
  for (const CancelDelivery delivery : {CancelDelivery::Immediate, CancelDelivery::Deferred}) {
    SCOPED_TRACE(delivery == CancelDelivery::Deferred);
    ManualTimerFactory factory(TimePoint(), delivery);
    const SharedTimer shared(factory);
    std::deque<Callback> posted;
    bool refuse = false;
    const DispatchHook hook = [&](Callback run) {
      if (std::exchange(refuse, false)) throw std::bad_alloc();
      posted.push_back(std::move(run));
    };
    const auto drain = [&] {
      while (!posted.empty()) {
        const Callback run = std::move(posted.front());
        posted.pop_front();
        run();
      }
    };
    std::vector<int> fired;
    OneShotTimer stopped(shared, hook), moved(shared, hook), plain(shared);
    RepeatingTimer ticking(shared, hook);
    stopped.Start(Duration(10), [&] { fired.push_back(1); });
    moved.Start(Duration(10), [&] { fired.push_back(2); });
    ticking.Start(Duration(10), [&] { fired.push_back(3); });
    plain.Start(Duration(10), [&] { fired.push_back(4); });
    factory.Advance(Duration(5));
    moved.Restart();  // to 15
    factory.Advance(Duration(5));
    EXPECT_EQ(fired, std::vector<int>{4});
    EXPECT_EQ(posted.size(), 3u);
    stopped.Stop();  // before its callback, on the hook's executor: it wins
    drain();
    EXPECT_EQ(fired, (std::vector<int>{4, 3}));
    factory.Advance(Duration(5));
    drain();
    EXPECT_EQ(fired, (std::vector<int>{4, 3, 2}));
    refuse = true;  // the tick at 20 cannot be handed over: due again at once
    EXPECT_THROW(factory.Advance(Duration(5)), std::bad_alloc);
    EXPECT_TRUE(posted.empty());
    factory.Advance(Duration::zero());
    drain();
    EXPECT_EQ(fired, (std::vector<int>{4, 3, 2, 3}));
    factory.Advance(Duration(10));
    ticking.Stop();
    drain();  // the tick at 30, handed over before the Stop: dropped
    EXPECT_EQ(fired, (std::vector<int>{4, 3, 2, 3}));
    EXPECT_TRUE(ticking.IsRunning() == false && moved.IsRunning() == false);
    factory.Advance(Duration::zero());
    EXPECT_EQ(factory.Pending(), 0u);
  }
}

// A tick that throws on the hook's executor: the exception comes out where
// the hook's job ran, and the ticks go on (the next one is queued, and the
// shared timer's wake is started for it), at a fixed rate and on a fixed
// delay alike.
TEST(SharedTimerDispatchTest, ATickThatThrowsThroughTheHookLeavesTheTicksGoingOn) {
  for (const Repeat mode : {Repeat::FixedRate, Repeat::FixedDelay}) {
    SCOPED_TRACE(mode == Repeat::FixedRate ? "fixed rate" : "fixed delay");
    ManualTimerFactory factory;
    const SharedTimer shared(factory);
    std::deque<Callback> posted;
    RepeatingTimer ticking(shared, [&](Callback run) { posted.push_back(std::move(run)); });
    int ticks = 0;
    RepeatOptions options;
    options.period = Duration(10);
    options.mode = mode;
    ticking.Start(options, [&](const Tick&) {
      if (++ticks == 1) throw std::runtime_error("the first tick");
    });
    factory.Advance(Duration(10));
    ASSERT_EQ(posted.size(), 1u);
    const Callback first = std::move(posted.front());
    posted.pop_front();
    EXPECT_THROW(first(), std::runtime_error);
    for (int round = 0; round < 3; ++round) {
      factory.Advance(Duration(10));
      ASSERT_EQ(posted.size(), 1u) << "round " << round;
      const Callback run = std::move(posted.front());
      posted.pop_front();
      run();
    }
    EXPECT_EQ(ticks, 4);
    EXPECT_TRUE(ticking.IsRunning());
  }
}

// An executor the test runs by hand, as a strand would run what is posted
// to it: the batches of the target made on it, in the order posted.
// Told to, it refuses posts (std::bad_alloc).
struct HandExecutor {
  static void Post(const void* executor, DispatchBatch&& batch) {
    auto& self = *static_cast<HandExecutor*>(const_cast<void*>(executor));
    if (self.refusals > 0) {
      --self.refusals;
      throw std::bad_alloc();
    }
    ++self.posts;
    self.posted.push_back(std::move(batch));
  }
  // Made once per executor; it outlives the target and its timers.
  DispatchTarget Target() {
    return DispatchTarget(std::shared_ptr<const void>(std::shared_ptr<void>(), this), &Post);
  }
  // Runs what was posted, including what that posts, until nothing is.
  void Drain() {
    while (!posted.empty()) {
      DispatchBatch batch = std::move(posted.front());
      posted.pop_front();
      batch();
    }
  }
  std::deque<DispatchBatch> posted;
  int posts = 0;
  int refusals = 0;
};

// One wake posts one batch per target, which runs its timers' callbacks in
// (deadline, start order), each after the check that its timing is still
// current: a timer that an earlier callback of the batch stopped or
// destroyed does not call back, one may destroy itself, one restarted for
// now calls back in a later batch, a repeating timer ticks on, and a timer without a target
// calls back in the wake as before.
TEST(SharedTimerTargetTest, EachTargetRunsWhatFellDueInOneBatchInOrder) {
  for (const CancelDelivery delivery : {CancelDelivery::Immediate, CancelDelivery::Deferred}) {
    SCOPED_TRACE(delivery == CancelDelivery::Deferred);
    HandExecutor a, b;
    ManualTimerFactory factory(TimePoint(), delivery);
    const SharedTimer shared(factory);
    const DispatchTarget on_a = a.Target(), on_b = b.Target();
    std::vector<std::string> fired;
    auto late = std::make_unique<OneShotTimer>(shared, on_a);
    auto self_destroying = std::make_unique<OneShotTimer>(shared, on_a);
    OneShotTimer first(shared, on_a), stopped(shared, on_a), other(shared, on_b), plain(shared);
    RepeatingTimer ticking(shared, on_a);
    late->Start(Duration(10), [&] { fired.emplace_back("late"); });
    first.Start(Duration(7), [&] {
      fired.emplace_back("first");
      stopped.Stop();
      late.reset();
      if (fired.size() < 5) first.Start(Duration::zero(), [&] { fired.emplace_back("again"); });
    });
    stopped.Start(Duration(7), [&] { fired.emplace_back("stopped"); });
    self_destroying->Start(Duration(9), [&] {
      fired.emplace_back("self");
      self_destroying.reset();
    });
    other.Start(Duration(8), [&] { fired.emplace_back("other"); });
    plain.Start(Duration(9), [&] { fired.emplace_back("plain"); });
    RepeatOptions options;
    options.period = Duration(10);
    ticking.Start(options, [&](const Tick&) { fired.emplace_back("tick"); });
    factory.Advance(Duration(10));
    EXPECT_EQ(fired, std::vector<std::string>{"plain"});
    EXPECT_EQ(a.posts, 1);
    EXPECT_EQ(b.posts, 1);
    a.Drain();
    EXPECT_EQ(fired, (std::vector<std::string>{"plain", "first", "self", "tick"}));
    EXPECT_EQ(self_destroying, nullptr);
    b.Drain();
    factory.Advance(Duration::zero());  // the restart, due now
    a.Drain();
    EXPECT_EQ(fired,
              (std::vector<std::string>{"plain", "first", "self", "tick", "other", "again"}));
    factory.Advance(Duration(10));
    a.Drain();
    EXPECT_EQ(fired.back(), "tick");
    EXPECT_EQ(a.posts, 3);
    EXPECT_FALSE(stopped.IsRunning());
  }
}

// A callback that throws: its exception comes out of the batch, and the
// callbacks after it run in the next batch, posted before; a repeating
// timer whose tick threw ticks on. Where a post fails, the timings it was
// to hand over stay due and are handed over by the next wake (after those
// due with them), whether the wake's post failed or the one that a
// throwing batch made.
TEST(SharedTimerTargetTest, ThrowsAndFailedPostsLoseNoTiming) {
  for (const bool refuse_next : {false, true}) {
    SCOPED_TRACE(refuse_next ? "the next batch refused" : "the next batch posted");
    HandExecutor executor;
    ManualTimerFactory factory;
    const SharedTimer shared(factory);
    const DispatchTarget target = executor.Target();
    std::vector<int> fired;
    RepeatingTimer ticking(shared, target);
    OneShotTimer second(shared, target), third(shared, target);
    RepeatOptions options;
    options.period = Duration(10);
    ticking.Start(options, [&](const Tick&) {
      fired.push_back(1);
      if (fired.size() == 1) throw std::runtime_error("the first tick");
    });
    second.Start(Duration(10), [&] { fired.push_back(2); });
    third.Start(Duration(10), [&] { fired.push_back(3); });
    factory.Advance(Duration(10));
    ASSERT_EQ(executor.posted.size(), 1u);
    DispatchBatch batch = std::move(executor.posted.front());
    executor.posted.pop_front();
    executor.refusals = refuse_next ? 1 : 0;
    EXPECT_THROW(batch(), std::runtime_error);
    EXPECT_EQ(executor.posted.size(), refuse_next ? 0u : 1u);
    batch();  // spent: nothing
    EXPECT_EQ(fired, std::vector<int>{1});
    factory.Advance(Duration::zero());
    executor.Drain();
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
    // The wake's post refused: the tick at 20, first due, is handed over
    // by the next wake after the two left due.
    second.Start(Duration(10), [&] { fired.push_back(2); });
    third.Start(Duration(10), [&] { fired.push_back(3); });
    executor.refusals = 1;
    EXPECT_THROW(factory.Advance(Duration(10)), std::bad_alloc);
    EXPECT_TRUE(executor.posted.empty());
    EXPECT_TRUE(ticking.IsRunning() && second.IsRunning() && third.IsRunning());
    factory.Advance(Duration::zero());
    executor.Drain();
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3, 2, 3, 1}));
    EXPECT_TRUE(ticking.IsRunning());
    EXPECT_EQ(factory.Pending(), 1u);
  }
}

// Timers destroyed, and the last copy of their target let go, while their
// batch is posted: the batch runs the others. A batch destroyed unrun (its
// executor gone) stops its timers, which call back on the next batch once
// started again.
TEST(SharedTimerTargetTest, TimersAndBatchesGoInAnyOrder) {
  for (const bool run_it : {true, false}) {
    SCOPED_TRACE(run_it ? "run" : "destroyed unrun");
    HandExecutor executor;
    ManualTimerFactory factory;
    const SharedTimer shared(factory);
    std::optional<DispatchTarget> target(executor.Target());
    std::vector<std::unique_ptr<OneShotTimer>> timers;
    std::vector<int> fired;
    for (int i = 0; i < 6; ++i) {
      timers.push_back(std::make_unique<OneShotTimer>(shared, *target));
      timers.back()->Start(Duration(5), [&fired, i] { fired.push_back(i); });
    }
    target.reset();
    factory.Advance(Duration(5));
    ASSERT_EQ(executor.posted.size(), 1u);
    timers[0].reset();
    timers[3].reset();
    timers[5].reset();
    if (run_it) {
      executor.Drain();
      EXPECT_EQ(fired, (std::vector<int>{1, 2, 4}));
    } else {
      executor.posted.clear();
      EXPECT_TRUE(fired.empty());
      EXPECT_FALSE(timers[1]->IsRunning() || timers[2]->IsRunning() || timers[4]->IsRunning());
    }
    timers[2]->Start(Duration(1), [&] { fired.push_back(20); });
    factory.Advance(Duration(1));
    executor.Drain();
    EXPECT_EQ(fired.back(), 20);
    timers.clear();
    EXPECT_EQ(factory.Pending(), 0u);
  }
}

// A wake while a batch runs (here from inside its callback, as another
// loop thread's would come): what it hands over waits for the next batch,
// which the running one posts as it ends, so that a timer restarted for now
// from its own callback again and again never holds the executor in one
// batch.
TEST(SharedTimerTargetTest, WhatFallsDueWhileABatchRunsGoesToTheNext) {
  HandExecutor executor;
  ManualTimerFactory factory;
  const SharedTimer shared(factory);
  const DispatchTarget target = executor.Target();
  OneShotTimer again(shared, target);
  int fired = 0;
  std::function<void()> fire = [&] {
    if (++fired < 5) {
      again.Start(Duration::zero(), fire);
      factory.Advance(Duration::zero());
    }
  };
  again.Start(Duration(10), fire);
  factory.Advance(Duration(10));
  for (int batch = 1; batch <= 5; ++batch) {
    SCOPED_TRACE(batch);
    ASSERT_EQ(executor.posted.size(), 1u);
    DispatchBatch next = std::move(executor.posted.front());
    executor.posted.pop_front();
    next();
    EXPECT_EQ(fired, batch);
  }
  EXPECT_TRUE(executor.posted.empty());
  EXPECT_EQ(executor.posts, 5);
}

// One target for the timers of two SharedTimers: the two wakes hand their
// timings to one batch, posted once, which runs them all and sees to both
// SharedTimers' timings for the ticks it queued.
TEST(SharedTimerTargetTest, ATargetServesTheTimersOfSeveralSharedTimers) {
  HandExecutor executor;
  ManualTimerFactory factory;
  const SharedTimer first(factory), second(factory);
  const DispatchTarget target = executor.Target();
  RepeatingTimer on_first(first, target), on_second(second, target);
  int ticks_first = 0, ticks_second = 0;
  on_first.Start(Duration(10), [&] { ++ticks_first; });
  on_second.Start(Duration(10), [&] { ++ticks_second; });
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    factory.Advance(Duration(10));
    EXPECT_EQ(executor.posts, round);
    executor.Drain();
    EXPECT_EQ(ticks_first, round);
    EXPECT_EQ(ticks_second, round);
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

using namespace std::chrono_literals;

TEST(SharedTimerAsioTest, ACallbackMayDestroyEveryTimerAndTheLastSharedTimer) {
  for (const int threads : {1, 4}) {
    for (const bool strand : {false, true}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, strand " << strand);
      asio::io_context context;
      std::optional<Asio::AsioTimerFactory> factory;
      if (strand) {
        factory.emplace(asio::make_strand(context));
      } else {
        factory.emplace(context);
      }
      const int fired = DestroyEverythingFromTheFifthCallback(*factory, [&] {
        std::vector<std::thread> loop;
        for (int t = 0; t < threads; ++t) loop.emplace_back([&] { context.run(); });
        for (std::thread& thread : loop) thread.join();
      });
      EXPECT_EQ(fired, 5);
    }
  }
}

// Timers on one shared timer whose callbacks start, restart, stop, destroy
// and remake each other, while two other threads do the same, on an
// io_context run by one or four threads, through the context or a strand:
// the callbacks never run at once, and none runs on once a Stop or the
// destruction of its timer, made elsewhere, has returned.
TEST(SharedTimerAsioTest, StopAndDestroyHoldWhileCallbacksActOnEachOther) {
  constexpr std::size_t kSlots = 12;
  struct Slot {
    std::mutex mutex;  // around the calls of the threads, and remaking
    std::unique_ptr<OneShotTimer> one_shot;
    std::unique_ptr<RepeatingTimer> ticking;
    std::atomic<std::uint64_t> dead_below{0};  // Starts before this one are stopped
  };
  struct World {
    explicit World(Factory& factory) : shared(factory) {
      for (std::size_t i = 0; i < kSlots; ++i) Make(i);
    }
    void Make(std::size_t i) {
      if (i % 4 == 3) {
        slots[i].ticking = std::make_unique<RepeatingTimer>(shared);
      } else {
        slots[i].one_shot = std::make_unique<OneShotTimer>(shared);
      }
    }
    // Checked as it ends: a Stop or destruction that returned meanwhile
    // waited for it, unless this very callback made it.
    void Fired(std::size_t i, std::uint64_t start, std::mt19937& random) {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      fired.fetch_add(1);
      if (random() % 4 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
      const std::size_t acted_on = random() % kSlots;
      const bool stopped_itself = Act(acted_on, random, true) && acted_on == i;
      if (!stopped_itself && start < slots[i].dead_below.load()) late.fetch_add(1);
      inside.fetch_sub(1);
    }
    // Whether it stopped or destroyed the slot's timer. A callback only
    // tries the slot's lock: a thread may hold it around a Stop that waits
    // for this callback.
    bool Act(std::size_t i, std::mt19937& random, bool from_callback) {
      Slot& slot = slots[i];
      std::unique_lock<std::mutex> lock(slot.mutex, std::defer_lock);
      if (!from_callback) {
        lock.lock();
      } else if (!lock.try_lock()) {
        return false;
      }
      const auto what = random() % 10;
      const auto seed = static_cast<unsigned>(random());
      if (!slot.one_shot && !slot.ticking) {
        Make(i);
      } else if (what < 4) {
        const std::uint64_t start = starts.fetch_add(1);
        auto own = std::make_shared<std::mt19937>(seed);
        const Callback fire = [this, i, start, own] { Fired(i, start, *own); };
        if (slot.one_shot) {
          slot.one_shot->Start(Duration(static_cast<std::int64_t>(seed % 300)), fire);
        } else {
          slot.ticking->Start(Duration(1 + static_cast<std::int64_t>(seed % 200)), fire);
        }
      } else if (what < 7) {
        if (slot.one_shot) slot.one_shot->Restart();
      } else {
        const std::uint64_t stopped = starts.load();
        if (what < 9) {
          if (slot.one_shot) slot.one_shot->Stop();
          if (slot.ticking) slot.ticking->Stop();
        } else {
          slot.one_shot.reset();
          slot.ticking.reset();
        }
        slot.dead_below.store(stopped);
        return true;
      }
      return false;
    }
    SharedTimer shared;
    Slot slots[kSlots];
    std::atomic<std::uint64_t> starts{1};
    std::atomic<int> inside{0}, overlaps{0}, late{0}, fired{0};
  };
  for (const int threads : {1, 4}) {
    for (const bool strand : {false, true}) {
      for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(::testing::Message()
                     << threads << " threads, strand " << strand << ", seed " << seed);
        asio::io_context context;
        std::optional<Asio::AsioTimerFactory> factory;
        if (strand) {
          factory.emplace(asio::make_strand(context));
        } else {
          factory.emplace(context);
        }
        World world(*factory);
        auto work = asio::make_work_guard(context);
        std::vector<std::thread> loop;
        for (int t = 0; t < threads; ++t) loop.emplace_back([&] { context.run(); });
        std::vector<std::thread> callers;
        // However slow the machine's timers, until a few hundred callbacks ran.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        for (unsigned c = 0; c < 2; ++c) {
          callers.emplace_back([&, c] {
            std::mt19937 random(seed * 2 + c);
            for (int step = 0; step < 3000 || (world.fired.load() < 300 &&
                                               std::chrono::steady_clock::now() < give_up);
                 ++step) {
              world.Act(random() % kSlots, random, false);
              if (step % 20 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
            }
          });
        }
        for (std::thread& caller : callers) caller.join();
        // Torn down with timings pending, by the io_context first.
        work.reset();
        context.stop();
        for (std::thread& thread : loop) thread.join();
        EXPECT_EQ(world.overlaps.load(), 0);
        EXPECT_EQ(world.late.load(), 0);
        EXPECT_GT(world.fired.load(), 100);
      }
    }
  }
}

// Many timings pending on one shared timer when the io_context goes, in
// every order of the io_context, the timers and the SharedTimer, after the
// io_context ran for a while (or never), on the context or a strand.
TEST(SharedTimerAsioTest, TheIoContextMayGoInAnyOrderWithTimingsPending) {
  for (int order = 0; order < 6; ++order) {
    for (const int threads : {0, 1, 4}) {
      for (const int strand : {0, 1, 2}) {
        // 2: the factory on the io_context, the timers' callbacks in the
        // batches of a target on its executor (not a strand: a strand must
        // go before its io_context, and here the timers may not).
        SCOPED_TRACE(::testing::Message()
                     << "order " << order << ", " << threads << " threads, strand " << strand);
        auto context = std::make_unique<asio::io_context>();
        std::unique_ptr<SharedTimer> shared;
        {
          std::optional<Asio::AsioTimerFactory> factory;
          if (strand == 1) {
            factory.emplace(asio::make_strand(*context));
          } else {
            factory.emplace(*context);
          }
          shared = std::make_unique<SharedTimer>(*factory);
        }
        std::atomic<int> fired{0};
        std::vector<std::unique_ptr<OneShotTimer>> one_shots;
        std::vector<std::unique_ptr<RepeatingTimer>> ticking;
        std::optional<DispatchTarget> target;
        if (strand == 2) target.emplace(Asio::PostTarget(context->get_executor()));
        for (int i = 0; i < 200; ++i) {
          one_shots.push_back(target ? std::make_unique<OneShotTimer>(*shared, *target)
                                     : std::make_unique<OneShotTimer>(*shared));
          one_shots.back()->Start(Duration(i % 3 == 0 ? 0 : 10'000'000),
                                  [&] { fired.fetch_add(1); });
          if (i % 2 != 0) one_shots.back()->Restart();
        }
        for (int i = 0; i < 20; ++i) {
          ticking.push_back(target ? std::make_unique<RepeatingTimer>(*shared, *target)
                                   : std::make_unique<RepeatingTimer>(*shared));
          ticking.back()->Start(Duration(1 + i), [&] { fired.fetch_add(1); });
        }
        std::vector<std::thread> loop;
        // A while, and at least until something fired (a slow machine may
        // take longer than the while for the first of them).
        for (int t = 0; t < threads; ++t) {
          loop.emplace_back([&] {
            context->run_for(2ms);
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            while (fired.load() == 0 && std::chrono::steady_clock::now() < give_up) {
              context->run_one_for(10ms);
            }
          });
        }
        for (std::thread& thread : loop) thread.join();
        const auto timers = [&] {
          one_shots.clear();
          ticking.clear();
          target.reset();
        };
        const auto io = [&] { context.reset(); };
        const auto shared_timer = [&] { shared.reset(); };
        const std::function<void()> orders[6][3] = {
            {timers, io, shared_timer}, {io, timers, shared_timer}, {io, shared_timer, timers},
            {shared_timer, io, timers}, {shared_timer, timers, io}, {timers, shared_timer, io}};
        for (const auto& step : orders[order]) step();
        EXPECT_EQ(fired.load() == 0, threads == 0);
      }
    }
  }
}

// The advice of the contract: callbacks of timers on different SharedTimers
// run in parallel on an io_context run by several threads (a callback of
// one waits for one of the other).
TEST(SharedTimerAsioTest, CallbacksOnDifferentSharedTimersRunInParallel) {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const SharedTimer one(factory);
  const SharedTimer other(factory);
  OneShotTimer first(one);
  OneShotTimer second(other);
  std::atomic<bool> second_ran{false};
  bool first_saw_it = false;
  first.Start(Duration(500), [&] {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!second_ran.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    first_saw_it = second_ran.load();
  });
  second.Start(Duration(1'500), [&] { second_ran.store(true); });
  std::vector<std::thread> loop;
  for (int t = 0; t < 4; ++t) loop.emplace_back([&] { context.run(); });
  for (std::thread& thread : loop) thread.join();
  EXPECT_TRUE(first_saw_it);
}

// Thousands of connections, a strand each, share one SharedTimer on a
// threaded io_context, their timers posting to their strands each
// (PostTo) or in batches (PostTarget): every callback runs on its own
// connection's strand
// (never two of one strand at once), at or after its deadline, once; a
// Stop made on the strand before the timer's callback began always wins,
// also once the timing fell due and its run waits on the strand.
TEST(SharedTimerAsioTest, CallbacksRunOnEachTimersStrand) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "PostTarget" : "PostTo");
    using namespace std::chrono_literals;
    LoopThreads loop(4);
    Asio::AsioTimerFactory factory(loop.context());
    const SharedTimer shared(factory);
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    constexpr int kStrands = 20;
    constexpr int kPerStrand = 50;
    struct Connection {
      explicit Connection(asio::io_context& context)
          : strand(asio::make_strand(context)), target(Asio::PostTarget(strand)) {}
      asio::strand<asio::io_context::executor_type> strand;
      DispatchTarget target;
      std::atomic<int> inside{0};
      std::vector<std::unique_ptr<OneShotTimer>> timers;
    };
    std::vector<std::unique_ptr<Connection>> connections;
    std::atomic<int> fired{0}, wrong_strand{0}, overlaps{0}, early{0}, after_stop{0};
    std::atomic<int> stops_done{0};
    for (int c = 0; c < kStrands; ++c) {
      connections.push_back(std::make_unique<Connection>(loop.context()));
      Connection& connection = *connections.back();
      for (int i = 0; i < kPerStrand; ++i) {
        connection.timers.push_back(
            batched ? std::make_unique<OneShotTimer>(shared, connection.target)
                    : std::make_unique<OneShotTimer>(shared, Asio::PostTo(connection.strand)));
      }
    }
    const auto start = [&](Connection& connection, int i) {
      const Duration delay(2'000 + (i % 10) * 200);
      const std::int64_t due = Micros(*clock) + delay.count();
      const bool to_stop = i % 5 == 0;
      connection.timers[static_cast<std::size_t>(i)]->Start(delay, [&, due, to_stop] {
        if (!connection.strand.running_in_this_thread()) wrong_strand.fetch_add(1);
        if (connection.inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        if (Micros(*clock) < due) early.fetch_add(1);
        if (to_stop) after_stop.fetch_add(1);
        connection.inside.fetch_sub(1);
        fired.fetch_add(1);
      });
      return due;
    };
    for (auto& owner : connections) {
      Connection& connection = *owner;
      for (int i = 0; i < kPerStrand; ++i) {
        if (i % 5 != 0) start(connection, i);
      }
      // The timers to stop are started and stopped in one job on their
      // strand, which waits in between until every one of them fell due:
      // their runs, posted to the strand meanwhile, wait behind the job.
      asio::post(connection.strand, [&, start] {
        std::int64_t last_due = 0;
        for (int i = 0; i < kPerStrand; i += 5)
          last_due = std::max(last_due, start(connection, i));
        while (Micros(*clock) <= last_due + 1'000) std::this_thread::sleep_for(200us);
        for (int i = 0; i < kPerStrand; i += 5) {
          connection.timers[static_cast<std::size_t>(i)]->Stop();
          stops_done.fetch_add(1);
        }
      });
    }
    constexpr int kExpected = kStrands * kPerStrand * 4 / 5;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while ((fired.load() < kExpected || stops_done.load() < kStrands * kPerStrand / 5) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(5ms);  // anything late still shows
    for (auto& connection : connections) connection->timers.clear();
    EXPECT_EQ(fired.load(), kExpected);
    EXPECT_EQ(wrong_strand.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(after_stop.load(), 0);
  }
}
// Timers in the batches of targets on strands, on a threaded loop, started
// and then stopped from another thread while their batches may be under
// way: once Stop has returned, no callback of the timing it stopped runs,
// and callbacks that began before it returned were waited for.
TEST(SharedTimerAsioTest, StopsFromAnotherThreadHoldAgainstBatchesUnderWay) {
  using namespace std::chrono_literals;
  LoopThreads loop(3);
  Asio::AsioTimerFactory factory(loop.context());
  const SharedTimer shared(factory);
  constexpr std::size_t kTargets = 8;
  constexpr std::size_t kTimers = 400;
  std::vector<DispatchTarget> targets;
  for (std::size_t t = 0; t < kTargets; ++t) {
    targets.push_back(Asio::PostTarget(asio::make_strand(loop.context())));
  }
  std::vector<std::unique_ptr<OneShotTimer>> timers;
  std::unique_ptr<std::atomic<bool>[]> stopped(new std::atomic<bool>[kTimers]);
  for (std::size_t i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<OneShotTimer>(shared, targets[i % kTargets]));
  }
  std::atomic<int> fired{0}, after_stop{0};
  std::mt19937 random(26);
  for (int round = 0; round < 40; ++round) {
    for (std::size_t i = 0; i < kTimers; ++i) {
      stopped[i].store(false);
      timers[i]->Start(Duration(random() % 300), [&, i] {
        if (stopped[i].load()) after_stop.fetch_add(1);
        fired.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    for (std::size_t i = 0; i < kTimers; ++i) {
      timers[i]->Stop();
      stopped[i].store(true);
    }
  }
  std::this_thread::sleep_for(5ms);
  timers.clear();
  EXPECT_EQ(after_stop.load(), 0);
  EXPECT_GT(fired.load(), 0);
}

// A target on the io_context's own executor, run by four threads, not a
// strand: its batches never overlap, so its timers' callbacks never run at
// once and each runs once.
TEST(SharedTimerAsioTest, CallbacksOfOneTargetNeverRunAtOnceOffAStrand) {
  using namespace std::chrono_literals;
  LoopThreads loop(4);
  Asio::AsioTimerFactory factory(loop.context());
  const SharedTimer shared(factory);
  const DispatchTarget target = Asio::PostTarget(loop.context().get_executor());
  constexpr int kTimers = 300;
  std::vector<std::unique_ptr<OneShotTimer>> timers;
  std::atomic<int> inside{0}, overlaps{0}, fired{0};
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<OneShotTimer>(shared, target));
    timers.back()->Start(Duration((i % 30) * 100), [&] {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      std::this_thread::sleep_for(10us);
      inside.fetch_sub(1);
      fired.fetch_add(1);
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (fired.load() < kTimers && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  timers.clear();
  EXPECT_EQ(fired.load(), kTimers);
  EXPECT_EQ(overlaps.load(), 0);
}

// A timer on a SharedTimer whose hook posts to a threaded loop: a timing
// restarted while its callback runs fires on another loop thread before
// that run returns. The second run calls the same callback, and
// whatever either run does to the timer (a Stop or a Start from inside the
// second, after the first returned), the callback stays alive until both
// have returned and is released by the time Stop returns.
TEST(SharedTimerAsioTest, ARestartedTimingFiresWhileItsCallbackStillRuns) {
  enum class Second { kReturns, kStops, kStartsAnother };
  const struct {
    const char* name;
    Second second;
  } kCases[] = {
      {"the second run returns", Second::kReturns},
      {"the second run stops the timer", Second::kStops},
      {"the second run starts another callback", Second::kStartsAnother},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    LoopThreads loop(3);
    Asio::AsioTimerFactory factory(loop.context());
    const SharedTimer shared(factory);
    OneShotTimer timeout(shared,
                         [&loop](Callback run) { asio::post(loop.context(), std::move(run)); });
    std::atomic<int> entered{0};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<bool> second_in{false};
    std::atomic<bool> first_out{false};
    std::atomic<bool> first_in{false};
    std::atomic<bool> timed_out{false};
    auto alive = std::make_shared<int>(0);  // held by the callback alone, once given
    const std::weak_ptr<int> watch = alive;
    std::weak_ptr<int> other_watch;
    const auto wait = [&](const std::atomic<bool>& flag) {
      for (int i = 0; i < 5'000'000 && !flag.load(); ++i) std::this_thread::yield();
      if (!flag.load()) timed_out.store(true);
    };
    std::function<void()> run = [&, held = std::move(alive)] {
      ++*held;  // freed memory here is what a callback released too early would show
      const int now_inside = inside.fetch_add(1) + 1;
      int most = most_inside.load();
      while (now_inside > most && !most_inside.compare_exchange_weak(most, now_inside)) {
      }
      if (entered.fetch_add(1) == 0) {
        first_in.store(true);
        wait(second_in);
        inside.fetch_sub(1);
        first_out.store(true);
        return;
      }
      second_in.store(true);
      wait(first_out);
      // The first run, returned, waits for this one to give the callback back.
      std::this_thread::sleep_for(10ms);
      ++*held;
      if (row.second == Second::kStops) timeout.Stop();
      if (row.second == Second::kStartsAnother) {
        const auto next = std::make_shared<int>(0);
        other_watch = next;
        timeout.Start(1h, [next] { ++*next; });
      }
      inside.fetch_sub(1);
    };
    timeout.Start(Duration::zero(), std::move(run));
    wait(first_in);
    timeout.Restart();  // due at once, on the other loop thread
    for (int i = 0; i < 5'000'000 && entered.load() < 2; ++i) std::this_thread::yield();
    for (int i = 0; i < 5'000'000 && inside.load() > 0; ++i) std::this_thread::yield();
    EXPECT_FALSE(timed_out.load());
    EXPECT_EQ(entered.load(), 2);
    EXPECT_EQ(most_inside.load(), 2);
    if (row.second == Second::kReturns) {
      // Given back and current still: a restart fires it once more.
      EXPECT_TRUE(!watch.expired());
      timeout.Restart();
      for (int i = 0; i < 5'000'000 && entered.load() < 3; ++i) std::this_thread::yield();
      EXPECT_EQ(entered.load(), 3);
    }
    timeout.Stop();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(other_watch.expired());
  }
}

#endif

}  // namespace
