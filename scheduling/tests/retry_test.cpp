// Retry: delay sequences with a pinned random source, the attempt cap and
// the time budget on manual time, Reset, refused settings, and retry loops
// from timer callbacks and from coroutines. Compiled as C++20.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Chronometer.h>

#include <asio/io_context.hpp>
#endif

#include "EagerTask.h"

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::Backoff;
using Lumeth::Time::Scheduling::Jitter;
using Lumeth::Time::Scheduling::NextRetry;
using Lumeth::Time::Scheduling::Retry;
using Lumeth::Time::Scheduling::RetryPolicy;
using Lumeth::Time::Testing::ManualTimerFactory;
using namespace std::chrono_literals;

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

// Hands out `values` in turn, then kHalf.
Retry::RandomSource Sequence(std::vector<std::uint64_t> values) {
  return [values = std::move(values), next = std::size_t{0}]() mutable {
    return next < values.size() ? values[next++] : kHalf;
  };
}

std::vector<std::int64_t> Millis(const std::vector<Duration>& delays) {
  std::vector<std::int64_t> millis;
  for (const Duration delay : delays) millis.push_back(delay.count() / 1000);
  return millis;
}

TEST(RetryTest, GrantsTheBackoffsDelaysUntilTheAttemptsOrTheBudgetAreSpent) {
  const std::optional<unsigned> kNoCap;
  const std::optional<Duration> kNoBudget;
  const struct {
    const char* name;
    RetryPolicy policy;
    Duration attempt_takes;  // the clock's advance per attempt, beside the delay
    std::vector<std::uint64_t> random;
    std::vector<std::int64_t> delays_ms;  // then spent
  } kCases[] = {
      {"four attempts",
       {{100ms, 1s, 2.0, Jitter::None}, 4u, kNoBudget},
       0ms,
       {},
       {100, 200, 400}},
      {"one attempt", {{100ms, 1s, 2.0, Jitter::None}, 1u, kNoBudget}, 0ms, {}, {}},
      {"capped delays",
       {{100ms, 300ms, 2.0, Jitter::None}, 5u, kNoBudget},
       0ms,
       {},
       {100, 200, 300, 300}},
      // 0 + 100, 100 + 200, 300 + 400 fit in 1 s; 700 + 800 does not.
      {"budget", {{100ms, 1s, 2.0, Jitter::None}, kNoCap, 1s}, 0ms, {}, {100, 200, 400}},
      // Delays ending exactly at the budget still fit.
      {"budget to the end",
       {{100ms, 1s, 2.0, Jitter::None}, kNoCap, 700ms},
       0ms,
       {},
       {100, 200, 400}},
      // Each attempt takes 250 ms: 0 + 100, 350 + 200, 800 + 400 > 1 s.
      {"slow attempts", {{100ms, 1s, 2.0, Jitter::None}, kNoCap, 1s}, 250ms, {}, {100, 200}},
      {"zero budget", {{100ms, 1s, 2.0, Jitter::None}, kNoCap, 0ms}, 0ms, {}, {}},
      {"zero delays", {{0ms, 0ms, 2.0, Jitter::None}, kNoCap, 0ms}, 1ms, {}, {0}},
      {"budget and cap", {{100ms, 1s, 2.0, Jitter::None}, 3u, 10s}, 0ms, {}, {100, 200}},
      {"full jitter",
       {{100ms, 1s, 2.0, Jitter::Full}, 5u, kNoBudget},
       0ms,
       {0, kAllOnes, kHalf, 0},
       {0, 200, 200, 0}},
      {"equal jitter",
       {{100ms, 1s, 2.0, Jitter::Equal}, 4u, kNoBudget},
       0ms,
       {0, kAllOnes, 0},
       {50, 200, 200}},
      // From [100, 300]: 200; [100, 600]: 350; [100, 1000]: 550, 550, 100.
      {"decorrelated",
       {{100ms, 1s, 2.0, Jitter::Decorrelated}, 7u, kNoBudget},
       0ms,
       {kHalf, kHalf, kHalf, kHalf, 0, kAllOnes},
       {200, 350, 550, 550, 100, 300}},
      // 0 + 200, 200 + 350, 550 + 550 > 1 s.
      {"decorrelated budget",
       {{100ms, 1s, 2.0, Jitter::Decorrelated}, kNoCap, 1s},
       0ms,
       {},
       {200, 350}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualTimerFactory factory;
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    Retry retry(c.policy, clock, Sequence(c.random));
    for (int series = 0; series < 2; ++series) {  // the same again after Reset
      SCOPED_TRACE("series " + std::to_string(series));
      std::vector<Duration> delays;
      while (delays.size() < c.delays_ms.size() + 1) {
        factory.Advance(c.attempt_takes);
        const std::optional<Duration> delay = retry.Next();
        if (!delay) break;
        delays.push_back(*delay);
        factory.Advance(*delay);
      }
      EXPECT_EQ(Millis(delays), c.delays_ms);
      EXPECT_EQ(retry.Retries(), c.delays_ms.size());
      // Spent stays spent, however long one waits.
      factory.Advance(1h);
      EXPECT_EQ(retry.Next(), std::nullopt);
      retry.Reset();
      EXPECT_EQ(retry.Retries(), 0u);
      // The pinned source goes on with kHalf: only the unjittered and the
      // sources' first values are repeated.
      if (!c.random.empty()) break;
    }
  }
}

TEST(RetryTest, TheBudgetCountsFromTheFirstFailureOfEachSeries) {
  ManualTimerFactory factory;
  Retry retry({{1s, 1s, 1.0, Jitter::None}, std::nullopt, 2s}, factory.CreateSteadyClock());
  factory.Advance(1h);  // idle before the first failure: none of the budget
  EXPECT_EQ(retry.Next(), Duration(1s));
  factory.Advance(1s);
  EXPECT_EQ(retry.Next(), Duration(1s));
  factory.Advance(1s);
  EXPECT_EQ(retry.Next(), std::nullopt);
  retry.Reset();
  factory.Advance(1h);
  EXPECT_EQ(retry.Next(), Duration(1s));
}

TEST(RetryTest, AClockOrSourceThatThrowsChangesNothing) {
  bool fail = true;
  std::uint64_t draws = 0;
  Retry retry({{100ms, 1s, 2.0, Jitter::Full}, 3u, std::nullopt}, nullptr, [&] {
    ++draws;
    if (std::exchange(fail, false)) throw std::runtime_error("no entropy");
    return kAllOnes;
  });
  EXPECT_THROW((void)retry.Next(), std::runtime_error);
  EXPECT_EQ(retry.Retries(), 0u);
  EXPECT_EQ(retry.Next(), Duration(100ms));  // still retry 0
  EXPECT_EQ(retry.Next(), Duration(200ms));
  EXPECT_EQ(retry.Next(), std::nullopt);
  EXPECT_EQ(draws, 3u);  // the cap is checked before drawing
}

// A Retry moved from keeps its policy but not its clock: its Next says so
// where the budget needs the clock, rather than read through an empty
// pointer, and goes on granting delays where no budget needs one.
TEST(RetryTest, AMovedFromRetryRefusesABudgetItCannotMeasure) {
  ManualTimerFactory factory;
  Retry with_budget({{1s, 1s, 1.0, Jitter::None}, std::nullopt, 10s},
                    factory.CreateSteadyClock());
  ASSERT_EQ(with_budget.Next(), Duration(1s));
  Retry moved_to(std::move(with_budget));
  EXPECT_EQ(moved_to.Next(), Duration(1s));  // the series goes on where it is now
  try {
    (void)with_budget.Next();  // NOLINT(bugprone-use-after-move): the point of the test
    ADD_FAILURE() << "Next of a moved-from Retry with a budget did not throw";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("RetryPolicy::budget"), std::string::npos)
        << error.what();
  }

  Retry without_budget({{1s, 1s, 1.0, Jitter::None}, 2u, std::nullopt});
  Retry taken(std::move(without_budget));
  EXPECT_EQ(without_budget.Next(), Duration(1s));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(without_budget.Next(), std::nullopt);
}

