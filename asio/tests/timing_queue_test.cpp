// The Asio timers' queue of timings, directly: its ticket index stays short
// whatever order timings are cancelled and restarted in.

#include "TimingQueue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Lumeth::Time::Asio::TimingNode;
using Lumeth::Time::Asio::TimingQueue;

// A server's idle timeouts: every connection's timing is cancelled and
// started again when it is active, connections active in no fixed order.
// Tickets are consecutive, as a timer hands them out; with each slot homed
// at ticket & mask, the live tickets spread over a window far wider than
// the table and their runs grow to tens of thousands of slots.
TEST(TimingQueueTest, RandomOrderRestartsKeepProbesShort) {
  constexpr std::size_t kPending = 100'000;
  constexpr int kRestarts = 1'000'000;
  TimingQueue queue;
  std::vector<TimingNode*> pending;
  std::uint64_t ticket = 1;
  std::int64_t key = 0;
  const auto start = [&] {
    queue.Reserve(key + 1);
    return queue.Add(++key, ticket++, [](Lumeth::Time::ITimer::FinishReason) {});
  };
  for (std::size_t i = 0; i < kPending; ++i) pending.push_back(start());

  std::mt19937_64 random(18);
  std::uniform_int_distribution<std::size_t> which(0, kPending - 1);
  std::size_t longest = 0;
  for (int r = 0; r < kRestarts; ++r) {
    TimingNode*& slot = pending[which(random)];
    const std::uint64_t old = slot->ticket;
    ASSERT_EQ(queue.Find(old), slot);
    queue.Remove(slot);
    slot->handler = nullptr;
    queue.Free(slot);
    ASSERT_EQ(queue.Find(old), nullptr);
    slot = start();
    if (r % 50'000 == 0) longest = std::max(longest, queue.LongestProbe());
  }
  longest = std::max(longest, queue.LongestProbe());
  EXPECT_TRUE(queue.indexed());
  EXPECT_EQ(queue.size(), kPending);
  for (TimingNode* node : pending) ASSERT_EQ(queue.Find(node->ticket), node);
  // Hashed homes keep the longest run to a few slots; random homes would
  // give a few dozen at this load, and the bound leaves room for those.
  EXPECT_LE(longest, 128u);
  RecordProperty("longest_probe", static_cast<int>(longest));
}

// Timings that stay pending among many that finish at once, one in every
// `stride` tickets: a long timeout among short ones. The pending tickets
// then share their low bits, so whatever part of a ticket homes it must
// still spread them over the table.
TEST(TimingQueueTest, PendingTicketsSharingLowBitsKeepProbesShort) {
  for (const std::uint64_t stride : {2u, 16u, 128u}) {
    SCOPED_TRACE(stride);
    constexpr std::size_t kPending = 28'000;  // 85% of the index's slots
    TimingQueue queue;
    std::vector<TimingNode*> pending;
    std::vector<TimingNode*> finishing;
    std::uint64_t ticket = 1;
    std::int64_t key = 0;
    for (std::size_t i = 0; i < kPending; ++i) {
      for (std::uint64_t s = 0; s < stride; ++s) {
        queue.Reserve(key + 1);
        TimingNode* node = queue.Add(++key, ticket++, [](Lumeth::Time::ITimer::FinishReason) {});
        (s == 0 ? pending : finishing).push_back(node);
      }
      // Looked up as it goes, so that the index is built early and kept up
      // through the whole history.
      if (i == 100) {
        ASSERT_EQ(queue.Find(pending[50]->ticket), pending[50]);
      }
      for (TimingNode* node : finishing) {
        queue.Remove(node);
        node->handler = nullptr;
        queue.Free(node);
      }
      finishing.clear();
    }
    EXPECT_EQ(queue.size(), kPending);
    ASSERT_TRUE(queue.indexed());
    for (TimingNode* node : pending) ASSERT_EQ(queue.Find(node->ticket), node);
    EXPECT_LE(queue.LongestProbe(), 128u);
  }
}

}  // namespace
