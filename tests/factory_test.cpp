// Factory's deadline-timer operations: the clock they make, the hook they
// call, and what they hand back. The factory and timers derive from the
// library in the test module.

#include <Lumeth/Time/Factory.h>

#include <gtest/gtest.h>

#include <memory>

#include "RawClocks.h"
#include "TestModule.h"

namespace {

using namespace Lumeth::Time;
using LumethTest::Destructions;
using LumethTest::RecordingTimer;
using LumethTest::TestFactory;

enum class Operation { kSteady, kSystem };

// Picks the factory call that belongs to the operation, so one test body serves both clocks. The
// parameter type makes the call go through the TimerFactory base.
std::shared_ptr<IDeadlineTimer> Create(TimerFactory& factory, Operation op) {
  return op == Operation::kSteady ? factory.CreateSteadyDeadlineTimer()
                                  : factory.CreateSystemDeadlineTimer();
}

// GoogleTest builds a new fixture for each test, so the hook counters start afresh and no test
// sees another's calls.
class FactoryTest : public ::testing::TestWithParam<Operation> {
 protected:
  TestFactory factory_;
};

// The lambda ends each test's name with Steady or System instead of an index, so a failure names
// the operation.
INSTANTIATE_TEST_SUITE_P(BothOperations, FactoryTest,
                         ::testing::Values(Operation::kSteady, Operation::kSystem),
                         [](const ::testing::TestParamInfo<Operation>& param) {
  return param.param == Operation::kSteady ? "Steady" : "System";
});

TEST_P(FactoryTest, TheHookSeesANewClockWithOneOwner) {
  const auto first = Create(factory_, GetParam());
  EXPECT_EQ(factory_.hook_calls, 1);
  EXPECT_EQ(factory_.clock_owners_in_hook, 1);
  // Comparing raw addresses later is meaningful only because the first timer is still alive then
  // and holds its clock. Were that clock freed, the second could be made at the same address.
  const IClock* first_clock = factory_.clock_in_hook;
  const auto second = Create(factory_, GetParam());
  EXPECT_EQ(factory_.clock_owners_in_hook, 1);
  EXPECT_NE(factory_.clock_in_hook, first_clock);
  EXPECT_NE(first, second);
}

TEST_P(FactoryTest, ATimerThatKeepsTheClockKeepsItExactlyAsLongAsItself) {
  auto timer = Create(factory_, GetParam());
  ASSERT_NE(timer, nullptr);
  const auto& recording = dynamic_cast<const RecordingTimer&>(*timer);
  EXPECT_EQ(recording.clock.get(), factory_.clock_in_hook);
  // The operation has dropped its share: the timer's is the only one.
  EXPECT_EQ(factory_.clock_seen.use_count(), 1);
  // clock_seen only observes the clock, as its use_count and expired calls show, so releasing the
  // timer removes the last owner.
  timer.reset();
  EXPECT_TRUE(factory_.clock_seen.expired());
}

TEST_P(FactoryTest, AClockNobodyKeepsIsGoneWhenTheOperationReturns) {
  factory_.timer_keeps_clock = false;
  const auto timer = Create(factory_, GetParam());
  EXPECT_NE(timer, nullptr);
  EXPECT_EQ(factory_.hook_calls, 1);
  // With a timer that does not keep the clock, an expired observer shows that the operation holds
  // no share of it after returning.
  EXPECT_TRUE(factory_.clock_seen.expired());
}

TEST_P(FactoryTest, DerivedClockOverridesAreUsed) {
  Destructions clock_destructions;
  factory_.clocks = TestFactory::Clocks::kCounted;
  factory_.clock_destructions = &clock_destructions;
  auto timer = Create(factory_, GetParam());
  // The pointer recorded in the hook may still be cast here because the timer owns the clock.
  // Resetting the timer below ends that, and the count goes from 0 to 1.
  if (GetParam() == Operation::kSteady) {
    EXPECT_NE(dynamic_cast<const LumethTest::CountedSteadyClock*>(factory_.clock_in_hook),
              nullptr);
  } else {
    EXPECT_NE(dynamic_cast<const LumethTest::CountedSystemClock*>(factory_.clock_in_hook),
              nullptr);
  }
  EXPECT_EQ(clock_destructions.count, 0);
  timer.reset();
  EXPECT_EQ(clock_destructions.count, 1);
}

TEST_P(FactoryTest, AnEmptyClockReachesTheHookAndAnEmptyTimerTheCaller) {
  factory_.clocks = TestFactory::Clocks::kEmpty;
  // The factory passes an empty clock on instead of refusing it: the hook still runs and its timer
  // comes back. The hook then counts 0 owners, which is what an empty shared_ptr reports.
  EXPECT_NE(Create(factory_, GetParam()), nullptr);
  EXPECT_EQ(factory_.hook_calls, 1);
  EXPECT_EQ(factory_.clock_in_hook, nullptr);
  EXPECT_EQ(factory_.clock_owners_in_hook, 0);

  factory_.clocks = TestFactory::Clocks::kLibrary;
  factory_.hook_returns_empty = true;
  EXPECT_EQ(Create(factory_, GetParam()), nullptr);
  // The count runs on from the first half of the test, so 2 means one further call.
  EXPECT_EQ(factory_.hook_calls, 2);
  EXPECT_TRUE(factory_.clock_seen.expired());
}

TEST_P(FactoryTest, AThrowingHookLeavesNoClockBehind) {
  factory_.hook_throws = true;
  // The exception passes through the operation to the caller, and unwinding must release the clock
  // made before the hook ran.
  EXPECT_THROW(Create(factory_, GetParam()), LumethTest::HookError);
  EXPECT_EQ(factory_.hook_calls, 1);
  EXPECT_TRUE(factory_.clock_seen.expired());
  // The factory stays usable.
  factory_.hook_throws = false;
  EXPECT_NE(Create(factory_, GetParam()), nullptr);
}

TEST(FactoryTest, TheSystemClockArrivesAsTheObjectThatWasMade) {
  TestFactory factory;
  const auto timer = factory.CreateSystemDeadlineTimer();
  ASSERT_NE(factory.made_system_clock, nullptr);
  // The cast to the base applies any pointer adjustment, so the same object compares equal even if
  // its IClock part lies at an offset.
  EXPECT_EQ(factory.clock_in_hook, static_cast<const IClock*>(factory.made_system_clock));
  // Still the wall clock, through its IClock part.
  const auto& clock = dynamic_cast<const RecordingTimer&>(*timer).clock;
  EXPECT_NE(dynamic_cast<const SystemClock*>(clock.get()), nullptr);
  // Raw readings on either side must enclose the clock's own, which holds as long as the wall
  // clock is not set back in between.
  const std::int64_t before = LumethTest::RawSystemMicros();
  const std::int64_t now = clock->Now().time_since_epoch().count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, LumethTest::RawSystemMicros());
}

TEST(FactoryTest, ClockOperationsAndDurationTimersComeFromTheBases) {
  TestFactory factory;
  ClockFactory& clocks = factory;
  EXPECT_NE(dynamic_cast<Chronometer*>(clocks.CreateChronometer().get()), nullptr);
  TimerFactory& timers = factory;
  EXPECT_NE(timers.CreateDurationTimer(), nullptr);
  // A copy of a derived factory works as the original.
  TestFactory copy(factory);
  EXPECT_NE(copy.CreateSteadyDeadlineTimer(), nullptr);
}

TEST(FactoryTest, ADerivedFactoryIsDestroyedWholeThroughEveryBase) {
  Destructions destructions;
  // Each line deletes the same derived type through another base, so a count of 3 needs a virtual
  // destructor in all three.
  std::unique_ptr<ClockFactory>(new TestFactory(&destructions)).reset();
  std::unique_ptr<TimerFactory>(new TestFactory(&destructions)).reset();
  std::unique_ptr<Factory>(new TestFactory(&destructions)).reset();
  EXPECT_EQ(destructions.count, 3);
}

}  // namespace
