// Backoff: the capped exponential delay at every attempt, each jitter's
// range and evenness, the refused settings, and retry loops on manual time
// and on an io_context.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "UniformScale.h"

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Chronometer.h>

#include <asio/io_context.hpp>
#endif

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Scheduling::Backoff;
using Lumeth::Time::Scheduling::Jitter;
using Lumeth::Time::Scheduling::ProductHigh64;
using namespace std::chrono_literals;

// The highest random value a draw can get. With it a jittered delay must reach the top of its
// range exactly, neither one short nor one past.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
// 2^63, half of 2^64: the high half of x * kHalf is floor(x / 2), which makes the expected values
// in the tables below easy to work out by hand.
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
constexpr unsigned kLastAttempt = std::numeric_limits<unsigned>::max();

// The largest product there is: (2^64 - 1)^2 = (2^64 - 2) * 2^64 + 1, so the high half is 2^64 -
// 2. It fails if a carry between the partial products is lost.
static_assert(ProductHigh64(kAllOnes, kAllOnes) == kAllOnes - 1);
static_assert(ProductHigh64(std::uint64_t{1} << 32, std::uint64_t{1} << 32) == 1);
// 3 * 2^63 is 1.5 * 2^64, and the half is cut off, not rounded up.
static_assert(ProductHigh64(kHalf, 3) == 1);
// 10 * 2^64 - 10 lies just below 10 * 2^64, so the high half is 9. A range of n values scaled this
// way yields at most n - 1.
static_assert(ProductHigh64(kAllOnes, 10) == 9);
static_assert(ProductHigh64(0xFFFF'FFFFu, 0xFFFF'FFFFu) == 0);

TEST(BackoffTest, ProductHigh64MatchesTheWideProduct) {
#if defined(__SIZEOF_INT128__)
  std::mt19937_64 random(7);
  for (int i = 0; i < 10'000; ++i) {
    // The random shift gives operands of widths up to 64 bits. Unshifted values would nearly all
    // have their top bits set and leave small operands untried.
    const std::uint64_t a = random() >> (random() % 64);
    const std::uint64_t b = random() >> (random() % 64);
    // The __extension__ keyword keeps pedantic builds from warning about the non-standard 128-bit
    // type.
    __extension__ using Wide = unsigned __int128;
    // One operand is widened before the multiplication. A plain a * b would wrap at 64 bits and
    // leave nothing to shift down.
    ASSERT_EQ(ProductHigh64(a, b), static_cast<std::uint64_t>((Wide{a} * b) >> 64))
        << a << " " << b;
  }
#else
  GTEST_SKIP() << "no 128-bit type to compare with";
#endif
}

TEST(BackoffTest, DelaysGrowToTheCapAndStayThereForEveryAttempt) {
  const Duration kMax = Duration::max();
  // The attempt counts from zero, so attempt 0 waits the initial delay itself. The rows with an
  // initial delay of zero and a huge attempt matter because zero times an infinite power is NaN in
  // floating point, while the delay must stay zero. The last row, 2^53 us * 2^9 = 2^62 us, must
  // come out exact although it is far above the integers a double holds one by one.
  const struct {
    Duration initial, max;
    double multiplier;
    unsigned attempt;
    Duration delay;
  } kCases[] = {
      {100ms, 10s, 2.0, 0, 100ms},
      {100ms, 10s, 2.0, 1, 200ms},
      {100ms, 10s, 2.0, 6, 6400ms},
      {100ms, 10s, 2.0, 7, 10s},  // 12.8 s, capped
      {100ms, 10s, 2.0, 64, 10s},
      {100ms, 10s, 2.0, 1'100, 10s},  // the power is infinite
      {100ms, 10s, 2.0, kLastAttempt, 10s},
      {1000us, 1s, 1.5, 3, 3375us},
      {1001us, 1s, 1.5, 1, 1501us},  // 1501.5, rounded down
      {7us, 7us, 2.0, 5, 7us},       // initial == max
      {5s, 1h, 1.0, kLastAttempt, 5s},
      {0us, 1s, 2.0, kLastAttempt, 0us},
      {0us, 0us, 3.0, 9, 0us},
      {1us, kMax, 2.0, 62, Duration(std::int64_t{1} << 62)},
      {1us, kMax, 2.0, 63, kMax},  // 2^63 is one past the range
      {1us, kMax, 2.0, kLastAttempt, kMax},
      {kMax, kMax, 2.0, 0, kMax},
      {kMax, kMax, 2.0, 1, kMax},
      {1us, kMax, 1e308, 2, kMax},
      {Duration(std::int64_t{1} << 53), kMax, 2.0, 9, Duration(std::int64_t{1} << 62)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.initial.count()) + " us x " + std::to_string(c.multiplier) +
                 "^" + std::to_string(c.attempt));
    const Backoff backoff{c.initial, c.max, c.multiplier, Jitter::None};
    EXPECT_EQ(backoff.Delay(c.attempt, 0).count(), c.delay.count());
    // Without jitter the random value must have no effect, so the highest one gives the same delay
    // as zero.
    EXPECT_EQ(backoff.Delay(c.attempt, kAllOnes).count(), c.delay.count());
  }
}

