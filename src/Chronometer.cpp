#include "Lumeth/Time/Chronometer.h"

#include "Conversions.h"

namespace Lumeth {
namespace Time {

IChronometer::~IChronometer() = default;

// Bound statically: the start always comes from the steady clock, whatever a
// derived class does with Now.
Chronometer::Chronometer() noexcept : m_start(SteadyClock::Now()) {}

Chronometer::~Chronometer() = default;

Duration Chronometer::GetCurrentTimeStamp() const {
  // Dispatched virtually, so that a derived class's Now is the reading used.
  const TimePoint now = Now();
  return Duration(detail::WrappingDifference(now.time_since_epoch().count(),
                                             m_start.time_since_epoch().count()));
}

}  // namespace Time
}  // namespace Lumeth
