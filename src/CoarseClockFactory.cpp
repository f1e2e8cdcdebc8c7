/*
 * Builds a new coarse clock or chronometer on each call and hands it over as a shared pointer to
 * its interface.
 */
#include "Lumeth/Time/CoarseClockFactory.h"

#include <memory>

namespace Lumeth {
namespace Time {

CoarseClockFactory::~CoarseClockFactory() = default;

std::shared_ptr<IClock> CoarseClockFactory::CreateSteadyClock() {
  return std::make_shared<CoarseSteadyClock>();
}

std::shared_ptr<ISystemClock> CoarseClockFactory::CreateSystemClock() {
  return std::make_shared<CoarseSystemClock>();
}

std::shared_ptr<IChronometer> CoarseClockFactory::CreateChronometer() {
  // The constructor reads the start time, so elapsed time counts from this call.
  return std::make_shared<CoarseChronometer>();
}

}  // namespace Time
}  // namespace Lumeth
