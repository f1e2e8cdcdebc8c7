// Timers that fire when the test moves time: deadlines, order, cancelling,
// handlers that start, cancel or throw, all without sleeping.

#include <Lumeth/Time/Testing/ManualTimerFactory.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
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

TEST_F(ManualTimerFactoryTest, TheWallClockJumpsAndTheSteadyClockNeverGoesBack) {
  const auto wall_timer = factory_.CreateSystemDeadlineTimer();
  const auto steady_timer = factory_.CreateSteadyDeadlineTimer();
  const auto duration_timer = factory_.CreateDurationTimer();
  const std::shared_ptr<ISystemClock> wall = factory_.CreateSystemClock();
  std::vector<std::pair<std::string, std::int64_t>> seen;  // name, wall time
  const auto on = [&](const std::string& name) {
    return [&, name] { seen.emplace_back(name, wall->Now().time_since_epoch().count()); };
  };
  wall_timer->Start(Micros(100), on("wall 100"), {});
  wall_timer->Start(Micros(5'000), on("wall 5000"), {});
  steady_timer->Start(Micros(100), on("steady 100"), {});
  duration_timer->Start(Duration(300), on("duration 300"), {});

  // Forward past a wall deadline: due at the next Advance, even of zero.
  factory_.SetWallClock(Micros(1'000));
  EXPECT_EQ(factory_.Clock()->Now(), Micros(0));
  EXPECT_TRUE(seen.empty());
  factory_.Advance(Duration::zero());
  EXPECT_EQ(seen, (decltype(seen){{"wall 100", 1'000}}));

  // Back an hour: the wall timing waits the longer; steady ones keep time.
  factory_.SetWallClock(Micros(1'000) - std::chrono::hours(1));
  EXPECT_THROW(factory_.Clock()->Set(Micros(-1)), std::invalid_argument);
  EXPECT_EQ(factory_.Clock()->Now(), Micros(0));
  factory_.Advance(Duration(300));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].first, "steady 100");
  EXPECT_EQ(seen[2].first, "duration 300");
  factory_.Advance(std::chrono::hours(1));
  EXPECT_EQ(seen.size(), 3u);  // the wall clock is back at 1,300 us
  factory_.Advance(Duration(3'700));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], (std::pair<std::string, std::int64_t>{"wall 5000", 5'000}));
  // Both clocks moved by every Advance alike.
  EXPECT_EQ(factory_.Clock()->Now(), Micros(4'000) + std::chrono::hours(1));
  EXPECT_EQ(factory_.WallClock()->Now(), Micros(5'000));
}

TEST_F(ManualTimerFactoryTest, EveryClockIsTheFactorysAndForeignClocksAreRefused) {
  const std::shared_ptr<IClock> steady = factory_.CreateSteadyClock();
  const std::shared_ptr<ISystemClock> wall = factory_.CreateSystemClock();
  EXPECT_EQ(steady.get(), static_cast<IClock*>(factory_.Clock().get()));
  EXPECT_EQ(static_cast<IClock*>(wall.get()), static_cast<IClock*>(factory_.WallClock().get()));
  EXPECT_NE(static_cast<IClock*>(wall.get()), steady.get());
  EXPECT_EQ(wall->Now(), steady->Now());  // one time line, one start

  const std::shared_ptr<IChronometer> chronometer = factory_.CreateChronometer();
  factory_.SetWallClock(Micros(-7));
  factory_.Advance(Duration(1'500));
  EXPECT_EQ(chronometer->GetCurrentTimeStamp(), Duration(1'500));
  EXPECT_EQ(chronometer->Now(), Micros(1'500));

  EXPECT_THROW(factory_.CreateDeadlineTimer(std::make_shared<SteadyClock>()),
               std::invalid_argument);
  EXPECT_THROW(factory_.CreateDeadlineTimer(nullptr), std::invalid_argument);
  EXPECT_THROW(factory_.Advance(Duration(-1)), std::invalid_argument);
}

// A retry that restarts its timing on every outcome: CancelAll (and the
// destruction) finish what was pending when called and return.
TEST_F(ManualTimerFactoryTest, CancelAllFinishesWhatWasPendingEvenIfHandlersRestart) {
  auto timer = factory_.CreateDurationTimer();
  IDurationTimer* const raw = timer.get();
  int cancelled = 0;
  std::function<void()> retry = [&] {
    ++cancelled;
    raw->Start(Duration(10), {}, retry);
  };
  timer->Start(Duration(10), {}, retry);
  timer->Start(Duration(20), {}, retry);
  timer->CancelAll();
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(factory_.Pending(), 2u);  // the two restarts
  // Destroying the timer cancels the restarts; what their handlers start
  // on the timer being destroyed is dropped without running.
  timer.reset();
  EXPECT_EQ(cancelled, 4);
  EXPECT_EQ(factory_.Pending(), 0u);
}

TEST_F(ManualTimerFactoryTest, AdvanceFromInsideAHandlerIsRefusedAndChangesNothing) {
  const auto timer = factory_.CreateDurationTimer();
  std::string what;
  timer->Start(Duration(10), [&] {
    try {
      factory_.Advance(Duration(5));
    } catch (const std::logic_error& error) {
      what = error.what();
    }
  }, {});
  timer->Start(Duration(20), Recorder("later", true), {});
  TimerId* cancelled = timer->Start(Duration(30), {}, [&] {
    EXPECT_THROW(factory_.Advance(Duration::zero()), std::logic_error);
  });
  factory_.Advance(Duration(10));
  EXPECT_NE(what.find("inside a handler"), std::string::npos) << what;
  EXPECT_EQ(clock_->Now(), Micros(10));
  EXPECT_EQ(factory_.Pending(), 2u);
  EXPECT_TRUE(timer->Cancel(cancelled));
  factory_.Advance(Duration(10));
  EXPECT_EQ(events_, std::vector<Event>{Expired("later", 20)});
  // Another factory's handler may move this one's time.
  ManualTimerFactory other;
  const auto others = other.CreateDurationTimer();
  others->Start(Duration::zero(), [&] { factory_.Advance(Duration(1)); }, {});
  other.Advance(Duration::zero());
  EXPECT_EQ(clock_->Now(), Micros(21));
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

// A handler may destroy the timer it belongs to, from Advance and from
// inside Cancel alike, also once the factory is gone.
TEST(ManualTimerLifetimeTest, AHandlerMayDestroyItsOwnTimer) {
  auto factory = std::make_unique<ManualTimerFactory>();
  std::shared_ptr<IDurationTimer> timer = factory->CreateDurationTimer();
  int cancelled = 0;
  timer->Start(Duration(20), {}, [&] { ++cancelled; });
  timer->Start(Duration(10), [&] { timer.reset(); }, {});
  factory->Advance(Duration(10));
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(cancelled, 1);

  timer = factory->CreateDurationTimer();
  TimerId* id = timer->Start(Duration(10), {}, [&] { timer.reset(); });
  factory.reset();
  IDurationTimer* const raw = timer.get();
  EXPECT_TRUE(raw->Cancel(id));
  EXPECT_EQ(timer, nullptr);
}

// Cancellations delivered as an event loop delivers them.
class DeferredCancelTest : public ManualTimerFactoryTest {
 protected:
  ManualTimerFactory deferred_{TimePoint(), Testing::CancelDelivery::Deferred};
};

TEST_F(DeferredCancelTest, CancelledHandlersRunAtTheNextAdvanceInOrderBeforeExpiries) {
  clock_ = deferred_.CreateSteadyClock();
  auto timer = deferred_.CreateSteadyDeadlineTimer();
  TimerId* a = StartAt(*timer, 50, "a");
  TimerId* b = StartAt(*timer, 40, "b");
  StartAt(*timer, 5, "due");
  StartAt(*timer, 30, "c");
  StartAt(*timer, 20, "d");
  EXPECT_TRUE(timer->Cancel(a));
  EXPECT_FALSE(timer->Cancel(a));  // claimed at once
  EXPECT_TRUE(timer->Cancel(b));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(deferred_.Pending(), 5u);
  deferred_.Advance(Duration(10));
  EXPECT_EQ(events_, (std::vector<Event>{Cancelled("a", 0), Cancelled("b", 0), Expired("due", 5)}));
  // CancelAll claims in deadline order, and so does the destruction.
  events_.clear();
  StartAt(*timer, 25, "e");
  timer->CancelAll();
  timer.reset();
  EXPECT_TRUE(events_.empty());
  deferred_.Advance(Duration::zero());
  EXPECT_EQ(events_, (std::vector<Event>{Cancelled("d", 10), Cancelled("e", 10),
                                         Cancelled("c", 10)}));
  EXPECT_EQ(deferred_.Pending(), 0u);
}

// What the deferred delivery catches: an object that cancels its timing as
// it is destroyed, with a callback that captures `this`. On a loop the
// callback runs after the object is gone (a use-after-free); immediate
// delivery hides that, deferred delivery shows it.
class Session {
 public:
  Session(Factory& factory, std::shared_ptr<bool> alive)
      : m_timer(factory.CreateDurationTimer()), m_alive(std::move(alive)) {
    *m_alive = true;
    // The test's stand-in for `[this] { OnTimeout(); }`: it reads whether
    // the object it points at still lives, where real code would touch it.
    m_timeout = m_timer->Start(Duration(100), {}, [alive = m_alive, this] {
      m_calls_into_destroyed = !*alive;
      (void)this;
    });
  }
  ~Session() {
    m_timer->Cancel(m_timeout);
    *m_alive = false;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  static bool m_calls_into_destroyed;

 private:
  std::shared_ptr<IDurationTimer> m_timer;
  std::shared_ptr<bool> m_alive;
  TimerId* m_timeout = nullptr;
};
bool Session::m_calls_into_destroyed = false;

TEST_F(DeferredCancelTest, ACallbackIntoADestroyedObjectShowsAsOnALoop) {
  for (const auto delivery : {Testing::CancelDelivery::Immediate, Testing::CancelDelivery::Deferred}) {
    ManualTimerFactory factory(TimePoint(), delivery);
    Session::m_calls_into_destroyed = false;
    auto alive = std::make_shared<bool>(false);
    { Session session(factory, alive); }
    factory.Advance(Duration::zero());
    EXPECT_EQ(Session::m_calls_into_destroyed, delivery == Testing::CancelDelivery::Deferred);
  }
}

}  // namespace
