// RepeatingTimer started with a RepeatSpread: the first deadline's random
// phase and the phase kept after it, a thousand timers spread over their
// period, a fixed delay's jitter with the nominal deadlines its ticks are
// told, refused settings, and one run on an io_context.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>

#include <asio/io_context.hpp>
#endif

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::Repeat;
using Lumeth::Time::Scheduling::RepeatingTimer;
using Lumeth::Time::Scheduling::RepeatOptions;
using Lumeth::Time::Scheduling::RepeatSpread;
using Lumeth::Time::Scheduling::Tick;
using Lumeth::Time::Testing::ManualTimerFactory;
using namespace std::chrono_literals;

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

std::int64_t Millis(TimePoint time) { return time.time_since_epoch().count() / 1000; }

// Hands out `values` in turn, then 0.
std::function<std::uint64_t()> Sequence(std::vector<std::uint64_t> values) {
  return [values = std::move(values), next = std::size_t{0}]() mutable {
    return next < values.size() ? values[next++] : 0;
  };
}

// Each tick's clock time and the deadline it was told, in ms.
struct Seen {
  std::vector<std::int64_t> at, told;
};

TEST(RepeatSpreadTest, TheFirstDeadlineTakesARandomPhaseThatTheTimerKeeps) {
  const struct {
    const char* name;
    std::optional<Duration> first;
    Repeat mode;
    std::uint64_t random;
    std::vector<std::int64_t> ticks_ms;  // the first three, at and told alike
  } kCases[] = {
      {"lowest", std::nullopt, Repeat::FixedRate, 0, {0, 100, 200}},
      {"half", std::nullopt, Repeat::FixedRate, kHalf, {50, 150, 250}},
      {"highest", std::nullopt, Repeat::FixedRate, kAllOnes, {99, 199, 299}},  // 99.999 ms
      {"after a first delay", 1s, Repeat::FixedRate, kHalf, {1050, 1150, 1250}},
      {"fixed delay", std::nullopt, Repeat::FixedDelay, kHalf, {50, 150, 250}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualTimerFactory factory;
    const auto clock = factory.CreateSteadyClock();
    RepeatingTimer timer(factory);
    Seen seen;
    RepeatSpread spread;
    spread.random = Sequence({c.random});
    timer.Start(RepeatOptions{100ms, c.first, c.mode}, spread, [&](const Tick& tick) {
      seen.at.push_back(Millis(clock->Now()));
      seen.told.push_back(Millis(tick.scheduled));
    });
    factory.Advance(Duration::zero());  // a deadline of now
    for (int i = 0; i < 3 && seen.at.size() < 3; ++i) factory.AdvanceToNext();
    seen.at.resize(3);
    seen.told.resize(3);
    EXPECT_EQ(seen.at, c.ticks_ms);
    EXPECT_EQ(seen.told, c.ticks_ms);
  }
}

TEST(RepeatSpreadTest, AThousandHeartbeatsStartedAtOnceSpreadOverTheirPeriod) {
  ManualTimerFactory factory;
  constexpr int kTimers = 1000;
  constexpr int kBuckets = 10;
  int in_bucket[kBuckets] = {};
  std::vector<std::unique_ptr<RepeatingTimer>> timers;
  std::vector<std::int64_t> first(kTimers, -1);
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<RepeatingTimer>(factory));
    // The timer's own generator: a seed of its own each.
    timers.back()->Start(RepeatOptions{1s}, RepeatSpread{}, [&first, i](const Tick& tick) {
      if (first[static_cast<std::size_t>(i)] < 0) {
        first[static_cast<std::size_t>(i)] = tick.scheduled.time_since_epoch().count();
      }
    });
  }
  factory.Advance(1s);
  for (const std::int64_t at : first) {
    ASSERT_GE(at, 0);
    ASSERT_LT(at, 1'000'000);
    ++in_bucket[at / 100'000];
  }
  // 100 expected in each tenth, with a standard deviation of about 9.5.
  for (int bucket = 0; bucket < kBuckets; ++bucket) EXPECT_GE(in_bucket[bucket], 50) << bucket;
}

TEST(RepeatSpreadTest, AFixedDelayWaitsItsJitterOnTopAndIsToldTheNominalDeadline) {
  ManualTimerFactory factory;
  const auto clock = factory.CreateSteadyClock();
  RepeatingTimer timer(factory);
  Seen seen;
  RepeatSpread spread;
  spread.random_phase = false;
  spread.jitter = 50ms;
  spread.random = Sequence({kAllOnes, 0, kHalf});
  const auto record = [&](const Tick& tick) {
    seen.at.push_back(Millis(clock->Now()));
    seen.told.push_back(Millis(tick.scheduled));
  };
  timer.Start(RepeatOptions{100ms, std::nullopt, Repeat::FixedDelay}, spread, record);
  for (int i = 0; i < 500; ++i) factory.Advance(1ms);
  // No phase: the first delay is the options' own. Each later one is a
  // period and up to 50 ms more: 50, 0, 25.
  EXPECT_EQ(seen.at, (std::vector<std::int64_t>{100, 250, 350, 475}));
  EXPECT_EQ(seen.told, (std::vector<std::int64_t>{100, 200, 350, 450}));

  // Started again without a spread: no jitter any more.
  seen = Seen{};
  timer.Start(RepeatOptions{100ms, std::nullopt, Repeat::FixedDelay}, record);
  for (int i = 0; i < 300; ++i) factory.Advance(1ms);
  EXPECT_EQ(seen.at, (std::vector<std::int64_t>{600, 700, 800}));
  EXPECT_EQ(seen.told, seen.at);
}

