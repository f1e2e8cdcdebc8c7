// ParseDuration and ParseUtc: tables of accepted and refused text, and the
// formatters' text read back over values from the whole range.

#include <Lumeth/Time/Parse.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <Lumeth/Time/Format.h>

#include "ConversionReference.h"

namespace {

using namespace Lumeth::Time;
namespace Reference = LumethTest::Reference;

// A Duration holds a signed 64-bit count of microseconds, so these two are the longest spans
// either way. In the texts below the top end is 2562047788h0m54.775807s, and the bottom end
// reaches one microsecond further from zero, as in any two's complement range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Microseconds in one second. The longer units build on it in 64-bit arithmetic, so an expected
// count such as 2 * kMinute + 30 * kSecond comes to 150,000,000 without passing through a narrower
// type.
constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

TEST(ParseDurationTest, ReadsWhatPeopleWrite) {
  const struct {
    const char* text;
    std::int64_t micros;
  } kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"-0us", 0},
      {"3us", 3},
      {"3\xC2\xB5s", 3},  // micro sign
      {"3\xCE\xBCs", 3},  // Greek mu
      {"-999us", -999},
      {"1ms", 1'000},
      {"1.5ms", 1'500},
      {"999.999ms", 999'999},
      {"1s", kSecond},
      {"+1s", kSecond},
      {"1.5s", 1'500'000},
      {"2m30s", 2 * kMinute + 30 * kSecond},
      {"1.5h", 90 * kMinute},
      {"0.5m", 30 * kSecond},
      {"1h0m1s", kHour + kSecond},
      {"1h30m", 90 * kMinute},
      {"2h3m4.5s", 7'384'500'000},
      {"1h2m3s4ms5us", kHour + 2 * kMinute + 3 * kSecond + 4'005},
      {"-1h30m", -90 * kMinute},
      {"-24h", -kDay},
      {"007s", 7 * kSecond},
      {"90m", 90 * kMinute},
      {"100000s", 100'000 * kSecond},
      {"0.000001s", 1},
      {"1.000000000s", kSecond},  // nine fraction digits
      // Truncated toward zero, once for the whole text.
      {"1.0000009s", kSecond},
      {"-1.0000009s", -kSecond},
      {"0.5us", 0},
      {"-0.5us", 0},
      {"1.999us", 1},
      {"0.000000001h", 3},          // 3.6 us
      {"0.9999999ms0.9us", 1'000},  // 999.9999 + 0.9: the parts below a microsecond add up
      {"0.0000003h0.0000001m0.0000001s0.0001ms0.9us", 1'087},  // 1080 + 6 + 0.1 + 0.1 + 0.9
      // The ends of the range.
      {"2562047788h0m54.775807s", kMax},
      {"-2562047788h0m54.775808s", kMin},
      {"9223372036854775807us", kMax},
      {"-9223372036854775808us", kMin},
      {"9223372036854775.807ms", kMax},
      {"2562047788h0m54.7758079s", kMax},  // truncated into the range
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.text);
    const ParseResult<Duration> result = ParseDuration(row.text);
    // The value means something only after a successful read, so a refused row ends the test here
    // instead of going on to compare its count.
    ASSERT_TRUE(result.Ok()) << ParseErrorText(result.error) << " at " << result.offset;
    EXPECT_EQ(result.value.count(), row.micros);
    // On success the offset is the length of the text, which shows that nothing was left unread.
    // It counts bytes, not characters: "3\xC2\xB5s" ends at 4 because the micro sign takes two
    // bytes.
    EXPECT_EQ(result.offset, std::string_view(row.text).size());
  }
}

// The offset depends on the kind of error. A missing digit or unit is reported where it should
// have stood, and a unit out of order at the unit itself, so 30s2m gives 4. A tenth fraction digit
// is reported at that digit, even when it is a zero. An overflow points at the start of the part
// that carried the sum out of range: in 2562047788h0m54.775808s that is 13, where 54 begins. With
// a minus sign in front the offsets move up by one.
TEST(ParseDurationTest, RefusesSayingWhatAndWhere) {
  const struct {
    const char* text;
    ParseError error;
    std::size_t offset;
  } kCases[] = {
      {"", ParseError::kEmpty, 0},
      {"-", ParseError::kExpectedDigit, 1},
      {"+-1s", ParseError::kExpectedDigit, 1},
      {"s", ParseError::kExpectedDigit, 0},
      {" 1s", ParseError::kExpectedDigit, 0},
      {"1s ", ParseError::kExpectedDigit, 2},
      {"1h 30m", ParseError::kExpectedDigit, 2},
      {"1", ParseError::kExpectedUnit, 1},
      {"00", ParseError::kExpectedUnit, 2},
      {"1.5", ParseError::kExpectedUnit, 3},
      {"2m30", ParseError::kExpectedUnit, 4},
      {"2m30x", ParseError::kExpectedUnit, 4},
      {"5ns", ParseError::kExpectedUnit, 1},
      {"5d", ParseError::kExpectedUnit, 1},
      {"5S", ParseError::kExpectedUnit, 1},
      {"1u", ParseError::kExpectedUnit, 1},
      {"1\xC2", ParseError::kExpectedUnit, 1},
      {"1\xC2\xB5", ParseError::kExpectedUnit, 1},
      {".5s", ParseError::kExpectedDigit, 0},
      {"5.s", ParseError::kExpectedDigit, 2},
      {"1..5s", ParseError::kExpectedDigit, 2},
      {"1.5.5s", ParseError::kExpectedUnit, 3},
      {"30s2m", ParseError::kUnitOrder, 4},
      {"1m1m", ParseError::kUnitOrder, 3},
      {"1ms1s", ParseError::kUnitOrder, 4},
      {"1us1us", ParseError::kUnitOrder, 4},
      {"1s--1s", ParseError::kExpectedDigit, 2},
      {"1.0000000001s", ParseError::kTooPrecise, 11},
      {"1.0000000000s", ParseError::kTooPrecise, 11},
      {"2562047788h0m54.775808s", ParseError::kOutOfRange, 13},
      {"-2562047788h0m54.775809s", ParseError::kOutOfRange, 14},
      {"9223372036854775808us", ParseError::kOutOfRange, 0},
      {"-9223372036854775809us", ParseError::kOutOfRange, 1},
      {"2562047789h", ParseError::kOutOfRange, 0},
      {"99999999999999999999999999h", ParseError::kOutOfRange, 0},
      {"9223372036854775807us1us", ParseError::kUnitOrder, 22},
      {"2562047788h0m54.775807s0.9999999ms", ParseError::kOutOfRange, 23},
      // The parts below a microsecond carry the sum past the end.
      {"9223372036854775.8079999ms0.9us", ParseError::kOutOfRange, 26},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.text);
    const ParseResult<Duration> result = ParseDuration(row.text);
    EXPECT_FALSE(result.Ok());
    EXPECT_EQ(result.error, row.error) << ParseErrorText(result.error);
    EXPECT_EQ(result.offset, row.offset);
    // A refused text leaves a count of zero, never the sum of the parts read before the error. In
    // 2m30x the two minutes must not show through.
    EXPECT_EQ(result.value.count(), 0);
  }
}

// Formatting and then parsing must give back the exact count, so the formatter may not drop a
// microsecond and the parser must accept every form the formatter writes, including the one for
// kMin, whose magnitude has no positive 64-bit counterpart.
TEST(ParseDurationTest, ReadsBackWhatFormatDurationWrites) {
  // A fixed seed makes the engine give the same sequence on every run, so a failure can be
  // repeated.
  std::mt19937_64 random(20261231);
  std::uniform_int_distribution<std::int64_t> any(kMin, kMax);
  // Three days either side of zero. A uniform draw from the whole range is almost never this
  // small, so short durations need a distribution of their own.
  std::uniform_int_distribution<std::int64_t> near(-3 * kDay, 3 * kDay);
  std::int64_t values[] = {0,       1,     -1,   999,  1'000,    kSecond,
                           kMinute, kHour, kMax, kMin, kMax - 1, kMin + 1};
  for (const std::int64_t value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ParseDuration(FormatDuration(Duration(value))).value.count(), value);
  }
  for (int i = 0; i < 100'000; ++i) {
    const std::int64_t value = i % 2 == 0 ? any(random) : near(random);
    const std::string text = FormatDuration(Duration(value));
    const ParseResult<Duration> result = ParseDuration(text);
    ASSERT_TRUE(result.Ok()) << text;
    ASSERT_EQ(result.value.count(), value) << text;
  }
}

// Texts as people might write them, from every spelling of every unit,
// with long numbers and fractions, against the 128-bit reference: read to
// its value where that fits, refused as out of range where it does not.
TEST(ParseDurationTest, ReadsRandomTextsAsTheReferenceDoes) {
  // The rows run from the largest unit to the smallest because the loop below appends parts in
  // this order, and ParseDuration refuses any other with kUnitOrder. Units with one spelling
  // repeat it, so that below(3) is a valid column in every row.
  const char* const kUnits[][3] = {{"h", "h", "h"},
                                   {"m", "m", "m"},
                                   {"s", "s", "s"},
                                   {"ms", "ms", "ms"},
                                   {"us", "\xC2\xB5s", "\xCE\xBCs"}};
  std::mt19937_64 random(31);
  // Gives a number from 0 to n - 1. It needs n above zero, since a remainder by zero is undefined.
  // The engine is captured by reference, so each call moves the one shared sequence on, and adding
  // or removing a call changes every text after it.
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int out_of_range = 0;
  for (int i = 0; i < 100'000; ++i) {
    // A minus comes with one text in three, a plus with a quarter of the others, which is one in
    // six, and the remaining half have no sign.
    std::string text = below(3) == 0 ? "-" : below(4) == 0 ? "+" : "";
    bool any = false;
    for (int unit = 0; unit < 5; ++unit) {
      // Each unit is left out about half the time, except that microseconds must be taken when
      // nothing came before them. Without that exception some texts would be empty or a bare sign,
      // which are errors of form and not values to compare.
      if (below(2) == 0 && !(unit == 4 && !any)) continue;
      any = true;
      // Three numbers in four have one to four digits; the rest have up to 21. A 64-bit count has
      // at most 19, so the long ones are what push texts out of range, while leading zeros can
      // still keep a long number small.
      const int digits = 1 + (below(4) == 0 ? below(21) : below(4));
      for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + below(10));
      if (below(2) == 0) {
        text += '.';
        // One to nine digits, the most that ParseDuration takes: a tenth would be refused as
        // kTooPrecise whatever the value, and a point with no digit after it is an error too.
        const int fraction = 1 + below(9);
        for (int d = 0; d < fraction; ++d) text += static_cast<char>('0' + below(10));
      }
      text += kUnits[unit][below(3)];
    }
    // The text is well formed by construction, so only two outcomes are right: the exact value or
    // kOutOfRange. The reference reads the same text and decides which one applies.
    const Reference::DurationValue expected = Reference::ReadDuration(text);
    const ParseResult<Duration> result = ParseDuration(text);
    if (expected.in_range) {
      ASSERT_TRUE(result.Ok()) << text << ": " << ParseErrorText(result.error);
      ASSERT_EQ(result.value.count(), expected.micros) << text;
    } else {
      ++out_of_range;
      ASSERT_EQ(result.error, ParseError::kOutOfRange) << text;
      // An overflow is blamed on the start of a part, and a part has at least one digit and a
      // unit, so the offset lies inside the text and never at its end.
      ASSERT_LT(result.offset, text.size()) << text;
    }
  }
  EXPECT_GT(out_of_range, 1'000);  // the texts reached the ends
}

// The zone offset is subtracted from the local time, so 13:33:49+01:00 and 07:03:49-05:30 are both
// 12:33:49 UTC. An unsigned year has exactly four digits, while a signed one may have more. Years
// count through zero, so -0001-12-31 is the day before 0000-01-01. Truncation is toward zero and
// not toward the past: 23:59:58.0000001 on the last day of 1969 is -1,999,999.9 microseconds and
// reads as -1,999,999, where rounding down would give -2,000,000.
TEST(ParseUtcTest, ReadsRfc3339) {
  const struct {
    const char* text;
    std::int64_t micros;
  } kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.000000Z", 0},
      {"1970-01-01t00:00:00z", 0},
      {"1970-01-01 00:00:00Z", 0},
      {"1970-01-01T00:00:00.000001Z", 1},
      {"1970-01-01T00:00:00.5Z", 500'000},
      {"1969-12-31T23:59:59.999999Z", -1},
      {"1969-12-31T23:59:59Z", -kSecond},
      {"2026-12-23T12:33:49.550538Z", 1'798'029'229'550'538},
      {"2026-12-23T13:33:49.550538+01:00", 1'798'029'229'550'538},
      {"2026-12-23T07:03:49.550538-05:30", 1'798'029'229'550'538},
      {"2026-12-23T12:33:49.550538+00:00", 1'798'029'229'550'538},
      {"2026-12-23T12:33:49.550538-00:00", 1'798'029'229'550'538},
      {"2026-12-24T00:32:49.550538+11:59", 1'798'029'229'550'538},
      {"1985-04-12T23:20:50.52Z", 482'196'050'520'000},
      {"1996-12-19T16:39:57-08:00", 851'042'397'000'000},
      {"2000-02-29T00:00:00Z", 951'782'400'000'000},
      {"2000-03-01T00:00:00Z", 951'868'800'000'000},
      {"1900-03-01T00:00:00Z", -2'203'891'200'000'000},
      {"0000-01-01T00:00:00Z", -62'167'219'200'000'000},
      {"-0001-12-31T23:59:59.999999Z", -62'167'219'200'000'001},
      {"+0000-01-01T00:00:00Z", -62'167'219'200'000'000},
      {"-0000-01-01T00:00:00Z", -62'167'219'200'000'000},
      {"9999-12-31T23:59:59.999999Z", 253'402'300'799'999'999},
      {"+10000-01-01T00:00:00.000000Z", 253'402'300'800'000'000},
      {"+02026-12-23T12:33:49.550538Z", 1'798'029'229'550'538},
      // Fraction digits beyond the sixth, truncated toward zero.
      {"1970-01-01T00:00:00.0000009Z", 0},
      {"1970-01-01T00:00:00.123456789Z", 123'456},
      {"1969-12-31T23:59:59.9999999Z", 0},
      {"1969-12-31T23:59:59.999998001Z", -1},
      {"1969-12-31T23:59:58.0000001Z", -1'999'999},
      // Leap seconds, read as the first second of the next minute.
      {"2016-12-31T23:59:60Z", 1'483'228'800'000'000},
      {"2016-12-31T23:59:60.5Z", 1'483'228'800'500'000},
      {"2017-01-01T00:59:60+01:00", 1'483'228'800'000'000},
      {"2016-12-31T18:59:60-05:00", 1'483'228'800'000'000},
      {"2015-06-30T23:59:60Z", 1'435'708'800'000'000},
      // The ends of the range.
      {"+294247-01-10T04:00:54.775807Z", kMax},
      {"-290308-12-21T19:59:05.224192Z", kMin},
      {"+294247-01-10T05:00:54.775807+01:00", kMax},
      {"-290308-12-21T19:59:05.2241915Z", kMin},  // truncated toward zero into the range
      {"+294247-01-10T04:00:54.7758079Z", kMax},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.text);
    const ParseResult<TimePoint> result = ParseUtc(row.text);
    ASSERT_TRUE(result.Ok()) << ParseErrorText(result.error) << " at " << result.offset;
    EXPECT_EQ(result.value.time_since_epoch().count(), row.micros);
    EXPECT_EQ(result.offset, std::string_view(row.text).size());
  }
}

// A field outside its range is reported at its first digit: month 5, day 8, hour 11, minute 14,
// second 17, with a four-digit unsigned year. A time that is well formed but does not fit a
// TimePoint is reported at 0, since no single field is to blame. The zone counts before a leap
// second is judged: 23:59:60+01:00 is 22:59:60 UTC and is refused, while 00:59:60+01:00 on the
// first of January is accepted in the table above.
TEST(ParseUtcTest, RefusesSayingWhatAndWhere) {
  const struct {
    const char* text;
    ParseError error;
    std::size_t offset;
  } kCases[] = {
      {"", ParseError::kEmpty, 0},
      {"T", ParseError::kExpectedDigit, 0},
      {"202-01-01T00:00:00Z", ParseError::kExpectedDigit, 3},
      {"+202-01-01T00:00:00Z", ParseError::kExpectedDigit, 4},
      {"20260-01-01T00:00:00Z", ParseError::kExpectedHyphen, 4},
      {"2026/01/01T00:00:00Z", ParseError::kExpectedHyphen, 4},
      {"2026-1-01T00:00:00Z", ParseError::kExpectedDigit, 6},
      {"2026-01-1T00:00:00Z", ParseError::kExpectedDigit, 9},
      {"2026-00-01T00:00:00Z", ParseError::kFieldOutOfRange, 5},
      {"2026-13-01T00:00:00Z", ParseError::kFieldOutOfRange, 5},
      {"2026-01-00T00:00:00Z", ParseError::kFieldOutOfRange, 8},
      {"2026-01-32T00:00:00Z", ParseError::kFieldOutOfRange, 8},
      {"2026-04-31T00:00:00Z", ParseError::kFieldOutOfRange, 8},
      {"2026-02-29T00:00:00Z", ParseError::kFieldOutOfRange, 8},
      {"1900-02-29T00:00:00Z", ParseError::kFieldOutOfRange, 8},
      {"2026-01-01", ParseError::kExpectedT, 10},
      {"2026-01-01X00:00:00Z", ParseError::kExpectedT, 10},
      {"2026-01-01  00:00:00Z", ParseError::kExpectedDigit, 11},
      {"2026-01-01T24:00:00Z", ParseError::kFieldOutOfRange, 11},
      {"2026-01-01T00:60:00Z", ParseError::kFieldOutOfRange, 14},
      {"2026-01-01T00:00:61Z", ParseError::kFieldOutOfRange, 17},
      {"2026-01-01T00-00:00Z", ParseError::kExpectedColon, 13},
      {"2026-01-01T00:00Z", ParseError::kExpectedColon, 16},
      {"2026-01-01T0:00:00Z", ParseError::kExpectedDigit, 12},
      {"2026-01-01T00:00:00", ParseError::kExpectedZone, 19},
      {"2026-01-01T00:00:00UTC", ParseError::kExpectedZone, 19},
      {"2026-01-01T00:00:00.Z", ParseError::kExpectedDigit, 20},
      {"2026-01-01T00:00:00,5Z", ParseError::kExpectedZone, 19},
      {"2026-01-01T00:00:00.1234567890Z", ParseError::kTooPrecise, 29},
      {"2026-01-01T00:00:00+01", ParseError::kExpectedColon, 22},
      {"2026-01-01T00:00:00+0100", ParseError::kExpectedColon, 22},
      {"2026-01-01T00:00:00+1:00", ParseError::kExpectedDigit, 21},
      {"2026-01-01T00:00:00+24:00", ParseError::kFieldOutOfRange, 20},
      {"2026-01-01T00:00:00+01:60", ParseError::kFieldOutOfRange, 23},
      {"2026-01-01T00:00:00ZZ", ParseError::kTrailingText, 20},
      {"2026-01-01T00:00:00Z ", ParseError::kTrailingText, 20},
      {"2026-01-01T00:00:00+01:00:00", ParseError::kTrailingText, 25},
      // A leap second only at the end of a month in UTC.
      {"2016-12-31T23:58:60Z", ParseError::kLeapSecond, 17},
      {"2016-12-30T23:59:60Z", ParseError::kLeapSecond, 17},
      {"2016-12-31T23:59:60+01:00", ParseError::kLeapSecond, 17},
      {"2017-01-01T00:59:60Z", ParseError::kLeapSecond, 17},
      // Beyond the range of a TimePoint.
      {"+294247-01-10T04:00:54.775808Z", ParseError::kOutOfRange, 0},
      {"-290308-12-21T19:59:05.224191Z", ParseError::kOutOfRange, 0},
      {"+294247-01-10T04:00:54.775807-00:01", ParseError::kOutOfRange, 0},
      {"+300000-01-01T00:00:00Z", ParseError::kOutOfRange, 0},
      {"+99999999999999999999-01-01T00:00:00Z", ParseError::kOutOfRange, 0},
      {"-99999999999999999999-01-01T00:00:00Z", ParseError::kOutOfRange, 0},
      // A leap day of a year beyond reach whose first nine digits make a
      // common year; and one of a common year.
      {"+1000000096-02-29T00:00:00Z", ParseError::kOutOfRange, 0},
      {"-1000000096-02-29T00:00:00Z", ParseError::kOutOfRange, 0},
      {"+1000000097-02-29T00:00:00Z", ParseError::kFieldOutOfRange, 15},
      // The form is checked before the range.
      {"+99999999999999999999-01-01T00:00:00", ParseError::kExpectedZone, 36},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.text);
    const ParseResult<TimePoint> result = ParseUtc(row.text);
    EXPECT_FALSE(result.Ok());
    EXPECT_EQ(result.error, row.error) << ParseErrorText(result.error);
    EXPECT_EQ(result.offset, row.offset);
    // As with durations, a refused text leaves the value at zero, which is the epoch, so callers
    // must look at the error to tell it from a real 1970-01-01T00:00:00Z.
    EXPECT_EQ(result.value.time_since_epoch().count(), 0);
  }
}

TEST(ParseUtcTest, ReadsBackWhatFormatUtcWrites) {
  std::mt19937_64 random(20270101);
  std::uniform_int_distribution<std::int64_t> any(kMin, kMax);
  // Around the epoch and year 0, where the signs and the calendar's cycles
  // turn.
  std::uniform_int_distribution<std::int64_t> near(-800 * 366 * kDay, 800 * 366 * kDay);
  // Besides the ends of the range and their neighbours, the last two values are the first moment
  // of year 0 and the first of year 10000, where the written year gains a sign or a fifth digit.
  const std::int64_t values[] = {0,
                                 1,
                                 -1,
                                 kMax,
                                 kMin,
                                 kMax - 1,
                                 kMin + 1,
                                 -62'167'219'200'000'000,
                                 253'402'300'800'000'000};
  for (const std::int64_t value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ParseUtc(FormatUtc(TimePoint(Duration(value)))).value.time_since_epoch().count(),
              value);
  }
  for (int i = 0; i < 100'000; ++i) {
    // Even rounds draw from the whole range, where most years have more than four digits, and odd
    // rounds from the narrower one.
    const std::int64_t value = i % 2 == 0 ? any(random) : near(random);
    const std::string text = FormatUtc(TimePoint(Duration(value)));
    const ParseResult<TimePoint> result = ParseUtc(text);
    ASSERT_TRUE(result.Ok()) << text;
    ASSERT_EQ(result.value.time_since_epoch().count(), value) << text;
  }
}

// Times in every form RFC 3339 allows (either separator and case, zero to
// nine fraction digits, offsets either way, leap seconds where they may
// be), over years from -300,000 to 300,000, against the 128-bit reference.
TEST(ParseUtcTest, ReadsRandomTimesAsTheReferenceDoes) {
  std::mt19937_64 random(3339);
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Writes two digits with a leading zero, so 7 becomes "07"; the value must lie between 0 and 99.
  // The left side is a std::string because adding a char to a string literal would move a pointer
  // instead of appending.
  auto two = [](int value) {
    return std::string(1, static_cast<char>('0' + value / 10)) +
           static_cast<char>('0' + value % 10);
  };
  // February has its leap-year length here, and the days computed below drop to 28 in a common
  // year.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int in_range = 0;
  for (int i = 0; i < 100'000; ++i) {
    const int kind = below(4);
    // A quarter of the years span -300,000 to 300,000, which passes both ends of a TimePoint; a
    // quarter lie from -10,000 to 9,999, around the changes of sign; the other half are 1900 to
    // 2099.
    const std::int64_t year = kind == 0   ? below(600'001) - 300'000
                              : kind == 1 ? below(20'000) - 10'000
                                          : 1900 + below(200);
    const int month = 1 + below(12);
    // The Gregorian rule, also applied to zero and negative years. The tests against zero hold
    // there because a remainder is zero whatever the sign: -400 and 0 are leap years, -100 is not.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int days = month == 2 && !leap ? 28 : kMonthDays[month - 1];
    // Now and then the last day's last minute, where a leap second may be.
    const bool end = below(8) == 0;
    const int day = end ? days : 1 + below(days);
    // A third of the times have no offset. The rest draw from -1,439 to 1,439 minutes, which is
    // 23:59 either way and the widest that the hour and minute fields of a zone can hold.
    const int offset = below(3) == 0 ? 0 : below(24 * 60 * 2 - 1) - (24 * 60 - 1);  // minutes
    int hour = below(24);
    int minute = below(60);
    int second = below(60);
    if (end) {
      // 23:59 UTC in the zone's local time, where that is on the same day:
      // the only place the generated leap seconds fall, all of them valid
      // (the tables hold the refused ones).
      const int local = 23 * 60 + 59 + offset;
      // With an offset of -300 the local time is 1,139 minutes, or 18:59, still on the last day of
      // the month. With +60 it is 1,499, which is past midnight and would need the next date, so
      // the random time stays. Its second is below 60, so no misplaced leap second can arise.
      if (local >= 0 && local < 24 * 60) {
        hour = local / 60;
        minute = local % 60;
        second = 59 + below(2);  // 59 or the leap second
      }
    }
    const int digits = below(10);
    std::int64_t nanos = 0;
    // With no digits the point is left out too, since a point must be followed by a digit.
    std::string fraction = digits > 0 ? "." : "";
    std::int64_t scale = 1'000'000'000;
    for (int d = 0; d < digits; ++d) {
      const int digit = below(10);
      fraction += static_cast<char>('0' + digit);
      // The scale falls before it is used, so the first digit is worth 100,000,000 nanoseconds and
      // the ninth is worth 1. The digits "25" add 200,000,000 and 50,000,000.
      scale /= 10;
      nanos += digit * scale;
    }
    // The sign is taken off first so that the zeros go between it and the digits: year -5 becomes
    // "5", then "0005", then "-0005".
    const std::int64_t magnitude = year < 0 ? -year : year;
    std::string year_text = std::to_string(magnitude);
    // The size is unsigned, so without this check a longer year would make 4 minus the size wrap
    // to a huge count.
    if (year_text.size() < 4) year_text.insert(0, 4 - year_text.size(), '0');
    if (year < 0) {
      year_text.insert(0, "-");
    } else if (year > 9'999 || below(8) == 0) {
      year_text.insert(0, "+");
    }
    std::string zone = below(2) == 0 ? "Z" : "z";
    // A zero offset is written as a letter half the time and as +00:00 otherwise; any other offset
    // needs digits. For -330 the size is 330, which gives "-05:30".
    if (offset != 0 || below(2) == 0) {
      const int size = offset < 0 ? -offset : offset;
      zone = (offset < 0 ? "-" : "+") + two(size / 60) + ":" + two(size % 60);
    }
    // Indexing the literal picks the separator: T, t or a space.
    const std::string text = year_text + "-" + two(month) + "-" + two(day) + "Tt "[below(3)] +
                             two(hour) + ":" + two(minute) + ":" + two(second) + fraction + zone;

    const Reference::Int128 expected =
        Reference::UtcMicros(year, month, day, hour, minute, second, nanos, offset);
    const ParseResult<TimePoint> result = ParseUtc(text);
    // The comparison is made in 128 bits, before the cast further down, which could turn a value
    // past the end into a plausible 64-bit count.
    if (expected > Reference::kMax || expected < Reference::kMin) {
      ASSERT_EQ(result.error, ParseError::kOutOfRange) << text;
    } else {
      ++in_range;
      ASSERT_TRUE(result.Ok()) << text << ": " << ParseErrorText(result.error) << " at "
                               << result.offset;
      ASSERT_EQ(result.value.time_since_epoch().count(), static_cast<std::int64_t>(expected))
          << text;
    }
  }
  // Only the widest quarter of the years can leave the range, and about one in forty of those
  // does, so far more than 90,000 should fit. A lower count would mean that the texts had drifted
  // away from values worth comparing.
  EXPECT_GT(in_range, 90'000);
}

#if !defined(_WIN32)
// The C library's time zone is not consulted, whatever TZ says.
TEST(ParseUtcTest, IgnoresTheProcessTimeZone) {
  const char* const old = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned. After this the pointer
  // serves only to tell an unset variable from an empty one.
  const std::string saved = old != nullptr ? old : "";
  // POSIX counts offsets westward, so this zone is five and a half hours east of UTC. A parser
  // that used local time would be off by 19,800 seconds.
  setenv("TZ", "XYZ-5:30", 1);
  tzset();
  // Failures here must not return early, or the changed zone would stay in force for the rest of
  // the process; hence EXPECT and not ASSERT.
  EXPECT_EQ(ParseUtc("1970-01-01T00:00:01Z").value.time_since_epoch().count(), kSecond);
  EXPECT_EQ(ParseUtc("1970-01-01T05:30:00+05:30").value.time_since_epoch().count(), 0);
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
#endif

TEST(ParseTest, ThrowingFormsNameTheErrorTheOffsetAndTheText) {
  EXPECT_EQ(ParseDurationOrThrow("2m30s").count(), 150 * kSecond);
  EXPECT_EQ(ParseUtcOrThrow("1970-01-01T00:00:01Z").time_since_epoch().count(), kSecond);
  const struct {
    bool duration;
    std::string text;
    std::string message;
  } kCases[] = {
      {true, "2m30x",
       "ParseDuration: a unit was expected (h, m, s, ms, us or \xC2\xB5s) at offset 4 of \"2m30x\""},
      {true, "", "ParseDuration: the text is empty at offset 0 of \"\""},
      {true, "1\xC2\xB5x",
       "ParseDuration: a unit was expected (h, m, s, ms, us or \xC2\xB5s) at "
       "offset 1 of \"1??x\""},
      {false, "2026-13-01T00:00:00Z",
       "ParseUtc: a field is out of its range (month 01-12, day of the month, hour 00-23, minute "
       "and second 00-59, offset hour 00-23) at offset 5 of \"2026-13-01T00:00:00Z\""},
      {false, std::string(70, '1'),
       "ParseUtc: '-' was expected at offset 4 of \"" + std::string(64, '1') + "...\""},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.text);
    try {
      if (row.duration) {
        ParseDurationOrThrow(row.text);
      } else {
        ParseUtcOrThrow(row.text);
      }
      // Reached only when the call returned normally; without it a parser that never threw would
      // pass.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), row.message);
    }
  }
}

TEST(ParseTest, EveryErrorHasItsOwnText) {
  // The number 250 stands for a value with no text of its own. Its fallback text is then what no
  // real error may return.
  const std::string unknown = ParseErrorText(static_cast<ParseError>(250));
  EXPECT_EQ(unknown, "unknown parse error");
  std::string seen[16];
  // The loop takes kTrailingText as the last enumerator. An error added after it would go
  // unchecked until this bound moves, and the array above must keep a slot for every number
  // visited.
  for (int i = 0; i <= static_cast<int>(ParseError::kTrailingText); ++i) {
    SCOPED_TRACE(i);
    seen[i] = ParseErrorText(static_cast<ParseError>(i));
    EXPECT_NE(seen[i], unknown);
    for (int j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]);
  }
}

}  // namespace
