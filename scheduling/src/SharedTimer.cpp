/*
 * Hands out restart slots under one mutex, freed ones first and then new ones from growing chunks,
 * and builds the clock and timer a SharedTimer's timers share.
 */
#include "Lumeth/Time/Scheduling/SharedTimer.h"

#include <memory>
#include <mutex>
#include <utility>

#include "ScheduleState.h"
#include "SharedTimerState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

RestartSlot* RestartSlots::Take() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (RestartSlot* slot = m_free) {
    m_free = slot->next_free;
    // A recycled slot still carries its last user's values; a fresh one has these from
    // construction.
    slot->lazy.store(RestartSlot::kNotQueued, std::memory_order_relaxed);
    slot->delay.store(0, std::memory_order_relaxed);
    return slot;  // its state claims it, clock and all
  }
  // Both pointers start null, so the first Take allocates too: chunks of 16, 32, 64 and so on up
  // to 4096 slots.
  if (m_fresh == m_fresh_end) {
    if (m_chunks.size() == m_chunks.capacity()) {
      m_chunks.reserve(m_chunks.empty() ? 8 : m_chunks.capacity() * 2);
    }
    m_chunks.emplace_back(new RestartSlot[m_chunk_size]);  // reserved: nothing leaks
    m_fresh = m_chunks.back().get();
    m_fresh_end = m_fresh + m_chunk_size;
    if (m_chunk_size < kLargestChunk) m_chunk_size *= 2;
  }
  return m_fresh++;
}

void RestartSlots::Give(RestartSlot* slot) noexcept {
  const std::lock_guard<std::mutex> lock(m_mutex);
  // Overwrites the state pointer, which shares this union.
  slot->next_free = m_free;
  m_free = slot;
}

SharedTimer::SharedTimer(Factory& factory) {
  std::shared_ptr<IClock> clock = MakeSteadyClock(factory);
  std::shared_ptr<IDeadlineTimer> timer = MakeDeadlineTimer(factory, clock);
  m_state = std::make_shared<SharedTimerState>(std::move(clock), std::move(timer));
}

SharedTimer::~SharedTimer() = default;

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