TEST(RepeatSpreadTest, InvalidSpreadsThrowNamingTheFieldAndChangeNothing) {
  ManualTimerFactory factory;
  RepeatingTimer timer(factory);
  int ticks = 0;
  timer.Start(100ms, [&] { ++ticks; });
  RepeatSpread negative;
  negative.jitter = -1us;
  RepeatSpread on_a_rate;
  on_a_rate.jitter = 1ms;
  const struct {
    RepeatOptions options;
    const RepeatSpread* spread;
    const char* field;
  } kCases[] = {
      {RepeatOptions{100ms, std::nullopt, Repeat::FixedDelay}, &negative,
       "RepeatSpread::jitter"},
      {RepeatOptions{100ms, std::nullopt, Repeat::FixedRate}, &on_a_rate,
       "RepeatSpread::jitter"},
      {RepeatOptions{0ms, std::nullopt, Repeat::FixedDelay}, &negative, "period"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    try {
      timer.Start(c.options, *c.spread,
                  [](const Tick&) { ADD_FAILURE() << "refused, yet ticked"; });
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
    }
  }
  // A source that throws: its exception comes out, and nothing changes.
  RepeatSpread failing;
  failing.random = []() -> std::uint64_t { throw std::runtime_error("no entropy"); };
  EXPECT_THROW(timer.Start(RepeatOptions{1ms}, failing, [](const Tick&) { ADD_FAILURE(); }),
               std::runtime_error);
  EXPECT_TRUE(timer.IsRunning());
  factory.Advance(100ms);
  EXPECT_EQ(ticks, 1);  // the timer before them
}

// A source that throws when a fixed delay re-arms after a tick: the
// exception comes out of Advance, that timer stops, and the timers beside
// it, on the same SharedTimer too, tick on; a new Start revives it.
TEST(RepeatSpreadTest, ASourceThatThrowsAtAReArmStopsThatTimerAlone) {
  enum class On { kOwn, kShared, kHooked };
  for (const On on : {On::kOwn, On::kShared, On::kHooked}) {
    SCOPED_TRACE(static_cast<int>(on));
    ManualTimerFactory factory;
    Lumeth::Time::Scheduling::SharedTimer shared(factory);
    std::vector<std::unique_ptr<RepeatingTimer>> timers;
    for (int i = 0; i < 3; ++i) {
      if (on == On::kOwn) {
        timers.push_back(std::make_unique<RepeatingTimer>(factory));
      } else if (on == On::kShared) {
        timers.push_back(std::make_unique<RepeatingTimer>(shared));
      } else {
        timers.push_back(std::make_unique<RepeatingTimer>(
            shared, Lumeth::Time::Scheduling::DispatchHook([](Callback run) { run(); })));
      }
    }
    const RepeatOptions options{10us, std::nullopt, Repeat::FixedDelay};
    int ticks[3] = {0, 0, 0};
    int draws = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      RepeatSpread spread{false, 5us, Sequence({})};
      if (i == 1) {
        spread.random = [&draws]() -> std::uint64_t {
          if (++draws == 3) throw std::runtime_error("no entropy");
          return 0;
        };
      }
      timers[i]->Start(options, spread, [&ticks, i](const Tick&) { ++ticks[i]; });
    }
    int thrown = 0;
    for (int step = 0; step < 100; ++step) {
      try {
        factory.Advance(1us);
      } catch (const std::runtime_error&) {
        ++thrown;
      }
    }
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(ticks[1], 3);  // the third re-arm threw
    EXPECT_FALSE(timers[1]->IsRunning());
    for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
      EXPECT_EQ(ticks[i], 10) << i;  // every 10 us, the jitter drawn as 0
      EXPECT_TRUE(timers[i]->IsRunning()) << i;
    }
    timers[1]->Start(options, RepeatSpread{false, 5us, Sequence({})},
                     [&ticks](const Tick&) { ++ticks[1]; });
    factory.Advance(100us);
    EXPECT_EQ(ticks[1], 13);
    EXPECT_EQ(ticks[0], 20);
  }
}

#if defined(LUMETH_TIME_TEST_ASIO)
TEST(RepeatSpreadAsioTest, ASpreadFixedDelayTicksNoSoonerThanItsNominalDeadlines) {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const auto clock = factory.CreateSteadyClock();
  RepeatingTimer timer(factory);
  std::vector<std::pair<TimePoint, TimePoint>> ticks;  // at, told
  RepeatSpread spread;
  spread.jitter = 2ms;
  timer.Start(RepeatOptions{1ms, std::nullopt, Repeat::FixedDelay}, spread,
              [&](const Tick& tick) {
    ticks.emplace_back(clock->Now(), tick.scheduled);
    if (ticks.size() == 5) timer.Stop();
  });
  const TimePoint started = clock->Now();
  context.run();
  ASSERT_EQ(ticks.size(), 5u);
  EXPECT_LT(ticks[0].second, started + 1ms) << "the phase lies within one period";
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i].first, ticks[i].second) << i;
    if (i > 0) {
      EXPECT_GE(ticks[i].second, ticks[i - 1].first + 1ms) << i;
    }
  }
}
#endif

}  // namespace
