// The sorted lane of an Asio timer's pending timings: a doubly linked list
// in deadline order that takes a timing in O(1) when it falls due no
// earlier than the last one it holds (timeouts of one length, deadlines
// already passed). Its timings lie in the order they were added, and so in
// the order of their tickets. Not thread-safe: the timer holds its lock
// around every call.

#ifndef LUMETH_TIME_ASIO_SRC_TIMING_LANE_H_
#define LUMETH_TIME_ASIO_SRC_TIMING_LANE_H_

#include <cstdint>

#include "TimingNode.h"

namespace Lumeth {
namespace Time {
namespace Asio {

class TimingLane {
 public:
  bool empty() const noexcept { return m_head == nullptr; }
  // The earliest timing of the lane, or null.
  TimingNode* front() const noexcept { return m_head; }
  // The latest timing of the lane, or null.
  TimingNode* back() const noexcept { return m_tail; }

  // Whether a timing with `key` goes here: no earlier than the last one.
  bool Takes(std::int64_t key) const noexcept { return m_tail == nullptr || key >= m_tail->key; }

  // Appends `node`, for which Takes(node->key) holds.
  void PushBack(TimingNode* node) noexcept {
    node->next = nullptr;
    node->SetLane(m_tail);
    if (m_tail != nullptr) {
      m_tail->next = node;
    } else {
      m_head = node;
    }
    m_tail = node;
  }

  // Unlinks `node`, which is in the lane.
  void Remove(TimingNode* node) noexcept {
    TimingNode* const prev = node->prev();
    TimingNode* const next = node->next;
    (prev != nullptr ? prev->next : m_head) = next;
    if (next != nullptr) {
      next->SetLane(prev);
    } else {
      m_tail = prev;
    }
  }

 private:
  TimingNode* m_head = nullptr;
  TimingNode* m_tail = nullptr;
};

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_TIMING_LANE_H_
