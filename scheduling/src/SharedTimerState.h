// What the timers made on a SharedTimer share: its clock and timer, and
// the dense array of what their restarts read and write.

#ifndef LUMETH_TIME_SCHEDULING_SRC_SHARED_TIMER_STATE_H_
#define LUMETH_TIME_SCHEDULING_SRC_SHARED_TIMER_STATE_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/SteadyClock.h>
#include <Lumeth/Time/Timer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace Lumeth {
namespace Time {
namespace Scheduling {

class OneShotState;

// What a OneShotTimer's Restart reads and writes while a timing is
// pending, side by side in 32 bytes: `lazy`, the deadline the pending
// timing is to fire at (see OneShotState), the delay, and the library's
// steady clock where the timer reads exactly that one (null otherwise).
// A OneShotTimer holds its slot, not its state: a restart that moves the
// pending timing touches the slot alone. The slots of the timers on one
// SharedTimer lie side by side, so restarts in any order touch few cache
// lines and pages; a timer of its own keeps its slot in its state.
struct RestartSlot {
  static constexpr std::int64_t kNotQueued = std::numeric_limits<std::int64_t>::min();

  std::atomic<std::int64_t> lazy{kNotQueued};
  std::atomic<Duration::rep> delay{0};
  const SteadyClock* steady = nullptr;
  union {
    OneShotState* state;    // in use: the timer's state, which owns the slot
    RestartSlot* next_free;  // free
  };

  RestartSlot() noexcept : state(nullptr) {}
};

// Slots in chunks that never move, handed out in order and recycled, last
// freed first. Thread-safe.
class RestartSlots {
 public:
  RestartSlots() = default;
  RestartSlots(const RestartSlots&) = delete;
  RestartSlots& operator=(const RestartSlots&) = delete;

  // A slot with nothing queued and no delay, for a state to claim (it sets
  // the slot's state and clock); std::bad_alloc where a chunk cannot be
  // had.
  RestartSlot* Take();
  // Returns a slot Take handed out.
  void Give(RestartSlot* slot) noexcept;

 private:
  static constexpr std::size_t kFirstChunk = 16;
  static constexpr std::size_t kLargestChunk = 4096;

  std::mutex m_mutex;
  std::vector<std::unique_ptr<RestartSlot[]>> m_chunks;
  RestartSlot* m_free = nullptr;
  RestartSlot* m_fresh = nullptr;  // the newest chunk's slots not yet handed out
  RestartSlot* m_fresh_end = nullptr;
  std::size_t m_chunk_size = kFirstChunk;
};

// A SharedTimer's state, shared by its copies and by every timer made on
// it.
struct SharedTimerState {
  SharedTimerState(std::shared_ptr<IClock> on, std::shared_ptr<IDeadlineTimer> shared) noexcept
      : clock(std::move(on)), timer(std::move(shared)) {}

  const std::shared_ptr<IClock> clock;
  const std::shared_ptr<IDeadlineTimer> timer;
  RestartSlots slots;
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_SHARED_TIMER_STATE_H_
