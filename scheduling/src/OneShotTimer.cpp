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

  void Expired(std::unique_lock<std::mutex>& lock) override {
    running = false;
    pending = nullptr;
    ++callbacks_running;
    std::shared_ptr<const void> hold = callback;
    const auto* fire = static_cast<const Callback*>(hold.get());
    RunCounted(lock, std::move(hold), [fire] {
      if (*fire) (*fire)();
    });
  }

  // With the lock held: the one timing, `wait` from now, calling
  // `current`, in place of the pending one once the module accepted it.
  void Arm(std::unique_lock<std::mutex>& lock, Duration wait, std::shared_ptr<const void> current) {
    Replacement replacement(*this, lock);
    if (!replacement.Start(SaturatingAdd(clock->Now(), wait))) return;
    delay = wait;
    replacement.Commit(std::move(current));
  }

  Duration delay{};
};

OneShotTimer::OneShotTimer(Factory& factory) : m_state(std::make_shared<OneShotState>(factory)) {}

OneShotTimer::~OneShotTimer() { m_state->Stop(); }

void OneShotTimer::Start(Duration delay, Callback fire) {
  std::shared_ptr<const void> current = std::make_shared<const Callback>(std::move(fire));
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
