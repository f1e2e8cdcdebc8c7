// Repeating timers on manual time (exact ticks) and on an io_context
// (lower bounds of time, Stop from another thread).

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DroppingFactories.h"
#include "ScriptedFactory.h"

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Chronometer.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "LoopThreads.h"
#endif

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::Repeat;
using Lumeth::Time::Scheduling::RepeatingTimer;
using Lumeth::Time::Scheduling::RepeatOptions;
using Lumeth::Time::Scheduling::Tick;
using Lumeth::Time::Testing::ManualTimerFactory;
using namespace std::chrono_literals;

std::int64_t Micros(const IClock& clock) { return clock.Now().time_since_epoch().count(); }

class RepeatingTimerTest : public ::testing::Test {
 protected:
  ManualTimerFactory factory_;
  std::shared_ptr<IClock> clock_ = factory_.CreateSteadyClock();
  std::vector<std::int64_t> ticks_;  // the clock's time at each tick
  Callback Record() {
    return [this] { ticks_.push_back(Micros(*clock_)); };
  }
};

TEST_F(RepeatingTimerTest, TicksAtAFixedRateWhateverTheStepsOfTime) {
  const struct {
    std::int64_t step;
    int steps;
    std::vector<std::int64_t> ticks;
  } kCases[] = {
      {3, 10, {10, 20, 30}},          // smaller than the period
      {10, 3, {10, 20, 30}},          // equal to it
      {25, 2, {10, 20, 30, 40, 50}},  // larger: each tick at its moment
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.step);
    ManualTimerFactory factory;
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    std::vector<std::int64_t> ticks;
    RepeatingTimer timer(factory);
    timer.Start(Duration(10), [&] { ticks.push_back(Micros(*clock)); });
    for (int i = 0; i < c.steps; ++i) factory.Advance(Duration(c.step));
    EXPECT_EQ(ticks, c.ticks);
    EXPECT_TRUE(timer.IsRunning());
  }
}

TEST_F(RepeatingTimerTest, ALateTickSkipsTheDeadlinesItMissed) {
  RepeatingTimer timer(factory_);
  timer.Start(Duration(10), Record());
  factory_.Advance(Duration(10));
  // The clock jumps past three deadlines before the timer gets to run.
  factory_.Clock()->Set(TimePoint(Duration(45)));
  factory_.Advance(Duration::zero());
  factory_.Advance(Duration(4));
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10, 45}));
  factory_.Advance(Duration(1));  // 50: the first multiple after 45
  factory_.Advance(Duration(10));
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10, 45, 50, 60}));
}

// The skip rule at every reading of the clock: below zero, at the bottom
// of the range and next to its top, where the next deadline saturates.
TEST(RepeatingTimerRangeTest, TheSkipRuleHoldsAtEveryReading) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t start;
    std::vector<std::int64_t> ticks;  // from the start
    bool running;
  } kCases[] = {
      {-10'000'000, {10, 45, 50, 60}, true},
      {-45, {10, 45, 50, 60}, true},  // the jump lands on zero
      {kMin, {10, 45, 50, 60}, true},
      {0, {10, 45, 50, 60}, true},
      {kMax - 200, {10, 45, 50, 60}, true},
      // The deadline after 50 would pass the top of the range: held there,
      // one last tick at the top, and no deadline after it.
      {kMax - 55, {10, 45, 50, 55}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start);
    ManualTimerFactory factory{TimePoint(Duration(c.start))};
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    std::vector<std::int64_t> ticks;
    RepeatingTimer timer(factory);
    timer.Start(Duration(10), [&] {
      ticks.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(Micros(*clock)) -
                                                static_cast<std::uint64_t>(c.start)));
    });
    factory.Advance(Duration(10));
    factory.Clock()->Set(TimePoint(Duration(c.start + 45)));  // past three deadlines
    factory.Advance(Duration::zero());
    factory.Advance(Duration(15));  // to the top of the range on the last row
    EXPECT_EQ(ticks, c.ticks);
    EXPECT_EQ(timer.IsRunning(), c.running);
    EXPECT_EQ(factory.Pending(), c.running ? 1u : 0u);
  }
}

