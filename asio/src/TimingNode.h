// One pending or claimed timing of an Asio timer, and the chains that claimed
// timings wait in for delivery. Names nothing of Asio: shared by both builds.

#ifndef LUMETH_TIME_ASIO_SRC_TIMING_NODE_H_
#define LUMETH_TIME_ASIO_SRC_TIMING_NODE_H_

#include <Lumeth/Time/Timer.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace Lumeth {
namespace Time {
namespace Asio {

// One timing. A node is in exactly one place: free, in the sorted lane, in
// the heap, or in a chain of claimed timings (ready to be delivered).
//
// Where it is, and why a chained one finished, share one word with its
// lane predecessor or heap index (in the bits above them: nodes are at
// least 8-aligned), so that a node is four words beside its handler: 64
// bytes where the handler, a std::function, takes 32 (libstdc++, libc++).
struct TimingNode {
  enum class Place : std::uintptr_t { kFree = 0, kLane = 1, kHeap = 2, kChained = 3 };

  FinishHandler handler;
  std::uint64_t ticket = 0;    // the timing's id; unique in the process
  std::int64_t key = 0;        // when it falls due, on the timer's scale
  TimingNode* next = nullptr;  // lane, free list or chain

  Place place() const noexcept { return static_cast<Place>(m_link & kPlaceBits); }
  // In the lane: the node before it, or null.
  TimingNode* prev() const noexcept { return reinterpret_cast<TimingNode*>(m_link & ~kTagBits); }
  // In the heap: its entry's index.
  std::size_t heap_index() const noexcept {
    return static_cast<std::size_t>(m_link >> kTagShift);
  }
  // Chained: why it finished.
  ITimer::FinishReason reason() const noexcept {
    return (m_link & kCancelledBit) != 0 ? ITimer::FinishReason::Cancelled
                                         : ITimer::FinishReason::Expired;
  }

  void SetLane(TimingNode* before) noexcept {
    m_link =
        reinterpret_cast<std::uintptr_t>(before) | static_cast<std::uintptr_t>(Place::kLane);
  }
  void SetHeap(std::size_t index) noexcept {
    m_link = (static_cast<std::uintptr_t>(index) << kTagShift) |
             static_cast<std::uintptr_t>(Place::kHeap);
  }
  void SetChained(ITimer::FinishReason why) noexcept {
    m_link = (why == ITimer::FinishReason::Cancelled ? kCancelledBit : 0) |
             static_cast<std::uintptr_t>(Place::kChained);
  }
  void SetFree() noexcept { m_link = static_cast<std::uintptr_t>(Place::kFree); }

 private:
  static constexpr std::uintptr_t kPlaceBits = 3;
  static constexpr std::uintptr_t kCancelledBit = 4;
  static constexpr std::uintptr_t kTagBits = 7;
  static constexpr unsigned kTagShift = 3;

  std::uintptr_t m_link = 0;  // free
};

static_assert(alignof(TimingNode) >= 8, "a node's link keeps its tag in the low three bits");

// A singly linked chain of claimed timings, in delivery order.
struct TimingChain {
  TimingNode* head = nullptr;
  TimingNode* tail = nullptr;

  bool empty() const { return head == nullptr; }
  void PushBack(TimingNode* node, ITimer::FinishReason why) {
    node->next = nullptr;
    node->SetChained(why);
    if (tail != nullptr) {
      tail->next = node;
    } else {
      head = node;
    }
    tail = node;
  }
  // `front` goes before every node of this chain.
  void PushFront(TimingChain front) {
    if (front.empty()) return;
    front.tail->next = head;
    if (tail == nullptr) tail = front.tail;
    head = front.head;
  }
  TimingNode* PopFront() {
    TimingNode* node = head;
    if (node != nullptr) {
      head = node->next;
      if (head == nullptr) tail = nullptr;
    }
    return node;
  }
  TimingChain Take() { return std::exchange(*this, TimingChain{}); }
};

// Asks for the cache line of `node` ahead of a write to it, which then
// finds it at hand: a hint that changes nothing else (and does nothing
// where the compiler has no such builtin).
inline void PrefetchForWrite(const TimingNode* node) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(node, 1);
#else
  static_cast<void>(node);
#endif
}

// Timings are started with increasing tickets, so (key, ticket) orders
// them by deadline, then by start.
inline bool EarlierThan(const TimingNode* a, const TimingNode* b) noexcept {
  return a->key < b->key || (a->key == b->key && a->ticket < b->ticket);
}

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_TIMING_NODE_H_
