// Start folds two callbacks into one finish handler and hands it to DoStart;
// the handler chooses a callback by the finish reason.

#include <Lumeth/Time/Timer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "TestModule.h"

namespace {

using namespace Lumeth::Time;
using LumethTest::RecordingTimer;
using Reason = ITimer::FinishReason;

// A timer of both kinds has one ITimer part: the conversion is unambiguous.
static_assert(std::is_convertible<RecordingTimer*, ITimer*>::value, "");

// Starts `timer` through one of its two interfaces.
enum class Kind { kDeadline, kDuration };

// Binding the timer to a base reference picks which interface's Start runs. The callbacks come by
// value and are moved on, so a caller that passes rvalues adds no copy on the way, while one that
// passes lvalues keeps its own.
TimerId* StartAs(Kind kind, RecordingTimer& timer, Callback first, Callback second) {
  if (kind == Kind::kDeadline) {
    IDeadlineTimer& deadline_timer = timer;
    return deadline_timer.Start(TimePoint(Duration(7)), std::move(first), std::move(second));
  }
  IDurationTimer& duration_timer = timer;
  return duration_timer.Start(Duration(7), std::move(first), std::move(second));
}

// Each TEST_P below runs once per Kind, so both Start functions are held to the same rules.
class StartTest : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(BothTimers, StartTest,
                         ::testing::Values(Kind::kDeadline, Kind::kDuration),
                         [](const ::testing::TestParamInfo<Kind>& param) {
  // The returned text becomes part of the test name, so it must be unique per Kind and hold no
  // spaces or punctuation.
  return param.param == Kind::kDeadline ? "Deadline" : "Duration";
});

TEST_P(StartTest, TheReasonChoosesTheCallback) {
  // Reason 0 runs only the first callback, 1 only the second, and the rest neither. 0x100 and
  // 0x101 end in the bytes 0 and 1, so a handler that looked at the low byte alone would wrongly
  // run a callback for them.
  const struct {
    std::uint32_t reason;
    int first, second;
  } kCases[] = {
      {0, 1, 0},     {1, 0, 1},          {2, 0, 0},          {3, 0, 0},          {0x100, 0, 0},
      {0x101, 0, 0}, {0x7FFFFFFF, 0, 0}, {0x80000000, 0, 0}, {0xFFFFFFFF, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "reason " << c.reason);
    // A fresh timer per row keeps the expected start count at 1.
    RecordingTimer timer;
    int first = 0;
    int second = 0;
    StartAs(
        GetParam(), timer, [&] { ++first; }, [&] { ++second; });
    ASSERT_EQ(timer.starts, 1);
    // An assertion that stops the test, because the handler is called next.
    ASSERT_FALSE(timer.handler_was_empty);
    timer.handler(static_cast<Reason>(c.reason));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

TEST_P(StartTest, EmptyCallbacksStillStartAndDoNothing) {
  RecordingTimer timer;
  StartAs(GetParam(), timer, Callback(), Callback());
  EXPECT_EQ(timer.starts, 1);
  EXPECT_FALSE(timer.handler_was_empty);
  EXPECT_NO_THROW(timer.handler(Reason::Expired));
  EXPECT_NO_THROW(timer.handler(Reason::Cancelled));
  EXPECT_NO_THROW(timer.handler(static_cast<Reason>(2)));

  // One empty callback does not hide the other.
  int second = 0;
  // Starting the same timer again replaces the handler kept from the first start.
  StartAs(GetParam(), timer, Callback(), [&] { ++second; });
  EXPECT_NO_THROW(timer.handler(Reason::Expired));
  timer.handler(Reason::Cancelled);
  EXPECT_EQ(second, 1);
}

TEST_P(StartTest, TheHandlerRunsItsCallbackEveryTimeAndOutlivesTheCaller) {
  RecordingTimer timer;
  auto runs = std::make_shared<int>(0);
  {
    Callback first = [runs] { ++*runs; };
    Callback second;
    // Passed as lvalues, so the handler ends up with copies that do not depend on this scope.
    StartAs(GetParam(), timer, first, second);
  }  // the caller's callbacks are gone; the handler has its own
  timer.handler(Reason::Expired);
  timer.handler(Reason::Expired);
  EXPECT_EQ(*runs, 2);

  // A copy is a value of its own: it runs the same callbacks and survives
  // the original.
  FinishHandler copy = timer.handler;
  timer.handler = nullptr;
  copy(Reason::Expired);
  EXPECT_EQ(*runs, 3);
  copy(Reason::Cancelled);
  // Cancelled reaches the empty second callback, so the count stays at 3.
  EXPECT_EQ(*runs, 3);
}

// Calls Start directly, since StartAs builds a temporary time whose address the test could not
// compare.
TEST_P(StartTest, DoStartGetsTheVeryTimeObjectAndItsResultComesBack) {
  RecordingTimer timer;
  int token = 0;
  // Only the pointer value matters here: it is compared and never dereferenced.
  TimerId* const id = reinterpret_cast<TimerId*>(&token);
  timer.result = id;
  const TimePoint deadline(Duration(5));
  const Duration duration(5);
  TimerId* returned = nullptr;
  if (GetParam() == Kind::kDeadline) {
    returned = static_cast<IDeadlineTimer&>(timer).Start(deadline, {}, {});
    // Comparing addresses, not values, catches a copy of the time made anywhere between Start and
    // DoStart.
    EXPECT_EQ(timer.time_argument, &deadline);
  } else {
    returned = static_cast<IDurationTimer&>(timer).Start(duration, {}, {});
    EXPECT_EQ(timer.time_argument, &duration);
  }
  EXPECT_EQ(returned, id);

  timer.result = nullptr;
  EXPECT_EQ(StartAs(GetParam(), timer, {}, {}), nullptr);
}

// A callable that counts its live copies and the copies made of it.
struct Census {
  int live = 0;
  int copies = 0;
};

// Every constructor adds one to the live count and the destructor takes one away, so a moved-from
// object still counts until it is destroyed.
class Counted {
 public:
  explicit Counted(Census* census) : m_census(census) { ++m_census->live; }
  Counted(const Counted& other) : m_census(other.m_census) {
    ++m_census->live;
    ++m_census->copies;
  }
  // The source keeps its census pointer because its own destructor still has to write through it.
  Counted(Counted&& other) noexcept : m_census(other.m_census) { ++m_census->live; }
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --m_census->live; }
  void operator()() const {}

 private:
  Census* m_census;
};

TEST_P(StartTest, CallbacksAreMovedIntoTheHandlerNotCopied) {
  // Declared first so that it is destroyed last: the destructors of the Counted objects write to
  // it.
  Census census;
  RecordingTimer timer;
  Callback first{Counted(&census)};
  Callback second{Counted(&census)};
  ASSERT_EQ(census.live, 2);
  StartAs(GetParam(), timer, std::move(first), std::move(second));
  EXPECT_EQ(census.copies, 0);
  EXPECT_EQ(census.live, 2);  // both now live in the kept handler
  // Dropping to 0 while first and second are still in scope shows that the moves left nothing in
  // them.
  timer.handler = nullptr;
  EXPECT_EQ(census.live, 0);
}

TEST_P(StartTest, AThrowingDoStartLeavesNoCopyBehind) {
  Census census;
  RecordingTimer timer;
  timer.throw_from_start = true;
  // Const callbacks force StartAs to copy. Unwinding must destroy those copies, which brings the
  // live count back to the two originals.
  const Callback first{Counted(&census)};
  const Callback second{Counted(&census)};
  ASSERT_EQ(census.live, 2);
  EXPECT_THROW(StartAs(GetParam(), timer, first, second), LumethTest::StartError);
  // A count of 1 shows that the start was recorded before the exception left.
  EXPECT_EQ(timer.starts, 1);
  EXPECT_EQ(census.live, 2);
}

// Neither exception type derives from the other, so running the wrong callback fails the test.
TEST_P(StartTest, AnExceptionFromACallbackComesOutOfTheHandler) {
  RecordingTimer timer;
  StartAs(
      GetParam(), timer, [] { throw std::runtime_error("expired"); },
      [] { throw std::logic_error("cancelled"); });
  EXPECT_THROW(timer.handler(Reason::Expired), std::runtime_error);
  EXPECT_THROW(timer.handler(Reason::Cancelled), std::logic_error);
}

// Each pointer deletes through a different base, and the count reaches 3 only if the derived
// destructor runs each time.
TEST(TimerTest, DerivedTimersAreDestroyedWholeThroughEveryBase) {
  LumethTest::Destructions destructions;
  std::unique_ptr<ITimer>(new RecordingTimer(&destructions)).reset();
  std::unique_ptr<IDeadlineTimer>(new RecordingTimer(&destructions)).reset();
  std::unique_ptr<IDurationTimer>(new RecordingTimer(&destructions)).reset();
  EXPECT_EQ(destructions.count, 3);
}

TEST(TimerTest, CancelThroughTheRootRunsTheSecondCallback) {
  RecordingTimer timer;
  int token = 0;
  timer.result = reinterpret_cast<TimerId*>(&token);
  int first = 0;
  int second = 0;
  TimerId* id = StartAs(
      Kind::kDeadline, timer, [&] { ++first; }, [&] { ++second; });
  ITimer& root = timer;
  EXPECT_TRUE(root.Cancel(id));
  // The id is spent after the first cancel: the repeat is refused and must not run the second
  // callback again, so its count stays at 1.
  EXPECT_FALSE(root.Cancel(id));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