TEST(RetryTest, WithoutASourceEachRetryDrawsItsOwn) {
  const RetryPolicy policy{{1s, 1s, 1.0, Jitter::Full}, std::nullopt, std::nullopt};
  std::set<std::int64_t> seen;
  for (int i = 0; i < 20; ++i) {
    Retry retry(policy);  // a fresh seed each
    const std::optional<Duration> delay = retry.Next();
    ASSERT_TRUE(delay);
    ASSERT_GE(*delay, Duration::zero());
    ASSERT_LE(*delay, Duration(1s));
    seen.insert(delay->count());
  }
  // 20 draws from a million values: all but never fewer than 10 distinct.
  EXPECT_GE(seen.size(), 10u);

  // Copies of one Retry, one per connection, draw apart too, each keeping
  // the series it was copied in; a copy made by assignment as well.
  Retry prototype(policy);
  ASSERT_TRUE(prototype.Next());
  std::vector<Retry> copies(20, prototype);
  copies.back() = prototype;
  std::set<std::int64_t> copied;
  for (Retry& copy : copies) {
    EXPECT_EQ(copy.Retries(), 1u);
    const std::optional<Duration> delay = copy.Next();
    ASSERT_TRUE(delay);
    copied.insert(delay->count());
  }
  EXPECT_GE(copied.size(), 10u);
}

