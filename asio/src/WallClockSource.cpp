// The kernel's wall clock source (see WallClockSource.h): on Linux, a
// timerfd on CLOCK_REALTIME, armed at an absolute time and cancelled when
// the clock is set (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET), so that a
// deadline a setting of the clock (or a resume from suspend) makes due
// fires then, not when a wait computed earlier on the steady clock ends.

#include "WallClockSource.h"

#if LUMETH_TIME_ASIO_WALL_CLOCK_WAITS

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "Saturating.h"

namespace Lumeth {
namespace Time {
namespace Asio {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kNanosPerMicro = 1'000;

class TimerFdSource final : public WallClockSource {
 public:
  std::int64_t Now() noexcept override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Time::detail::SaturatingAdd(
        Time::detail::SaturatingMultiply(static_cast<std::int64_t>(now.tv_sec),
                                         kMicrosPerSecond),
        static_cast<std::int64_t>(now.tv_nsec) / kNanosPerMicro);
  }

  int Open() noexcept override {
    return timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  }

  void Arm(int fd, std::int64_t micros) override {
    // Whole seconds rounded down, so that the nanoseconds are never
    // negative; a time at or before the epoch becomes its first nanosecond,
    // as an all-zero time would disarm the timer instead.
    std::int64_t seconds = micros / kMicrosPerSecond;
    std::int64_t rest = micros % kMicrosPerSecond;
    if (rest < 0) {
      rest += kMicrosPerSecond;
      --seconds;
    }
    itimerspec when{};
    if (seconds < 0 || (seconds == 0 && rest == 0)) {
      when.it_value.tv_nsec = 1;
    } else {
      when.it_value.tv_sec = static_cast<time_t>(seconds);
      when.it_value.tv_nsec = static_cast<long>(rest * kNanosPerMicro);
    }
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "Lumeth Time: arming a wall-clock timer");
    }
  }

  void Drain(int fd) noexcept override {
    // The expirations since the last read, or ECANCELED once the clock was
    // set (which the read clears), or EAGAIN for neither.
    std::uint64_t expirations = 0;
    while (read(fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
  }
};

// Stateless, initialised at compile time and trivially destroyed: any
// thread may use it at any time, also while the process exits.
TimerFdSource g_source;

}  // namespace

WallClockSource* KernelWallClockSource() noexcept { return &g_source; }

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#else

namespace Lumeth {
namespace Time {
namespace Asio {

WallClockSource* KernelWallClockSource() noexcept { return nullptr; }

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif
