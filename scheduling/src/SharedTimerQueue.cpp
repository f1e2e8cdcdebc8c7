// The queue of a SharedTimer: its heap of timings, the one module timing
// that waits for the earliest of them, and the wake that delivers them.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "ScheduleState.h"
#include "SharedTimerState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

constexpr std::size_t kArity = 4;

std::int64_t Count(TimePoint time) { return time.time_since_epoch().count(); }

}  // namespace

void SharedTimerState::Reserve() {
  if (m_heap.capacity() <= m_nodes) {
    m_heap.reserve(m_nodes < 8 ? 16 : m_nodes * 2);
  }
  ++m_nodes;
}

void SharedTimerState::Unreserve() noexcept { --m_nodes; }

void SharedTimerState::Place(std::size_t at, const Slot& slot) noexcept {
  m_heap[at] = slot;
  slot.node->index = static_cast<std::uint32_t>(at);
}

void SharedTimerState::SiftUp(std::size_t at) noexcept {
  const Slot moving = m_heap[at];
  while (at > 0) {
    const std::size_t parent = (at - 1) / kArity;
    if (!Before(moving, m_heap[parent])) break;
    Place(at, m_heap[parent]);
    at = parent;
  }
  Place(at, moving);
}

void SharedTimerState::SiftDown(std::size_t at) noexcept {
  const Slot moving = m_heap[at];
  const std::size_t size = m_heap.size();
  for (;;) {
    const std::size_t first = at * kArity + 1;
    if (first >= size) break;
    std::size_t best = first;
    const std::size_t end = first + kArity < size ? first + kArity : size;
    for (std::size_t child = first + 1; child < end; ++child) {
      if (Before(m_heap[child], m_heap[best])) best = child;
    }
    if (!Before(m_heap[best], moving)) break;
    Place(at, m_heap[best]);
    at = best;
  }
  Place(at, moving);
}

// Within the room reserved: one entry per node at most.
void SharedTimerState::Push(const Entry& entry) noexcept {
  entry.node->queued_deadline = entry.deadline;
  entry.node->queued_seq = entry.seq;
  m_heap.push_back(Slot{entry.deadline, entry.node});
  SiftUp(m_heap.size() - 1);
}

void SharedTimerState::Erase(QueueNode& node) noexcept {
  const std::size_t at = node.index;
  node.index = QueueNode::kNotQueued;
  const std::size_t last = m_heap.size() - 1;
  if (at != last) {
    const Slot moved = m_heap[last];
    m_heap.pop_back();
    Place(at, moved);
    if (at > 0 && Before(moved, m_heap[(at - 1) / kArity])) {
      SiftUp(at);
    } else {
      SiftDown(at);
    }
  } else {
    m_heap.pop_back();
  }
}

void SharedTimerState::Append(const Entry& entry) noexcept {
  QueueNode& node = *entry.node;
  node.index = QueueNode::kInLane;
  node.queued_deadline = entry.deadline;
  node.queued_seq = entry.seq;
  node.lane_prev = m_lane_tail;
  node.lane_next = nullptr;
  if (m_lane_tail != nullptr) {
    m_lane_tail->lane_next = &node;
  } else {
    m_lane_head = &node;
  }
  m_lane_tail = &node;
}

void SharedTimerState::Unlink(QueueNode& node, QueueNode*& head, QueueNode*& tail) noexcept {
  if (node.lane_prev != nullptr) {
    node.lane_prev->lane_next = node.lane_next;
  } else {
    head = node.lane_next;
  }
  if (node.lane_next != nullptr) {
    node.lane_next->lane_prev = node.lane_prev;
  } else {
    tail = node.lane_prev;
  }
  node.lane_prev = nullptr;
  node.lane_next = nullptr;
  node.index = QueueNode::kNotQueued;
}

void SharedTimerState::Unqueue(QueueNode& node) noexcept {
  if (node.index == QueueNode::kInLane) {
    Unlink(node, m_lane_head, m_lane_tail);
  } else if (node.index == QueueNode::kDue) {
    Unlink(node, m_due, m_due_tail);
  } else if (node.index != QueueNode::kNotQueued) {
    Erase(node);
  }
}

