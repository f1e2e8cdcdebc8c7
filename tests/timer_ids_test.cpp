// ReserveTimerIds: blocks of process-unique id numbers, shared by every
// timer module.

#include <Lumeth/Time/TimerIds.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace Lumeth::Time;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(TimerIdsTest, BlocksFromManyThreadsNeverOverlap) {
  constexpr int kThreads = 6;
  constexpr int kBlocks = 20'000;
  struct Block {
    std::uint64_t first, count;
  };
  std::vector<std::vector<Block>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&taken, t] {
      for (int i = 0; i < kBlocks; ++i) {
        const std::uint64_t count = 1 + static_cast<std::uint64_t>((i * 7 + t) % 33);
        taken[static_cast<std::size_t>(t)].push_back(Block{ReserveTimerIds(count), count});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<Block> all;
  for (const auto& blocks : taken) {
    for (std::size_t i = 1; i < blocks.size(); ++i) {
      EXPECT_GT(blocks[i].first, blocks[i - 1].first);  // increasing per caller
    }
    all.insert(all.end(), blocks.begin(), blocks.end());
  }
  std::sort(all.begin(), all.end(),
            [](const Block& a, const Block& b) { return a.first < b.first; });
  EXPECT_GE(all.front().first, 1u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_GE(all[i].first, all[i - 1].first + all[i - 1].count) << "blocks overlap";
  }
}

TEST(TimerIdsTest, ZeroIsRefusedAndReservesNothing) {
  const std::uint64_t before = ReserveTimerIds(1);
  EXPECT_THROW(ReserveTimerIds(0), std::invalid_argument);
  EXPECT_EQ(ReserveTimerIds(1), before + 1);
}

// The last numbers of the range, in a child process: the parent's counter
// stays far from its end for the other tests.
TEST(TimerIdsDeathTest, TheRangeEndsAtTheLargestNumberAndNothingWraps) {
  EXPECT_EXIT(
      {
        const std::uint64_t first = ReserveTimerIds(1);
        bool ok = first >= 1;
        // More than remain: refused, and nothing taken.
        try {
          ReserveTimerIds(kMax);
          ok = false;
        } catch (const std::length_error&) {
        }
        ok = ok && ReserveTimerIds(1) == first + 1;
        // Exactly what remains, up to and with the largest number.
        ok = ok && ReserveTimerIds(kMax - (first + 1)) == first + 2;
        for (const std::uint64_t count : {std::uint64_t{1}, std::uint64_t{2}, kMax}) {
          try {
            ReserveTimerIds(count);
            ok = false;  // a number handed out twice, or 0
          } catch (const std::length_error&) {
          }
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
