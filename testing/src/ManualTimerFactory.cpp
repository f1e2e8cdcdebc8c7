/*
 * Puts a factory interface over one ManualScheduler, which owns the steady clock, the wall clock
 * and the pending timings. Timers made here keep a share of that scheduler and clocks are handed
 * out as its own objects, so a move of time made through the factory is seen by all of them.
 * Timers and clocks may outlive the factory, whose destructor therefore shuts the scheduler down
 * explicitly. The calls that run handlers go through a local share of the scheduler.
 */
#include "Lumeth/Time/Testing/ManualTimerFactory.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "ManualScheduler.h"

namespace Lumeth {
namespace Time {
namespace Testing {

// --- ManualTimerFactory ---------------------------------------------------

ManualTimerFactory::ManualTimerFactory(TimePoint start)
    : ManualTimerFactory(start, start, CancelDelivery::Immediate) {}

ManualTimerFactory::ManualTimerFactory(TimePoint start, CancelDelivery delivery)
    : ManualTimerFactory(start, start, delivery) {}

ManualTimerFactory::ManualTimerFactory(CancelDelivery delivery)
    : ManualTimerFactory(TimePoint(), TimePoint(), delivery) {}

namespace {

// A cast can give the enum a value that is no enumerator: 2 matches neither comparison and is
// reported as "not 2".
CancelDelivery Checked(CancelDelivery delivery) {
  if (delivery != CancelDelivery::Immediate && delivery != CancelDelivery::Deferred) {
    throw std::invalid_argument(
        "ManualTimerFactory: delivery must be CancelDelivery::Immediate or "
        "CancelDelivery::Deferred, not " +
        std::to_string(static_cast<std::underlying_type_t<CancelDelivery>>(delivery)));
  }
  return delivery;
}

}  // namespace

// The other constructors delegate here, so one check covers them all. It runs while the arguments
// of make_shared are evaluated, so a refused delivery throws before a scheduler is made.
ManualTimerFactory::ManualTimerFactory(TimePoint steady_start, TimePoint wall_start,
                                       CancelDelivery delivery)
    : m_scheduler(
          std::make_shared<ManualScheduler>(steady_start, wall_start, Checked(delivery))) {
  m_clock = m_scheduler->steady();
}

// Dropping the factory's share would not be enough: a handler that captures its own timer forms a
// cycle of scheduler, handler and timer. Shutdown breaks it by destroying the handlers unrun.
ManualTimerFactory::~ManualTimerFactory() { m_scheduler->Shutdown(); }

std::shared_ptr<ManualClock> ManualTimerFactory::Clock() const { return m_scheduler->steady(); }

std::shared_ptr<ManualClock> ManualTimerFactory::WallClock() const {
  return m_scheduler->wall();
}

std::shared_ptr<IClock> ManualTimerFactory::CreateSteadyClock() { return m_scheduler->steady(); }

std::shared_ptr<ISystemClock> ManualTimerFactory::CreateSystemClock() {
  return m_scheduler->wall();
}

std::shared_ptr<IChronometer> ManualTimerFactory::CreateChronometer() {
  return std::make_shared<ManualChronometer>(m_scheduler->steady());
}

std::shared_ptr<IDeadlineTimer> ManualTimerFactory::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  // Identity decides, not the reading: a copy of the factory's clock showing the same time is
  // refused. Both sides are compared as IClock pointers, and a null clock matches neither and
  // falls through to the throw.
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

// A handler may destroy the factory: the scheduler is held for the length
// of the call, and nothing of the factory is touched after it.
void ManualTimerFactory::Advance(Duration by) {
  const std::shared_ptr<ManualScheduler> scheduler = m_scheduler;
  scheduler->Advance(by);
}

bool ManualTimerFactory::AdvanceToNext() {
  const std::shared_ptr<ManualScheduler> scheduler = m_scheduler;
  return scheduler->AdvanceToNext();
}

std::size_t ManualTimerFactory::AdvanceUntilIdle(Duration limit) {
  const std::shared_ptr<ManualScheduler> scheduler = m_scheduler;
  return scheduler->AdvanceUntilIdle(limit);
}

// A wall deadline passed by this jump does not fire here but at the next Advance, even one of
// zero.
void ManualTimerFactory::SetWallClock(TimePoint time) { m_scheduler->SetWallClock(time); }

// Cancellations still waiting for deferred delivery count too: five timings with two cancelled
// give 5 until time is next moved.
std::size_t ManualTimerFactory::Pending() const { return m_scheduler->Pending(); }

}  // namespace Testing
}  // namespace Time
}  // namespace Lumeth
