/*
 * Implements a timer that finishes only when told to: the time given to DoStart is ignored, and
 * both overloads hand their handler to Keep. Expire or Cancel then calls that handler with the
 * matching reason. The factory gives a duration timer its own steady clock and a deadline timer
 * the caller's clock.
 */
#include "timers.h"

#include <utility>

namespace Consumer {

using Lumeth::Time::FinishHandler;
using Lumeth::Time::TimerId;

namespace {
// The id of the one timing a ManualTimer holds: the timer's address.
TimerId* IdOf(ManualTimer* timer) { return reinterpret_cast<TimerId*>(timer); }
}  // namespace

ManualTimer::ManualTimer(std::shared_ptr<Lumeth::Time::IClock> clock)
    : m_clock(std::move(clock)) {}

ManualTimer::~ManualTimer() { CancelAll(); }

bool ManualTimer::Cancel(TimerId* id) {
  // The pending flag is cleared before the handler is called, so a Cancel or Expire made from
  // inside it returns false instead of finishing the timing twice.
  if (!m_pending || id != IdOf(this)) return false;
  m_pending = false;
  m_handler(FinishReason::Cancelled);
  return true;
}

void ManualTimer::CancelAll() { Cancel(IdOf(this)); }

bool ManualTimer::Expire() {
  if (!m_pending) return false;
  m_pending = false;
  m_handler(FinishReason::Expired);
  return true;
}

TimerId* ManualTimer::DoStart(const Lumeth::Time::TimePoint&, FinishHandler handler) {
  return Keep(std::move(handler));
}

TimerId* ManualTimer::DoStart(const Lumeth::Time::Duration&, FinishHandler handler) {
  return Keep(std::move(handler));
}

TimerId* ManualTimer::Keep(FinishHandler handler) {
  // The earlier timing, if still pending, must be told Cancelled before its handler is
  // overwritten.
  CancelAll();
  m_handler = std::move(handler);
  m_pending = true;
  return IdOf(this);
}

std::shared_ptr<Lumeth::Time::IDurationTimer> ManualFactory::CreateDurationTimer() {
  return std::make_shared<ManualTimer>(CreateSteadyClock());
}

std::shared_ptr<Lumeth::Time::IDeadlineTimer> ManualFactory::CreateDeadlineTimer(
    const std::shared_ptr<Lumeth::Time::IClock>& clock) {
  return std::make_shared<ManualTimer>(clock);
}

}  // namespace Consumer
