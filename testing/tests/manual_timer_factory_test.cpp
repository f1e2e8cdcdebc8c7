// Timers that fire when the test moves time: deadlines, order, cancelling,
// handlers that start, cancel or throw, all without sleeping.

#include <Lumeth/Time/Testing/ManualTimerFactory.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Testing::ManualTimerFactory;

TimePoint Micros(std::int64_t count) { return TimePoint(Duration(count)); }

// What the handlers saw: which timing finished, how, and when.
struct Event {
  std::string name;
  bool expired;
  TimePoint now;
  bool operator==(const Event& other) const {
    return name == other.name && expired == other.expired && now == other.now;
  }
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
  return out << event.name << (event.expired ? " expired at " : " cancelled at ")
             << event.now.time_since_epoch().count();
}

class ManualTimerFactoryTest : public ::testing::Test {
 protected:
  // Starts a timing on `timer` that records its finish under `name`.
  TimerId* StartAt(IDeadlineTimer& timer, std::int64_t deadline,
                   const std::string& name) {
    return timer.Start(Micros(deadline), Recorder(name, true),
                       Recorder(name, false));
  }
  TimerId* StartFor(IDurationTimer& timer, std::int64_t duration,
                    const std::string& name) {
    return timer.Start(Duration(duration), Recorder(name, true),
                       Recorder(name, false));
  }
  Callback Recorder(const std::string& name, bool expired) {
    return [this, name, expired] {
      events_.push_back({name, expired, clock_->Now()});
    };
  }
  Event Expired(const std::string& name, std::int64_t at) {
    return {name, true, Micros(at)};
  }
  Event Cancelled(const std::string& name, std::int64_t at) {
    return {name, false, Micros(at)};
  }

  ManualTimerFactory factory_;
  std::shared_ptr<IClock> clock_ = factory_.CreateSteadyClock();
  std::vector<Event> events_;
};

