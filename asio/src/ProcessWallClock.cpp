// The wall clock source the Asio timers wait on: the kernel's. A file of its
// own, so that a test program built from the module's sources can put a
// clock it sets in its place (nothing in the module sets a clock).

#include "WallClockSource.h"

namespace Lumeth {
namespace Time {
namespace Asio {

WallClockSource* TheWallClockSource() noexcept { return KernelWallClockSource(); }

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth
