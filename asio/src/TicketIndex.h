// The ticket index of an Asio timer's pending timings: finds a timing's
// node by its ticket. Not thread-safe: the timer holds its lock around
// every call.

#ifndef LUMETH_TIME_ASIO_SRC_TICKET_INDEX_H_
#define LUMETH_TIME_ASIO_SRC_TICKET_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "TimingNode.h"

namespace Lumeth {
namespace Time {
namespace Asio {

// Tickets find their node through an open-addressing table (Robin Hood
// linear probing) of nodes beside their tickets. Tickets are homed in
// groups of kGroupSize consecutive ones: a group's tickets have
// consecutive home slots, and where the group starts is a multiplicative
// hash of the group's number (see HomeOf). Timings started and finished
// in order then walk the table a few cache lines per group, as homes at
// the ticket's low bits would; and since groups land spread evenly over
// the table, whatever subset of the tickets stays pending spreads too,
// with no memory of the tickets that came before. Homes at the low bits
// alone let runs grow with the history of tickets to thousands of slots
// under restarts in random order; a hash of each ticket alone keeps them
// short but costs a cache miss per ticket in any order. Grouped: about
// one probe a lookup in any order and runs of a few groups at most, also
// when the pending tickets share their low bits (every sixteenth one
// staying, say), which homes them all at one place of their groups.
//
// An index starts without a table (built() is false; it holds nothing and
// allocates nothing) and gets one from Build, at the size then needed; from
// then on it grows by doubling.
class TicketIndex {
 public:
  TicketIndex() noexcept = default;
  TicketIndex(const TicketIndex&) = delete;
  TicketIndex& operator=(const TicketIndex&) = delete;
  ~TicketIndex() { delete[] m_index; }

  // Whether the index has its table; the calls below but Build need it.
  bool built() const noexcept { return m_index != nullptr; }

  // Gives an index without a table an empty one with room for `count`
  // entries. Returns false, changing nothing, where that cannot be
  // allocated.
  bool Build(std::size_t count) noexcept {
    std::size_t size = kGroupSize;
    while (!Fits(count, size)) size *= 2;
    Entry* const index = new (std::nothrow) Entry[size]();
    if (index == nullptr) return false;
    Adopt(index, size);
    return true;
  }

  // Makes room for `count` entries, so that inserting up to that many
  // cannot fail; may throw std::bad_alloc, changing nothing.
  void Reserve(std::size_t count) {
    if (!Fits(count, m_mask + 1)) Rehash((m_mask + 1) * 2);
  }

  // The node with this ticket, or null.
  TimingNode* Find(std::uint64_t ticket) const noexcept {
    const std::size_t at = SlotOf(ticket);
    return at > m_mask ? nullptr : m_index[at].node;
  }

  // How far the index's farthest entry sits from its home slot: a lookup
  // or an erasure probes at most this many slots past the home. For tests
  // and benchmarks; O(slots).
  std::size_t LongestProbe() const noexcept {
    std::size_t longest = 0;
    if (!built()) return longest;
    for (std::size_t i = 0; i <= m_mask; ++i) {
      if (m_index[i].node != nullptr) longest = std::max(longest, Distance(i));
    }
    return longest;
  }

  // Robin Hood insertion: an entry displaced further than the one it meets
  // takes that one's slot, so entries lie in the order of their homes and
  // lookups and erasures stop early. There must be room (Reserve).
  void Insert(TimingNode* node) noexcept { Insert(Entry{node->ticket, node}); }

  // Backward-shift erasure: no tombstones, so lookups stay short. The
  // ticket must be in the index.
  void Erase(std::uint64_t ticket) noexcept {
    std::size_t hole = HomeOf(ticket);
    while (m_index[hole].ticket != ticket || m_index[hole].node == nullptr) {
      hole = (hole + 1) & m_mask;
    }
    EraseAt(hole);
  }

  // Find, then Erase, in one probe: the node with this ticket, no longer
  // in the index, or null (and nothing changed).
  TimingNode* Extract(std::uint64_t ticket) noexcept {
    const std::size_t at = SlotOf(ticket);
    if (at > m_mask) return nullptr;
    TimingNode* const node = m_index[at].node;
    // The caller goes on to the node: its line is asked for first, and
    // comes while the entries after this one shift back.
    PrefetchForWrite(node);
    EraseAt(at);
    return node;
  }

 private:
  // A slot: a node and its ticket, or a null node. With the ticket at
  // hand, probing compares and measures distances without touching the
  // nodes.
  struct Entry {
    std::uint64_t ticket;
    TimingNode* node;
  };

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
    return static_cast<std::size_t>((start << kGroupBits) | (ticket & (kGroupSize - 1))) &
           m_mask;
  }
  // The slot holding this ticket, or one past the last slot.
  std::size_t SlotOf(std::uint64_t ticket) const noexcept {
    const std::size_t none = m_mask + 1;
    if (ticket == 0) return none;
    std::size_t distance = 0;
    for (std::size_t i = HomeOf(ticket);; i = (i + 1) & m_mask, ++distance) {
      const Entry& entry = m_index[i];
      if (entry.node == nullptr) return none;
      if (entry.ticket == ticket) return i;
      // Entries lie in the order of their homes: past one that sits nearer
      // its home than this ticket would, the ticket is not there.
      if (Distance(i) < distance) return none;
    }
  }

  // Empties slot `hole`, shifting back the entries after it that sit past
  // their homes.
  void EraseAt(std::size_t hole) noexcept {
    for (std::size_t i = (hole + 1) & m_mask; m_index[i].node != nullptr && Distance(i) != 0;
         i = (i + 1) & m_mask) {
      m_index[hole] = m_index[i];
      hole = i;
    }
    m_index[hole] = Entry{0, nullptr};
  }

  // How far entry i sits from its home slot.
  std::size_t Distance(std::size_t i) const noexcept {
    return (i - HomeOf(m_index[i].ticket)) & m_mask;
  }

  void Insert(Entry moving) noexcept {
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

  // Whether `count` entries fit `size` slots: at most 7/8 full, where
  // Robin Hood probing stays short.
  static bool Fits(std::size_t count, std::size_t size) noexcept {
    return count * 8 <= size * 7;
  }

  // Makes `index`, of `size` empty slots, the table.
  void Adopt(Entry* index, std::size_t size) noexcept {
    m_index = index;
    m_mask = size - 1;
    unsigned bits = 0;  // log2 of the size
    for (std::size_t n = size; n > 1; n >>= 1) ++bits;
    m_shift = 63 - (bits > kGroupBits ? bits - kGroupBits : 0);
  }

  void Rehash(std::size_t size) {
    Entry* const index = new Entry[size]();  // may throw: nothing changed yet
    Entry* const old = m_index;
    const std::size_t old_size = m_mask + 1;
    Adopt(index, size);
    for (std::size_t i = 0; i < old_size; ++i) {
      if (old[i].node != nullptr) Insert(old[i]);
    }
    delete[] old;
  }

  Entry* m_index = nullptr;  // the table, or none
  std::size_t m_mask = 0;    // the slots, less one
  unsigned m_shift = 63;     // 63 - log2 of the number of groups the index holds
};

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_TICKET_INDEX_H_