bool SharedTimerState::Earliest(Entry& earliest) const noexcept {
  // Field by field: a copy of a whole Entry, stored in parts and read in
  // one, stalls on the store forwarding in the wake's loop.
  QueueNode* const lane = m_lane_head;
  if (!m_heap.empty()) {
    const Slot& top = m_heap.front();
    if (lane == nullptr || top.deadline < lane->queued_deadline ||
        (top.deadline == lane->queued_deadline && top.node->queued_seq < lane->queued_seq)) {
      earliest.deadline = top.deadline;
      earliest.seq = top.node->queued_seq;
      earliest.node = top.node;
      return true;
    }
  }
  if (lane == nullptr) return false;
  earliest.deadline = lane->queued_deadline;
  earliest.seq = lane->queued_seq;
  earliest.node = lane;
  return true;
}

void SharedTimerState::Key(QueueNode& node, const Entry& entry) noexcept {
  const bool to_lane = m_lane_tail == nullptr || !Before(entry, Of(*m_lane_tail));
  if (!to_lane && node.index < QueueNode::kDue) {
    // Moved within the heap.
    const std::size_t at = node.index;
    const bool earlier = Before(entry, Of(m_heap[at]));
    node.queued_deadline = entry.deadline;
    node.queued_seq = entry.seq;
    Place(at, Slot{entry.deadline, &node});
    if (earlier) {
      SiftUp(at);
    } else {
      SiftDown(at);
    }
    return;
  }
  Unqueue(node);
  // Behind the lane's last (which may have been this node).
  if (m_lane_tail == nullptr || !Before(entry, Of(*m_lane_tail))) {
    Append(entry);
  } else {
    Push(entry);
  }
}

SharedTimerState::Scheduled SharedTimerState::Schedule(QueueNode& node, TimePoint deadline,
                                                       std::uint64_t generation,
                                                       QueueKey& key) noexcept {
  const Entry entry{Count(deadline), m_seq++, &node};
  Key(node, entry);
  node.generation = generation;
  key.deadline = entry.deadline;
  key.seq = entry.seq;
  std::int64_t at = 0;
  // Where the module's timing pending wakes in time, ArmLocked would do
  // nothing.
  return Scheduled{m_module_gone || !ArmedInTime(at), m_module_gone};
}

bool SharedTimerState::ArmedInTime(std::int64_t& at) const noexcept {
  Entry earliest{};
  at = m_due != nullptr || !Earliest(earliest) ? m_due_at : earliest.deadline;
  return m_armed && m_armed_at <= at;
}

void SharedTimerState::Requeue(QueueNode& node, std::uint64_t generation, const QueueKey* key,
                               std::uint64_t key_generation) noexcept {
  if (node.generation != generation) return;  // queued again since
  if (key != nullptr) {
    Key(node, Entry{key->deadline, key->seq, &node});
    node.generation = key_generation;
  } else {
    Unqueue(node);
  }
}

void SharedTimerState::Withdraw(QueueNode& node) noexcept { Unqueue(node); }

void SharedTimerState::Remove(QueueNode& node, std::unique_lock<std::mutex>& lock) noexcept {
  Unqueue(node);
  DisarmIfEmptyLocked(lock);
}

void SharedTimerState::DisarmIfEmptyLocked(std::unique_lock<std::mutex>& lock) noexcept {
  // A Start of the module under way checks again once it returns; a wake
  // once it ends.
  if (!Empty() || m_due != nullptr || !m_armed || m_arming || m_waking) return;
  TimerId* const id = m_armed_id;
  const std::shared_ptr<WakeToken> token = m_armed_token.lock();
  m_armed_token.reset();
  m_armed = false;
  m_armed_id = nullptr;
  if (token) token->finished.store(true);
  lock.unlock();
  timer->Cancel(id);
  lock.lock();
}

SharedTimerState::WakeToken::~WakeToken() {
  if (finished.load()) return;
  if (const std::shared_ptr<SharedTimerState> of = queue.lock()) of->Dropped(epoch);
}

void SharedTimerState::Dropped(std::uint64_t epoch) noexcept {
  const std::lock_guard<std::mutex> lock(mutex);
  if (m_arming && m_armed_epoch == epoch) {
    // Inside its Start: a refusal if the Start throws, the loop's end if
    // it returns.
    m_dropped_in_start = true;
    return;
  }
  m_module_gone = true;
  if (m_armed && m_armed_epoch == epoch) {
    m_armed = false;
    m_armed_id = nullptr;
    m_armed_token.reset();
  }
  DropAll();
}

void SharedTimerState::DropAll() noexcept {
  for (;;) {
    QueueNode* node = nullptr;
    if (m_due != nullptr) {
      node = m_due;  // left due by a wake that a callback's exception ended
    } else if (m_lane_head != nullptr) {
      node = m_lane_head;
    } else if (!m_heap.empty()) {
      node = m_heap.back().node;
    } else {
      return;
    }
    Unqueue(*node);
    ScheduleState::Of(*node).DropQueued(node->generation);
  }
}