// At the ends of the range a tick is never due again at the moment it
// ran: a fixed rate whose clock jumped across the whole range holds its next
// deadline at the top, and either mode stops after a tick at the top.
TEST(RepeatingTimerRangeTest, NoTickRepeatsAtTheTopOfTheRange) {
  const struct {
    const char* name;
    TimePoint start;
    Duration period;
    std::optional<Duration> first;
    Repeat mode;
    TimePoint jump;                       // the clock set here before the first Advance
    std::vector<std::int64_t> scheduled;  // each tick's deadline
  } kCases[] = {
      {"rate, from the bottom to the top",
       TimePoint::min(),
       Duration(1),
       Duration::zero(),
       Repeat::FixedRate,
       TimePoint::max(),
       {TimePoint::min().time_since_epoch().count(),
        TimePoint::max().time_since_epoch().count()}},
      {"delay, next to the top",
       TimePoint::max() - Duration(10),
       Duration(100),
       std::nullopt,
       Repeat::FixedDelay,
       TimePoint::max() - Duration(10),
       {TimePoint::max().time_since_epoch().count()}},
      {"delay, at the top",
       TimePoint::max(),
       Duration(100),
       Duration::zero(),
       Repeat::FixedDelay,
       TimePoint::max(),
       {TimePoint::max().time_since_epoch().count()}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualTimerFactory factory{c.start};
    std::vector<std::int64_t> scheduled;
    RepeatingTimer timer(factory);
    timer.Start(RepeatOptions{c.period, c.first, c.mode}, [&](const Tick& tick) {
      scheduled.push_back(tick.scheduled.time_since_epoch().count());
    });
    factory.Clock()->Set(c.jump);
    EXPECT_NO_THROW(factory.Advance(Duration::max()));
    EXPECT_NO_THROW(factory.Advance(Duration::max()));
    EXPECT_EQ(scheduled, c.scheduled);
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(factory.Pending(), 0u);
  }
}

TEST_F(RepeatingTimerTest, StopFromInsideATickAndRestartWithANewPeriod) {
  RepeatingTimer timer(factory_);
  auto token = std::make_shared<int>(0);
  timer.Start(Duration(10), [&, token] {
    ticks_.push_back(Micros(*clock_));
    if (ticks_.size() == 2) timer.Stop();
  });
  token.reset();
  factory_.Advance(Duration(100));
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10, 20}));
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(factory_.Pending(), 0u);

  timer.Start(Duration(7), Record());
  factory_.Advance(Duration(10));
  timer.Start(Duration(3), Record());  // restarts from now, at 110
  factory_.Advance(Duration(7));
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10, 20, 107, 113, 116}));
  EXPECT_EQ(factory_.Pending(), 1u);
  EXPECT_THROW(timer.Start(Duration::zero(), Record()), std::invalid_argument);
  EXPECT_THROW(timer.Start(Duration(-1), Record()), std::invalid_argument);
  EXPECT_TRUE(timer.IsRunning());  // unchanged
  factory_.Advance(Duration(3));
  EXPECT_EQ(ticks_.back(), 119);
}

TEST_F(RepeatingTimerTest, DestroyingItReleasesTheCallbackAndNothingTicksAfter) {
  auto token = std::make_shared<int>(0);
  {
    RepeatingTimer timer(factory_);
    timer.Start(Duration(10), [&, token] { ticks_.push_back(Micros(*clock_)); });
    factory_.Advance(Duration(10));
  }
  EXPECT_EQ(token.use_count(), 1);
  factory_.Advance(Duration(100));
  EXPECT_EQ(ticks_, std::vector<std::int64_t>{10});
  EXPECT_EQ(factory_.Pending(), 0u);

  // Destroyed from inside its own tick, also on deferred cancellation and
  // once the factory is gone.
  auto deferred =
      std::make_unique<ManualTimerFactory>(TimePoint(), Testing::CancelDelivery::Deferred);
  auto owned = std::make_unique<RepeatingTimer>(*deferred);
  int ticks = 0;
  owned->Start(Duration(5), [&] {
    ++ticks;
    owned.reset();
  });
  deferred->Advance(Duration(20));
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(ticks, 1);
  deferred->Advance(Duration(20));
  EXPECT_EQ(ticks, 1);
}

