// The Asio timers' queue of timings, directly, under allocation failures:
// it grows from one node through many, in the lane and in the heap, and a
// growth that fails leaves it as it was; a lookup that cannot build the
// ticket index is exact all the same; a queue with one timing (or a few)
// pending at a time allocates nothing once it has grown to them.

#include "TimingQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "CountingNew.h"

namespace {

using Lumeth::Time::ITimer;
using Lumeth::Time::Asio::TimingNode;
using Lumeth::Time::Asio::TimingQueue;
namespace Allocations = LumethTest::Allocations;

void NoOp(ITimer::FinishReason) {}

struct Pending {
  std::int64_t key;
  std::uint64_t ticket;
  TimingNode* node;
};

// The queue holds exactly `pending`, each found by its ticket, the
// earliest first.
void ExpectHolds(TimingQueue& queue, const std::vector<Pending>& pending) {
  ASSERT_EQ(queue.size(), pending.size());
  if (pending.empty()) return;
  const Pending* earliest = &pending.front();
  for (const Pending& timing : pending) {
    ASSERT_EQ(queue.Find(timing.ticket), timing.node);
    ASSERT_EQ(timing.node->key, timing.key);
    if (std::make_pair(timing.key, timing.ticket) <
        std::make_pair(earliest->key, earliest->ticket)) {
      earliest = &timing;
    }
  }
  ASSERT_EQ(queue.Earliest(), earliest->node);
}

enum class Keys { kRising, kFalling, kRandom };

TEST(TimingQueueAllocationTest, GrowsFromOneNodeThroughManyAndAFailedGrowthChangesNothing) {
  // Past the largest chunk twice, the index and the heap's vector through a
  // dozen doublings.
  constexpr int kStarts = 2'600;
  for (const Keys keys : {Keys::kRising, Keys::kFalling, Keys::kRandom}) {
    SCOPED_TRACE(static_cast<int>(keys));
    const std::int64_t outstanding = Allocations::Outstanding();
    {
      TimingQueue queue;
      std::vector<Pending> pending;
      std::mt19937_64 random(20);
      std::uint64_t ticket = 1;
      int failures = 0;
      for (int i = 0; i < kStarts; ++i) {
        // Rising keys all go to the lane; falling ones, past the first, to
        // the heap; random ones (a few equal) to both.
        const std::int64_t key = keys == Keys::kRising ? i
                                 : keys == Keys::kFalling
                                     ? kStarts - i
                                     : static_cast<std::int64_t>(random() % 512);
        // Each allocation Reserve makes fails in turn, then none does.
        for (std::int64_t fail_at = 1;; ++fail_at) {
          Allocations::FailAt(fail_at);
          bool threw = false;
          try {
            queue.Reserve(key);
          } catch (const std::bad_alloc&) {
            threw = true;
          }
          const bool failed = Allocations::Failed();
          Allocations::FailAt(0);
          ASSERT_EQ(threw, failed);
          if (!threw) break;
          ++failures;
          ExpectHolds(queue, pending);
        }
        const std::int64_t before = Allocations::Count();
        TimingNode* node = queue.Add(key, ticket, NoOp);
        ASSERT_EQ(Allocations::Count(), before);  // Reserve made the room
        pending.push_back(Pending{key, ticket, node});
        ++ticket;
        // A lookup in the middle: the index is built once a few dozen
        // timings are pending, and then grows with the rest.
        const Pending& middle = pending[pending.size() / 2];
        ASSERT_EQ(queue.Find(middle.ticket), middle.node);
        // Now and then one finishes, so that nodes are reused too.
        if (i % 7 == 3) {
          const std::size_t which = static_cast<std::size_t>(random() % pending.size());
          queue.Remove(pending[which].node);
          pending[which].node->handler = nullptr;
          queue.Free(pending[which].node);
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(which));
        }
      }
      ExpectHolds(queue, pending);
      // Nodes (a dozen chunks), the index (built at 64 slots, then half a
      // dozen doublings) and, but for rising keys, the heap (ten
      // doublings) grew a few dozen times in all, each growth refused once
      // at least.
      EXPECT_TRUE(queue.indexed());
      EXPECT_GE(failures, keys == Keys::kRising ? 18 : 28);
      // Drained in (key, start) order.
      std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        return std::make_pair(a.key, a.ticket) < std::make_pair(b.key, b.ticket);
      });
      for (const Pending& timing : pending) {
        ASSERT_EQ(queue.Earliest(), timing.node);
        queue.Remove(timing.node);
        timing.node->handler = nullptr;
        queue.Free(timing.node);
        ASSERT_EQ(queue.Find(timing.ticket), nullptr);
      }
      EXPECT_TRUE(queue.empty());
    }
    EXPECT_EQ(Allocations::Outstanding(), outstanding);
  }
}