bool SharedTimerState::ModuleStillThere(std::unique_lock<std::mutex>& lock) noexcept {
  if (!m_armed && !m_module_gone) {
    try {
      Entry earliest{};
      StartModuleLocked(lock, Earliest(earliest) ? earliest.deadline : m_due_at);
    } catch (...) {  // nothing to tell by: deliver on
    }
  }
  return !m_module_gone;
}

void SharedTimerState::TakeDue(std::int64_t now, std::uint64_t queued_before) noexcept {
  const auto eligible = [&](std::int64_t deadline, std::uint64_t seq) {
    return deadline <= now && seq < queued_before;
  };
  for (;;) {
    const Slot* const top = m_heap.empty() ? nullptr : &m_heap.front();
    QueueNode* const first = m_lane_head;
    if (first != nullptr && (top == nullptr || !Before(Of(*top), Of(*first)))) {
      // The lane's head is the earliest: the run of the lane up to the first
      // timing not taken, or after the heap's top, moves to the due list at
      // once (the lane's links are the due list's).
      QueueNode* last = nullptr;
      for (QueueNode* node = first;
           node != nullptr && eligible(node->queued_deadline, node->queued_seq) &&
           (top == nullptr || !Before(Of(*top), Of(*node)));
           node = node->lane_next) {
        node->index = QueueNode::kDue;
        last = node;
      }
      if (last == nullptr) break;
      m_lane_head = last->lane_next;
      if (m_lane_head != nullptr) {
        m_lane_head->lane_prev = nullptr;
      } else {
        m_lane_tail = nullptr;
      }
      last->lane_next = nullptr;
      first->lane_prev = m_due_tail;
      if (m_due_tail != nullptr) {
        m_due_tail->lane_next = first;
      } else {
        m_due = first;
      }
      m_due_tail = last;
      continue;
    }
    if (top == nullptr || !eligible(top->deadline, top->node->queued_seq)) break;
    QueueNode& node = *top->node;
    Erase(node);
    node.index = QueueNode::kDue;
    node.lane_prev = m_due_tail;
    node.lane_next = nullptr;
    if (m_due_tail != nullptr) {
      m_due_tail->lane_next = &node;
    } else {
      m_due = &node;
    }
    m_due_tail = &node;
  }
  m_due_at = now;
}

void SharedTimerState::Wake(std::uint64_t epoch) {
  // Read with the queue unlocked: a clock is the user's code.
  std::int64_t now = 0;
  std::exception_ptr unread;
  try {
    now = Count(clock->Now());
  } catch (...) {
    // Thrown again below, where a failure of the wake is handled.
    unread = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(mutex);
  if (m_armed && m_armed_epoch == epoch) {
    m_armed = false;
    m_armed_id = nullptr;
    m_armed_token.reset();
  }
  if (m_waking) {
    m_more = true;  // the wake delivering takes these too
    return;
  }
  m_waking = true;
  m_waker = std::this_thread::get_id();
  // What was queued before the wake began; the callbacks queue after it.
  const std::uint64_t queued_before = m_seq;
  bool first = true;
  try {
    if (unread) std::rethrow_exception(unread);
    for (;;) {
      if (m_due == nullptr) {
        // What the callbacks queued for this time, and what came due
        // meanwhile where another wake came.
        if (m_more) {
          m_more = false;
          lock.unlock();
          now = Count(clock->Now());
          lock.lock();
        }
        TakeDue(now);
        // What was queued before the wake and fell due while it delivered,
        // by a fresh reading: delivered now rather than by a wake of its
        // own an instant later. Never what the callbacks queued (a
        // callback that queues its timer again for now would keep the wake
        // going for ever), and in (deadline, start order) still: only
        // while the earliest queued was queued before the wake.
        Entry earliest{};
        while (m_due == nullptr && Earliest(earliest) && earliest.seq < queued_before) {
          lock.unlock();
          const std::int64_t fresh = Count(clock->Now());
          lock.lock();
          if (fresh <= now) break;
          now = fresh;
          TakeDue(now, queued_before);
          if (m_due == nullptr) break;
        }
        if (m_due == nullptr) break;
      }
      if (!first && !ModuleStillThere(lock)) {
        // A callback destroyed the module's loop: nothing more runs.
        DropAll();
        m_waking = false;
        return;
      }
      first = false;
      // Taken out meanwhile (the lock was released to start the module's
      // timing): on to what is still due.
      if (m_due == nullptr) continue;
      QueueNode& node = *m_due;
      Unlink(node, m_due, m_due_tail);
      // The next one's state is read next: fetched meanwhile (a hint).
      if (m_due != nullptr) __builtin_prefetch(&ScheduleState::Of(*m_due));
      ScheduleState::DeliverTaken(ScheduleState::Of(node), lock, node.generation,
                                  TimePoint(Duration(now)));
    }
  } catch (...) {
    // A callback threw (or the clock did): what is still due stays due,
    // for the module's timing started here to deliver.
    if (!lock.owns_lock()) lock.lock();
    m_waking = false;
    m_more = false;
    try {
      ArmLocked(lock);
    } catch (...) {  // the callback's exception is the one that comes out
    }
    if (m_module_gone) DropAll();
    throw;
  }
  m_waking = false;
  ArmLocked(lock);
}

void SharedTimerState::ArmOrRetryLater(std::unique_lock<std::mutex>& lock) noexcept {
  try {
    ArmLocked(lock);
  } catch (...) {  // nothing armed: the next Start, or wake, starts it
  }
}

void SharedTimerState::ArmOrRetryLater() noexcept {
  std::unique_lock<std::mutex> lock(mutex);
  ArmOrRetryLater(lock);
}

void SharedTimerState::ArmLocked(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    Entry earliest{};
    const bool queued = Earliest(earliest);
    if (!queued && m_due == nullptr) {
      DisarmIfEmptyLocked(lock);
      return;
    }
    if (m_module_gone) return;  // nothing would run
    std::int64_t at = 0;
    if (ArmedInTime(at)) return;
    if (OnWakingThread()) return;  // the wake arms as it ends
    if (m_arming && m_armer == std::this_thread::get_id()) {
      // Inside the module's Start on this thread (it ran a wake there):
      // the Start checks again when it returns.
      return;
    }
    StartModuleLocked(lock, at);
  }
}

