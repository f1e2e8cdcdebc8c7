#include "Lumeth/Time/Testing/ManualTimerFactory.h"

#include <memory>
#include <stdexcept>

#include "ManualScheduler.h"

namespace Lumeth {
namespace Time {
namespace Testing {

// --- ManualTimerFactory ---------------------------------------------------

ManualTimerFactory::ManualTimerFactory(TimePoint start)
    : ManualTimerFactory(start, CancelDelivery::Immediate) {}

ManualTimerFactory::ManualTimerFactory(TimePoint start, CancelDelivery delivery)
    : m_scheduler(std::make_shared<ManualScheduler>(start, delivery)) {
  m_clock = m_scheduler->steady();
}

ManualTimerFactory::~ManualTimerFactory() = default;

std::shared_ptr<ManualClock> ManualTimerFactory::Clock() const {
  return m_scheduler->steady();
}

std::shared_ptr<ManualClock> ManualTimerFactory::WallClock() const {
  return m_scheduler->wall();
}

std::shared_ptr<IClock> ManualTimerFactory::CreateSteadyClock() {
  return m_scheduler->steady();
}

std::shared_ptr<ISystemClock> ManualTimerFactory::CreateSystemClock() {
  return m_scheduler->wall();
}

std::shared_ptr<IChronometer> ManualTimerFactory::CreateChronometer() {
  return std::make_shared<ManualChronometer>(m_scheduler->steady());
}

std::shared_ptr<IDeadlineTimer> ManualTimerFactory::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  if (clock.get() == static_cast<IClock*>(m_scheduler->steady().get())) {
    return std::make_shared<ManualDeadlineTimer>(m_scheduler, TimeLine::kSteady);
  }
  if (clock.get() == static_cast<IClock*>(m_scheduler->wall().get())) {
    return std::make_shared<ManualDeadlineTimer>(m_scheduler, TimeLine::kWall);
  }
  throw std::invalid_argument(
      clock ? "ManualTimerFactory::CreateDeadlineTimer: the clock is neither of "
              "this factory's clocks (Clock() or WallClock())"
            : "ManualTimerFactory::CreateDeadlineTimer: no clock");
}

std::shared_ptr<IDurationTimer> ManualTimerFactory::CreateDurationTimer() {
  return std::make_shared<ManualDurationTimer>(m_scheduler);
}

void ManualTimerFactory::Advance(Duration by) { m_scheduler->Advance(by); }

void ManualTimerFactory::SetWallClock(TimePoint time) { m_scheduler->SetWallClock(time); }

std::size_t ManualTimerFactory::Pending() const {
  return m_scheduler->Pending();
}

}  // namespace Testing
}  // namespace Time
}  // namespace Lumeth
