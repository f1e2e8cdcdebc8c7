#include "TestModule.h"

namespace LumethTest {

using Lumeth::Time::IChronometer;
using Lumeth::Time::IClock;
using Lumeth::Time::SteadyClock;
using Lumeth::Time::TimePoint;

FixedChronometer::FixedChronometer(TimePoint fixed, Destructions* destructions)
    : m_fixed(fixed), m_destructions(destructions) {}

FixedChronometer::~FixedChronometer() { ++m_destructions->count; }

TimePoint FixedChronometer::Now() const { return m_fixed; }

TimePoint FixedChronometer::SteadyNow() const { return SteadyClock::Now(); }

bool FixedChronometer::HasOneClockPart() const {
  const IClock& through_steady = static_cast<const SteadyClock&>(*this);
  const IClock& through_interface = static_cast<const IChronometer&>(*this);
  return &through_steady == &through_interface;
}

CountedSteadyClock::CountedSteadyClock(Destructions* destructions)
    : m_destructions(destructions) {}
CountedSteadyClock::~CountedSteadyClock() { ++m_destructions->count; }

CountedSystemClock::CountedSystemClock(Destructions* destructions)
    : m_destructions(destructions) {}
CountedSystemClock::~CountedSystemClock() { ++m_destructions->count; }

std::unique_ptr<IClock> MakeFixedChronometer(TimePoint fixed,
                                             Destructions* destructions) {
  return std::make_unique<FixedChronometer>(fixed, destructions);
}

std::unique_ptr<IClock> MakeCountedSteadyClock(Destructions* destructions) {
  return std::make_unique<CountedSteadyClock>(destructions);
}

std::unique_ptr<Lumeth::Time::ISystemClock> MakeCountedSystemClock(
    Destructions* destructions) {
  return std::make_unique<CountedSystemClock>(destructions);
}

std::unique_ptr<IChronometer> MakeChronometer() {
  return std::make_unique<Lumeth::Time::Chronometer>();
}

}  // namespace LumethTest
