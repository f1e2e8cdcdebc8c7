// ClockFactory hands out new objects under shared ownership.

#include <Lumeth/Time/ClockFactory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "RawClocks.h"

namespace {

using namespace Lumeth::Time;

// Checks the ownership of what `create` returns, for any of the three.
template <typename Create>
void ExpectFreshSharedOwnership(Create create) {
  auto first = create();
  auto second = create();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first.use_count(), 1);
  // Both objects are still held here, so distinct addresses prove distinct objects; had the first
  // been released, the allocator could have reused its address.
  EXPECT_NE(first.get(), second.get());
  // Separate records: neither orders before the other.
  EXPECT_TRUE(first.owner_before(second) || second.owner_before(first));
  // get_deleter gives null unless the stored deleter has exactly the named type, so these two
  // checks pass only when the record holds neither, as with std::make_shared.
  EXPECT_EQ(std::get_deleter<void (*)(void*)>(first), nullptr);
  EXPECT_EQ(std::get_deleter<std::default_delete<IClock>>(first), nullptr);

  // Another interface of the same object keeps the same record.
  std::shared_ptr<IClock> as_clock = first;
  EXPECT_EQ(first.use_count(), 2);
  // False both ways means one shared ownership record. The order compares records, not addresses,
  // so it holds even where converting to the virtual base IClock adjusts the pointer.
  EXPECT_FALSE(as_clock.owner_before(first));
  EXPECT_FALSE(first.owner_before(as_clock));

  // The weak pointer adds no owner: the count falls from 2 to 1 with the first reset, and to 0
  // with the second, which ends the object through its IClock handle.
  std::weak_ptr<IClock> weak = as_clock;
  first.reset();
  EXPECT_FALSE(weak.expired());
  as_clock.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(weak.lock(), nullptr);
}

TEST(ClockFactoryTest, EachCreationIsANewObjectWithOneOwner) {
  ClockFactory factory;
  ExpectFreshSharedOwnership([&] { return factory.CreateSteadyClock(); });
  ExpectFreshSharedOwnership([&] { return factory.CreateSystemClock(); });
  ExpectFreshSharedOwnership([&] { return factory.CreateChronometer(); });
  // Two factories, or copies of one, behave the same.
  ClockFactory other(factory);
  // Both temporaries live until the full expression ends, so the second object cannot take the
  // first one's address.
  EXPECT_NE(factory.CreateSteadyClock(), other.CreateSteadyClock());
}

TEST(ClockFactoryTest, CreatedObjectsAreWhatTheyClaimAndOutliveTheFactory) {
  std::shared_ptr<IClock> steady;
  std::shared_ptr<ISystemClock> wall;
  std::shared_ptr<IChronometer> chronometer;
  {
    // Held by pointer in an inner scope, so that the factory is destroyed before the checks that
    // follow the block.
    auto factory = std::make_unique<ClockFactory>();
    steady = factory->CreateSteadyClock();
    wall = factory->CreateSystemClock();
    const std::int64_t before = LumethTest::RawSteadyMicros();
    chronometer = factory->CreateChronometer();
    const std::int64_t after = LumethTest::RawSteadyMicros();
    // Started during the call: first - elapsed <= start <= last - elapsed.
    const TimePoint first = chronometer->Now();
    // The elapsed time must be read between the two Now calls. With a start at 100, readings of
    // 150, 52 and 155 give 98 <= 100 <= 103.
    const Duration elapsed = chronometer->GetCurrentTimeStamp();
    const TimePoint last = chronometer->Now();
    EXPECT_LE((first - elapsed).time_since_epoch().count(), after);
    EXPECT_GE((last - elapsed).time_since_epoch().count(), before);
  }
  EXPECT_NE(dynamic_cast<SteadyClock*>(steady.get()), nullptr);
  EXPECT_NE(dynamic_cast<SystemClock*>(wall.get()), nullptr);
  EXPECT_NE(dynamic_cast<Chronometer*>(chronometer.get()), nullptr);
  const std::int64_t before = LumethTest::RawSteadyMicros();
  EXPECT_LE(before, steady->Now().time_since_epoch().count());
  EXPECT_EQ(wall->ToTimeT(wall->FromTimeT(12)), 12);
  EXPECT_GE(chronometer->GetCurrentTimeStamp(), Duration::zero());
}

TEST(ClockFactoryTest, ManyThreadsCreateCopyAndReleaseFromOneFactory) {
  ClockFactory factory;
  // Made before the threads start, shared by all of them.
  std::shared_ptr<IChronometer> shared_chronometer;
  std::weak_ptr<IChronometer> weak_chronometer;
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2'000; ++i) {
        std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
        std::shared_ptr<IClock> copy = steady;
        std::shared_ptr<IClock> wall = factory.CreateSystemClock();
        std::shared_ptr<IChronometer> chronometer = factory.CreateChronometer();
        std::shared_ptr<IChronometer> shared = shared_chronometer;
        std::shared_ptr<IChronometer> locked = weak_chronometer.lock();
        // Only this iteration's two locals own the steady clock, so its count is exactly 2
        // whatever other threads do. The shared chronometer's count varies meanwhile and is not
        // checked here.
        if (!steady || !wall || !chronometer || !shared || !locked || copy.use_count() != 2 ||
            shared->GetCurrentTimeStamp() < Duration::zero()) {
          failures.fetch_add(1);
        }
      }
    });
  }
  // Both plain pointers are written before the store to go, which publishes them: threads read
  // them only after loading true, and nothing writes them again while the threads run.
  shared_chronometer = factory.CreateChronometer();
  weak_chronometer = shared_chronometer;
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // After the joins each thread's copies and locks are gone and the weak pointer does not count,
  // so a lost or extra count from the 16,000 rounds would show.
  EXPECT_EQ(shared_chronometer.use_count(), 1);
}

}  // namespace
