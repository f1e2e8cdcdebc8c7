// FormatDuration and FormatUtc: tables of chosen cases, and the 128-bit
// reference over values from the whole range.

#include <Lumeth/Time/Format.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "ConversionReference.h"

namespace {

using namespace Lumeth::Time;
namespace Reference = LumethTest::Reference;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Hours are the largest unit, so a day reads 24h. Trailing zero fields are dropped but inner ones
// stay, as in 1h0m1s. For 7,384,500,000 us, 7,200 s give 2h, 180 s give 3m and 4.5 s remain. The
// kMin row matters because its magnitude has no positive 64-bit value.
TEST(FormatTest, DurationsInTheirLargestUnit) {
  const struct {
    std::int64_t micros;
    const char* text;
  } kCases[] = {
      {0, "0s"},
      {1, "1us"},
      {-3, "-3us"},
      {999, "999us"},
      {1'000, "1ms"},
      {1'500, "1.5ms"},
      {-1'001, "-1.001ms"},
      {250'000, "250ms"},
      {999'999, "999.999ms"},
      {1'000'000, "1s"},
      {1'500'000, "1.5s"},
      {-1'000'001, "-1.000001s"},
      {59'999'999, "59.999999s"},
      {60'000'000, "1m"},
      {60'500'000, "1m0.5s"},
      {61'000'000, "1m1s"},
      {3'600'000'000, "1h"},
      {3'601'000'000, "1h0m1s"},
      {3'660'000'000, "1h1m"},
      {7'384'500'000, "2h3m4.5s"},
      {-86'400'000'000, "-24h"},
      {kMax, "2562047788h0m54.775807s"},
      {kMin, "-2562047788h0m54.775808s"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.micros);
    EXPECT_EQ(FormatDuration(Duration(row.micros)), row.text);
  }
}

// Times before 1970 round down to the earlier second, so -1 us is .999999 of the last second of
// 1969. Year 0000 exists and precedes 0001; years past 9999 take a plus sign.
TEST(FormatTest, TimePointsInIso8601Utc) {
  const struct {
    std::int64_t micros;
    const char* text;
  } kCases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-1'000'000, "1969-12-31T23:59:59.000000Z"},
      {1'798'029'229'550'538, "2026-12-23T12:33:49.550538Z"},
      {951'868'799'999'999, "2000-02-29T23:59:59.999999Z"},
      {4'107'456'000'000'001, "2100-02-28T00:00:00.000001Z"},
      {-2'203'891'200'000'000, "1900-03-01T00:00:00.000000Z"},
      {-11'670'998'400'000'000, "1600-02-29T00:00:00.000000Z"},
      {-62'135'596'800'000'000, "0001-01-01T00:00:00.000000Z"},
      {-62'162'121'600'000'000, "0000-02-29T00:00:00.000000Z"},
      {-62'167'219'200'000'000, "0000-01-01T00:00:00.000000Z"},
      {-62'167'219'200'000'001, "-0001-12-31T23:59:59.999999Z"},
      {-62'198'755'200'000'000, "-0001-01-01T00:00:00.000000Z"},
      {253'402'300'799'999'999, "9999-12-31T23:59:59.999999Z"},
      {253'402'300'800'000'000, "+10000-01-01T00:00:00.000000Z"},
      {kMax, "+294247-01-10T04:00:54.775807Z"},
      {kMin, "-290308-12-21T19:59:05.224192Z"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.micros);
    EXPECT_EQ(FormatUtc(TimePoint(Duration(row.micros))), row.text);
    // The reference has to pass the same table, so the sweeps below compare against something
    // checked by hand-picked rows.
    EXPECT_EQ(Reference::FormatUtc(row.micros), row.text);
  }
}

// Values from the whole range, small ones, and those next to a unit's
// boundary (a day, a year, a field's carry), of either sign.
TEST(FormatTest, EveryValueAsTheReferenceFormatsIt) {
  std::mt19937_64 random(21);
  const std::int64_t kSteps[] = {
      1, 1'000, 1'000'000, 60'000'000, 3'600'000'000, 86'400'000'000, 31'536'000'000'000};
  for (int i = 0; i < 20'000; ++i) {
    std::int64_t value = 0;
    switch (i % 3) {
      case 0:
        value = static_cast<std::int64_t>(random());
        break;
      case 1:
        value = static_cast<std::int64_t>(random() >> (random() % 64));
        break;
      default: {
        const std::int64_t step = kSteps[random() % std::size(kSteps)];
        const auto multiple =
            static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(kMax / step));
        value = multiple * step + static_cast<std::int64_t>(random() % 3) - 1;
      }
    }
    if (random() % 2 == 0) value = value == kMin ? kMax : -value;
    ASSERT_EQ(FormatDuration(Duration(value)), Reference::FormatDuration(value)) << value;
    ASSERT_EQ(FormatUtc(TimePoint(Duration(value))), Reference::FormatUtc(value)) << value;
  }
  for (const std::int64_t value : {kMax, kMin, kMax - 1, kMin + 1}) {
    ASSERT_EQ(FormatDuration(Duration(value)), Reference::FormatDuration(value));
    ASSERT_EQ(FormatUtc(TimePoint(Duration(value))), Reference::FormatUtc(value));
  }
}

// The longest texts, whose lengths the header promises as bounds: every
// field of a duration at its widest (ten digits of hours), and a
// TimePoint in the earliest years (a sign and six digits).
TEST(FormatTest, TheLongestTextsReachTheBoundsAndNoneGoesBeyond) {
  constexpr std::size_t kLongestDuration = 25;
  constexpr std::size_t kLongestUtc = 30;
  const struct {
    std::int64_t micros;
    const char* duration;
  } kCases[] = {
      {-9'223'372'036'799'999'999, "-2562047787h59m59.999999s"},
      {9'223'372'036'799'999'999, "2562047787h59m59.999999s"},
      {kMin, "-2562047788h0m54.775808s"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.micros);
    EXPECT_EQ(FormatDuration(Duration(row.micros)), row.duration);
  }
  EXPECT_EQ(FormatDuration(Duration(kCases[0].micros)).size(), kLongestDuration);
  EXPECT_EQ(FormatUtc(TimePoint(Duration(kMin))).size(), kLongestUtc);
  std::mt19937_64 random(7);
  for (int i = 0; i < 20'000; ++i) {
    // Large magnitudes, where the hours are widest, of either sign.
    const auto value =
        static_cast<std::int64_t>(random() | (std::uint64_t{1} << 62)) * (i % 2 == 0 ? 1 : -1);
    ASSERT_LE(FormatDuration(Duration(value)).size(), kLongestDuration) << value;
    ASSERT_LE(FormatUtc(TimePoint(Duration(value))).size(), kLongestUtc) << value;
  }
}

// Each day of the 400 years from 1770 to 2170, at its first and last
// microsecond: every month length and leap rule once.
TEST(FormatTest, EveryDayOfACycle) {
  constexpr std::int64_t kDay = 86'400'000'000;
  for (std::int64_t day = -73'048; day < 73'049; ++day) {
    for (const std::int64_t micros : {day * kDay, day * kDay + kDay - 1}) {
      ASSERT_EQ(FormatUtc(TimePoint(Duration(micros))), Reference::FormatUtc(micros)) << micros;
    }
  }
}

}  // namespace