TEST(RetryTest, InvalidPoliciesThrowNamingTheField) {
  ManualTimerFactory factory;
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  const struct {
    RetryPolicy policy;
    bool with_clock;
    const char* field;
  } kCases[] = {
      {{{1s, 2s, 2.0, Jitter::None}, 0u, std::nullopt}, true, "RetryPolicy::max_attempts"},
      {{{1s, 2s, 2.0, Jitter::None}, std::nullopt, -1us}, true, "RetryPolicy::budget"},
      {{{1s, 2s, 2.0, Jitter::None}, std::nullopt, 1s}, false, "RetryPolicy::budget"},
      {{{2s, 1s, 2.0, Jitter::None}, std::nullopt, std::nullopt}, true, "Backoff::max"},
      {{{2s, 1s, 2.0, Jitter::Decorrelated}, std::nullopt, std::nullopt}, true, "Backoff::max"},
      {{{1s, 2s, 0.5, Jitter::Full}, std::nullopt, std::nullopt}, true, "Backoff::multiplier"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    try {
      Retry retry(c.policy, c.with_clock ? clock : nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
    }
  }
}

// A reconnect loop as a caller writes it with timer callbacks: each
// failure asks the Retry, and a OneShotTimer waits the delay.
class Reconnector {
 public:
  Reconnector(Factory& factory, RetryPolicy policy, int failures)
      : m_retry(std::move(policy), factory.CreateSteadyClock(), Sequence({})),
        m_failures(failures),
        m_timer(factory) {}
  void Try() {
    ++m_attempts;
    if (m_failures-- <= 0) {
      m_connected = true;
      m_retry.Reset();
      return;
    }
    if (const std::optional<Duration> delay = m_retry.Next()) {
      m_timer.Start(*delay, [this] { Try(); });
    } else {
      m_gave_up = true;
    }
  }
  int attempts() const { return m_attempts; }
  bool connected() const { return m_connected; }
  bool gave_up() const { return m_gave_up; }

 private:
  Retry m_retry;
  int m_failures;
  int m_attempts = 0;
  bool m_connected = false;
  bool m_gave_up = false;
  Scheduling::OneShotTimer m_timer;  // last: destroyed first
};

TEST(RetryTest, ARetryLoopOfTimerCallbacksConnectsOrGivesUp) {
  ManualTimerFactory factory;
  const RetryPolicy policy{{100ms, 1s, 2.0, Jitter::None}, 5u, std::nullopt};
  Reconnector lucky(factory, policy, 3);
  Reconnector unlucky(factory, policy, 100);
  lucky.Try();
  unlucky.Try();
  factory.Advance(699ms);  // 100 + 200 + 400
  EXPECT_FALSE(lucky.connected());
  factory.Advance(1ms);
  EXPECT_TRUE(lucky.connected());
  EXPECT_EQ(lucky.attempts(), 4);
  factory.Advance(800ms);  // and 800 more: the fifth attempt fails
  EXPECT_TRUE(unlucky.gave_up());
  EXPECT_EQ(unlucky.attempts(), 5);
  EXPECT_EQ(factory.Pending(), 0u);
}

// Fails `failures` times, sleeping the retry's delays between attempts;
// records each attempt's time and how the loop ended.
Task RetryingTask(Retry& retry, IDurationTimer& timer, const IClock& clock, int failures,
                  std::stop_token stop, std::vector<std::int64_t>& attempts, bool& succeeded) {
  while (true) {
    attempts.push_back(clock.Now().time_since_epoch().count() / 1000);
    if (failures-- <= 0) {
      succeeded = true;
      retry.Reset();
      co_return;
    }
    const bool again = co_await NextRetry(retry, timer, stop);
    if (!again) co_return;
  }
}

TEST(RetryTest, ACoroutineSleepsEachDelayAndEndsWhenSpentOrStopped) {
  const struct {
    const char* name;
    int failures;
    Duration stop_at;  // Duration::max() for no stop
    std::vector<std::int64_t> attempts_ms;
    bool succeeded;
    unsigned retries;
  } kCases[] = {
      {"succeeds", 2, Duration::max(), {0, 100, 300}, true, 0},
      {"spent", 100, Duration::max(), {0, 100, 300, 700}, false, 3},
      {"stopped while sleeping", 100, 200ms, {0, 100}, false, 2},
      {"stopped before", 100, 0ms, {0}, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualTimerFactory factory;
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    const std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
    Retry retry({{100ms, 1s, 2.0, Jitter::None}, 4u, std::nullopt}, clock);
    std::stop_source stop;
    if (c.stop_at == Duration::zero()) stop.request_stop();
    std::vector<std::int64_t> attempts;
    bool succeeded = false;
    Task task =
        RetryingTask(retry, *timer, *clock, c.failures, stop.get_token(), attempts, succeeded);
    if (c.stop_at != Duration::max() && c.stop_at > Duration::zero()) {
      factory.Advance(c.stop_at);
      stop.request_stop();
    }
    factory.Advance(10s);
    EXPECT_TRUE(task.done());
    EXPECT_EQ(attempts, c.attempts_ms);
    EXPECT_EQ(succeeded, c.succeeded);
    EXPECT_EQ(retry.Retries(), c.retries);
    EXPECT_EQ(factory.Pending(), 0u);
  }
}

#if defined(LUMETH_TIME_TEST_ASIO)
TEST(RetryAsioTest, ACoroutineOnAnIoContextWaitsAtLeastEachDelay) {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  const std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
  Retry retry({{1ms, 4ms, 2.0, Jitter::None}, 5u, std::nullopt}, clock);
  std::vector<std::int64_t> attempts;
  bool succeeded = false;
  const Chronometer chronometer;
  Task task = RetryingTask(retry, *timer, *clock, 100, {}, attempts, succeeded);
  context.run();
  EXPECT_TRUE(task.done());
  EXPECT_EQ(attempts.size(), 5u);
  EXPECT_FALSE(succeeded);
  EXPECT_GE(chronometer.GetCurrentTimeStamp(), Duration(1000 + 2000 + 4000 + 4000));
}
#endif

}  // namespace
