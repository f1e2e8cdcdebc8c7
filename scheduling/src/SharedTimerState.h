// What the timers made on a SharedTimer share: its clock and timer, the
// queue of their pending timings, and the dense array of what their
// restarts read and write.

#ifndef LUMETH_TIME_SCHEDULING_SRC_SHARED_TIMER_STATE_H_
#define LUMETH_TIME_SCHEDULING_SRC_SHARED_TIMER_STATE_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/SteadyClock.h>
#include <Lumeth/Time/Timer.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HeldCallback.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

class OneShotState;
class ScheduleState;

// A timer's place in its SharedTimer's queue, a base of the timer's state
// (ScheduleState::Of finds the state): the one timing it has queued (a
// Start replaces it in place), in the heap, in the lane, or in the due list
// a wake delivers (the lane's links serve there too), its key while queued,
// and the generation it was queued for.
struct QueueNode {
  static constexpr std::uint32_t kNotQueued = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t kInLane = kNotQueued - 1;
  static constexpr std::uint32_t kDue = kNotQueued - 2;

  std::uint32_t index = kNotQueued;  // in the heap, or kInLane, or kDue
  std::uint64_t generation = 0;      // of the timing queued
  std::int64_t queued_deadline = 0;
  std::uint64_t queued_seq = 0;
  QueueNode* lane_prev = nullptr;
  QueueNode* lane_next = nullptr;
};

// A timing's place in the queue: its deadline, and its place among equal
// deadlines.
struct QueueKey {
  std::int64_t deadline = 0;
  std::uint64_t seq = 0;
};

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
    OneShotState* state;     // in use: the timer's state, which owns the slot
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
// it: the queue of their pending timings, ordered by deadline, then by the
// order they were queued in. A timing queued at or after the last of the
// lane (a FIFO of nodes: the next tick of a repeating timer, a timeout
// queued from now) is appended to it; the others go to a 4-ary heap whose
// entries keep the deadline beside the node, so that a sift reads no node.
// The earliest is the first of either. The timers' nodes are in their
// states; the heap has room for one entry per timer (made when the timer
// is), so queuing allocates nothing.
//
// At most one timing of the module's timer is pending for the queue: for
// its earliest deadline, or an earlier one (started again only when a
// timing is queued before it, and cancelled once the queue is empty). Its
// expiry, a wake, reads the clock once, takes every timing due, and
// delivers them one after another, releasing the lock for each callback;
// wakes never deliver at once (a wake that finds another delivering leaves
// its due timings to it). Queue operations made on the thread of a wake,
// its callbacks', wait for the wake's end to start the module's timing.
//
// One lock (`mutex`) guards the queue and the states of every timer on it
// (nothing else is locked with it held but the restart slots' lock), so a
// wake checks a timing, runs its expiry and queues what the expiry queues
// in one critical section. The module's Start and Cancel are called with it
// released. A state whose node is queued or due is alive: its destructor
// takes the node out under the lock. Once the module destroys the queue's
// timing unrun (its loop is gone), every timer queued is told, as its own
// dropped timing would tell it, and nothing more is started.
struct SharedTimerState : public std::enable_shared_from_this<SharedTimerState> {
 public:
  SharedTimerState(std::shared_ptr<IClock> on, std::shared_ptr<IDeadlineTimer> shared) noexcept
      : clock(std::move(on)), timer(std::move(shared)) {}
  SharedTimerState(const SharedTimerState&) = delete;
  SharedTimerState& operator=(const SharedTimerState&) = delete;

  // With the lock held: room for one more node in the heap (std::bad_alloc
  // where it cannot be had), and its return when the node goes.
  void Reserve();
  void Unreserve() noexcept;

