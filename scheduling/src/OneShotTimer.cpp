#include "Lumeth/Time/Scheduling/OneShotTimer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "ScheduleState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

class OneShotState final : public ScheduleState {
 public:
  using ScheduleState::ScheduleState;

  void Expired(std::unique_lock<std::mutex>& lock, std::uint64_t expired) override {
    if (!running || expired != generation) return;  // not the current timing
    running = false;
    pending = nullptr;
    ++callbacks_running;
    RunCounted(lock, callback);
  }

  // With the lock held: the one timing, `wait` from now, calling
  // `current`, in place of the pending one.
  void Arm(std::unique_lock<std::mutex>& lock, Duration wait,
           std::shared_ptr<const Callback> current) {
    const std::uint64_t started = ++generation;
    TimerId* const previous = running ? pending : nullptr;
    std::shared_ptr<const Callback> released = std::exchange(callback, std::move(current));
    running = true;
    pending = nullptr;
    delay = wait;
    TimerId* id = nullptr;
    try {
      id = StartTiming(lock, SaturatingAdd(clock->Now(), wait), started);
    } catch (...) {
      Stopped stopped;
      if (generation == started) stopped = StopLocked();
      lock.unlock();
      if (previous != nullptr) timer->Cancel(previous);
      throw;
    }
    // A timing that already fired (a timer module may run it inside
    // Start) is not pending.
    if (id != nullptr && generation == started && running) pending = id;
    lock.unlock();
    if (previous != nullptr) timer->Cancel(previous);
  }

  Duration delay{};
};

OneShotTimer::OneShotTimer(Factory& factory) : m_state(std::make_shared<OneShotState>(factory)) {}

OneShotTimer::~OneShotTimer() { m_state->Close(); }

void OneShotTimer::Start(Duration delay, Callback fire) {
  auto current = std::make_shared<const Callback>(std::move(fire));
  auto& state = static_cast<OneShotState&>(*m_state);
  std::unique_lock<std::mutex> lock(state.mutex);
  state.Arm(lock, delay, std::move(current));
}

void OneShotTimer::Restart() {
  auto& state = static_cast<OneShotState&>(*m_state);
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!state.callback) return;  // never started, or stopped
  state.Arm(lock, state.delay, state.callback);
}

void OneShotTimer::Stop() { m_state->Stop(); }

bool OneShotTimer::IsRunning() const {
  const std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->running;
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
