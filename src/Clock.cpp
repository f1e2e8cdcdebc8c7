#include "Lumeth/Time/Clock.h"

namespace Lumeth {
namespace Time {

// Defined here so that IClock's vtable and type information live in the
// library, the one place every module finds them.
IClock::~IClock() = default;

}  // namespace Time
}  // namespace Lumeth