TEST_F(RepeatingTimerTest, AnExceptionFromATickComesOutAndTheTicksGoOn) {
  RepeatingTimer timer(factory_);
  timer.Start(Duration(10), [&] {
    ticks_.push_back(Micros(*clock_));
    if (ticks_.size() == 1) throw std::runtime_error("tick failed");
  });
  EXPECT_THROW(factory_.Advance(Duration(25)), std::runtime_error);
  EXPECT_EQ(clock_->Now(), TimePoint(Duration(10)));
  factory_.Advance(Duration(15));
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10, 20}));

  // On a fixed delay the next deadline, a period after the tick threw.
  ticks_.clear();
  timer.Start(RepeatOptions{Duration(10), std::nullopt, Repeat::FixedDelay}, [&](const Tick&) {
    ticks_.push_back(Micros(*clock_));
    if (ticks_.size() == 1) {
      factory_.Clock()->Advance(Duration(3));
      throw std::runtime_error("tick failed");
    }
  });
  EXPECT_THROW(factory_.Advance(Duration(10)), std::runtime_error);
  factory_.Advance(Duration(20));
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{35, 48, 58}));  // 38 + 10, then 48 + 10
  EXPECT_TRUE(timer.IsRunning());
}

TEST(RepeatingTimerStartTest, AFailedStartChangesNothing) {
  LumethTest::ScriptedFactory factory;
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  std::vector<std::int64_t> ticks;  // the first callback's times, the second's negated
  RepeatingTimer timer(factory);
  timer.Start(Duration(10), [&] { ticks.push_back(Micros(*clock)); });
  factory.manual.Advance(Duration(10));
  factory.script.fail_next = true;
  EXPECT_THROW(timer.Start(Duration(3), [&] { ticks.push_back(-Micros(*clock)); }),
               std::runtime_error);
  EXPECT_TRUE(timer.IsRunning());
  factory.manual.Advance(Duration(20));
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{10, 20, 30}));
  // A tick that falls due while the failing Start waits for the module
  // runs, and the ticks go on.
  factory.script.before_accept = [&] { factory.manual.Advance(Duration(10)); };
  factory.script.fail_next = true;
  EXPECT_THROW(timer.Start(Duration(3), [&] { ticks.push_back(-Micros(*clock)); }),
               std::runtime_error);
  factory.manual.Advance(Duration(10));
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{10, 20, 30, 40, 50}));
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(factory.manual.Pending(), 1u);
}

struct SeenTick {
  std::int64_t at;         // the clock's time at the tick
  std::int64_t scheduled;  // the tick's deadline
  std::uint64_t skipped;
  bool operator==(const SeenTick& other) const {
    return at == other.at && scheduled == other.scheduled && skipped == other.skipped;
  }
};

void PrintTo(const SeenTick& tick, std::ostream* out) {
  *out << "{at " << tick.at << ", scheduled " << tick.scheduled << ", skipped " << tick.skipped
       << "}";
}

