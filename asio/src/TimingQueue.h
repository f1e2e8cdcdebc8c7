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
// - Tickets find their node through the ticket index (TicketIndex.h).
// - Nodes come from the node pool (NodePool.h).
// - Sized for a timer with one timing pending at a time, the common case:
//   the first node and the first index slots live in the queue itself, so
//   such a timer allocates nothing here.
//
// Every operation that can allocate does so before it changes anything, so
// a std::bad_alloc leaves the queue as it was.
class TimingQueue {
 public:
  TimingQueue() noexcept = default;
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
    m_index.Reserve(m_count + 1);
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
    m_index.Insert(node);
    ++m_count;
    return node;
  }

  // The pending timing with this ticket, or null.
  TimingNode* Find(std::uint64_t ticket) const noexcept { return m_index.Find(ticket); }

  // How far the index's farthest entry sits from its home slot (see
  // TicketIndex::LongestProbe). For tests and benchmarks; O(slots).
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
    if (node->place() == TimingNode::Place::kLane) {
      m_lane.Remove(node);
    } else {
      m_heap.Remove(node);
    }
    m_index.Erase(node->ticket);
    node->SetFree();
    node->next = nullptr;
    --m_count;
  }

  // Returns the nodes of a chain, whose handlers are empty, to the free
  // list.
  void FreeChain(TimingChain chain) noexcept { m_pool.FreeChain(chain); }

  // Returns a removed node, whose handler is empty, to the free list.
  void Free(TimingNode* node) noexcept { m_pool.Free(node); }

 private:
  NodePool m_pool;
  TicketIndex m_index;
  std::size_t m_count = 0;
  TimingLane m_lane;
  TimingHeap m_heap;
};

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_TIMING_QUEUE_H_
