// The nodes of an Asio timer's timings: made in chunks that never move and
// recycled through a free list; the pool keeps what it has grown to until
// it is destroyed, and may then leave its chunks to the next pools of its
// io_context (NodeChunkCache). Not thread-safe: the timer holds its lock
// around every call.

#ifndef LUMETH_TIME_ASIO_SRC_NODE_POOL_H_
#define LUMETH_TIME_ASIO_SRC_NODE_POOL_H_

#include <cstddef>
#include <mutex>
#include <new>

#include "TimingNode.h"

namespace Lumeth {
namespace Time {
namespace Asio {

// The chunks of node storage that the pools of one io_context's timers let
// go of, kept for the pools that grow after them, so that a program making
// a timer per batch of timings (a request, a round) reuses the memory of
// the one before rather than asking the allocator again, chunk by chunk.
// The allocator's own caches help little there: past a kilobyte, glibc
// first merges every small block freed since (the previous batch's
// handlers) into its free lists.
//
// Keeps at most kMostNodes nodes' worth (a few hundred kilobytes), the
// rest going back to the allocator at once; what it keeps goes when it is
// destroyed, with the last timer of its io_context. Thread-safe: its own
// mutex, held for a few pointer moves and never while another lock is
// taken (a pool takes it under its timer's lock).
class NodeChunkCache {
 public:
  NodeChunkCache() noexcept = default;
  NodeChunkCache(const NodeChunkCache&) = delete;
  NodeChunkCache& operator=(const NodeChunkCache&) = delete;
  ~NodeChunkCache();

 private:
  friend class NodePool;
  struct ChunkLink;

  // A list for each chunk size a pool grows by: the powers of two up to
  // 512 nodes, then the largest (NodePool::kLargestChunk).
  static constexpr std::size_t kSizes = 11;
  static constexpr std::size_t kMostNodes = 4 * (std::size_t{1} << (kSizes - 1));

  std::mutex m_mutex;
  ChunkLink* m_kept[kSizes] = {};  // by log2 of the chunk's nodes
  std::size_t m_nodes = 0;         // nodes' worth kept
};

struct NodeChunkCache::ChunkLink {
  void* storage;
  std::size_t size;
  ChunkLink* next;
};

// Sized for a timer with one timing pending at a time, the common case: the
// first node lives in the pool itself, so such a timer allocates nothing
// here; chunks double from one node as more timings are pending at once.
//
// `cache`, if any, gives the chunks to grow into first, and takes them
// back when the pool goes; it must outlive the pool.
class NodePool {
 public:
  explicit NodePool(NodeChunkCache* cache = nullptr) noexcept
      : m_fresh(reinterpret_cast<TimingNode*>(m_first)),
        m_fresh_end(m_fresh + 1),
        m_cache(cache) {}
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  // Nodes are destroyed only with the pool, whose nodes' handlers are all
  // empty then: their storage goes without running their destructors.
  ~NodePool() {
    ChunkLink* chunk = m_chunks;
    if (m_cache != nullptr) chunk = Leave(chunk);
    while (chunk != nullptr) {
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
      // Freed nodes come back in the order their timings finished, which
      // may be any order, and from the threads that delivered them: the
      // next Take's node is fetched while this one is filled and queued.
      if (m_free != nullptr) PrefetchForWrite(m_free);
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
  // The end of a chunk: where the chunk starts, how many nodes it has room
  // for, and the chunk made before (or, in the cache, the one kept before).
  using ChunkLink = NodeChunkCache::ChunkLink;
  // Chunks double from one node (past the pool's own), so that a timer
  // with a few timings at a time holds little, up to a size past which
  // doubling gains nothing: the most that stays below 64 KiB with the
  // allocator's header. Freeing a block of 64 KiB or more makes glibc
  // consolidate its fast bins (the handler blocks freed since) and hand
  // the top of its heap back to the system, which the next timings then
  // fault in again, page by page.
  static constexpr std::size_t kFirstChunk = 1;
  static constexpr std::size_t kChunkBytesBelow = 64 * 1024 - 64;
  static constexpr std::size_t kLargestChunk =
      (kChunkBytesBelow - sizeof(NodeChunkCache::ChunkLink)) / sizeof(TimingNode);
  static_assert(kLargestChunk > (std::size_t{1} << (NodeChunkCache::kSizes - 2)) &&
                    kLargestChunk <= (std::size_t{1} << (NodeChunkCache::kSizes - 1)),
                "the cache keeps chunks of every size a pool grows by");

  // A chunk is raw storage whose nodes are made as they are first used,
  // with its link after them.
  void Grow() {
    const std::size_t size = m_chunk_size;
    void* storage = m_cache != nullptr ? Reuse() : nullptr;
    if (storage == nullptr)
      storage = ::operator new(size * sizeof(TimingNode) + sizeof(ChunkLink));
    TimingNode* const nodes = static_cast<TimingNode*>(storage);
    m_chunks = new (nodes + size) ChunkLink{storage, size, m_chunks};
    m_fresh = nodes;
    m_fresh_end = nodes + size;
    m_chunk_size = m_chunk_size * 2 < kLargestChunk ? m_chunk_size * 2 : kLargestChunk;
  }

  // log2 of a chunk's nodes, rounded up: the cache's list of such chunks
  // (one size to each).
  static std::size_t SizeClass(std::size_t size) noexcept {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < size) ++bits;
    return bits;
  }

  // A kept chunk of m_chunk_size nodes' storage, or null.
  void* Reuse() noexcept {
    const std::size_t size_class = SizeClass(m_chunk_size);
    const std::lock_guard<std::mutex> lock(m_cache->m_mutex);
    ChunkLink* const kept = m_cache->m_kept[size_class];
    if (kept == nullptr) return nullptr;
    m_cache->m_kept[size_class] = kept->next;
    m_cache->m_nodes -= kept->size;
    return kept->storage;
  }

  // Leaves to the cache what it has room for of `chunks` (newest first),
  // the oldest first, as the small chunks a pool starts with are those that
  // most pools grow into; returns the rest.
  ChunkLink* Leave(ChunkLink* chunks) noexcept {
    ChunkLink* oldest = nullptr;
    while (chunks != nullptr) {
      ChunkLink* const chunk = chunks;
      chunks = chunk->next;
      chunk->next = oldest;
      oldest = chunk;
    }
    chunks = oldest;
    ChunkLink* rest = nullptr;
    const std::lock_guard<std::mutex> lock(m_cache->m_mutex);
    while (chunks != nullptr) {
      ChunkLink* const chunk = chunks;
      chunks = chunk->next;
      if (m_cache->m_nodes + chunk->size <= NodeChunkCache::kMostNodes) {
        ChunkLink*& kept = m_cache->m_kept[SizeClass(chunk->size)];
        chunk->next = kept;
        kept = chunk;
        m_cache->m_nodes += chunk->size;
      } else {
        chunk->next = rest;
        rest = chunk;
      }
    }
    return rest;
  }

  // The first node's storage, made as it is first used.
  alignas(TimingNode) unsigned char m_first[sizeof(TimingNode)];
  TimingNode* m_free = nullptr;
  TimingNode* m_fresh;  // the newest chunk's nodes not yet made
  TimingNode* m_fresh_end;
  std::size_t m_chunk_size = kFirstChunk;
  ChunkLink* m_chunks = nullptr;  // the newest chunk allocated
  NodeChunkCache* const m_cache;
};

inline NodeChunkCache::~NodeChunkCache() {
  for (ChunkLink* kept : m_kept) {
    while (kept != nullptr) {
      ChunkLink* const next = kept->next;
      ::operator delete(kept->storage);
      kept = next;
    }
  }
}

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_NODE_POOL_H_
