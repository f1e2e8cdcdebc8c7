#include "Lumeth/Time/Factory.h"

#include <memory>
#include <utility>

namespace Lumeth {
namespace Time {

TimerFactory::~TimerFactory() = default;

Factory::~Factory() = default;

std::shared_ptr<IDeadlineTimer> Factory::CreateSteadyDeadlineTimer() {
  const std::shared_ptr<IClock> clock = CreateSteadyClock();
  return CreateDeadlineTimer(clock);
}

std::shared_ptr<IDeadlineTimer> Factory::CreateSystemDeadlineTimer() {
  std::shared_ptr<ISystemClock> system_clock = CreateSystemClock();
  // A move, so the hook sees the clock with one owner and no count changes;
  // system_clock is left empty and releases nothing when it goes.
  const std::shared_ptr<IClock> clock = std::move(system_clock);
  return CreateDeadlineTimer(clock);
}

}  // namespace Time
}  // namespace Lumeth