// A lookup that would build the ticket index, with that allocation made to
// fail, searches the whole queue instead: it finds every pending timing and
// nothing else, in the lane and in the heap, and builds the index the
// first time it can. Lookups near the ends of the lane, or outside its
// tickets, settle without the index and allocate nothing.
TEST(TimingQueueAllocationTest, ALookupWithoutRoomForTheIndexSearchesAndIsExact) {
  constexpr std::uint64_t kStarts = 400;
  TimingQueue queue;
  std::vector<TimingNode*> by_ticket(kStarts + 3, nullptr);  // tickets 1 to kStarts pending
  std::mt19937_64 random(27);
  for (std::uint64_t ticket = 1; ticket <= kStarts; ++ticket) {
    // Rising keys with random ones among them: some go to the heap.
    const std::int64_t key = ticket % 3 == 0 ? static_cast<std::int64_t>(random() % 400)
                                             : static_cast<std::int64_t>(ticket);
    queue.Reserve(key);
    by_ticket[ticket] = queue.Add(key, ticket, NoOp);
  }
  for (std::uint64_t ticket = 5; ticket <= kStarts; ticket += 5) {  // finished
    queue.Remove(by_ticket[ticket]);
    by_ticket[ticket]->handler = nullptr;
    queue.Free(by_ticket[ticket]);
    by_ticket[ticket] = nullptr;
  }
  ASSERT_FALSE(queue.indexed());

  int absorbed = 0;
  for (std::uint64_t ticket = 0; ticket < by_ticket.size(); ++ticket) {
    SCOPED_TRACE(ticket);
    Allocations::FailAt(1);
    TimingNode* const found = queue.Find(ticket);
    const bool failed = Allocations::Failed();
    Allocations::FailAt(0);
    ASSERT_EQ(found, by_ticket[ticket]);
    if (failed) ++absorbed;
  }
  // The heap holds more than a short search scans: every lookup the lane
  // does not settle tries the index, and each such failure is absorbed.
  EXPECT_GE(absorbed, 100);
  EXPECT_FALSE(queue.indexed());

  const std::int64_t before = Allocations::Count();
  EXPECT_EQ(queue.Find(1), by_ticket[1]);  // settled in the lane: no index
  EXPECT_EQ(Allocations::Count(), before);
  EXPECT_EQ(queue.Find(kStarts / 2 + 1), by_ticket[kStarts / 2 + 1]);
  EXPECT_TRUE(queue.indexed());
  EXPECT_EQ(Allocations::Count(), before + 1);  // the index, once
  for (std::uint64_t ticket = 0; ticket < by_ticket.size(); ++ticket) {
    ASSERT_EQ(queue.Find(ticket), by_ticket[ticket]);
  }
  EXPECT_EQ(Allocations::Count(), before + 1);
  while (!queue.empty()) {
    TimingNode* node = queue.Earliest();
    queue.Remove(node);
    node->handler = nullptr;
    queue.Free(node);
  }

  // Lane only: its ends and what lies outside its tickets settle at once.
  TimingQueue lane;
  std::vector<TimingNode*> nodes;
  for (std::uint64_t ticket = 1; ticket <= kStarts; ++ticket) {
    lane.Reserve(static_cast<std::int64_t>(ticket));
    nodes.push_back(lane.Add(static_cast<std::int64_t>(ticket), ticket, NoOp));
  }
  lane.Remove(nodes.front());
  nodes.front()->handler = nullptr;
  lane.Free(nodes.front());
  const struct {
    std::uint64_t ticket;
    TimingNode* node;
  } kEnds[] = {{1, nullptr},
               {2, nodes[1]},
               {17, nodes[16]},
               {kStarts - 15, nodes[kStarts - 16]},
               {kStarts, nodes.back()},
               {kStarts + 1, nullptr}};
  for (const auto& end : kEnds) {
    SCOPED_TRACE(end.ticket);
    const std::int64_t lane_before = Allocations::Count();
    EXPECT_EQ(lane.Find(end.ticket), end.node);
    EXPECT_EQ(Allocations::Count(), lane_before);
  }
  // The timing added last is at hand wherever it went: here, the heap.
  lane.Reserve(0);
  TimingNode* const newest = lane.Add(0, kStarts + 1, NoOp);
  const std::int64_t newest_before = Allocations::Count();
  EXPECT_EQ(lane.Find(kStarts + 1), newest);
  EXPECT_EQ(Allocations::Count(), newest_before);
  EXPECT_FALSE(lane.indexed());
  while (!lane.empty()) {
    TimingNode* node = lane.Earliest();
    lane.Remove(node);
    node->handler = nullptr;
    lane.Free(node);
  }
}

