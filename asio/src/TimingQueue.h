// The pending timings of one Asio timer: ordered by (key, ticket), found by
// ticket, in nodes that never move and are reused. Not thread-safe: the
// timer holds its mutex around every call.

#ifndef LUMETH_TIME_ASIO_SRC_TIMING_QUEUE_H_
#define LUMETH_TIME_ASIO_SRC_TIMING_QUEUE_H_

#include <Lumeth/Time/Timer.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "NodePool.h"
#include "TicketIndex.h"
#include "TimingHeap.h"
#include "TimingLane.h"
#include "TimingNode.h"

namespace Lumeth {
namespace Time {
namespace Asio {

// Pending timings in deadline order, found by ticket: the queue of one
// Asio timer, made of its parts.
//
// - A timing whose key is no earlier than the last one appended to the
//   lane (TimingLane.h) is appended there in O(1): timeouts of one length,
//   and deadlines already passed, take this path. Others go to the heap
//   (TimingHeap.h).
// - A ticket finds its node by a short search first: the timing added
//   last is at hand (a timing cancelled just after its start); the lane
//   holds its timings in ticket order, so a ticket near either end of it
//   (timeouts cancelled in the order they were started), or outside its
//   range (a timing that finished), is found or ruled out in a few steps;
//   and a small heap is scanned. Where that search would be long, the
//   ticket index (TicketIndex.h) is built, once, at the size then needed,
//   and kept up from then on. A timer whose timings all fire, or are
//   cancelled near the ends of the lane, never has one.
// - Nodes come from the node pool (NodePool.h).
// - Sized for a timer with one timing pending at a time, the common case:
//   the first node lives in the queue itself, so such a timer allocates
//   nothing here.
//
// Reserve is the one call that can fail: it allocates, if at all, before
// it changes anything, so a std::bad_alloc leaves the queue as it was.
// Find never fails: where the index cannot be allocated, it searches the
// whole queue instead (exact, in time linear in the pending timings).
class TimingQueue {
 public:
  // `cache`, if any, is the node pool's (NodePool); it must outlive the
  // queue.
  explicit TimingQueue(NodeChunkCache* cache = nullptr) noexcept : m_pool(cache) {}
  TimingQueue(const TimingQueue&) = delete;
  TimingQueue& operator=(const TimingQueue&) = delete;
  // Destroys the handlers of what is still pending (a timer destroys its
  // queue empty); nodes in chains are their holder's to empty.
  ~TimingQueue() {
    while (!empty()) {
      TimingNode* node = Earliest();
      Remove(node);
      node->handler = nullptr;
    }
  }

  bool empty() const { return m_count == 0; }
  std::size_t size() const { return m_count; }

  // Makes room for one more pending timing, with `key`, so that the Add
  // that follows (with the same key, nothing added in between) cannot fail.
  void Reserve(std::int64_t key) {
    m_pool.Reserve();
    if (!m_lane.Takes(key)) m_heap.Reserve();
    if (m_index.built()) m_index.Reserve(m_count + 1);
  }

  // Adds a timing; Reserve(key) must have been called since the last Add.
  TimingNode* Add(std::int64_t key, std::uint64_t ticket, FinishHandler handler) noexcept {
    TimingNode* node = m_pool.Take();
    node->handler = std::move(handler);
    node->ticket = ticket;
    node->key = key;
    if (m_lane.Takes(key)) {
      m_lane.PushBack(node);
    } else {
      m_heap.Push(node);
    }
    if (m_index.built()) m_index.Insert(node);
    m_newest = node;
    ++m_count;
    return node;
  }

  // The pending timing with this ticket, or null. Never fails; may build
  // the ticket index (see above).
  TimingNode* Find(std::uint64_t ticket) noexcept {
    if (m_index.built()) return m_index.Find(ticket);
    TimingNode* found = nullptr;
    if (Search(ticket, kShortSearch, found)) return found;
    if (BuildIndex()) return m_index.Find(ticket);
    // No room for the index: a search with steps enough for every node
    // (each step of the lane's looks at one) settles it all the same.
    Search(ticket, m_count + 2, found);
    return found;
  }

