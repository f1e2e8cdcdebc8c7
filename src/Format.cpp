#include "Lumeth/Time/Format.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "Calendar.h"
#include "Conversions.h"

namespace Lumeth {
namespace Time {
namespace {

constexpr std::uint64_t kMicrosPerMilli = 1'000;
constexpr std::uint64_t kMicrosPerSecond = detail::kMicrosPerSecond;
constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr std::int64_t kMicrosPerDay =
    std::int64_t{24} * static_cast<std::int64_t>(kSecondsPerHour) * detail::kMicrosPerSecond;

// Text built on the stack, copied once into the result.
class Buffer {
 public:
  void Put(char c) { m_text[m_size++] = c; }
  void Put(const char* text) {
    while (*text != '\0') Put(*text++);
  }

  // `value` in decimal, at least `width` digits with leading zeros.
  void PutDecimal(std::uint64_t value, int width = 1) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int pad = count; pad < width; ++pad) Put('0');
    while (count > 0) Put(digits[--count]);
  }

  // "." and `fraction` as `width` digits without the trailing zeros, or
  // nothing for a zero fraction.
  void PutFraction(std::uint64_t fraction, int width) {
    if (fraction == 0) return;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    Put('.');
    PutDecimal(fraction, width);
  }

  std::string Text() const { return std::string(m_text, m_size); }

 private:
  // Beyond the longest text of either function (30 characters).
  char m_text[40];
  std::size_t m_size = 0;
};

}  // namespace

std::string FormatDuration(Duration duration) {
  const std::int64_t count = duration.count();
  if (count == 0) return std::string("0s");
  Buffer text;
  // The magnitude in unsigned arithmetic: that of the smallest count does
  // not fit in int64.
  std::uint64_t micros = static_cast<std::uint64_t>(count);
  if (count < 0) {
    text.Put('-');
    micros = 0U - micros;
  }
  if (micros < kMicrosPerMilli) {
    text.PutDecimal(micros);
    text.Put("us");
  } else if (micros < kMicrosPerSecond) {
    text.PutDecimal(micros / kMicrosPerMilli);
    text.PutFraction(micros % kMicrosPerMilli, 3);
    text.Put("ms");
  } else {
    const std::uint64_t seconds = micros / kMicrosPerSecond;
    const std::uint64_t fraction = micros % kMicrosPerSecond;
    const std::uint64_t hours = seconds / kSecondsPerHour;
    const std::uint64_t minutes = seconds / kSecondsPerMinute % 60;
    const std::uint64_t whole_seconds = seconds % kSecondsPerMinute;
    const bool has_seconds = whole_seconds != 0 || fraction != 0;
    if (hours != 0) {
      text.PutDecimal(hours);
      text.Put('h');
    }
    if (minutes != 0 || (hours != 0 && has_seconds)) {
      text.PutDecimal(minutes);
      text.Put('m');
    }
    if (has_seconds) {
      text.PutDecimal(whole_seconds);
      text.PutFraction(fraction, 6);
      text.Put('s');
    }
  }
  return text.Text();
}

std::string FormatUtc(TimePoint wall) {
  const std::int64_t micros = wall.time_since_epoch().count();
  // Floor division into days and the time of day, which is never negative:
  // neither step leaves 64 bits, even for the smallest count.
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t of_day = micros % kMicrosPerDay;
  if (of_day < 0) {
    days -= 1;
    of_day += kMicrosPerDay;
  }
  const detail::CivilDate date = detail::CivilFromDays(days);
  const auto time_of_day = static_cast<std::uint64_t>(of_day);
  const std::uint64_t seconds_of_day = time_of_day / kMicrosPerSecond;

  Buffer text;
  if (date.year < 0) {
    text.Put('-');
    text.PutDecimal(0U - static_cast<std::uint64_t>(date.year), 4);
  } else {
    if (date.year > 9'999) text.Put('+');
    text.PutDecimal(static_cast<std::uint64_t>(date.year), 4);
  }
  text.Put('-');
  text.PutDecimal(date.month, 2);
  text.Put('-');
  text.PutDecimal(date.day, 2);
  text.Put('T');
  text.PutDecimal(seconds_of_day / kSecondsPerHour, 2);
  text.Put(':');
  text.PutDecimal(seconds_of_day / kSecondsPerMinute % 60, 2);
  text.Put(':');
  text.PutDecimal(seconds_of_day % kSecondsPerMinute, 2);
  text.Put('.');
  text.PutDecimal(time_of_day % kMicrosPerSecond, 6);
  text.Put('Z');
  return text.Text();
}

}  // namespace Time
}  // namespace Lumeth