// The first delay, both modes, and a tick that takes 7 us of a 10 us
// period (it moves the clock itself): a fixed rate keeps its deadlines, a
// fixed delay counts the period from the tick's return.
TEST(RepeatingTimerOptionsTest, FirstDelayAndModes) {
  const struct {
    std::optional<Duration> first;
    Repeat mode;
    std::int64_t takes;
    std::vector<SeenTick> ticks;  // over 45 us
  } kCases[] = {
      {std::nullopt, Repeat::FixedRate, 0, {{10, 10, 0}, {20, 20, 0}, {30, 30, 0}, {40, 40, 0}}},
      {Duration(3),
       Repeat::FixedRate,
       0,
       {{3, 3, 0}, {13, 13, 0}, {23, 23, 0}, {33, 33, 0}, {43, 43, 0}}},
      {Duration::zero(),
       Repeat::FixedRate,
       0,
       {{0, 0, 0}, {10, 10, 0}, {20, 20, 0}, {30, 30, 0}, {40, 40, 0}}},
      {std::nullopt, Repeat::FixedRate, 7, {{10, 10, 0}, {20, 20, 0}, {30, 30, 0}, {40, 40, 0}}},
      {std::nullopt,
       Repeat::FixedDelay,
       0,
       {{10, 10, 0}, {20, 20, 0}, {30, 30, 0}, {40, 40, 0}}},
      {Duration::zero(), Repeat::FixedDelay, 7, {{0, 0, 0}, {17, 17, 0}, {34, 34, 0}}},
      {std::nullopt, Repeat::FixedDelay, 7, {{10, 10, 0}, {27, 27, 0}, {44, 44, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 1000 + c.takes * 10 +
                 (c.first ? c.first->count() : -1));
    ManualTimerFactory factory;
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    std::vector<SeenTick> ticks;
    RepeatingTimer timer(factory);
    timer.Start(RepeatOptions{Duration(10), c.first, c.mode}, [&](const Tick& tick) {
      ticks.push_back({Micros(*clock), tick.scheduled.time_since_epoch().count(), tick.skipped});
      factory.Clock()->Advance(Duration(c.takes));
    });
    factory.Advance(Duration(45));
    EXPECT_EQ(ticks, c.ticks);
    EXPECT_TRUE(timer.IsRunning());
  }
}

// A fixed delay at the top of the range, as a fixed rate: one last tick
// there, and no deadline after it (none is a period later).
TEST(RepeatingTimerOptionsTest, AFixedDelayStopsAtTheTopOfTheRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  ManualTimerFactory factory{TimePoint(Duration(kMax - 15))};
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  std::vector<std::int64_t> ticks;
  RepeatingTimer timer(factory);
  timer.Start(RepeatOptions{Duration(10), std::nullopt, Repeat::FixedDelay},
              [&](const Tick&) { ticks.push_back(kMax - Micros(*clock)); });
  factory.Advance(Duration::max());
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{5, 0}));
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(factory.Pending(), 0u);
}

