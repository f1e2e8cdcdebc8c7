// Ids across timer modules: the Asio timers, manual time and a module of
// the test's own all take their ids from the core library's one counter,
// so no timer accepts another's id, whichever module made it.

#include <Lumeth/Time/Testing.h>
#include <Lumeth/Time/TimerIds.h>

#include "NetUnderTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace Lumeth::Time;
using AsioTimerFactory = TimerFactoryUnderTest;
using Lumeth::Time::Testing::ManualTimerFactory;
using namespace std::chrono_literals;

struct Counts {
  int expired = 0;
  int cancelled = 0;
};

// First in this program: each module's ids start from where the process's
// counter stands, so a module that counted on its own would hand out the
// very numbers the other did.
TEST(TimerIdsAcrossModulesTest, CancelRefusesTheOtherModulesIds) {
  constexpr int kTimings = 4'096;
  net::io_context context;
  AsioTimerFactory asio_factory(context);
  ManualTimerFactory manual_factory;
  const std::shared_ptr<IDurationTimer> asio_timer = asio_factory.CreateDurationTimer();
  const std::shared_ptr<IDurationTimer> manual_timer = manual_factory.CreateDurationTimer();
  Counts asio_counts;
  Counts manual_counts;
  std::vector<TimerId*> asio_ids;
  std::vector<TimerId*> manual_ids;
  for (int i = 0; i < kTimings; ++i) {
    asio_ids.push_back(asio_timer->Start(
        1h, [&] { ++asio_counts.expired; }, [&] { ++asio_counts.cancelled; }));
    manual_ids.push_back(manual_timer->Start(
        1h, [&] { ++manual_counts.expired; }, [&] { ++manual_counts.cancelled; }));
  }
  int accepted = 0;
  for (TimerId* id : manual_ids) accepted += asio_timer->Cancel(id) ? 1 : 0;
  EXPECT_EQ(accepted, 0) << "Asio timer accepted manual timers' ids";
  accepted = 0;
  for (TimerId* id : asio_ids) accepted += manual_timer->Cancel(id) ? 1 : 0;
  EXPECT_EQ(accepted, 0) << "manual timer accepted Asio timers' ids";
  context.poll();
  EXPECT_EQ(asio_counts.cancelled, 0);
  EXPECT_EQ(manual_counts.cancelled, 0);

  // Each timer still has every timing of its own, and its own ids work.
  EXPECT_TRUE(asio_timer->Cancel(asio_ids.front()));
  EXPECT_TRUE(manual_timer->Cancel(manual_ids.front()));
  asio_timer->CancelAll();
  manual_timer->CancelAll();
  context.poll();
  EXPECT_EQ(asio_counts.cancelled, kTimings);
  EXPECT_EQ(manual_counts.cancelled, kTimings);
}

// Timers of both modules on several threads, and a module of the test's
// own that reserves its blocks directly: no number is handed out twice.
TEST(TimerIdsAcrossModulesTest, NoIdRepeatsAcrossModulesAndThreads) {
  constexpr int kPerThread = 20'000;
  net::io_context context;
  AsioTimerFactory asio_factory(context);
  std::vector<std::vector<std::uint64_t>> numbers(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const std::shared_ptr<IDurationTimer> timer = asio_factory.CreateDurationTimer();
      for (int i = 0; i < kPerThread; ++i) {
        numbers[static_cast<std::size_t>(t)].push_back(TimerIdNumber(timer->Start(1h, {}, {})));
      }
    });
  }
  for (int t = 2; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ManualTimerFactory factory;
      const std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
      for (int i = 0; i < kPerThread; ++i) {
        numbers[static_cast<std::size_t>(t)].push_back(TimerIdNumber(timer->Start(1h, {}, {})));
      }
    });
  }
  threads.emplace_back([&] {
    while (numbers[4].size() < static_cast<std::size_t>(kPerThread)) {
      const std::uint64_t first = ReserveTimerIds(7);
      for (std::uint64_t n = first; n < first + 7; ++n) numbers[4].push_back(n);
    }
  });
  for (auto& thread : threads) thread.join();

  std::vector<std::uint64_t> all;
  for (const auto& some : numbers) {
    EXPECT_TRUE(std::is_sorted(some.begin(), some.end()));  // each source in order
    all.insert(all.end(), some.begin(), some.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "an id was handed out twice";
  EXPECT_NE(all.front(), 0u);
}

// Uses up every id of the process, then starts timings on a timer of each
// module until Start throws. True if each timer used up its block of 16
// ids, then threw, handed out no id twice nor 0, and still cancels.
bool StartFailsOnceEveryIdIsUsed() {
  net::io_context context;
  AsioTimerFactory asio_factory(context);
  ManualTimerFactory manual_factory;
  std::vector<std::shared_ptr<IDurationTimer>> timers;
  timers.push_back(asio_factory.CreateDurationTimer());
  timers.push_back(manual_factory.CreateDurationTimer());
  int cancelled = 0;
  bool ok = true;
  std::vector<TimerId*> firsts;  // each takes a block
  for (const auto& timer : timers) firsts.push_back(timer->Start(1h, {}, [&] { ++cancelled; }));
  // Every number left, to the largest: none for a timer's next block.
  const std::uint64_t next = ReserveTimerIds(1);
  ReserveTimerIds(std::numeric_limits<std::uint64_t>::max() - next);
  for (std::size_t t = 0; t < timers.size(); ++t) {
    IDurationTimer* timer = timers[t].get();
    TimerId* first = firsts[t];
    std::vector<std::uint64_t> numbers{TimerIdNumber(first)};
    bool threw = false;
    for (int i = 0; i < 1'000 && !threw; ++i) {
      try {
        numbers.push_back(TimerIdNumber(timer->Start(1h, {}, [&] { ++cancelled; })));
      } catch (const std::length_error&) {
        threw = true;
      }
    }
    std::sort(numbers.begin(), numbers.end());
    ok = ok && threw && numbers.size() == 16 && numbers.front() != 0 &&
         std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end() &&
         timer->Cancel(first);
    timer->CancelAll();
  }
  context.poll();
  manual_factory.Advance(Duration::zero());
  return ok && cancelled == 32;
}

// In a child process, so that the parent's counter stays far from the end.
TEST(TimerIdsAcrossModulesDeathTest, StartThrowsOnceTheProcessHasUsedEveryId) {
  EXPECT_EXIT(std::exit(StartFailsOnceEveryIdIsUsed() ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