TEST(BackoffTest, DelaysNeverDecreaseWithTheAttemptAndNeverPassTheCap) {
  std::mt19937_64 random(11);
  for (int i = 0; i < 300; ++i) {
    // A shift of at least one bit keeps the value below 2^63, so the cast to a signed count cannot
    // turn negative. The varying shift spreads the delays over many magnitudes, from microseconds
    // to the top of the range.
    const Duration initial(static_cast<std::int64_t>(random() >> (1 + random() % 63)));
    const Duration max =
        initial + Duration(static_cast<std::int64_t>(random() >> (1 + random() % 63)) / 2);
    // 1 + k / 1024 for k from 0 to 4095: from exactly 1 up to just under 5. These fractions are
    // exact in a double.
    const double multiplier = 1.0 + std::ldexp(static_cast<double>(random() % 4096), -10);
    const Backoff backoff{initial, max, multiplier, Jitter::None};
    SCOPED_TRACE(std::to_string(initial.count()) + " " + std::to_string(max.count()) + " " +
                 std::to_string(multiplier));
    Duration last = backoff.Delay(0, 0);
    ASSERT_EQ(last, initial);
    for (unsigned attempt = 1; attempt < 200; ++attempt) {
      const Duration delay = backoff.Delay(attempt, 0);
      ASSERT_GE(delay, last) << attempt;
      ASSERT_LE(delay, max) << attempt;
      last = delay;
    }
    // A delay of zero or a multiplier of 1 stays at the initial delay however many attempts pass.
    // Otherwise even the smallest step, 1 + 1/1024, has long passed the cap at the last attempt.
    const bool grows = initial > Duration::zero() && multiplier > 1.0;
    ASSERT_EQ(backoff.Delay(kLastAttempt, 0), grows ? max : initial);
  }
}

TEST(BackoffTest, JitterSpansItsRangeFromTheLowestToTheHighestRandomValue) {
  const Duration kMax = Duration::max();
  // Both ends of each range can be drawn. Equal jitter on 10 s with kHalf gives 5 s +
  // floor(5'000'001 / 2) us = 7.5 s. Full jitter on kMax has 2^63 possible values, one more than a
  // signed 64-bit count can hold, so the size of the range has to be worked out unsigned.
  const struct {
    Duration delay;  // initial and max, so the capped delay itself
    Jitter jitter;
    std::uint64_t random;
    Duration expected;
  } kCases[] = {
      {10s, Jitter::None, kHalf, 10s},       {10s, Jitter::Full, 0, 0s},
      {10s, Jitter::Full, kHalf, 5s},  // floor(10'000'001 / 2)
      {10s, Jitter::Full, kAllOnes, 10s},    {10s, Jitter::Equal, 0, 5s},
      {10s, Jitter::Equal, kHalf, 7500ms},   {10s, Jitter::Equal, kAllOnes, 10s},
      {3us, Jitter::Equal, 0, 2us},  // never below half of 3 us
      {3us, Jitter::Equal, kAllOnes, 3us},   {1us, Jitter::Full, kAllOnes, 1us},
      {1us, Jitter::Equal, 0, 1us},          {0us, Jitter::Full, kAllOnes, 0us},
      {0us, Jitter::Equal, kAllOnes, 0us},   {kMax, Jitter::Full, 0, 0us},
      {kMax, Jitter::Full, kAllOnes, kMax},  {kMax, Jitter::Equal, 0, kMax - kMax / 2},
      {kMax, Jitter::Equal, kAllOnes, kMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.delay.count()) + " us, jitter " +
                 std::to_string(static_cast<int>(c.jitter)) + ", random " +
                 std::to_string(c.random));
    // With the initial delay equal to the cap, growth plays no part and the result depends on the
    // jitter and the random value alone.
    const Backoff backoff{c.delay, c.delay, 2.0, c.jitter};
    EXPECT_EQ(backoff.Delay(0, c.random).count(), c.expected.count());
    // At the cap, far past it too.
    EXPECT_EQ(backoff.Delay(kLastAttempt, c.random).count(), c.expected.count());
  }
}