  // Find, then Remove: the pending timing with this ticket, taken out of
  // the order and the index, or null. Never fails, as Find.
  TimingNode* Take(std::uint64_t ticket) noexcept {
    TimingNode* node;
    if (m_index.built()) {
      node = m_index.Extract(ticket);
      if (node == nullptr) return nullptr;
    } else {
      node = Find(ticket);
      if (node == nullptr) return nullptr;
      if (m_index.built()) m_index.Erase(ticket);  // Find built it
    }
    Unlink(node);
    return node;
  }

  // Whether the ticket index has been built. For tests and benchmarks.
  bool indexed() const noexcept { return m_index.built(); }

  // How far the index's farthest entry sits from its home slot (see
  // TicketIndex::LongestProbe), 0 without an index. For tests and
  // benchmarks; O(slots).
  std::size_t LongestProbe() const noexcept { return m_index.LongestProbe(); }

  // The earliest pending timing; the queue must not be empty.
  TimingNode* Earliest() const noexcept {
    if (m_heap.empty()) return m_lane.front();
    TimingNode* top = m_heap.top();
    if (m_lane.empty() || EarlierThan(top, m_lane.front())) return top;
    return m_lane.front();
  }

  // Takes a pending timing out of the order and the index; it stays
  // allocated, with its handler, until Free.
  void Remove(TimingNode* node) noexcept {
    if (m_index.built()) m_index.Erase(node->ticket);
    Unlink(node);
  }

  // Returns the nodes of a chain, whose handlers are empty, to the free
  // list.
  void FreeChain(TimingChain chain) noexcept { m_pool.FreeChain(chain); }

  // Returns a removed node, whose handler is empty, to the free list.
  void Free(TimingNode* node) noexcept { m_pool.Free(node); }

 private:
  // The steps a search may take before the index is built instead: a few
  // dozen, which bounds what a lookup costs without the index.
  static constexpr std::size_t kShortSearch = 32;

  // Takes a node, already out of the index, out of the order.
  void Unlink(TimingNode* node) noexcept {
    if (node->place() == TimingNode::Place::kLane) {
      m_lane.Remove(node);
    } else {
      m_heap.Remove(node);
    }
    if (node == m_newest) m_newest = nullptr;
    node->SetFree();
    node->next = nullptr;
    --m_count;
  }

  // Looks for `ticket` in at most about `steps` steps: from both ends of
  // the lane, where tickets rise from front to back, and through the heap
  // if it holds no more than `steps` timings. Returns whether it settled
  // the question, with the node, or null, in `found`.
  bool Search(std::uint64_t ticket, std::size_t steps, TimingNode*& found) const noexcept {
    found = m_newest != nullptr && m_newest->ticket == ticket ? m_newest : nullptr;
    if (found != nullptr) return true;
    bool settled = true;
    TimingNode* front = m_lane.front();
    TimingNode* back = m_lane.back();
    if (front != nullptr && ticket >= front->ticket && ticket <= back->ticket) {
      // Each pass looks at one node from each end, until they meet.
      settled = false;
      for (std::size_t step = 0; step < steps && !settled; step += 2) {
        if (front->ticket >= ticket || back->ticket <= ticket) {
          TimingNode* const at = front->ticket >= ticket ? front : back;
          if (at->ticket == ticket) found = at;
          settled = true;
        } else if (front == back || front->next == back) {
          settled = true;  // between two neighbours: not in the lane
        } else {
          front = front->next;
          back = back->prev();
        }
      }
    }
    if (found != nullptr || m_heap.empty()) return settled;
    if (m_heap.size() > steps) return false;
    m_heap.ForEach([&](TimingNode* node) {
      if (node->ticket == ticket) found = node;
    });
    return settled || found != nullptr;
  }

  // Builds the index of every pending timing. Returns false, changing
  // nothing, where its table cannot be allocated.
  bool BuildIndex() noexcept {
    if (!m_index.Build(m_count + 1)) return false;
    for (TimingNode* node = m_lane.front(); node != nullptr; node = node->next) {
      m_index.Insert(node);
    }
    m_heap.ForEach([this](TimingNode* node) { m_index.Insert(node); });
    return true;
  }

  NodePool m_pool;
  TicketIndex m_index;
  std::size_t m_count = 0;
  TimingNode* m_newest = nullptr;  // the timing added last, while pending
  TimingLane m_lane;
  TimingHeap m_heap;
};

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_TIMING_QUEUE_H_
