#include "Lumeth/Time/ClockFactory.h"

#include <memory>

namespace Lumeth {
namespace Time {

ClockFactory::~ClockFactory() = default;

// Each result is converted by move from the make_shared pointer, so the
// ownership record is handed over without touching the reference counts.

std::shared_ptr<IClock> ClockFactory::CreateSteadyClock() {
  return std::make_shared<SteadyClock>();
}

std::shared_ptr<ISystemClock> ClockFactory::CreateSystemClock() {
  return std::make_shared<SystemClock>();
}

std::shared_ptr<IChronometer> ClockFactory::CreateChronometer() {
  return std::make_shared<Chronometer>();
}

}  // namespace Time
}  // namespace Lumeth