TEST(BackoffTest, JitteredDelaysStayInTheirBoundsAndGrowWithTheRandomValue) {
  std::mt19937_64 random(3);
  for (const Jitter jitter : {Jitter::Full, Jitter::Equal}) {
    for (int i = 0; i < 2'000; ++i) {
      // The cap is the top of the range and the multiplier a whole number from 1 to 8, so with up
      // to 79 attempts some delays grow freely and others are cut off at the cap.
      const Backoff backoff{Duration(static_cast<std::int64_t>(random() >> (1 + random() % 63))),
                            Duration::max(), 1.0 + static_cast<double>(random() % 8), jitter};
      const unsigned attempt = static_cast<unsigned>(random() % 80);
      // The same settings with the jitter left at its default give the capped delay itself, from
      // which the bounds below are taken.
      const Duration capped =
          Backoff{backoff.initial, backoff.max, backoff.multiplier}.Delay(attempt, 0);
      // Subtracting the half rounds the lower bound up: for 3 us it is 3 - 1 = 2 us, not 1.
      const Duration low = jitter == Jitter::Full ? Duration::zero() : capped - capped / 2;
      std::uint64_t a = random();
      std::uint64_t b = random();
      // Sorted, so that the last assertion can demand that a higher random value does not give a
      // shorter delay.
      if (a > b) std::swap(a, b);
      const Duration at_a = backoff.Delay(attempt, a);
      const Duration at_b = backoff.Delay(attempt, b);
      ASSERT_GE(at_a, low) << capped.count() << " " << a;
      ASSERT_LE(at_b, capped) << capped.count() << " " << b;
      ASSERT_LE(at_a, at_b) << capped.count() << " " << a << " " << b;
    }
  }
}

TEST(BackoffTest, FullJitterIsEvenOverTheRangeWhereARemainderWouldNotBe) {
  // 3 * 2^61 values: a remainder of a 64-bit value would give the lowest
  // 2^62 of them three inputs each and the rest two, and put 56% of the
  // delays in the lower half of the range.
  const Duration capped(static_cast<std::int64_t>(3 * (std::uint64_t{1} << 61) - 1));
  const Backoff backoff{capped, capped, 2.0, Jitter::Full};
  std::mt19937_64 random(5);
  // Enough draws to tell the two apart: a fair scaling puts about 100'000 in the lower half, a
  // remainder about 112'500. The tolerance of 0.01 is some nine standard deviations wide, and the
  // biased share of 0.56 lies far outside it.
  constexpr int kDraws = 200'000;
  int lower_half = 0;
  for (int i = 0; i < kDraws; ++i) {
    if (backoff.Delay(0, random()) < capped / 2) ++lower_half;
  }
  // A fair half: 0.5 with a standard deviation of about 0.0011.
  EXPECT_NEAR(static_cast<double>(lower_half) / kDraws, 0.5, 0.01);
}

TEST(BackoffTest, InvalidSettingsThrowNamingTheField) {
  // Comparisons with NaN are false, so a check written only as "less than 1" would let it through.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInfinity = std::numeric_limits<double>::infinity();
  // The bad settings are built here, outside any try block: making a Backoff does not throw, and
  // the refusal comes from the call to Delay.
  const struct {
    Backoff backoff;
    const char* field;
  } kCases[] = {
      {{-1us, 1s, 2.0, Jitter::None}, "Backoff::initial"},
      {{Duration::min(), 1s, 2.0, Jitter::Full}, "Backoff::initial"},
      {{0us, -1us, 2.0, Jitter::None}, "Backoff::max"},
      {{2s, 1s, 2.0, Jitter::Equal}, "Backoff::max"},
      {{1s, 2s, 0.999, Jitter::None}, "Backoff::multiplier"},
      {{1s, 2s, 0.0, Jitter::None}, "Backoff::multiplier"},
      {{1s, 2s, -2.0, Jitter::None}, "Backoff::multiplier"},
      {{1s, 2s, kNaN, Jitter::None}, "Backoff::multiplier"},
      {{1s, 2s, kInfinity, Jitter::None}, "Backoff::multiplier"},
      {{0us, 0us, kInfinity, Jitter::None}, "Backoff::multiplier"},
      {{1s, 2s, 2.0, static_cast<Jitter>(9)}, "Backoff::jitter"},
      {{0us, 0us, 1.0, static_cast<Jitter>(-1)}, "Backoff::jitter"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    // Attempt 0 needs no multiplication, yet a bad multiplier must be refused there too. Otherwise
    // the mistake would show only at the first retry after it.
    for (const unsigned attempt : {0u, 3u, kLastAttempt}) {
      try {
        (void)c.backoff.Delay(attempt, kHalf);
        ADD_FAILURE() << "no exception at attempt " << attempt;
      } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
      }
    }
  }
}

