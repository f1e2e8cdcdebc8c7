/*
 * Provides clocks, a timer and a factory that record how they are used and let a test steer them.
 * TestFactory makes the clocks its switch selects, and its deadline hook notes the clock it
 * receives before throwing, returning empty or making a RecordingTimer. That timer stores what
 * DoStart got and calls the handler on Cancel or Finish. Destructors add to a Destructions counter
 * owned by the test, which must outlive the objects; the clocks need a non-null counter, while the
 * timer and the factory accept null.
 */
#include "TestModule.h"

#include <memory>
#include <utility>

namespace LumethTest {

using Lumeth::Time::Duration;
using Lumeth::Time::FinishHandler;
using Lumeth::Time::IChronometer;
using Lumeth::Time::IClock;
using Lumeth::Time::SteadyClock;
using Lumeth::Time::TimePoint;
using Lumeth::Time::TimerId;

FixedChronometer::FixedChronometer(TimePoint fixed, Destructions* destructions)
    : m_fixed(fixed), m_destructions(destructions) {}

FixedChronometer::~FixedChronometer() { ++m_destructions->count; }

TimePoint FixedChronometer::Now() const { return m_fixed; }

// The qualified call skips virtual dispatch, so it reads the running clock and not m_fixed.
TimePoint FixedChronometer::SteadyNow() const { return SteadyClock::Now(); }

// Converts this object to IClock by two inheritance routes and compares addresses. Two separate
// IClock parts would have different addresses.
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

RecordingTimer::RecordingTimer(Destructions* destructions, std::shared_ptr<IClock> timer_clock)
    : clock(std::move(timer_clock)), m_destructions(destructions) {}

RecordingTimer::~RecordingTimer() {
  if (m_destructions != nullptr) ++m_destructions->count;
}

// The id must match the result the test chose. With result left at null, a null id cancels a
// pending timing.
bool RecordingTimer::Cancel(TimerId* id) {
  if (!pending || id != result) return false;
  Finish(FinishReason::Cancelled);
  return true;
}

void RecordingTimer::CancelAll() { Cancel(result); }

// Clearing the flag first makes a Cancel from inside the handler return false. The handler is kept
// after the call, and the flag is not checked here, so the test decides when calling it makes
// sense.
void RecordingTimer::Finish(FinishReason reason) {
  pending = false;
  handler(reason);
}

// Passes on the argument's address, not its value, so a test can tell whether its own object
// reached DoStart. The address is only good for as long as that object lives.
TimerId* RecordingTimer::DoStart(const TimePoint& deadline, FinishHandler finish) {
  return Record(&deadline, std::move(finish));
}

TimerId* RecordingTimer::DoStart(const Duration& duration, FinishHandler finish) {
  return Record(&duration, std::move(finish));
}

TimerId* RecordingTimer::Record(const void* time, FinishHandler finish) {
  ++starts;
  time_argument = time;
  // Must be read before the move below. This and the two fields above are set even when StartError
  // is thrown, while handler and pending then keep their earlier values.
  handler_was_empty = !finish;
  if (throw_from_start) throw StartError{};
  // A move: keeping the handler allocates nothing.
  handler = std::move(finish);
  pending = true;
  return result;
}

TestFactory::TestFactory(Destructions* destructions) : m_destructions(destructions) {}

TestFactory::~TestFactory() {
  if (m_destructions != nullptr) ++m_destructions->count;
}

std::shared_ptr<IClock> TestFactory::CreateSteadyClock() {
  switch (clocks) {
    case Clocks::kLibrary:
      return Factory::CreateSteadyClock();
    case Clocks::kCounted:
      // clock_destructions must be set before kCounted is used, since the clock's destructor
      // increments it without a null check.
      return std::make_shared<CountedSteadyClock>(clock_destructions);
    case Clocks::kEmpty:
      break;
  }
  return nullptr;
}

std::shared_ptr<Lumeth::Time::ISystemClock> TestFactory::CreateSystemClock() {
  std::shared_ptr<Lumeth::Time::ISystemClock> made;
  switch (clocks) {
    case Clocks::kLibrary:
      made = Factory::CreateSystemClock();
      break;
    case Clocks::kCounted:
      made = std::make_shared<CountedSystemClock>(clock_destructions);
      break;
    case Clocks::kEmpty:
      break;
  }
  // A plain pointer for comparing identity; it does not keep the clock alive, and is null for
  // kEmpty.
  made_system_clock = made.get();
  return made;
}

std::shared_ptr<Lumeth::Time::IDurationTimer> TestFactory::CreateDurationTimer() {
  return std::make_shared<RecordingTimer>();
}

std::shared_ptr<Lumeth::Time::IDeadlineTimer> TestFactory::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  ++hook_calls;
  // Counted before a timer can take its copy, so the number covers only the owners that existed on
  // entry.
  clock_owners_in_hook = clock.use_count();
  clock_in_hook = clock.get();
  // Held weakly, so the record adds no owner and a test can see whether the clock outlives its
  // other owners.
  clock_seen = clock;
  // The record above is complete before either switch acts. With both switches on, the throw wins.
  if (hook_throws) throw HookError{};
  if (hook_returns_empty) return nullptr;
  return std::make_shared<RecordingTimer>(nullptr,
                                          timer_keeps_clock ? clock : std::shared_ptr<IClock>());
}

std::unique_ptr<IClock> MakeFixedChronometer(TimePoint fixed, Destructions* destructions) {
  return std::make_unique<FixedChronometer>(fixed, destructions);
}

std::unique_ptr<IClock> MakeCountedSteadyClock(Destructions* destructions) {
  return std::make_unique<CountedSteadyClock>(destructions);
}

std::unique_ptr<Lumeth::Time::ISystemClock> MakeCountedSystemClock(Destructions* destructions) {
  return std::make_unique<CountedSystemClock>(destructions);
}

std::unique_ptr<IChronometer> MakeChronometer() {
  return std::make_unique<Lumeth::Time::Chronometer>();
}

}  // namespace LumethTest
