#include "ScheduleState.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

// The callbacks this thread is running, innermost first, so that a
// destructor called from inside one does not wait for itself.
struct Frame {
  const ScheduleState* state;
  Frame* next;
};
thread_local Frame* t_running = nullptr;

std::shared_ptr<IClock> MakeClock(Factory& factory) {
  std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  if (!clock) throw std::invalid_argument("Lumeth::Time::Scheduling: the factory made no clock");
  return clock;
}

std::shared_ptr<IDeadlineTimer> MakeTimer(Factory& factory, const std::shared_ptr<IClock>& clock) {
  std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(clock);
  if (!timer) throw std::invalid_argument("Lumeth::Time::Scheduling: the factory made no timer");
  return timer;
}

}  // namespace

TimePoint SaturatingAdd(TimePoint time, Duration by) {
  const std::int64_t base = time.time_since_epoch().count();
  const std::int64_t step = by.count();
  if (step > 0 && base > std::numeric_limits<std::int64_t>::max() - step) return TimePoint::max();
  if (step < 0 && base < std::numeric_limits<std::int64_t>::min() - step) return TimePoint::min();
  return time + by;
}

ScheduleState::ScheduleState(Factory& factory)
    : clock(MakeClock(factory)), timer(MakeTimer(factory, clock)) {}

ScheduleState::ScheduleState(Factory& factory, std::shared_ptr<IClock> on)
    : clock(std::move(on)), timer(MakeTimer(factory, clock)) {}

ScheduleState::~ScheduleState() = default;

Callback ScheduleState::OnExpiry(std::uint64_t generation_started) {
  return [weak = weak_from_this(), generation_started] {
    // Held for the length of the call: the owner may be destroyed from
    // inside its own callback.
    const std::shared_ptr<ScheduleState> self = weak.lock();
    if (!self) return;
    std::unique_lock<std::mutex> lock(self->mutex);
    self->Expired(lock, generation_started);
  };
}

TimerId* ScheduleState::StartTiming(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                                    std::uint64_t generation_started) {
  Callback on_expired = OnExpiry(generation_started);
  lock.unlock();
  TimerId* id = nullptr;
  try {
    id = timer->Start(deadline, std::move(on_expired), {});
  } catch (...) {
    lock.lock();
    throw;
  }
  lock.lock();
  if (generation != generation_started) {
    lock.unlock();
    timer->Cancel(id);
    lock.lock();
    return nullptr;
  }
  return id;
}

void ScheduleState::RunCounted(std::unique_lock<std::mutex>& lock,
                               std::shared_ptr<const Callback> run) {
  // Undone in this order whether the callback returns or throws: this
  // thread's copy of the callback is released outside the lock (what it
  // captured may call the timer as it goes), and only then is the run
  // uncounted, so that a destructor that waits for the run also waits for
  // that release.
  struct Running {
    Running(ScheduleState& state, std::unique_lock<std::mutex>& held,
            std::shared_ptr<const Callback>& copy)
        : self(state), lock(held), callback(copy), frame{&state, t_running} {
      t_running = &frame;
      lock.unlock();
    }
    ~Running() {
      t_running = frame.next;
      callback.reset();
      lock.lock();
      self.Uncount();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ScheduleState& self;
    std::unique_lock<std::mutex>& lock;
    std::shared_ptr<const Callback>& callback;
    Frame frame;
  } running_here(*this, lock, run);
  if (run && *run) (*run)();
}

void ScheduleState::Uncount() {
  --callbacks_running;
  idle.notify_all();
}

int ScheduleState::RunningHere() const {
  int count = 0;
  for (const Frame* frame = t_running; frame != nullptr; frame = frame->next) {
    if (frame->state == this) ++count;
  }
  return count;
}

ScheduleState::Stopped ScheduleState::StopLocked() {
  running = false;
  ++generation;
  Stopped stopped{std::exchange(pending, nullptr), std::move(callback)};
  callback.reset();
  return stopped;
}

void ScheduleState::Stop() {
  Stopped stopped;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopped = StopLocked();
  }
  // Outside the lock: a timer module may run the (empty) cancellation
  // handler inside Cancel. The callback goes at the end of this scope,
  // unless a running callback still holds it.
  if (stopped.pending != nullptr) timer->Cancel(stopped.pending);
}

void ScheduleState::Close() {
  Stop();
  std::unique_lock<std::mutex> lock(mutex);
  idle.wait(lock, [this] { return callbacks_running <= RunningHere(); });
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
