// What the CalendarTimer tests share: wall-clock times given in UTC, and
// (with the Asio timers) a factory whose wall clock is the system's moved
// to a chosen moment.

#ifndef LUMETH_TIME_SCHEDULING_TESTS_CALENDAR_TESTING_H_
#define LUMETH_TIME_SCHEDULING_TESTS_CALENDAR_TESTING_H_

#include <Lumeth/Time/Clock.h>

#include <cstdint>
#include <memory>
#include <string>

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/SystemClock.h>

#include <asio/io_context.hpp>
#endif

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace CalendarTesting {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11'017);
static_assert(DaysFromCivil(1969, 12, 31) == -1);

// A wall-clock time given in UTC.
inline TimePoint Utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                     int second = 0) {
  const std::int64_t seconds =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return TimePoint(Duration(seconds * kMicrosPerSecond));
}

inline std::string Show(TimePoint time) {
  return std::to_string(time.time_since_epoch().count()) + " us";
}

#if defined(LUMETH_TIME_TEST_ASIO)
// The system's wall clock, moved by a fixed amount: real time passes, at a
// moment of the test's choosing.
class ShiftedClock final : public SystemClock {
 public:
  explicit ShiftedClock(Duration shift) : m_shift(shift) {}
  TimePoint Now() const override { return SystemClock::Now() + m_shift; }

 private:
  Duration m_shift;
};

class ShiftedFactory final : public Asio::AsioTimerFactory {
 public:
  ShiftedFactory(asio::io_context& context, Duration shift)
      : AsioTimerFactory(context), m_shift(shift) {}
  std::shared_ptr<ISystemClock> CreateSystemClock() override {
    return std::make_shared<ShiftedClock>(m_shift);
  }

 private:
  Duration m_shift;
};
#endif

}  // namespace CalendarTesting
}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_TESTS_CALENDAR_TESTING_H_