TEST_F(ManualTimerFactoryTest, ADeadlineFiresWhenReachedAndNotAMicrosecondBefore) {
  const auto timer = factory_.CreateSteadyDeadlineTimer();
  StartAt(*timer, 100, "a");
  factory_.Advance(Duration(99));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(factory_.Pending(), 1U);
  factory_.Advance(Duration(1));
  EXPECT_EQ(events_, std::vector<Event>{Expired("a", 100)});
  EXPECT_EQ(factory_.Pending(), 0U);
  factory_.Advance(Duration(1'000));
  EXPECT_EQ(events_.size(), 1U);
}

TEST_F(ManualTimerFactoryTest, TimingsFireInDeadlineOrderEachAtItsMoment) {
  const auto first = factory_.CreateSteadyDeadlineTimer();
  const auto second = factory_.CreateSystemDeadlineTimer();
  StartAt(*first, 50, "50");
  StartAt(*second, 10, "10a");
  StartAt(*first, 30, "30a");
  StartAt(*first, 10, "10b");
  StartAt(*second, 20, "20");
  StartAt(*second, 30, "30b");
  factory_.Advance(Duration(100));
  EXPECT_EQ(events_, (std::vector<Event>{
                         Expired("10a", 10), Expired("10b", 10),
                         Expired("20", 20), Expired("30a", 30),
                         Expired("30b", 30), Expired("50", 50)}));
  EXPECT_EQ(clock_->Now(), Micros(100));
}

TEST_F(ManualTimerFactoryTest, HandlersStartAndCancelTimingsWithinOneAdvance) {
  const auto timer = factory_.CreateSteadyDeadlineTimer();
  TimerId* later = StartAt(*timer, 20, "cancelled from a handler");
  timer->Start(
      Micros(10),
      [&] {
        events_.push_back(Expired("starter", clock_->Now().time_since_epoch().count()));
        StartAt(*timer, 15, "started from a handler");
        StartAt(*timer, 40, "beyond this advance");
        EXPECT_TRUE(timer->Cancel(later));
      },
      {});
  factory_.Advance(Duration(30));
  EXPECT_EQ(events_, (std::vector<Event>{
                         Expired("starter", 10),
                         Cancelled("cancelled from a handler", 10),
                         Expired("started from a handler", 15)}));
  EXPECT_EQ(factory_.Pending(), 1U);
}

TEST_F(ManualTimerFactoryTest, DurationsRunFromTheMomentOfStart) {
  const auto timer = factory_.CreateDurationTimer();
  factory_.Advance(Duration(100));
  StartFor(*timer, 25, "25");
  StartFor(*timer, 0, "zero");
  factory_.Advance(Duration::zero());
  EXPECT_EQ(events_, std::vector<Event>{Expired("zero", 100)});
  factory_.Advance(Duration(24));
  EXPECT_EQ(events_.size(), 1U);
  factory_.Advance(Duration(1));
  EXPECT_EQ(events_.back(), Expired("25", 125));
}

TEST_F(ManualTimerFactoryTest, CancelFinishesAPendingTimingOnceAndNothingElse) {
  const auto timer = factory_.CreateSteadyDeadlineTimer();
  const auto other = factory_.CreateSteadyDeadlineTimer();
  TimerId* id = StartAt(*timer, 10, "a");
  TimerId* expiring = StartAt(*timer, 5, "b");
  EXPECT_FALSE(other->Cancel(id));  // not that timer's
  // Nor one of another factory's, whichever it was.
  ManualTimerFactory elsewhere;
  const auto foreign = elsewhere.CreateSteadyDeadlineTimer();
  TimerId* foreign_id = foreign->Start(TimePoint(Duration(10)), {}, {});
  EXPECT_FALSE(timer->Cancel(foreign_id));
  EXPECT_FALSE(foreign->Cancel(id));
  EXPECT_FALSE(timer->Cancel(nullptr));
  int never_given = 0;
  EXPECT_FALSE(timer->Cancel(reinterpret_cast<TimerId*>(&never_given)));
  EXPECT_TRUE(timer->Cancel(id));
  EXPECT_FALSE(timer->Cancel(id));
  factory_.Advance(Duration(20));
  EXPECT_FALSE(timer->Cancel(expiring));  // already finished
  EXPECT_EQ(events_, (std::vector<Event>{Cancelled("a", 0), Expired("b", 5)}));
}

TEST_F(ManualTimerFactoryTest, CancelAllAndDestructionCancelEveryPendingTiming) {
  auto timer = factory_.CreateSteadyDeadlineTimer();
  const auto duration_timer = factory_.CreateDurationTimer();
  StartAt(*timer, 20, "a");
  StartAt(*timer, 10, "b");
  StartFor(*duration_timer, 5, "kept");
  timer->CancelAll();
  EXPECT_EQ(events_, (std::vector<Event>{Cancelled("b", 0), Cancelled("a", 0)}));
  EXPECT_EQ(factory_.Pending(), 1U);

  events_.clear();
  StartAt(*timer, 30, "c");
  timer.reset();
  EXPECT_EQ(events_, std::vector<Event>{Cancelled("c", 0)});
  factory_.Advance(Duration(100));
  EXPECT_EQ(events_.back(), Expired("kept", 5));
}

TEST_F(ManualTimerFactoryTest, AThrowingHandlerLeavesWhatIsStillDuePending) {
  const auto timer = factory_.CreateSteadyDeadlineTimer();
  StartAt(*timer, 10, "first");
  timer->Start(Micros(20), [] { throw std::runtime_error("handler failed"); }, {});
  StartAt(*timer, 30, "third");
  EXPECT_THROW(factory_.Advance(Duration(100)), std::runtime_error);
  EXPECT_EQ(events_, std::vector<Event>{Expired("first", 10)});
  EXPECT_EQ(clock_->Now(), Micros(20));
  EXPECT_EQ(factory_.Pending(), 1U);
  factory_.Advance(Duration(10));
  EXPECT_EQ(events_.back(), Expired("third", 30));
}

TEST_F(ManualTimerFactoryTest, SettingTheClockBackDelaysDeadlines) {
  const auto timer = factory_.CreateSystemDeadlineTimer();
  factory_.Clock()->Set(Micros(200));
  StartAt(*timer, 100, "past");
  StartAt(*timer, 300, "future");
  factory_.Advance(Duration::zero());
  // A deadline already passed fires at the time reached, not back at it.
  EXPECT_EQ(events_, std::vector<Event>{Expired("past", 200)});
  factory_.Clock()->Set(Micros(50));
  factory_.Advance(Duration(249));
  EXPECT_EQ(events_.size(), 1U);
  factory_.Advance(Duration(1));
  EXPECT_EQ(events_.back(), Expired("future", 300));
}

TEST_F(ManualTimerFactoryTest, EveryClockIsTheFactorysAndForeignClocksAreRefused) {
  const std::shared_ptr<IClock> steady = factory_.CreateSteadyClock();
  const std::shared_ptr<ISystemClock> wall = factory_.CreateSystemClock();
  EXPECT_EQ(steady.get(), static_cast<IClock*>(factory_.Clock().get()));
  EXPECT_EQ(static_cast<IClock*>(wall.get()), steady.get());

  const std::shared_ptr<IChronometer> chronometer = factory_.CreateChronometer();
  factory_.Advance(Duration(1'500));
  EXPECT_EQ(chronometer->GetCurrentTimeStamp(), Duration(1'500));
  EXPECT_EQ(chronometer->Now(), Micros(1'500));

  EXPECT_THROW(factory_.CreateDeadlineTimer(std::make_shared<SteadyClock>()),
               std::invalid_argument);
  EXPECT_THROW(factory_.CreateDeadlineTimer(nullptr), std::invalid_argument);
  EXPECT_THROW(factory_.Advance(Duration(-1)), std::invalid_argument);
}

TEST_F(ManualTimerFactoryTest, TimersOutliveTheirFactory) {
  std::shared_ptr<IDeadlineTimer> timer;
  std::shared_ptr<IClock> clock;
  int cancelled = 0;
  {
    ManualTimerFactory factory;
    timer = factory.CreateSteadyDeadlineTimer();
    clock = factory.CreateSteadyClock();
    timer->Start(Micros(10), {}, [&] { ++cancelled; });
  }
  EXPECT_EQ(clock->Now(), TimePoint());
  timer.reset();
  EXPECT_EQ(cancelled, 1);
}

}  // namespace