  // What Schedule found: whether the module's timing is still to be seen
  // to (ArmLocked), and whether the module is gone.
  struct Scheduled {
    bool arm = true;
    bool module_gone = false;
  };
  // With the lock held: queues `node` for `deadline` in place of what it
  // held, for `generation`, and tells where (`key`). Allocates and starts
  // nothing: ArmLocked does, where the module's timing pending is not
  // early enough already.
  Scheduled Schedule(QueueNode& node, TimePoint deadline, std::uint64_t generation,
                     QueueKey& key) noexcept;
  // With the lock held, if the node holds what was queued for
  // `generation`: queues it at `key` in its place, for `key_generation` (a
  // timing queued before, put back as it was), or takes it out where `key`
  // is null. The caller sees to the module's timing after it (ArmLocked).
  void Requeue(QueueNode& node, std::uint64_t generation, const QueueKey* key,
               std::uint64_t key_generation) noexcept;
  // With the lock held: takes the node out of the queue (or the due list),
  // leaving the module's timing as it is.
  void Withdraw(QueueNode& node) noexcept;
  // As Withdraw, and cancels the module's timing once nothing is queued,
  // with the lock released meanwhile.
  void Remove(QueueNode& node, std::unique_lock<std::mutex>& lock) noexcept;

  // With the lock held: makes sure the module's timing waits for the
  // earliest deadline (on a wake's thread, the wake does so as it ends),
  // with the lock released around the module's Start and Cancel. Throws
  // what the module's Start throws, with the lock held, the queue
  // unchanged and the timing it had still pending.
  void ArmLocked(std::unique_lock<std::mutex>& lock);
  // As ArmLocked, for a path that cannot report a failure: the next one
  // retries. The second form takes the lock.
  void ArmOrRetryLater(std::unique_lock<std::mutex>& lock) noexcept;
  void ArmOrRetryLater() noexcept;
  // With the lock held: whether the module dropped the queue's timing
  // unfinished: its loop is gone, and nothing queued can fire.
  bool ModuleGone() const noexcept { return m_module_gone; }

  // With the lock held: what the wake delivering (on m_waker's thread)
  // delivers: the state whose expiry it runs, until that expiry is over
  // (its callback's run included), the time it read, and a share of that
  // state left to the wake, by its timer's destructor called from the
  // callback or by a wait inside the expiry, which the wake releases once
  // the expiry is over, with the lock released.
  struct Delivery {
    const ScheduleState* state = nullptr;
    std::int64_t now = 0;
    std::shared_ptr<void> kept;
  };
  Delivery delivery;
  // Whether a wake on this thread is delivering `state`'s expiry.
  bool Delivering(const ScheduleState& state) const noexcept {
    return delivery.state == &state && m_waker == std::this_thread::get_id();
  }

  const std::shared_ptr<IClock> clock;
  const std::shared_ptr<IDeadlineTimer> timer;
  RestartSlots slots;
  // The lock of the queue and of every timer's state on it, and the
  // condition the states' waits (Stop's, an expiry's for a Start under
  // way) wait on.
  std::mutex mutex;
  IdleCondition state_idle;

 private:
  // A timing: its key and its node.
  struct Entry {
    std::int64_t deadline;
    std::uint64_t seq;
    QueueNode* node;
  };
  static bool Before(const Entry& a, const Entry& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
  }
  // A heap entry: the deadline beside the node, which holds the rest of
  // the key (read only between equal deadlines).
  struct Slot {
    std::int64_t deadline;
    QueueNode* node;
  };
  static bool Before(const Slot& a, const Slot& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline
                                    : a.node->queued_seq < b.node->queued_seq;
  }
  static Entry Of(const Slot& slot) {
    return Entry{slot.deadline, slot.node->queued_seq, slot.node};
  }
  static Entry Of(QueueNode& node) {
    return Entry{node.queued_deadline, node.queued_seq, &node};
  }

