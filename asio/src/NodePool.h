// The nodes of an Asio timer's timings: made in chunks that never move and
// recycled through a free list; the pool keeps what it has grown to until
// it is destroyed. Not thread-safe: the timer holds its lock around every
// call.

#ifndef LUMETH_TIME_ASIO_SRC_NODE_POOL_H_
#define LUMETH_TIME_ASIO_SRC_NODE_POOL_H_

#include <cstddef>
#include <new>

#include "TimingNode.h"

namespace Lumeth {
namespace Time {
namespace Asio {

// Sized for a timer with one timing pending at a time, the common case: the
// first node lives in the pool itself, so such a timer allocates nothing
// here; chunks double from one node as more timings are pending at once.
class NodePool {
 public:
  NodePool() noexcept
      : m_fresh(reinterpret_cast<TimingNode*>(m_first)), m_fresh_end(m_fresh + 1) {}
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  // Nodes are destroyed only with the pool, whose nodes' handlers are all
  // empty then: their storage goes without running their destructors.
  ~NodePool() {
    for (ChunkLink* chunk = m_chunks; chunk != nullptr;) {
      ChunkLink* next = chunk->next;
      ::operator delete(chunk->storage);
      chunk = next;
    }
  }

  // Makes sure that the Take that follows cannot fail; may throw
  // std::bad_alloc, changing nothing.
  void Reserve() {
    if (m_free == nullptr && m_fresh == m_fresh_end) Grow();
  }

  // A free node, its handler empty; Reserve must have been called since
  // the last Take.
  TimingNode* Take() noexcept {
    TimingNode* node = m_free;
    if (node != nullptr) {
      m_free = node->next;
      return node;
    }
    return new (m_fresh++) TimingNode;  // never used before
  }

  // Returns a node, whose handler is empty, to the free list.
  void Free(TimingNode* node) noexcept {
    node->SetFree();
    node->next = m_free;
    m_free = node;
  }

  // Returns the nodes of a chain, whose handlers are empty, to the free
  // list.
  void FreeChain(TimingChain chain) noexcept {
    if (chain.empty()) return;
    chain.tail->next = m_free;
    m_free = chain.head;
  }

 private:
  // The end of a chunk: where the chunk starts, and the chunk made before.
  struct ChunkLink {
    void* storage;
    ChunkLink* next;
  };
  // Chunks double from one node (past the pool's own), so that a timer
  // with a few timings at a time holds little, up to a size past which
  // doubling gains nothing.
  static constexpr std::size_t kFirstChunk = 1;
  static constexpr std::size_t kLargestChunk = 1024;

  // A chunk is raw storage whose nodes are made as they are first used,
  // with its link after them.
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
  TimingNode* m_free = nullptr;
  TimingNode* m_fresh;  // the newest chunk's nodes not yet made
  TimingNode* m_fresh_end;
  std::size_t m_chunk_size = kFirstChunk;
  ChunkLink* m_chunks = nullptr;  // the newest chunk allocated
};

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_NODE_POOL_H_
