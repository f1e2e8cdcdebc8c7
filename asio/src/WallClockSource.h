// The wall clock that deadline timers on the library's SystemClock wait on
// where the kernel can wake a wait at a wall-clock time (Linux): its
// reading, and file descriptors that become readable when a deadline set
// on them falls due or when the clock is set. Names nothing of Asio:
// shared by both builds.

#ifndef LUMETH_TIME_ASIO_SRC_WALL_CLOCK_SOURCE_H_
#define LUMETH_TIME_ASIO_SRC_WALL_CLOCK_SOURCE_H_

#include <cstdint>

#if defined(__linux__)
// Deadline timers on SystemClock wait on a descriptor of the wall clock.
#define LUMETH_TIME_ASIO_WALL_CLOCK_WAITS 1
#else
#define LUMETH_TIME_ASIO_WALL_CLOCK_WAITS 0
#endif

namespace Lumeth {
namespace Time {
namespace Asio {

// Safe to call from any thread; each descriptor is used by one timer, under
// its lock.
class WallClockSource {
 public:
  // Microseconds since 1970-01-01 00:00:00 UTC, as SystemClock reads them.
  virtual std::int64_t Now() noexcept = 0;

  // A new non-blocking descriptor to wait on, owned by the caller (who
  // closes it), or -1 if none can be had.
  virtual int Open() noexcept = 0;

  // Makes `fd` readable once the clock reaches `micros` (at once if it has),
  // and whenever the clock is set meanwhile, replacing what it was armed
  // for. Throws std::system_error if it cannot.
  virtual void Arm(int fd, std::int64_t micros) = 0;

  // Consumes what made `fd` readable, if anything; never blocks. After a
  // setting of the clock, the descriptor stays armed for nothing: it must
  // be armed again.
  virtual void Drain(int fd) noexcept = 0;

 protected:
  // Never destroyed through this class: sources live as long as the
  // process.
  ~WallClockSource() = default;
};

// The kernel's wall clock source (a timerfd on CLOCK_REALTIME), or null
// where there is none.
WallClockSource* KernelWallClockSource() noexcept;

// The source the timers wait on: the kernel's (ProcessWallClock.cpp, which
// a test program replaces with a clock of its own), or null where wall
// deadlines are waited for on the steady clock, computed when armed.
WallClockSource* TheWallClockSource() noexcept;

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_WALL_CLOCK_SOURCE_H_