TEST(BackoffTest, DecorrelatedDelaysDrawBetweenInitialAndThreeTimesTheDelayBefore) {
  const Duration kMax = Duration::max();
  // The draw runs from initial to 3 * max(previous, initial), and the cap limits that range before
  // the draw. After 350 ms the range is 100 ms to 1 s, whose middle is 550 ms; capping only the
  // drawn value would give 575 ms. kMax / 3 + 1us is the smallest previous delay whose triple no
  // longer fits.
  const struct {
    Duration initial, max, previous;
    std::uint64_t random;
    Duration expected;
  } kCases[] = {
      {100ms, 1s, 0ms, 0, 100ms},  // no delay before: from initial
      {100ms, 1s, 0ms, kAllOnes, 300ms},
      {100ms, 1s, 0ms, kHalf, 200ms},
      {100ms, 1s, 200ms, kHalf, 350ms},
      {100ms, 1s, 350ms, kHalf, 550ms},  // 3 * 350 ms, capped at 1 s
      {100ms, 1s, 550ms, kAllOnes, 1s},
      {100ms, 1s, 5s, kAllOnes, 1s},      // a delay before above the cap
      {100ms, 1s, -5s, kAllOnes, 300ms},  // below initial: from initial
      {0us, 1s, 0us, kAllOnes, 0us},      // nothing to grow from
      {0us, 1s, 10us, kAllOnes, 30us},
      {1us, kMax, kMax, kAllOnes, kMax},  // 3 * previous would overflow
      {1us, kMax, kMax / 3 + 1us, kAllOnes, kMax},
      {kMax, kMax, 0us, 0, kMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.initial.count()) + " " + std::to_string(c.max.count()) +
                 " after " + std::to_string(c.previous.count()) + ", random " +
                 std::to_string(c.random));
    const Backoff backoff{c.initial, c.max, 2.0, Jitter::Decorrelated};
    EXPECT_EQ(backoff.DelayAfter(c.previous, c.random).count(), c.expected.count());
  }
  // Each drawn delay within its bounds, over long random walks.
  std::mt19937_64 random(9);
  const Backoff backoff{10ms, 2s, 2.0, Jitter::Decorrelated};
  // Zero stands for no delay before, so the first draw lies between 10 ms and 30 ms.
  Duration previous{};
  for (int i = 0; i < 10'000; ++i) {
    const Duration delay = backoff.DelayAfter(previous, random());
    ASSERT_GE(delay, backoff.initial);
    // The larger of the two is tripled because the first previous delay is zero. Later ones are at
    // most 2 s, so the product here cannot overflow.
    ASSERT_LE(delay, std::min(backoff.max, 3 * std::max(previous, backoff.initial)));
    // Each delay feeds the next draw, the way a caller has to chain them.
    previous = delay;
  }
}

TEST(BackoffTest, EachFormRefusesTheJitterItCannotDraw) {
  const Backoff decorrelated{1s, 2s, 2.0, Jitter::Decorrelated};
  // Delay takes an attempt number and no previous delay, so it has nothing to draw a decorrelated
  // delay from.
  EXPECT_THROW((void)decorrelated.Delay(0, 0), std::invalid_argument);
  for (const Jitter jitter : {Jitter::None, Jitter::Full, Jitter::Equal}) {
    const Backoff backoff{1s, 2s, 2.0, jitter};
    try {
      (void)backoff.DelayAfter(1s, 0);
      ADD_FAILURE() << "no exception for jitter " << static_cast<int>(jitter);
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("Backoff::jitter"), std::string::npos)
          << error.what();
    }
  }
  // The settings' own checks come first, as for Delay.
  try {
    (void)Backoff{2s, 1s, 2.0, Jitter::Decorrelated}.DelayAfter(1s, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("Backoff::max"), std::string::npos) << error.what();
  }
}

