// The conversions against a 128-bit reference, over many values drawn with
// a fixed seed from the whole 64-bit range and from around each boundary.

#include "Conversions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Lumeth/Time/SystemClock.h>

#include "ConversionReference.h"

namespace {

namespace detail = Lumeth::Time::detail;
namespace Reference = LumethTest::Reference;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Values the conversions turn on: the ends of the range, zero, and the
// limits of each intermediate form.
const std::vector<std::int64_t>& Boundaries() {
  static const std::vector<std::int64_t> values = {
      0,
      1,
      kMax,
      kMin,
      detail::kMaxNanoFormSeconds,
      detail::kMaxNanoFormFrequency,
      kMax / 1'000'000,
      kMin / 1'000'000,         // FromTimeT, and 1 Hz
      922'337'203'685'477'580,  // the 100-ns tick form
      9'223'372'036'854'775,    // kMax / 1000
      1'000'000,
      1'000'000'000,
      10'000'000,
      24'000'000,
      2'929'687,
  };
  return values;
}

// Draws from the whole range, from small magnitudes, and from around the
// boundaries, with either sign.
class Values {
 public:
  std::int64_t Next() {
    switch (m_random() % 4) {
      case 0:
        return static_cast<std::int64_t>(m_random());
      case 1:
        return Signed(m_random() >> (m_random() % 64));
      default: {
        const auto& boundaries = Boundaries();
        const std::int64_t base = boundaries[m_random() % boundaries.size()];
        const std::int64_t offset = static_cast<std::int64_t>(m_random() % 2001) - 1000;
        const std::int64_t near = Wrap(base, offset);
        return m_random() % 2 == 0 ? near : Negate(near);
      }
    }
  }

 private:
  std::int64_t Signed(std::uint64_t magnitude) {
    const std::int64_t value = static_cast<std::int64_t>(magnitude >> 1);
    return m_random() % 2 == 0 ? value : -value;
  }
  // Two's complement arithmetic, defined for every value.
  static std::int64_t Wrap(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) +
                                     static_cast<std::uint64_t>(b));
  }
  static std::int64_t Negate(std::int64_t a) {
    return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(a));
  }

  std::mt19937_64 m_random{20261222};
};

constexpr int kDraws = 200'000;

TEST(ConversionPropertyTest, CounterToMicrosMatchesTheReference) {
  Values values;
  for (int i = 0; i < kDraws; ++i) {
    const std::int64_t counter = values.Next();
    const std::int64_t frequency = values.Next();
    ASSERT_EQ(detail::CounterToMicros(counter, frequency),
              Reference::CounterToMicros(counter, frequency))
        << counter << " counts at " << frequency << " Hz";
  }
}

TEST(ConversionPropertyTest, TicksToMicrosMatchesTheReference) {
  Values values;
  for (int i = 0; i < kDraws; ++i) {
    const std::int64_t ticks = values.Next();
    ASSERT_EQ(detail::TicksToMicros<10>(ticks), Reference::TicksToMicros(ticks, 10)) << ticks;
    ASSERT_EQ(detail::TicksToMicros<1'000>(ticks), Reference::TicksToMicros(ticks, 1'000))
        << ticks;
  }
}

TEST(ConversionPropertyTest, WholeSecondsMatchTheReference) {
  const Lumeth::Time::SystemClock clock;
  Values values;
  for (int i = 0; i < kDraws; ++i) {
    const std::int64_t value = values.Next();
    ASSERT_EQ(clock.ToTimeT(Lumeth::Time::TimePoint(Lumeth::Time::Duration(value))),
              Reference::MicrosToSeconds(value))
        << value << " us";
    ASSERT_EQ(clock.FromTimeT(value).time_since_epoch().count(),
              Reference::SecondsToMicros(value))
        << value << " s";
  }
}

}  // namespace