  void SiftUp(std::size_t at) noexcept;
  void SiftDown(std::size_t at) noexcept;
  void Place(std::size_t at, const Slot& slot) noexcept;
  void Push(const Entry& entry) noexcept;
  // The node queued as `entry`, in place of what it held.
  void Key(QueueNode& node, const Entry& entry) noexcept;
  // Out of the heap, the lane or the due list, wherever it is.
  void Unqueue(QueueNode& node) noexcept;
  void Append(const Entry& entry) noexcept;
  // Out of the list from `head` to `tail` (the lane or the due list).
  static void Unlink(QueueNode& node, QueueNode*& head, QueueNode*& tail) noexcept;
  bool Empty() const noexcept { return m_heap.empty() && m_lane_head == nullptr; }
  // With something queued or due: whether the module's timing pending
  // wakes in time for it; `at` is when it has to.
  bool ArmedInTime(std::int64_t& at) const noexcept;
  // The earliest timing queued, where one is.
  bool Earliest(Entry& earliest) const noexcept;
  void Erase(QueueNode& node) noexcept;
  // Moves the queued timings due at `now` to the due list, in order up to
  // the first queued at or after `queued_before` (a number of m_seq).
  void TakeDue(std::int64_t now,
               std::uint64_t queued_before = std::numeric_limits<std::uint64_t>::max()) noexcept;

  // What the module's timing of `epoch` holds: it tells the queue when
  // the module destroys it without running it (its loop is gone).
  struct WakeToken {
    WakeToken(std::weak_ptr<SharedTimerState> of, std::uint64_t started) noexcept
        : queue(std::move(of)), epoch(started) {}
    WakeToken(const WakeToken&) = delete;
    WakeToken& operator=(const WakeToken&) = delete;
    ~WakeToken();
    const std::weak_ptr<SharedTimerState> queue;
    const std::uint64_t epoch;
    // Run, cancelled by the queue, or not yet the module's.
    std::atomic<bool> finished{true};
  };

  // The module's timing: its expiry, and one Start of it for `at`, in
  // place of the one pending, with the lock held (released meanwhile).
  void Wake(std::uint64_t epoch);
  void Dropped(std::uint64_t epoch) noexcept;
  void StartModuleLocked(std::unique_lock<std::mutex>& lock, std::int64_t at);
  // In a wake, before each delivery but its first: some module timing
  // pending, whose loss tells the wake that the module's loop went
  // meanwhile. False once it has.
  bool ModuleStillThere(std::unique_lock<std::mutex>& lock) noexcept;
  // Once the module is gone: every timing queued or due is taken out and
  // its timer told.
  void DropAll() noexcept;
  void DisarmIfEmptyLocked(std::unique_lock<std::mutex>& lock) noexcept;
  bool OnWakingThread() const { return m_waking && m_waker == std::this_thread::get_id(); }

  std::condition_variable m_armed_changed;
  std::vector<Slot> m_heap;
  QueueNode* m_lane_head = nullptr;
  QueueNode* m_lane_tail = nullptr;
  std::size_t m_nodes = 0;  // the room reserved
  std::uint64_t m_seq = 0;

  // The timings a wake is delivering, in order, and the time it read.
  QueueNode* m_due = nullptr;
  QueueNode* m_due_tail = nullptr;
  std::int64_t m_due_at = 0;
  bool m_waking = false;
  bool m_more = false;  // another wake came meanwhile
  std::thread::id m_waker;

  // The module's timing pending for the queue, if m_armed.
  bool m_armed = false;
  std::int64_t m_armed_at = 0;
  std::uint64_t m_armed_epoch = 0;
  TimerId* m_armed_id = nullptr;           // null while its Start is under way
  std::weak_ptr<WakeToken> m_armed_token;  // held by the module alone
  bool m_module_gone = false;              // it destroyed a timing unrun: nothing runs
  bool m_dropped_in_start = false;
  std::uint64_t m_epochs = 0;
  bool m_arming = false;  // a Start of the module under way
  std::thread::id m_armer;
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_SHARED_TIMER_STATE_H_
