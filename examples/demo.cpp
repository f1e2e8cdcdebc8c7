// lumeth-time-demo: what the library's clocks report, in a few lines.

#include <Lumeth/Time.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// The UTC calendar date and time of a count of seconds since 1970-01-01, by
// the proleptic Gregorian calendar (days-from-civil inverted, in 400-year
// eras of 146,097 days).
CivilTime ToCivil(std::int64_t seconds) {
  std::int64_t days = seconds / 86'400;
  std::int64_t rest = seconds % 86'400;
  if (rest < 0) {
    rest += 86'400;
    --days;
  }
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t day_of_era = z - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 -
       day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day, static_cast<int>(rest / 3'600),
          static_cast<int>(rest % 3'600 / 60), static_cast<int>(rest % 60)};
}

}  // namespace

int main() {
  using namespace Lumeth::Time;

  const SteadyClock steady;
  const IClock& monotonic = steady;
  std::printf("steady clock:   %" PRId64 " us since an arbitrary origin\n",
              monotonic.Now().time_since_epoch().count());

  const SystemClock wall;
  const ISystemClock& wall_clock = wall;
  const TimePoint now = wall_clock.Now();
  const std::int64_t seconds = wall_clock.ToTimeT(now);
  const CivilTime utc = ToCivil(seconds);
  std::printf("wall clock:     %" PRId64 " us since 1970-01-01 00:00:00 UTC\n",
              now.time_since_epoch().count());
  std::printf("whole seconds:  %" PRId64 " = %04" PRId64
              "-%02d-%02d %02d:%02d:%02d UTC\n",
              seconds, utc.year, utc.month, utc.day, utc.hour, utc.minute,
              utc.second);

  const Chronometer chronometer;
  const IChronometer& elapsed = chronometer;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("chronometer:    %" PRId64 " us elapsed across a 100 ms pause\n",
              elapsed.GetCurrentTimeStamp().count());
  return 0;
}
