// The heap of an Asio timer's pending timings that the lane does not take:
// a 4-ary min-heap whose entries carry their key beside the node, so that
// sifting compares without touching the nodes, and each node its entry's
// index, so that removing one is O(log n) with no search. Not
// thread-safe: the timer holds its lock around every call.

#ifndef LUMETH_TIME_ASIO_SRC_TIMING_HEAP_H_
#define LUMETH_TIME_ASIO_SRC_TIMING_HEAP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "TimingNode.h"

namespace Lumeth {
namespace Time {
namespace Asio {

class TimingHeap {
 public:
  bool empty() const noexcept { return m_entries.empty(); }
  std::size_t size() const noexcept { return m_entries.size(); }
  // The earliest timing of the heap; it must not be empty.
  TimingNode* top() const noexcept { return m_entries.front().node; }

  // Makes room for one more entry, so that the Push that follows cannot
  // fail: reserved when a timing first goes to the heap, then doubling.
  void Reserve() {
    if (m_entries.size() == m_entries.capacity()) {
      m_entries.reserve(m_entries.empty() ? 4 : m_entries.capacity() * 2);
    }
  }

  // Adds `node`; Reserve must have been called since the last Push.
  void Push(TimingNode* node) noexcept {
    node->SetHeap(m_entries.size());
    m_entries.push_back(Entry{node->key, node});  // reserved
    SiftUp(m_entries.size() - 1);
  }

  // Calls `visit` with each node of the heap, in no particular order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const Entry& entry : m_entries) visit(entry.node);
  }

  // Takes out `node`, which is in the heap.
  void Remove(TimingNode* node) noexcept {
    const std::size_t index = node->heap_index();
    const std::size_t last = m_entries.size() - 1;
    if (index != last) {
      Place(index, m_entries[last]);
      m_entries.pop_back();
      if (index > 0 && Less(m_entries[index], m_entries[Parent(index)])) {
        SiftUp(index);
      } else {
        SiftDown(index);
      }
    } else {
      m_entries.pop_back();
    }
  }

 private:
  struct Entry {
    std::int64_t key;
    TimingNode* node;
  };
  static constexpr std::size_t kArity = 4;

  static bool Less(const Entry& a, const Entry& b) noexcept {
    return a.key < b.key || (a.key == b.key && a.node->ticket < b.node->ticket);
  }
  static std::size_t Parent(std::size_t i) noexcept { return (i - 1) / kArity; }

  void Place(std::size_t index, const Entry& entry) noexcept {
    m_entries[index] = entry;
    entry.node->SetHeap(index);
  }

  void SiftUp(std::size_t index) noexcept {
    const Entry moving = m_entries[index];
    while (index > 0) {
      const std::size_t parent = Parent(index);
      if (!Less(moving, m_entries[parent])) break;
      Place(index, m_entries[parent]);
      index = parent;
    }
    Place(index, moving);
  }

  void SiftDown(std::size_t index) noexcept {
    const Entry moving = m_entries[index];
    const std::size_t size = m_entries.size();
    for (;;) {
      const std::size_t first = index * kArity + 1;
      if (first >= size) break;
      std::size_t best = first;
      const std::size_t end = first + kArity < size ? first + kArity : size;
      for (std::size_t child = first + 1; child < end; ++child) {
        if (Less(m_entries[child], m_entries[best])) best = child;
      }
      if (!Less(m_entries[best], moving)) break;
      Place(index, m_entries[best]);
      index = best;
    }
    Place(index, moving);
  }

  std::vector<Entry> m_entries;
};

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_TIMING_HEAP_H_
