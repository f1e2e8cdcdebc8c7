// An outside program built against the installed package: the library's
// time points to and from std::chrono's clocks at the ends of the range, and
// durations and time points as text for its logs.

#include <Lumeth/Time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "Check.h"

namespace {

using namespace Lumeth::Time;

using Consumer::Check;
using Consumer::failures;

// Adds to the same counter as Check, so the exit status covers both, but prints the actual and the
// expected text, which a bare condition could not show.
void CheckText(const std::string& text, const char* expected) {
  if (text != expected) {
    std::fprintf(stderr, "FAILED: \"%s\", expected \"%s\"\n", text.c_str(), expected);
    ++failures;
  }
}

}  // namespace

int main() {
  using std::chrono::system_clock;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

  // Both ways, at the ends of the range and between.
  for (const std::int64_t count : {kMin, kMin + 1, std::int64_t{-1}, std::int64_t{0},
                                   std::int64_t{1'798'029'229'550'538}, kMax}) {
    // The count is used as it is for both clocks. The extremes would expose any conversion that
    // overflows on the way out or back.
    const TimePoint wall{Duration(count)};
    Check(FromSystemClock(ToSystemClock(wall)) == wall, "wall time to system_clock and back");
#if LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS
    Check(FromSteadyClock(ToSteadyClock(wall)) == wall, "steady time to steady_clock and back");
#endif
  }
  // The largest count of hours is far beyond what microseconds can hold, so the conversion has to
  // clamp instead of multiplying into an overflow.
  Check(FromSystemClock(std::chrono::time_point<system_clock, std::chrono::hours>(
            std::chrono::hours(kMax))) == TimePoint::max(),
        "saturates at the end");
  // -1'999 ns is -1.999 us: truncation gives -1, where rounding down would give -2.
  Check(FromSystemClock(system_clock::time_point(std::chrono::nanoseconds(-1'999))) ==
            TimePoint(Duration(-1)),
        "truncates toward zero");

  // Today's readings agree.
  const TimePoint before = FromSystemClock(system_clock::now());
  const TimePoint reading = SystemClock().Now();
  const TimePoint after = FromSystemClock(system_clock::now());
  // If the later reading is the smaller one, the wall clock was set back during the check and the
  // order proves nothing, so that case passes.
  Check(after < before || (before <= reading && reading <= after), "the wall clocks agree");
#if LUMETH_TIME_HAS_STEADY_CLOCK_CONVERSIONS
  const TimePoint steady_before = FromSteadyClock(std::chrono::steady_clock::now());
  const TimePoint steady = SteadyClock().Now();
  const TimePoint steady_after = FromSteadyClock(std::chrono::steady_clock::now());
  // No such exception is needed here, since a steady clock never goes back.
  Check(steady_before <= steady && steady <= steady_after, "the steady clocks agree");
#endif

  // For example, 7'384'500'000 us is 7384.5 s, that is 2 h (7200 s), 3 min (180 s) and 4.5 s. Zero
  // fields between others are written, as in 0m0.000001s, while trailing ones are dropped, as in
  // 70389528h.
  const struct {
    std::int64_t micros;
    const char* duration;
    const char* utc;
  } kCases[] = {
      {0, "0s", "1970-01-01T00:00:00.000000Z"},
      {-3, "-3us", "1969-12-31T23:59:59.999997Z"},
      {250'000, "250ms", "1970-01-01T00:00:00.250000Z"},
      {1'500'000, "1.5s", "1970-01-01T00:00:01.500000Z"},
      {7'384'500'000, "2h3m4.5s", "1970-01-01T02:03:04.500000Z"},
      {1'798'029'229'550'538, "499452h33m49.550538s", "2026-12-23T12:33:49.550538Z"},
      {253'402'300'800'000'000, "70389528h", "+10000-01-01T00:00:00.000000Z"},
      {-62'167'219'200'000'001, "-17268672h0m0.000001s", "-0001-12-31T23:59:59.999999Z"},
      {kMax, "2562047788h0m54.775807s", "+294247-01-10T04:00:54.775807Z"},
      {kMin, "-2562047788h0m54.775808s", "-290308-12-21T19:59:05.224192Z"},
  };
  for (const auto& row : kCases) {
    CheckText(FormatDuration(Duration(row.micros)), row.duration);
    CheckText(FormatUtc(TimePoint(Duration(row.micros))), row.utc);
  }
  // Formats a live reading, which has no fixed expected text and so is only printed.
  std::printf("logged at %s\n", FormatUtc(SystemClock().Now()).c_str());

  if (failures == 0) std::puts("chrono and format consumer: ok");
  return failures == 0 ? 0 : 1;
}
