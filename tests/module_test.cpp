// Objects whose classes are derived in another module: they work through the
// library's interfaces, are destroyed whole through every library base, and
// dynamic_cast across the module boundary.

#include <Lumeth/Time.h>

#include <gtest/gtest.h>

#include <memory>

#include "TestModule.h"

namespace {

using namespace Lumeth::Time;
using LumethTest::Destructions;

TEST(ModuleTest, DerivedObjectsAreDestroyedWholeThroughLibraryBases) {
  // Holds a running total: each destruction below must raise it by exactly one, which shows that
  // the derived destructor ran, and ran once.
  Destructions destructions;
  LumethTest::MakeFixedChronometer(TimePoint(), &destructions).reset();
  EXPECT_EQ(destructions.count, 1);

  // Created with new on this side and deleted through IChronometer; the object above came from the
  // module and was deleted through IClock.
  std::unique_ptr<IChronometer> chronometer(
      new LumethTest::FixedChronometer(TimePoint(), &destructions));
  chronometer.reset();
  EXPECT_EQ(destructions.count, 2);

  LumethTest::MakeCountedSteadyClock(&destructions).reset();
  EXPECT_EQ(destructions.count, 3);

  // Deleted through the library's concrete class this time, not an interface.
  std::unique_ptr<SteadyClock> steady(new LumethTest::CountedSteadyClock(&destructions));
  steady.reset();
  EXPECT_EQ(destructions.count, 4);

  LumethTest::MakeCountedSystemClock(&destructions).reset();
  EXPECT_EQ(destructions.count, 5);

  std::unique_ptr<IClock> wall(new LumethTest::CountedSystemClock(&destructions));
  wall.reset();
  EXPECT_EQ(destructions.count, 6);
}

TEST(ModuleTest, DynamicCastCrossesTheModuleBoundary) {
  // Declared before the clocks, because locals are destroyed in reverse order and their
  // destructors still write to it.
  Destructions destructions;
  const std::unique_ptr<IClock> fixed =
      LumethTest::MakeFixedChronometer(TimePoint(Duration(42)), &destructions);
  auto* as_chronometer = dynamic_cast<IChronometer*>(fixed.get());
  ASSERT_NE(as_chronometer, nullptr);
  EXPECT_NE(dynamic_cast<Chronometer*>(fixed.get()), nullptr);
  EXPECT_NE(dynamic_cast<LumethTest::FixedChronometer*>(as_chronometer), nullptr);
  // A cast to an interface the object lacks must give null, not a wrong pointer.
  EXPECT_EQ(dynamic_cast<ISystemClock*>(fixed.get()), nullptr);
  EXPECT_EQ(fixed->Now(), TimePoint(Duration(42)));

  const std::unique_ptr<ISystemClock> wall = LumethTest::MakeCountedSystemClock(&destructions);
  IClock* wall_clock = wall.get();
  EXPECT_NE(dynamic_cast<SystemClock*>(wall_clock), nullptr);
  EXPECT_EQ(dynamic_cast<IChronometer*>(wall_clock), nullptr);
  // -7 is seven seconds before the time_t epoch, so the round trip must keep the sign.
  EXPECT_EQ(wall->ToTimeT(wall->FromTimeT(-7)), -7);

  // A plain library chronometer made in the module.
  const std::unique_ptr<IChronometer> plain = LumethTest::MakeChronometer();
  EXPECT_NE(dynamic_cast<Chronometer*>(plain.get()), nullptr);
  EXPECT_EQ(dynamic_cast<LumethTest::FixedChronometer*>(plain.get()), nullptr);
  // Zero is allowed, since two steady readings taken close together may be equal.
  EXPECT_GE(plain->GetCurrentTimeStamp(), Duration::zero());
}

}  // namespace