// A long random history of starts, finishes and lookups (of pending,
// finished and never started tickets) on two queues, one whose index may be
// built and one whose every lookup is refused the allocation: both find
// exactly what a model holds, at every size and mix of lane and heap.
TEST(TimingQueueAllocationTest, LookupsWithAndWithoutTheIndexMatchAModel) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    TimingQueue queue;
    std::vector<Pending> pending;
    std::mt19937_64 random(refused ? 7 : 8);
    std::uint64_t ticket = 1;
    std::int64_t rising = 0;
    for (int step = 0; step < 30'000; ++step) {
      const std::uint64_t action = random() % 8;
      if (action < 3 || pending.empty()) {
        // Mostly rising keys (the lane), some earlier ones (the heap).
        const std::int64_t key = random() % 4 == 0
                                     ? rising - static_cast<std::int64_t>(random() % 100)
                                     : (rising += static_cast<std::int64_t>(random() % 3));
        queue.Reserve(key);
        pending.push_back(Pending{key, ticket, queue.Add(key, ticket, NoOp)});
        ++ticket;
      } else if (action < 5) {
        // Finishes one, from anywhere, or the earliest.
        std::size_t which = static_cast<std::size_t>(random() % pending.size());
        if (action == 4) {
          TimingNode* const earliest = queue.Earliest();
          which = static_cast<std::size_t>(
              std::find_if(pending.begin(), pending.end(),
                           [&](const Pending& p) { return p.node == earliest; }) -
              pending.begin());
          ASSERT_LT(which, pending.size());
        }
        if (action == 3) {
          // By its ticket, as a Cancel does.
          if (refused) Allocations::FailAt(1);
          TimingNode* const taken = queue.Take(pending[which].ticket);
          Allocations::FailAt(0);
          ASSERT_EQ(taken, pending[which].node);
        } else {
          queue.Remove(pending[which].node);
        }
        pending[which].node->handler = nullptr;
        queue.Free(pending[which].node);
        pending[which] = pending.back();
        pending.pop_back();
      } else {
        // Looks up a pending ticket, or any ticket up to one never started.
        const bool of_pending = action < 7;
        const std::uint64_t wanted =
            of_pending ? pending[static_cast<std::size_t>(random() % pending.size())].ticket
                       : random() % (ticket + 1);
        const auto it = std::find_if(pending.begin(), pending.end(),
                                     [&](const Pending& p) { return p.ticket == wanted; });
        if (refused) Allocations::FailAt(1);
        TimingNode* const found = queue.Find(wanted);
        Allocations::FailAt(0);
        ASSERT_EQ(found, it == pending.end() ? nullptr : it->node) << wanted;
        if (it == pending.end()) {
          if (refused) Allocations::FailAt(1);
          TimingNode* const taken = queue.Take(wanted);
          Allocations::FailAt(0);
          ASSERT_EQ(taken, nullptr) << wanted;
        }
      }
    }
    EXPECT_EQ(queue.indexed(), !refused);
    EXPECT_GT(queue.size(), 1'000u);
    for (const Pending& timing : pending) {
      queue.Remove(timing.node);
      timing.node->handler = nullptr;
      queue.Free(timing.node);
    }
  }
}