TEST(RepeatingTimerOptionsTest, AFixedRateTellsTheDeadlinesItSkipped) {
  ManualTimerFactory factory;
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  std::vector<SeenTick> ticks;
  RepeatingTimer timer(factory);
  timer.Start(RepeatOptions{Duration(10)}, [&](const Tick& tick) {
    ticks.push_back({Micros(*clock), tick.scheduled.time_since_epoch().count(), tick.skipped});
  });
  factory.Advance(Duration(10));
  factory.Clock()->Set(TimePoint(Duration(45)));  // past the deadlines 20, 30 and 40
  factory.Advance(Duration::zero());
  factory.Advance(Duration(5));
  factory.Clock()->Set(TimePoint(Duration(1'000'059)));  // a long way past
  factory.Advance(Duration::zero());
  factory.Advance(Duration(1));
  EXPECT_EQ(ticks, (std::vector<SeenTick>{{10, 10, 0},
                                          {45, 20, 2},  // 30 and 40 get no tick
                                          {50, 50, 0},
                                          {1'000'059, 60, 99'999},
                                          {1'000'060, 1'000'060, 0}}));
}

TEST(RepeatingTimerOptionsTest, InvalidOptionsThrowNamingTheFieldAndChangeNothing) {
  ManualTimerFactory factory;
  RepeatingTimer timer(factory);
  int ticks = 0;
  timer.Start(Duration(10), [&] { ++ticks; });
  const struct {
    RepeatOptions options;
    const char* field;
  } kCases[] = {
      {{Duration::zero()}, "RepeatOptions::period"},
      {{Duration(-1)}, "RepeatOptions::period"},
      {{Duration(10), Duration(-1)}, "RepeatOptions::first"},
      {{Duration(10), std::nullopt, static_cast<Repeat>(7)}, "RepeatOptions::mode"},
      {{Duration(10), std::nullopt, static_cast<Repeat>(-1)}, "RepeatOptions::mode"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    try {
      timer.Start(c.options, [&](const Tick&) { ticks += 100; });
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
    }
    EXPECT_TRUE(timer.IsRunning());
  }
  factory.Advance(Duration(20));
  EXPECT_EQ(ticks, 2);
}

// The refusals name the field and show durations as FormatDuration writes
// them.
TEST(RepeatingTimerOptionsTest, RefusalsShowTheFieldAndTheValue) {
  ManualTimerFactory factory;
  RepeatingTimer timer(factory);
  const struct {
    std::function<void()> start;
    const char* message;
  } kCases[] =
      {
          {[&] { timer.Start(-1s, {}); },
           "RepeatingTimer::Start: period must be positive, not -1s"},
          {[&] { timer.Start(RepeatOptions{Duration::zero()}, {}); },
           "RepeatOptions::period must be positive, not 0s"},
          {[&] {
    timer.Start(RepeatOptions{1s, -1500us}, {});
           },
           "RepeatOptions::first must be zero or more, not -1.5ms"},
          {[&] {
    timer.Start(RepeatOptions{1s, std::nullopt, static_cast<Repeat>(7)}, {});
           },
           "RepeatOptions::mode must be Repeat::FixedRate or Repeat::FixedDelay, not 7"},
    };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    try {
      c.start();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  EXPECT_FALSE(timer.IsRunning());
}

// What a callback owns is released outside the timer's lock: a captured
// object whose destructor calls the timer, released by a Stop from inside
// the tick, does not deadlock.
TEST_F(RepeatingTimerTest, ACallbackReleasedInsideItsTickMayCallTheTimerAsItGoes) {
  RepeatingTimer timer(factory_);
  struct Probe {
    RepeatingTimer& timer;
    bool& asked;
    ~Probe() { asked = !timer.IsRunning(); }
  };
  bool asked = false;
  auto probe = std::make_shared<Probe>(Probe{timer, asked});
  timer.Start(Duration(10), [probe] { probe->timer.Stop(); });
  probe.reset();
  factory_.Advance(Duration(10));
  EXPECT_TRUE(asked);
}

// A timer module of the test's own that runs a passed deadline's handler
// inside Start: the timer must not hold its lock across the module's calls.
class InlineTimer : public IDeadlineTimer {
 public:
  explicit InlineTimer(std::shared_ptr<IClock> clock) : m_clock(std::move(clock)) {}
  bool Cancel(TimerId*) override { return false; }
  void CancelAll() override {}
  std::vector<FinishHandler> later;

 protected:
  TimerId* DoStart(const TimePoint& deadline, FinishHandler handler) override {
    if (deadline <= m_clock->Now()) {
      handler(FinishReason::Expired);
    } else {
      later.push_back(std::move(handler));
    }
    return nullptr;
  }

 private:
  std::shared_ptr<IClock> m_clock;
};

class InlineFactory : public Factory {
 public:
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override {
    auto timer = std::make_shared<InlineTimer>(clock);
    made = timer;
    return timer;
  }
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return nullptr; }
  std::weak_ptr<InlineTimer> made;
};

TEST(RepeatingTimerModuleTest, WorksOnAModuleThatFiresInsideStart) {
  InlineFactory factory;
  RepeatingTimer timer(factory);
  int ticks = 0;
  timer.Start(Duration(1'000'000), [&] { ++ticks; });
  const auto module_timer = factory.made.lock();
  ASSERT_NE(module_timer, nullptr);
  ASSERT_EQ(module_timer->later.size(), 1u);
  std::this_thread::sleep_for(2ms);
  FinishHandler due = std::move(module_timer->later.front());
  due(ITimer::FinishReason::Expired);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(module_timer->later.size(), 2u);  // the next one, a second out
}

// A next timing that the module finishes inside its Start (as a module that
// runs due handlers inline may) and whose expiry starts the one after it
// leaves that one current, at a fixed rate and a fixed delay: Stop cancels
// it, and nothing stays in the module.
TEST(RepeatingTimerModuleTest, ATimingFinishedInsideStartLeavesTheNextOneCurrent) {
  for (const Repeat mode : {Repeat::FixedRate, Repeat::FixedDelay}) {
    SCOPED_TRACE(static_cast<int>(mode));
    LumethTest::ScriptedFactory factory;
    RepeatingTimer timer(factory);
    int ticks = 0;
    timer.Start(RepeatOptions{Duration(10), std::nullopt, mode}, [&](const Tick&) { ++ticks; });
    factory.script.expire_next = true;  // the timing for 20, started at 10
    factory.manual.Advance(Duration(10));
    EXPECT_GE(ticks, 1);
    EXPECT_TRUE(timer.IsRunning());
    EXPECT_EQ(factory.manual.Pending(), 1u);
    timer.Stop();
    EXPECT_EQ(factory.manual.Pending(), 0u);
    const int stopped_at = ticks;
    factory.manual.Advance(Duration(100));
    EXPECT_EQ(ticks, stopped_at);
  }
}

// A deadline that falls due while the previous tick still runs on another
// thread is skipped, and the next tick says so. (The test's module hands
// each timing's handler to the test, which runs the first on a thread of
// its own and the next one meanwhile.)
TEST(RepeatingTimerOptionsTest, ADeadlineDueDuringATickIsCountedAsSkipped) {
  InlineFactory factory;
  RepeatingTimer timer(factory);
  std::vector<std::uint64_t> skipped;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  timer.Start(RepeatOptions{Duration(1'000'000)}, [&](const Tick& tick) {
    skipped.push_back(tick.skipped);
    entered.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  const auto module_timer = factory.made.lock();
  ASSERT_NE(module_timer, nullptr);
  const auto take = [&] {
    FinishHandler handler = std::move(module_timer->later.front());
    module_timer->later.erase(module_timer->later.begin());
    return handler;
  };
  std::thread first([handler = take()] { handler(ITimer::FinishReason::Expired); });
  while (!entered.load()) std::this_thread::yield();
  take()(ITimer::FinishReason::Expired);  // skipped: the first still runs
  release.store(true);
  first.join();
  entered.store(false);
  take()(ITimer::FinishReason::Expired);
  EXPECT_EQ(skipped, (std::vector<std::uint64_t>{0, 1}));
  timer.Stop();
}

// Timers on `factory`, one ticking on a timer of its own, one on a
// SharedTimer and one never started, before and after `drop` makes the
// module drop every timing without finishing it: a timer whose timing was
// dropped, or whose module drops what it starts, can never tick, and says
// so; a Start of either kind then leaves it so.
void ExpectDroppedTimingsNotRunning(Factory& factory, const std::function<void()>& drop) {
  int ticks = 0;
  const Scheduling::SharedTimer shared(factory);
  RepeatingTimer own(factory);
  RepeatingTimer on_shared(shared);
  RepeatingTimer never(factory);
  own.Start(1h, [&] { ++ticks; });
  on_shared.Start(RepeatOptions{1h, std::nullopt, Repeat::FixedDelay},
                  [&](const Tick&) { ++ticks; });
  EXPECT_TRUE(own.IsRunning());
  EXPECT_TRUE(on_shared.IsRunning());
  drop();
  for (RepeatingTimer* timer : {&own, &on_shared, &never}) {
    SCOPED_TRACE(timer == &own ? "own" : timer == &on_shared ? "shared" : "never started");
    EXPECT_FALSE(timer->IsRunning());
    timer->Start(1ms, [&] { ++ticks; });
    EXPECT_FALSE(timer->IsRunning());
    timer->Start(RepeatOptions{1ms, Duration::zero(), Repeat::FixedRate},
                 [&](const Tick&) { ++ticks; });
    EXPECT_FALSE(timer->IsRunning());
    timer->Stop();
    EXPECT_FALSE(timer->IsRunning());
  }
  EXPECT_EQ(ticks, 0);
}

TEST(RepeatingTimerModuleTest, ATimingItsModuleDroppedIsNotRunning) {
  ForEachDroppingFactory(ExpectDroppedTimingsNotRunning);
}

#if defined(LUMETH_TIME_TEST_ASIO)
TEST(RepeatingTimerAsioTest, TicksNoSoonerThanTheirPeriodsAndStopsFromAnotherThread) {
  LoopThreads loop(4);
  Asio::AsioTimerFactory factory(loop.context());
  const Chronometer chronometer;
  RepeatingTimer timer(factory);
  std::atomic<int> ticks{0};
  std::atomic<int> overlapping{0};
  std::atomic<bool> in_tick{false};
  std::vector<Duration> at(5);
  timer.Start(Duration(2'000), [&] {
    if (in_tick.exchange(true)) ++overlapping;
    const int n = ticks.load();
    if (n < 5) at[static_cast<std::size_t>(n)] = chronometer.GetCurrentTimeStamp();
    ticks.store(n + 1);
    in_tick.store(false);
  });
  while (ticks.load() < 5) std::this_thread::sleep_for(1ms);
  timer.Stop();
  const int stopped_at = ticks.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_LE(ticks.load(), stopped_at + 1);  // one may have begun already
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(overlapping.load(), 0);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(at[i], Duration(2'000) * static_cast<int>(i + 1)) << i;
  }
}

TEST(RepeatingTimerAsioTest, StartStopAndDestroyRaceTheTicks) {
  LoopThreads loop(4);
  Asio::AsioTimerFactory factory(loop.context());
  std::atomic<int> ticks{0};
  const auto token = std::make_shared<int>(0);
  for (int round = 0; round < 50; ++round) {
    {
      RepeatingTimer timer(factory);
      std::thread other([&] {
        for (int i = 0; i < 20; ++i) {
          timer.Start(Duration(50 + i), [&, token] { ticks.fetch_add(1); });
          if (i % 3 == 0) timer.Stop();
        }
      });
      std::this_thread::sleep_for(100us);
      other.join();
    }
    // The destructor waited for running ticks: every callback is released.
    ASSERT_EQ(token.use_count(), 1) << round;
  }
}
// Once Stop has returned, no tick runs or starts, unless Stop was called
// from inside it: what the tick uses may be freed right after.
TEST(RepeatingTimerAsioTest, StopIsABarrierOnAThreadedLoop) {
  LoopThreads loop(4);
  Asio::AsioTimerFactory factory(loop.context());
  RepeatingTimer timer(factory);
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  timer.Start(Duration(100), [&] {
    entered.store(true);
    std::this_thread::sleep_for(2ms);
    left.store(true);
  });
  for (int i = 0; i < 5'000'000 && !entered.load(); ++i) std::this_thread::yield();
  ASSERT_TRUE(entered.load());
  timer.Stop();
  EXPECT_TRUE(left.load());

  std::atomic<int> stopped_round{-1};
  std::atomic<int> late{0};
  std::atomic<int> ticks{0};
  for (int round = 0; round < 2'000; ++round) {
    auto used = std::make_unique<int>(0);
    const int before = ticks.load();
    timer.Start(Duration(1 + round % 20), [&, round, data = used.get()] {
      if (stopped_round.load() >= round) late.fetch_add(1);
      ++*data;
      ticks.fetch_add(1);
    });
    const auto until = std::chrono::steady_clock::now() + Duration(round * 7 % 60);
    while (std::chrono::steady_clock::now() < until) {
    }
    // Now and then a tick is let begin, so that some Stops meet it
    // running, on a slow machine too.
    for (int wait = 0; round % 50 == 0 && wait < 5'000'000 && ticks.load() == before; ++wait) {
      std::this_thread::yield();
    }
    timer.Stop();
    stopped_round.store(round);
    used.reset();
  }
  EXPECT_EQ(late.load(), 0);
  EXPECT_GT(ticks.load(), 0);
}

// The options on an io_context: a first tick at once, then a fixed delay
// counted from each slow tick's return (lower bounds of time only).
TEST(RepeatingTimerAsioTest, AFixedDelayWithAnImmediateFirstTick) {
  LoopThreads loop(4);
  Asio::AsioTimerFactory factory(loop.context());
  const auto clock = factory.CreateSteadyClock();
  const TimePoint started = clock->Now();
  RepeatingTimer timer(factory);
  std::atomic<int> count{0};
  std::vector<TimePoint> began(4);
  std::vector<TimePoint> returned(4);
  std::vector<TimePoint> scheduled(4);
  timer.Start(RepeatOptions{Duration(2'000), Duration::zero(), Repeat::FixedDelay},
              [&](const Tick& tick) {
    const int n = count.load();
    if (n >= 4) return;
    const auto i = static_cast<std::size_t>(n);
    began[i] = clock->Now();
    scheduled[i] = tick.scheduled;
    EXPECT_EQ(tick.skipped, 0u);
    std::this_thread::sleep_for(1ms);
    returned[i] = clock->Now();
    count.store(n + 1);
  });
  while (count.load() < 4) std::this_thread::sleep_for(1ms);
  timer.Stop();
  EXPECT_GE(scheduled[0], started);
  EXPECT_GE(began[0], scheduled[0]);
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(scheduled[i], returned[i - 1] + Duration(2'000));
    EXPECT_GE(began[i], scheduled[i]);
  }
}
#endif

}  // namespace