// The refusals show durations as FormatDuration writes them, and one
// about two settings shows both.
TEST(BackoffTest, RefusalsShowTheValuesThatBreakTheRule) {
  // Rows that leave out the multiplier or the jitter use the defaults of Backoff. An unknown
  // jitter is shown as its number, a known one that Delay cannot use by its name.
  const struct {
    Backoff backoff;
    const char* message;
  } kCases[] = {
      {{-1500ms, 1s}, "Backoff::initial must be zero or more, not -1.5s"},
      {{0us, -1us}, "Backoff::max must be zero or more, not -1us"},
      {{2s, 1500ms}, "Backoff::max must be Backoff::initial (2s) or more, not 1.5s"},
      {{1s, 2s, 0.999}, "Backoff::multiplier must be finite and at least 1, not 0.999"},
      {{1s, 2s, std::numeric_limits<double>::quiet_NaN()},
       "Backoff::multiplier must be finite and at least 1, not nan"},
      {{1s, 2s, 2.0, static_cast<Jitter>(9)},
       "Backoff::jitter must be Jitter::None, Jitter::Full, Jitter::Equal or "
       "Jitter::Decorrelated, not 9"},
      {{1s, 2s, 2.0, Jitter::Decorrelated},
       "Backoff::jitter must be Jitter::None, Jitter::Full or Jitter::Equal for Delay "
       "(Jitter::Decorrelated draws from the delay before: DelayAfter, or Retry), not "
       "Jitter::Decorrelated"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    try {
      (void)c.backoff.Delay(0, kHalf);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      // The whole text is compared, so a change of wording or of the duration format has to be
      // made here as well.
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// A retry loop as a caller writes it: a OneShotTimer waits the backoff's
// delay before each new try.
class Retrier {
 public:
  Retrier(Factory& factory, Backoff backoff, int failures)
      : m_backoff(backoff), m_failures(failures), m_timer(factory) {}
  // A failed try starts the timer, whose callback calls Try again; the first success starts
  // nothing, and the chain ends. With n failures there are n + 1 tries and n waits.
  void Try() {
    if (m_failures-- > 0) {
      // From the second try on this restarts the timer from inside its own callback. The callback
      // holds a plain pointer to this object, so the object must stay where it is while a wait is
      // pending.
      m_timer.Start(m_backoff.Delay(m_attempt++, m_random()), [this] { Try(); });
    } else {
      m_done = true;
    }
  }
  bool done() const { return m_done; }
  unsigned attempts() const { return m_attempt; }

 private:
  Backoff m_backoff;
  int m_failures;
  // The attempt for the next delay, and so also the number of delays asked for up to now.
  unsigned m_attempt = 0;
  bool m_done = false;
  // A fixed seed, so the jitter is the same from run to run.
  std::mt19937_64 m_random{42};
  Scheduling::OneShotTimer m_timer;  // last: destroyed first
};

TEST(BackoffTest, ARetryLoopOnManualTimeWaitsEachDelay) {
  Testing::ManualTimerFactory factory;
  const Backoff backoff{100ms, 1s, 2.0, Jitter::None};
  Retrier retrier(factory, backoff, 6);
  // The first try runs at once, without a wait.
  retrier.Try();
  // 100 + 200 + 400 + 800 + 1000 + 1000 ms.
  factory.Advance(3499ms);
  // The waits end at 100, 300, 700, 1500, 2500 and 3500 ms. Five of them fall due within the
  // single Advance, and each new wait must count from the time the one before fell due, not from
  // the end of the Advance.
  EXPECT_FALSE(retrier.done());
  factory.Advance(1ms);
  EXPECT_TRUE(retrier.done());
  EXPECT_EQ(retrier.attempts(), 6u);
}

#if defined(LUMETH_TIME_TEST_ASIO)
TEST(BackoffAsioTest, ARetryLoopOnAnIoContextWaitsAtLeastEachDelay) {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  // Made before the first try, so the measured time covers all the waits.
  const Chronometer chronometer;
  Retrier retrier(factory, Backoff{1ms, 4ms, 2.0, Jitter::Equal}, 4);
  retrier.Try();
  // Returns by itself once the last try starts no timer and the context has no work left.
  context.run();
  EXPECT_TRUE(retrier.done());
  // Equal jitter waits at least half of 1 + 2 + 4 + 4 ms.
  EXPECT_GE(chronometer.GetCurrentTimeStamp(), Duration(500 + 1000 + 2000 + 2000));
}
#endif

}  // namespace