void SharedTimerState::StartModuleLocked(std::unique_lock<std::mutex>& lock, std::int64_t at) {
  if (m_arming) {
    m_armed_changed.wait(lock);
    return;  // the caller looks again
  }
  const bool had = m_armed;
  TimerId* const previous = m_armed_id;
  std::weak_ptr<WakeToken> previous_token = std::move(m_armed_token);
  const std::int64_t previous_at = m_armed_at;
  const std::uint64_t previous_epoch = m_armed_epoch;
  const std::uint64_t epoch = ++m_epochs;
  m_armed = true;
  m_armed_at = at;
  m_armed_epoch = epoch;
  m_armed_id = nullptr;
  m_arming = true;
  m_armer = std::this_thread::get_id();
  TimerId* id = nullptr;
  try {
    // The module's handler holds the one share of the token.
    // Its token tells nothing until the handler is made: one destroyed
    // here, with the lock held, was never the module's.
    Callback on_expired;
    {
      std::shared_ptr<WakeToken> token = std::make_shared<WakeToken>(weak_from_this(), epoch);
      WakeToken& made = *token;
      m_armed_token = token;
      on_expired = [token = std::move(token)] {
        token->finished.store(true);
        if (const std::shared_ptr<SharedTimerState> of = token->queue.lock())
          of->Wake(token->epoch);
      };
      made.finished.store(false);
    }
    m_dropped_in_start = false;
    lock.unlock();
    id = timer->Start(TimePoint(Duration(at)), std::move(on_expired), {});
  } catch (...) {
    // The handler it destroyed as it failed was not the loop's end.
    if (!lock.owns_lock()) lock.lock();
    m_arming = false;
    m_armed_changed.notify_all();
    if (m_armed && m_armed_epoch == epoch) {
      // The timing it was to replace is still pending.
      m_armed = had;
      m_armed_at = previous_at;
      m_armed_epoch = previous_epoch;
      m_armed_id = previous;
      m_armed_token = std::move(previous_token);
    }
    throw;
  }
  lock.lock();
  m_arming = false;
  m_armed_changed.notify_all();
  if (m_dropped_in_start) {
    // Destroyed unrun by a Start that returned: the loop is gone.
    m_module_gone = true;
    if (m_armed && m_armed_epoch == epoch) m_armed = false;
    DropAll();
  }
  if (m_armed && m_armed_epoch == epoch) m_armed_id = id;  // else it woke already
  if (had && previous != nullptr) {
    if (const std::shared_ptr<WakeToken> held = previous_token.lock())
      held->finished.store(true);
    lock.unlock();
    timer->Cancel(previous);
    lock.lock();
  }
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
