// The pending timings of one Asio timer: ordered by (key, ticket), found by
// ticket, in nodes that never move and are reused. Not thread-safe: the
// timer holds its mutex around every call.

#ifndef LUMETH_TIME_ASIO_SRC_TIMING_QUEUE_H_
#define LUMETH_TIME_ASIO_SRC_TIMING_QUEUE_H_

#include <Lumeth/Time/Timer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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
  std::uint64_t ticket = 0;  // the timing's id; unique in the process
  std::int64_t key = 0;      // when it falls due, on the timer's scale
  TimingNode* next = nullptr;  // lane, free list or chain

  Place place() const noexcept { return static_cast<Place>(m_link & kPlaceBits); }
  // In the lane: the node before it, or null.
  TimingNode* prev() const noexcept {
    return reinterpret_cast<TimingNode*>(m_link & ~kTagBits);
  }
  // In the heap: its entry's index.
  std::size_t heap_index() const noexcept { return static_cast<std::size_t>(m_link >> kTagShift); }
  // Chained: why it finished.
  ITimer::FinishReason reason() const noexcept {
    return (m_link & kCancelledBit) != 0 ? ITimer::FinishReason::Cancelled
                                         : ITimer::FinishReason::Expired;
  }

  void SetLane(TimingNode* before) noexcept {
    m_link = reinterpret_cast<std::uintptr_t>(before) | static_cast<std::uintptr_t>(Place::kLane);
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

// Pending timings in deadline order. Timings are started with increasing
// tickets, so (key, ticket) orders them by deadline, then by start.
//
// - A timing whose key is no earlier than the last one appended to the
//   lane (a sorted doubly linked list) is appended there in O(1): timeouts
//   of one length, and deadlines already passed, take this path. Others go
//   to a 4-ary min-heap whose entries carry their key beside the node, so
//   that sifting compares without touching the nodes.
// - Tickets find their node through an open-addressing table (Robin Hood
//   linear probing) of nodes beside their tickets. Tickets are homed in
//   groups of kGroupSize consecutive ones: a group's tickets have
//   consecutive home slots, and where the group starts is a multiplicative
//   hash of the group's number (see HomeOf). Timings started and finished
//   in order then walk the table a few cache lines per group, as homes at
//   the ticket's low bits would; and since groups land spread evenly over
//   the table, whatever subset of the tickets stays pending spreads too,
//   with no memory of the tickets that came before. Homes at the low bits
//   alone let runs grow with the history of tickets to thousands of slots
//   under restarts in random order; a hash of each ticket alone keeps them
//   short but costs a cache miss per ticket in any order. Grouped: about
//   one probe a lookup in any order and runs of a few groups at most, also
//   when the pending tickets share their low bits (every sixteenth one
//   staying, say), which homes them all at one place of their groups.
// - Nodes come from chunks that never move and are recycled through a free
//   list; the queue keeps what it has grown to until it is destroyed.
// - Sized for a timer with one timing pending at a time, the common case:
//   the first node and the first index (two slots) live in the queue
//   itself, so such a timer allocates nothing here; the heap's vector is
//   reserved when a timing first goes to the heap, and node chunks double
//   from one node as more timings are pending at once.
//
// Every operation that can allocate does so before it changes anything, so
// a std::bad_alloc leaves the queue as it was.
class TimingQueue {
 public:
  TimingQueue() noexcept
      : m_fresh(reinterpret_cast<TimingNode*>(m_first)), m_fresh_end(m_fresh + 1) {}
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
    if (m_index != m_inline_index) delete[] m_index;
    for (ChunkLink* chunk = m_chunks; chunk != nullptr;) {
      ChunkLink* next = chunk->next;
      ::operator delete(chunk->storage);
      chunk = next;
    }
  }

  bool empty() const { return m_count == 0; }
  std::size_t size() const { return m_count; }

  // Makes room for one more pending timing, with `key`, so that the Add
  // that follows (with the same key, nothing added in between) cannot fail.
  void Reserve(std::int64_t key) {
    if (m_free == nullptr && m_fresh == m_fresh_end) Grow();
    if (!ToLane(key) && m_heap.size() == m_heap.capacity()) {
      m_heap.reserve(m_heap.empty() ? 4 : m_heap.capacity() * 2);
    }
    // At most 7/8 full: Robin Hood probing stays short at that load.
    if ((m_count + 1) * 8 > (m_mask + 1) * 7) Rehash((m_mask + 1) * 2);
  }

  // Adds a timing; Reserve(key) must have been called since the last Add.
  TimingNode* Add(std::int64_t key, std::uint64_t ticket, FinishHandler handler) noexcept {
    TimingNode* node = m_free;
    if (node != nullptr) {
      m_free = node->next;
    } else {
      node = new (m_fresh++) TimingNode;  // never used before
    }
    node->handler = std::move(handler);
    node->ticket = ticket;
    node->key = key;
    if (ToLane(key)) {
      node->next = nullptr;
      node->SetLane(m_lane_tail);
      if (m_lane_tail != nullptr) {
        m_lane_tail->next = node;
      } else {
        m_lane_head = node;
      }
      m_lane_tail = node;
    } else {
      node->SetHeap(m_heap.size());
      m_heap.push_back(HeapEntry{key, node});  // reserved
      SiftUp(m_heap.size() - 1);
    }
    IndexInsert(node);
    ++m_count;
    return node;
  }

  // The pending timing with this ticket, or null.
  TimingNode* Find(std::uint64_t ticket) const noexcept {
    if (ticket == 0) return nullptr;
    std::size_t distance = 0;
    for (std::size_t i = HomeOf(ticket);; i = (i + 1) & m_mask, ++distance) {
      const IndexEntry& entry = m_index[i];
      if (entry.node == nullptr) return nullptr;
      if (entry.ticket == ticket) return entry.node;
      // Entries lie in the order of their homes: past one that sits nearer
      // its home than this ticket would, the ticket is not there.
      if (Distance(i) < distance) return nullptr;
    }
  }

  // How far the index's farthest entry sits from its home slot: a lookup
  // or an erasure probes at most this many slots past the home. For tests
  // and benchmarks; O(slots).
  std::size_t LongestProbe() const noexcept {
    std::size_t longest = 0;
    for (std::size_t i = 0; i <= m_mask; ++i) {
      if (m_index[i].node != nullptr) longest = std::max(longest, Distance(i));
    }
    return longest;
  }

  // The earliest pending timing; the queue must not be empty.
  TimingNode* Earliest() const noexcept {
    if (m_heap.empty()) return m_lane_head;
    TimingNode* top = m_heap.front().node;
    if (m_lane_head == nullptr || Before(top, m_lane_head)) return top;
    return m_lane_head;
  }

  // Takes a pending timing out of the order and the index; it stays
  // allocated, with its handler, until Free.
  void Remove(TimingNode* node) noexcept {
    if (node->place() == TimingNode::Place::kLane) {
      TimingNode* const prev = node->prev();
      TimingNode* const next = node->next;
      (prev != nullptr ? prev->next : m_lane_head) = next;
      if (next != nullptr) {
        next->SetLane(prev);
      } else {
        m_lane_tail = prev;
      }
    } else {
      const std::size_t index = node->heap_index();
      const std::size_t last = m_heap.size() - 1;
      if (index != last) {
        Place(index, m_heap[last]);
        m_heap.pop_back();
        if (index > 0 && Less(m_heap[index], m_heap[Parent(index)])) {
          SiftUp(index);
        } else {
          SiftDown(index);
        }
      } else {
        m_heap.pop_back();
      }
    }
    IndexErase(node->ticket);
    node->SetFree();
    node->next = nullptr;
    --m_count;
  }

  // Returns the nodes of a chain, whose handlers are empty, to the free
  // list.
  void FreeChain(TimingChain chain) noexcept {
    if (chain.empty()) return;
    chain.tail->next = m_free;
    m_free = chain.head;
  }

  // Returns a removed node, whose handler is empty, to the free list.
  void Free(TimingNode* node) noexcept {
    node->SetFree();
    node->next = m_free;
    m_free = node;
  }

 private:
  struct HeapEntry {
    std::int64_t key;
    TimingNode* node;
  };
  // A slot of the index: a node and its ticket, or a null node. With the
  // ticket at hand, probing compares and measures distances without
  // touching the nodes.
  struct IndexEntry {
    std::uint64_t ticket;
    TimingNode* node;
  };
  // The end of a chunk: where the chunk starts, and the chunk made before.
  struct ChunkLink {
    void* storage;
    ChunkLink* next;
  };
  // Chunks double from one node (past the queue's own), so that a timer
  // with a few timings at a time holds little, up to a size past which
  // doubling gains nothing.
  static constexpr std::size_t kFirstChunk = 1;
  static constexpr std::size_t kLargestChunk = 1024;
  static constexpr std::size_t kArity = 4;
  static constexpr std::size_t kInlineSlots = 2;

  // A timing with `key` is appended to the lane (else it goes to the heap).
  bool ToLane(std::int64_t key) const noexcept {
    return m_lane_tail == nullptr || key >= m_lane_tail->key;
  }

  static bool Before(const TimingNode* a, const TimingNode* b) noexcept {
    return a->key < b->key || (a->key == b->key && a->ticket < b->ticket);
  }
  static bool Less(const HeapEntry& a, const HeapEntry& b) noexcept {
    return a.key < b.key || (a.key == b.key && a.node->ticket < b.node->ticket);
  }
  static std::size_t Parent(std::size_t i) noexcept { return (i - 1) / kArity; }

  void Place(std::size_t index, const HeapEntry& entry) noexcept {
    m_heap[index] = entry;
    entry.node->SetHeap(index);
  }

  void SiftUp(std::size_t index) noexcept {
    const HeapEntry moving = m_heap[index];
    while (index > 0) {
      const std::size_t parent = Parent(index);
      if (!Less(moving, m_heap[parent])) break;
      Place(index, m_heap[parent]);
      index = parent;
    }
    Place(index, moving);
  }

  void SiftDown(std::size_t index) noexcept {
    const HeapEntry moving = m_heap[index];
    const std::size_t size = m_heap.size();
    for (;;) {
      const std::size_t first = index * kArity + 1;
      if (first >= size) break;
      std::size_t best = first;
      const std::size_t end = first + kArity < size ? first + kArity : size;
      for (std::size_t child = first + 1; child < end; ++child) {
        if (Less(m_heap[child], m_heap[best])) best = child;
      }
      if (!Less(m_heap[best], moving)) break;
      Place(index, m_heap[best]);
      index = best;
    }
    Place(index, moving);
  }

  // A ticket's home: its place in its group, after where the group starts,
  // the top bits of the group's number times 2^64 / golden ratio
  // (Fibonacci hashing), so consecutive groups start as far apart as the
  // table allows. A table smaller than a group homes every group at 0.
  // A group of 16 slots of 16 bytes is four cache lines; larger groups
  // gain little in order and lengthen the runs under random order (the
  // longest grows about as the group does).
  static constexpr unsigned kGroupBits = 4;
  static constexpr std::uint64_t kGroupSize = std::uint64_t{1} << kGroupBits;
  std::size_t HomeOf(std::uint64_t ticket) const noexcept {
    // m_shift is at most 63: the extra 1 keeps the shift in range when the
    // table holds one group or less.
    const std::uint64_t start = ((ticket >> kGroupBits) * 0x9e3779b97f4a7c15ULL) >> 1 >> m_shift;
    return static_cast<std::size_t>((start << kGroupBits) | (ticket & (kGroupSize - 1))) & m_mask;
  }
  // How far entry i sits from its home slot.
  std::size_t Distance(std::size_t i) const noexcept {
    return (i - HomeOf(m_index[i].ticket)) & m_mask;
  }

  // Robin Hood insertion: an entry displaced further than the one it meets
  // takes that one's slot, so entries lie in the order of their homes and
  // lookups and erasures stop early.
  void IndexInsert(TimingNode* node) noexcept { IndexInsert(IndexEntry{node->ticket, node}); }
  void IndexInsert(IndexEntry moving) noexcept {
    std::size_t distance = 0;
    for (std::size_t i = HomeOf(moving.ticket);; i = (i + 1) & m_mask, ++distance) {
      if (m_index[i].node == nullptr) {
        m_index[i] = moving;
        return;
      }
      const std::size_t theirs = Distance(i);
      if (theirs < distance) {
        std::swap(moving, m_index[i]);
        distance = theirs;
      }
    }
  }

  // Backward-shift erasure: no tombstones, so lookups stay short.
  void IndexErase(std::uint64_t ticket) noexcept {
    std::size_t hole = HomeOf(ticket);
    while (m_index[hole].ticket != ticket || m_index[hole].node == nullptr) {
      hole = (hole + 1) & m_mask;
    }
    for (std::size_t i = (hole + 1) & m_mask;
         m_index[i].node != nullptr && Distance(i) != 0; i = (i + 1) & m_mask) {
      m_index[hole] = m_index[i];
      hole = i;
    }
    m_index[hole] = IndexEntry{0, nullptr};
  }

  void Rehash(std::size_t size) {
    IndexEntry* const index = new IndexEntry[size]();  // may throw: nothing changed yet
    IndexEntry* const old = m_index;
    const std::size_t old_size = m_mask + 1;
    m_index = index;
    m_mask = size - 1;
    unsigned bits = 0;  // log2 of the size
    for (std::size_t n = size; n > 1; n >>= 1) ++bits;
    m_shift = 63 - (bits > kGroupBits ? bits - kGroupBits : 0);
    for (std::size_t i = 0; i < old_size; ++i) {
      if (old[i].node != nullptr) IndexInsert(old[i]);
    }
    if (old != m_inline_index) delete[] old;
  }

  // A chunk is raw storage whose nodes are made as they are first used,
  // with its link after them. Nodes are destroyed only with the queue,
  // which is destroyed empty: its nodes' handlers are empty then, and their
  // storage goes without running their destructors.
  void Grow() {
    const std::size_t size = m_chunk_size;
    void* const storage = ::operator new(size * sizeof(TimingNode) + sizeof(ChunkLink));
    TimingNode* const nodes = static_cast<TimingNode*>(storage);
    m_chunks = new (nodes + size) ChunkLink{storage, m_chunks};
    m_fresh = nodes;
    m_fresh_end = nodes + size;
    if (m_chunk_size < kLargestChunk) m_chunk_size *= 2;
  }

  // The first node's storage, made as it is first used.
  alignas(TimingNode) unsigned char m_first[sizeof(TimingNode)];
  IndexEntry m_inline_index[kInlineSlots] = {};
  IndexEntry* m_index = m_inline_index;
  std::size_t m_mask = kInlineSlots - 1;  // the index's slots, less one
  unsigned m_shift = 63;  // 63 - log2 of the number of groups the index holds
  std::size_t m_count = 0;
  TimingNode* m_lane_head = nullptr;
  TimingNode* m_lane_tail = nullptr;
  TimingNode* m_free = nullptr;
  TimingNode* m_fresh;      // the newest chunk's nodes not yet made
  TimingNode* m_fresh_end;
  std::size_t m_chunk_size = kFirstChunk;
  ChunkLink* m_chunks = nullptr;  // the newest chunk allocated
  std::vector<HeapEntry> m_heap;
};

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_TIMING_QUEUE_H_