// A timer with one timing pending at a time (an idle connection's
// timeout) allocates nothing in its queue; one with a few at a time, only
// until it has grown to them.
TEST(TimingQueueAllocationTest, AFewTimingsAtATimeAllocateOnlyUntilTheQueueHasGrownToThem) {
  for (const std::size_t at_once : {1u, 2u, 5u}) {
    SCOPED_TRACE(at_once);
    TimingQueue queue;
    std::uint64_t ticket = 1;
    std::vector<TimingNode*> nodes;
    std::int64_t after_first_round = 0;
    for (int round = 0; round < 200; ++round) {
      for (std::size_t i = 0; i < at_once; ++i) {
        // Falling keys within a round: all but the first go to the heap.
        const std::int64_t key = round * 10 + static_cast<std::int64_t>(at_once - i);
        queue.Reserve(key);
        nodes.push_back(queue.Add(key, ticket++, NoOp));
      }
      for (TimingNode* node : nodes) {
        queue.Remove(node);
        node->handler = nullptr;
        queue.Free(node);
      }
      nodes.clear();
      if (round == 0) after_first_round = Allocations::Count();
    }
    EXPECT_EQ(Allocations::Count(), after_first_round);
    if (at_once == 1) {
      // Nor in the first round.
      const std::int64_t before = Allocations::Count();
      TimingQueue fresh;
      fresh.Reserve(1);
      TimingNode* node = fresh.Add(1, 1, NoOp);
      fresh.Remove(node);
      node->handler = nullptr;
      fresh.Free(node);
      EXPECT_EQ(Allocations::Count(), before);
    }
  }
}

// Queues that share a chunk cache, one after another (a timer per batch of
// timings): each grows into the chunks of the one before, so a batch that
// fits them allocates nothing for its nodes; what the cache keeps is
// bounded, however large the queue before it grew.
TEST(TimingQueueAllocationTest, QueuesGrowIntoTheChunksOfTheQueuesBeforeThem) {
  const auto grow_and_empty = [](Lumeth::Time::Asio::NodeChunkCache& cache, int timings) {
    TimingQueue queue(&cache);
    std::vector<TimingNode*> nodes;
    nodes.reserve(static_cast<std::size_t>(timings));
    const std::int64_t before = Allocations::Count();
    for (int i = 0; i < timings; ++i) {
      queue.Reserve(i);
      nodes.push_back(queue.Add(i, static_cast<std::uint64_t>(i) + 1, NoOp));
    }
    const std::int64_t allocations = Allocations::Count() - before;
    for (TimingNode* node : nodes) {
      queue.Remove(node);
      node->handler = nullptr;
      queue.Free(node);
    }
    return allocations;
  };
  std::int64_t kept_after_largest = -1;
  for (const int timings : {1'000, 10'000, 100'000}) {
    SCOPED_TRACE(timings);
    const std::int64_t outstanding = Allocations::Outstanding();
    {
      Lumeth::Time::Asio::NodeChunkCache cache;
      const std::int64_t first = grow_and_empty(cache, timings);
      const std::int64_t second = grow_and_empty(cache, timings);
      EXPECT_GE(first, 10);  // chunks from one node doubling to 512
      if (timings <= 1'000) {
        EXPECT_EQ(second, 0);
      } else {
        EXPECT_LT(second, first);
      }
      // Past the cache's bound, it keeps as much after 10k as after 100k.
      const std::int64_t kept = Allocations::Outstanding() - outstanding;
      EXPECT_GT(kept, 0);
      if (timings >= 10'000) {
        if (kept_after_largest >= 0) {
          EXPECT_EQ(kept, kept_after_largest);
        }
        kept_after_largest = kept;
      }
    }
    EXPECT_EQ(Allocations::Outstanding(), outstanding);  // the cache let go of them all
  }
}

}  // namespace
