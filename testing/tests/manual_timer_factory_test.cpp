// Timers that fire when the test moves time: deadlines, order, cancelling,
// handlers that start, cancel or throw, all without sleeping.

#include <Lumeth/Time/Testing/ManualTimerFactory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Lumeth::Time;
using Lumeth::Time::Testing::ManualClock;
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
  TimerId* StartAt(IDeadlineTimer& timer, std::int64_t deadline, const std::string& name) {
    return timer.Start(Micros(deadline), Recorder(name, true), Recorder(name, false));
  }
  TimerId* StartFor(IDurationTimer& timer, std::int64_t duration, const std::string& name) {
    return timer.Start(Duration(duration), Recorder(name, true), Recorder(name, false));
  }
  Callback Recorder(const std::string& name, bool expired) {
    return [this, name, expired] { events_.push_back({name, expired, clock_->Now()}); };
  }
  Event Expired(const std::string& name, std::int64_t at) { return {name, true, Micros(at)}; }
  Event Cancelled(const std::string& name, std::int64_t at) { return {name, false, Micros(at)}; }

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
  EXPECT_EQ(events_,
            (std::vector<Event>{Expired("10a", 10), Expired("10b", 10), Expired("20", 20),
                                Expired("30a", 30), Expired("30b", 30), Expired("50", 50)}));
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
  EXPECT_EQ(events_, (std::vector<Event>{Expired("starter", 10),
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
  // Nor does assigning an earlier clock to it set it back, where any other
  // ManualClock takes the reading.
  *factory_.Clock() = ManualClock(Micros(-1));
  EXPECT_EQ(factory_.Clock()->Now(), Micros(0));
  ManualClock wall_copy(Micros(7));
  wall_copy = ManualClock(Micros(-1));
  EXPECT_EQ(wall_copy.Now(), Micros(-1));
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

// A deadline more than the range of Duration away from its clock's reading
// is beyond any one Advance: it fires only once its clock gets there.
TEST(ManualTimeRangeTest, ADeadlineFartherThanTheRangeOfDurationWaitsForItsClock) {
  const struct {
    const char* name;
    std::int64_t steady, wall;
    bool on_wall;
  } kCases[] = {
      {"wall clock at the start of the range", 0, std::numeric_limits<std::int64_t>::min(),
       true},
      {"wall clock just below zero", 0, -1, true},
      {"steady clock at the start of the range", std::numeric_limits<std::int64_t>::min() + 5, 0,
       false},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    ManualTimerFactory factory(Micros(row.steady), Micros(row.wall),
                               Testing::CancelDelivery::Immediate);
    const auto timer =
        row.on_wall ? factory.CreateSystemDeadlineTimer() : factory.CreateSteadyDeadlineTimer();
    const std::shared_ptr<IClock> clock =
        row.on_wall ? std::shared_ptr<IClock>(factory.WallClock()) : factory.CreateSteadyClock();
    std::vector<std::int64_t> fired_at;
    timer->Start(TimePoint::max(),
                 [&] { fired_at.push_back(clock->Now().time_since_epoch().count()); }, {});
    factory.Advance(Duration::max());
    EXPECT_TRUE(fired_at.empty()) << "fired with its clock at " << fired_at.front();
    EXPECT_EQ(factory.Pending(), 1u);
    // Once its clock gets there, it fires.
    if (row.on_wall) {
      factory.SetWallClock(TimePoint::max());
      factory.Advance(Duration::zero());
    } else {
      factory.Advance(Duration::max());
    }
    EXPECT_EQ(fired_at, std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max()});
  }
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
  timer->Start(
      Duration(10),
      [&] {
    try {
      factory_.Advance(Duration(5));
    } catch (const std::logic_error& error) {
      what = error.what();
    }
      },
      {});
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

// The timing pending when the factory went is destroyed with it, unrun, as
// an event loop's destruction destroys its handlers: the timer's later
// destruction runs nothing.
TEST_F(ManualTimerFactoryTest, TimersOutliveTheirFactory) {
  std::shared_ptr<IDeadlineTimer> timer;
  std::shared_ptr<IClock> clock;
  int cancelled = 0;
  {
    ManualTimerFactory factory;
    timer = factory.CreateSteadyDeadlineTimer();
    clock = factory.CreateSteadyClock();
    factory.Advance(Duration(3));
    timer->Start(Micros(10), {}, [&] { ++cancelled; });
  }
  EXPECT_EQ(clock->Now(), Micros(3));
  timer.reset();
  EXPECT_EQ(cancelled, 0);
}

// A handler may destroy the timer it belongs to, from Advance and from
// inside Cancel alike; once the factory is gone, nothing of it runs.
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
  IDurationTimer* raw = timer.get();
  EXPECT_TRUE(raw->Cancel(id));
  EXPECT_EQ(timer, nullptr);

  timer = factory->CreateDurationTimer();
  id = timer->Start(Duration(10), {}, [&] { timer.reset(); });
  factory.reset();
  raw = timer.get();
  EXPECT_FALSE(raw->Cancel(id));
  EXPECT_NE(timer, nullptr);
}

// Durations in the refusals of Advance and AdvanceUntilIdle are written as
// FormatDuration writes them.
TEST(ManualTimerOptionsTest, ARefusalToMoveTimeBackShowsTheDuration) {
  ManualTimerFactory factory;
  const struct {
    std::function<void()> move;
    const char* text;
  } kCases[] = {
      {[&] { factory.Advance(std::chrono::seconds(-90)); }, "(by -1m30s)"},
      {[&] { factory.AdvanceUntilIdle(Duration(-1)); }, "(limit -1us)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      c.move();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    }
  }
}

// A delivery that is neither enumerator is refused by every constructor
// that takes one, naming it.
TEST(ManualTimerOptionsTest, AnInvalidDeliveryIsRefusedNamingIt) {
  using Testing::CancelDelivery;
  const std::function<void(CancelDelivery)> kMakers[] = {
      [](CancelDelivery delivery) { ManualTimerFactory factory(delivery); },
      [](CancelDelivery delivery) { ManualTimerFactory factory(TimePoint(), delivery); },
      [](CancelDelivery delivery) {
    ManualTimerFactory factory(TimePoint(), TimePoint(), delivery);
      },
  };
  for (const auto& make : kMakers) {
    for (const int value : {2, -1, 1000}) {
      SCOPED_TRACE(value);
      try {
        make(static_cast<CancelDelivery>(value));
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find("delivery"), std::string::npos) << what;
        EXPECT_NE(what.find("not " + std::to_string(value)), std::string::npos) << what;
      }
    }
    EXPECT_NO_THROW(make(CancelDelivery::Deferred));
  }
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
  EXPECT_EQ(events_,
            (std::vector<Event>{Cancelled("a", 0), Cancelled("b", 0), Expired("due", 5)}));
  // CancelAll claims in deadline order, and so does the destruction.
  events_.clear();
  StartAt(*timer, 25, "e");
  timer->CancelAll();
  timer.reset();
  EXPECT_TRUE(events_.empty());
  deferred_.Advance(Duration::zero());
  EXPECT_EQ(events_,
            (std::vector<Event>{Cancelled("d", 10), Cancelled("e", 10), Cancelled("c", 10)}));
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
  for (const auto delivery :
       {Testing::CancelDelivery::Immediate, Testing::CancelDelivery::Deferred}) {
    ManualTimerFactory factory(TimePoint(), delivery);
    Session::m_calls_into_destroyed = false;
    auto alive = std::make_shared<bool>(false);
    { Session session(factory, alive); }
    factory.Advance(Duration::zero());
    EXPECT_EQ(Session::m_calls_into_destroyed, delivery == Testing::CancelDelivery::Deferred);
  }
}

// --- Faults of re-entrancy, teardown and threads ----------------------------

// Another factory's handler may move this one's time, but not while one of
// this factory's handlers is running further up the same thread: A's
// handler advances B, whose handler would advance A inside A's handler.
TEST_F(ManualTimerFactoryTest, AdvanceThroughAnotherFactorysHandlerIsRefusedToo) {
  for (const auto delivery :
       {Testing::CancelDelivery::Immediate, Testing::CancelDelivery::Deferred}) {
    SCOPED_TRACE(delivery == Testing::CancelDelivery::Immediate ? "immediate" : "deferred");
    ManualTimerFactory a(TimePoint(), delivery);
    ManualTimerFactory b(TimePoint(), delivery);
    const auto a_timer = a.CreateDurationTimer();
    const auto b_timer = b.CreateDurationTimer();
    std::vector<std::string> refused;
    const auto advance_a = [&] {
      try {
        a.Advance(Duration(5));
      } catch (const std::logic_error& error) {
        refused.push_back(error.what());
      }
    };
    // Through an expiry of B, and through a cancellation of B that A's
    // handler makes.
    b_timer->Start(Duration::zero(), advance_a, {});
    TimerId* b_cancelled = b_timer->Start(Duration(100), {}, advance_a);
    int later = 0;
    a_timer->Start(
        Duration(10),
        [&] {
      b_timer->Cancel(b_cancelled);
      b.Advance(Duration::zero());
        },
        {});
    a_timer->Start(Duration(12), [&] { ++later; }, {});
    a.Advance(Duration(10));
    ASSERT_EQ(refused.size(), 2u);
    for (const auto& what : refused)
      EXPECT_NE(what.find("inside a handler"), std::string::npos) << what;
    EXPECT_EQ(a.Clock()->Now(), Micros(10));
    EXPECT_EQ(later, 0);
    EXPECT_EQ(a.Pending(), 1u);
  }
}

// SetWallClock, and the steady clock's own Advance, from another thread
// while Advance moves both clocks: nothing set is lost, and Advance never
// fails for it.
TEST(ManualTimeThreadsTest, AdvanceNeverUndoesAConcurrentSetOfEitherClock) {
  ManualTimerFactory factory;
  const auto wall = factory.WallClock();
  const auto steady = factory.Clock();
  std::atomic<bool> done{false};
  std::atomic<int> failed_advances{0};
  std::thread advancer([&] {
    while (!done.load()) {
      try {
        factory.Advance(Duration(1));
      } catch (const std::exception&) {
        failed_advances.fetch_add(1);
      }
    }
  });
  int lost = 0;
  TimePoint last_set;
  for (std::int64_t i = 1; i <= 200'000; ++i) {
    // Advance only adds to what was set: a reading below it is a lost set.
    if (wall->Now() < last_set) ++lost;
    last_set = Micros(i * 1'000'000'000);
    factory.SetWallClock(last_set);
    if (wall->Now() < last_set) ++lost;
    steady->Advance(Duration(1));
  }
  done.store(true);
  advancer.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(failed_advances.load(), 0);
}

// What a handler owns, observed from outside: destroyed with the handler.
struct Owned {};

// Destroying the factory destroys every handler that has not run, pending
// timings and undelivered cancellations alike, without running it, as an
// event loop's destruction does: a handler that owns its own timer (a
// connection owning its timeout) is freed then, not leaked in a cycle.
// A timer that outlives the factory then runs nothing.
TEST(ManualTimerLifetimeTest, DestroyingTheFactoryDestroysWhatHasNotRunWithoutRunningIt) {
  for (const auto delivery :
       {Testing::CancelDelivery::Immediate, Testing::CancelDelivery::Deferred}) {
    SCOPED_TRACE(delivery == Testing::CancelDelivery::Immediate ? "immediate" : "deferred");
    int ran = 0;
    std::weak_ptr<Owned> owned_by_pending;
    std::weak_ptr<Owned> owned_by_cancelled;
    std::weak_ptr<IDurationTimer> owning_timer;
    std::shared_ptr<IDeadlineTimer> held;
    TimerId* held_id = nullptr;
    {
      ManualTimerFactory factory(TimePoint(), delivery);
      // A timer owned only by its own handlers.
      auto timer = factory.CreateDurationTimer();
      owning_timer = timer;
      auto owned = std::make_shared<Owned>();
      owned_by_pending = owned;
      timer->Start(
          Duration(10), [&ran, timer, owned] { ++ran; }, [&ran, timer, owned] { ++ran; });
      auto cancelled = std::make_shared<Owned>();
      owned_by_cancelled = cancelled;
      TimerId* id = timer->Start(Duration(20), {}, [&ran, timer, cancelled] { ++ran; });
      const int ran_before = ran;
      EXPECT_TRUE(timer->Cancel(id));
      if (delivery == Testing::CancelDelivery::Immediate) {
        EXPECT_EQ(ran, ran_before + 1);
        --ran;
      }
      timer.reset();
      owned.reset();
      cancelled.reset();
      // A timer the test keeps.
      held = factory.CreateSteadyDeadlineTimer();
      held_id = held->Start(
          Micros(5), [&ran] { ++ran; }, [&ran] { ++ran; });
      EXPECT_EQ(factory.Pending(), delivery == Testing::CancelDelivery::Deferred ? 3u : 2u);
    }
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(owned_by_pending.expired());
    EXPECT_TRUE(owned_by_cancelled.expired());
    EXPECT_TRUE(owning_timer.expired());
    // The held timer's timing is gone: nothing to cancel, nothing to run.
    EXPECT_FALSE(held->Cancel(held_id));
    held->CancelAll();
    // Starting on it keeps nothing: the handler is destroyed unrun before
    // Start returns, and its id is refused.
    auto started = std::make_shared<Owned>();
    std::weak_ptr<Owned> owned_by_started = started;
    TimerId* late = held->Start(Micros(1), [&ran, started] { ++ran; }, {});
    started.reset();
    EXPECT_TRUE(owned_by_started.expired());
    EXPECT_NE(late, nullptr);
    EXPECT_NE(late, held_id);
    EXPECT_FALSE(held->Cancel(late));
    held.reset();
    EXPECT_EQ(ran, 0);
  }
}

// The handlers destroyed with the factory may own objects whose
// destructors call into the timers: start, cancel, destroy a timer.
TEST(ManualTimerLifetimeTest, HandlersDestroyedWithTheFactoryMayCallTheirTimers) {
  struct CallsBack {
    std::shared_ptr<IDurationTimer> own;
    std::shared_ptr<IDurationTimer> other;
    TimerId* other_id = nullptr;
    int* ran = nullptr;
    ~CallsBack() {
      own->Start(
          Duration::zero(), [ran = ran] { ++*ran; }, [ran = ran] { ++*ran; });
      EXPECT_FALSE(other->Cancel(other_id));
      other->CancelAll();
      other.reset();  // the last share: destroys that timer here
      own->CancelAll();
    }
  };
  for (const auto delivery :
       {Testing::CancelDelivery::Immediate, Testing::CancelDelivery::Deferred}) {
    SCOPED_TRACE(delivery == Testing::CancelDelivery::Immediate ? "immediate" : "deferred");
    int ran = 0;
    std::shared_ptr<IDurationTimer> own;
    {
      ManualTimerFactory factory(TimePoint(), delivery);
      own = factory.CreateDurationTimer();
      auto other = factory.CreateDurationTimer();
      TimerId* other_id = other->Start(
          Duration(5), [&ran] { ++ran; }, [&ran] { ++ran; });
      auto calls_back = std::make_shared<CallsBack>();
      calls_back->own = own;
      calls_back->other = std::move(other);
      calls_back->other_id = other_id;
      calls_back->ran = &ran;
      own->Start(Duration(10), [&ran, calls_back] { ++ran; }, {});
    }
    EXPECT_EQ(ran, 0);
    own.reset();
    EXPECT_EQ(ran, 0);
  }
}

// A handler may destroy the factory: Advance returns once the handler has,
// and what was still due never runs.
TEST(ManualTimerLifetimeTest, AHandlerMayDestroyTheFactory) {
  for (const bool keep_timer : {true, false}) {
    SCOPED_TRACE(keep_timer ? "the test keeps the timer" : "only the handlers own the timer");
    auto factory =
        std::make_unique<ManualTimerFactory>(TimePoint(), Testing::CancelDelivery::Deferred);
    ManualTimerFactory* const raw = factory.get();
    std::shared_ptr<IDurationTimer> timer = factory->CreateDurationTimer();
    int ran = 0;
    TimerId* doomed = timer->Start(Duration(50), {}, [&ran] { ++ran; });
    timer->Start(Duration(10), [&factory, timer] { factory.reset(); }, {});
    timer->Start(Duration(10), [&ran, timer] { ++ran; }, {});
    timer->Start(Duration(20), [&ran, timer] { ++ran; }, {});
    EXPECT_TRUE(timer->Cancel(doomed));
    // The deferred cancellation runs first, then the destroying handler.
    if (!keep_timer) timer.reset();
    raw->Advance(Duration(30));
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(ran, 1);
  }
}

// A retry with no delay re-arms for the very moment it runs at: without a
// limit Advance would never return.
TEST_F(ManualTimerFactoryTest, HandlersThatReArmForTheSameMomentStopAdvanceAtTheLimit) {
  for (const auto delivery :
       {Testing::CancelDelivery::Immediate, Testing::CancelDelivery::Deferred}) {
    SCOPED_TRACE(delivery == Testing::CancelDelivery::Immediate ? "immediate" : "deferred");
    ManualTimerFactory factory(TimePoint(), delivery);
    const auto timer = factory.CreateDurationTimer();
    const auto clock = factory.Clock();
    std::size_t runs = 0;
    bool rearm = true;
    std::function<void()> retry = [&] {
      ++runs;
      if (!rearm) return;
      if (delivery == Testing::CancelDelivery::Immediate) {
        timer->Start(Duration::zero(), retry, {});
      } else {
        // Cancelled at once, delivered at the same moment: the loop of a
        // retry that gives up and starts over.
        timer->Cancel(timer->Start(Duration(1'000), {}, retry));
      }
    };
    timer->Start(Duration(5), retry, {});
    int later = 0;
    timer->Start(Duration(10), [&] { ++later; }, {});
    try {
      factory.Advance(Duration(100));
      FAIL() << "Advance returned";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("without time moving"), std::string::npos)
          << error.what();
    }
    // The first run, then the limit of runs started at that very moment.
    EXPECT_EQ(runs, 1 + ManualTimerFactory::kMaxRunsWithoutTimeMoving);
    EXPECT_EQ(clock->Now(), Micros(5));
    EXPECT_EQ(later, 0);
    EXPECT_EQ(factory.Pending(), 2u);
    // Usable: the next Advance counts afresh.
    rearm = false;
    factory.Advance(Duration(100));
    EXPECT_EQ(runs, 2 + ManualTimerFactory::kMaxRunsWithoutTimeMoving);
    EXPECT_EQ(later, 1);
    EXPECT_EQ(clock->Now(), Micros(105));
  }
  // What was pending when time got there runs however much it is.
  const auto timer = factory_.CreateDurationTimer();
  std::size_t runs = 0;
  for (std::size_t i = 0; i <= ManualTimerFactory::kMaxRunsWithoutTimeMoving; ++i) {
    timer->Start(Duration(1), [&runs] { ++runs; }, {});
  }
  factory_.Advance(Duration(1));
  EXPECT_EQ(runs, ManualTimerFactory::kMaxRunsWithoutTimeMoving + 1);
}

// --- Clocks that drive themselves ---------------------------------------------

// The wall clock may start elsewhere than the steady one: each timer keeps
// to its own clock, and so does what reads them.
TEST(ManualTimerDrivingTest, TheWallClockStartsWhereTold) {
  const TimePoint steady_start = Micros(1'000);
  const TimePoint wall_start = Micros(1'766'000'000'000'000);  // a date in 2025
  ManualTimerFactory factory(steady_start, wall_start, Testing::CancelDelivery::Deferred);
  EXPECT_EQ(factory.Clock()->Now(), steady_start);
  EXPECT_EQ(factory.WallClock()->Now(), wall_start);
  const auto chronometer = factory.CreateChronometer();
  const auto steady_timer = factory.CreateSteadyDeadlineTimer();
  const auto wall_timer = factory.CreateSystemDeadlineTimer();
  std::vector<std::string> fired;
  steady_timer->Start(steady_start + Duration(10), [&] { fired.push_back("steady"); }, {});
  wall_timer->Start(wall_start + Duration(20), [&] { fired.push_back("wall"); }, {});
  // A deadline read on the wrong clock: long passed on the wall clock.
  TimerId* wrong =
      steady_timer->Start(wall_start, {}, [&] { fired.push_back("wrong cancelled"); });
  factory.Advance(Duration(20));
  EXPECT_EQ(fired, (std::vector<std::string>{"steady", "wall"}));
  EXPECT_EQ(chronometer->GetCurrentTimeStamp(), Duration(20));
  EXPECT_EQ(chronometer->Now(), steady_start + Duration(20));
  EXPECT_EQ(factory.WallClock()->Now(), wall_start + Duration(20));
  // Deferred, as the constructor said.
  EXPECT_TRUE(steady_timer->Cancel(wrong));
  EXPECT_EQ(fired.size(), 2u);
  factory.Advance(Duration::zero());
  EXPECT_EQ(fired.back(), "wrong cancelled");

  ManualTimerFactory deferred(Testing::CancelDelivery::Deferred);
  EXPECT_EQ(deferred.Clock()->Now(), TimePoint());
  EXPECT_EQ(deferred.WallClock()->Now(), TimePoint());
  const auto timer = deferred.CreateDurationTimer();
  int cancelled = 0;
  EXPECT_TRUE(timer->Cancel(timer->Start(Duration(5), {}, [&] { ++cancelled; })));
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(deferred.Pending(), 1u);
}

// Clocks at opposite ends of the range: a wall deadline more than
// TimePoint::max() microseconds ahead of the wall clock is never taken as
// reached, however far the steady clock moves, and is told apart from a
// steady deadline nearly as far.
TEST(ManualTimerDrivingTest, WallDeadlinesAcrossTheWholeRangeAreNeverReachedEarly) {
  const struct {
    const char* name;
    TimePoint steady_start;
    std::optional<TimePoint> steady_deadline;
    bool to_next;  // AdvanceToNext, else Advance(Duration::max())
    bool moved;    // AdvanceToNext's result
  } kCases[] = {
      {"Advance, steady clock at 0", Micros(0), std::nullopt, false, false},
      {"Advance, steady clock below 0", Micros(-100), std::nullopt, false, false},
      {"AdvanceToNext, steady clock at 0", Micros(0), std::nullopt, true, false},
      {"AdvanceToNext, steady clock below 0", Micros(-100), std::nullopt, true, false},
      // Further ahead than TimePoint::max() too, and nearer than the wall
      // deadline: it alone falls due.
      {"AdvanceToNext, a steady deadline nearer", Micros(-100), TimePoint::max() - Duration(50),
       true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualTimerFactory factory(c.steady_start, TimePoint::min(),
                               Testing::CancelDelivery::Immediate);
    const auto wall = factory.WallClock();
    const auto wall_timer = factory.CreateSystemDeadlineTimer();
    const auto steady_timer = factory.CreateSteadyDeadlineTimer();
    std::vector<std::int64_t> fired_at_wall;
    wall_timer->Start(TimePoint::max(),
                      [&] { fired_at_wall.push_back(wall->Now().time_since_epoch().count()); },
                      {});
    int steady_fired = 0;
    if (c.steady_deadline) steady_timer->Start(*c.steady_deadline, [&] { ++steady_fired; }, {});
    if (c.to_next) {
      EXPECT_EQ(factory.AdvanceToNext(), c.moved);
      if (!c.moved) {
        EXPECT_EQ(factory.Clock()->Now(), c.steady_start);
      }
    } else {
      factory.Advance(Duration::max());
    }
    EXPECT_EQ(fired_at_wall, std::vector<std::int64_t>{});
    EXPECT_EQ(steady_fired, c.moved ? 1 : 0);
    EXPECT_EQ(factory.Pending(), 1u);
  }
}

TEST_F(ManualTimerFactoryTest, AdvanceToNextMovesToTheEarliestDeadlineOfEitherClock) {
  EXPECT_FALSE(factory_.AdvanceToNext());
  EXPECT_EQ(clock_->Now(), Micros(0));

  const auto steady_timer = factory_.CreateSteadyDeadlineTimer();
  const auto wall_timer = factory_.CreateSystemDeadlineTimer();
  const auto duration_timer = factory_.CreateDurationTimer();
  factory_.SetWallClock(Micros(1'000));
  StartAt(*steady_timer, 30, "steady 30");
  StartAt(*wall_timer, 1'020, "wall 1020");  // 20 us away on the wall clock
  StartFor(*duration_timer, 20, "duration 20");
  StartAt(*steady_timer, 50, "steady 50");
  // Same moment: started earlier, fires first; one started by a handler
  // for that moment fires within the call, a later one waits.
  duration_timer->Start(
      Duration(50),
      [&] {
    events_.push_back(Expired("starter", clock_->Now().time_since_epoch().count()));
    StartFor(*duration_timer, 0, "started for now");
    StartFor(*duration_timer, 1, "started for later");
      },
      {});

  const struct {
    std::vector<Event> fired;
    std::int64_t now;
  } kSteps[] = {
      {{Expired("wall 1020", 20), Expired("duration 20", 20)}, 20},
      {{Expired("steady 30", 30)}, 30},
      {{Expired("steady 50", 50), Expired("starter", 50), Expired("started for now", 50)}, 50},
      {{Expired("started for later", 51)}, 51},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.now);
    events_.clear();
    EXPECT_TRUE(factory_.AdvanceToNext());
    EXPECT_EQ(events_, step.fired);
    EXPECT_EQ(clock_->Now(), Micros(step.now));
  }
  EXPECT_FALSE(factory_.AdvanceToNext());
  EXPECT_EQ(clock_->Now(), Micros(51));

  // A wall deadline set past fires where time is; a deadline at the end of
  // the range is reached.
  events_.clear();
  StartAt(*wall_timer, 2'000, "wall passed");
  factory_.SetWallClock(Micros(5'000));
  EXPECT_TRUE(factory_.AdvanceToNext());
  EXPECT_EQ(events_, std::vector<Event>{Expired("wall passed", 51)});
  steady_timer->Start(TimePoint::max(), Recorder("end", true), {});
  EXPECT_TRUE(factory_.AdvanceToNext());
  EXPECT_EQ(events_.back(), (Event{"end", true, TimePoint::max()}));
  EXPECT_EQ(factory_.Pending(), 0u);

  // With the steady clock at the end, a wall deadline ahead never falls
  // due by moving time: false, and nothing changes.
  factory_.SetWallClock(Micros(0));
  wall_timer->Start(Micros(10), Recorder("out of reach", true), {});
  EXPECT_FALSE(factory_.AdvanceToNext());
  EXPECT_EQ(factory_.WallClock()->Now(), Micros(0));
  EXPECT_EQ(factory_.Pending(), 1u);
}

TEST_F(DeferredCancelTest, AdvanceToNextDeliversWaitingCancellationsWhereTimeIs) {
  clock_ = deferred_.CreateSteadyClock();
  const auto timer = deferred_.CreateDurationTimer();
  TimerId* id = StartFor(*timer, 10, "a");
  EXPECT_TRUE(timer->Cancel(id));
  EXPECT_TRUE(deferred_.AdvanceToNext());
  EXPECT_EQ(events_, std::vector<Event>{Cancelled("a", 0)});
  EXPECT_FALSE(deferred_.AdvanceToNext());
  // With a timing pending too: the cancellation first, then the expiry.
  events_.clear();
  StartFor(*timer, 40, "b");
  EXPECT_TRUE(timer->Cancel(StartFor(*timer, 5, "c")));
  EXPECT_TRUE(deferred_.AdvanceToNext());
  EXPECT_EQ(events_, (std::vector<Event>{Cancelled("c", 0), Expired("b", 40)}));
}

TEST_F(ManualTimerFactoryTest, AdvanceUntilIdleRunsUntilNothingIsPendingOrTheLimit) {
  EXPECT_EQ(factory_.AdvanceUntilIdle(std::chrono::hours(1)), 0u);
  EXPECT_EQ(clock_->Now(), Micros(0));

  // A retry that gives up after three attempts, each handler counted, the
  // Cancelled one that a handler makes included.
  const auto timer = factory_.CreateDurationTimer();
  int attempts = 0;
  std::function<void()> attempt = [&] {
    if (++attempts < 3) timer->Start(Duration(100), attempt, {});
  };
  timer->Start(Duration(100), attempt, {});
  TimerId* guard = StartFor(*timer, 10'000, "guard");
  timer->Start(Duration(250), [&] { timer->Cancel(guard); }, {});
  EXPECT_EQ(factory_.AdvanceUntilIdle(std::chrono::hours(1)), 5u);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(events_, std::vector<Event>{Cancelled("guard", 250)});
  EXPECT_EQ(clock_->Now(), Micros(300));  // where the last handler ran
  EXPECT_EQ(factory_.Pending(), 0u);

  // A tick that never stops runs until the limit, and time reaches it.
  std::size_t ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    timer->Start(Duration(100), tick, {});
  };
  timer->Start(Duration(100), tick, {});
  EXPECT_EQ(factory_.AdvanceUntilIdle(Duration(1'050)), 10u);
  EXPECT_EQ(ticks, 10u);
  EXPECT_EQ(clock_->Now(), Micros(1'350));
  EXPECT_EQ(factory_.Pending(), 1u);
  timer->CancelAll();

  // At the end of the range the limit saturates.
  timer->Start(Duration::max(), Recorder("end", true), {});
  EXPECT_EQ(factory_.AdvanceUntilIdle(Duration::max()), 1u);
  EXPECT_EQ(clock_->Now(), TimePoint::max());

  EXPECT_THROW(factory_.AdvanceUntilIdle(Duration(-1)), std::invalid_argument);
}

TEST_F(ManualTimerFactoryTest, EveryWayOfMovingTimeIsRefusedInsideAHandler) {
  const auto timer = factory_.CreateDurationTimer();
  std::vector<std::string> refused;
  const auto attempt = [&](const std::function<void()>& move) {
    try {
      move();
    } catch (const std::logic_error& error) {
      refused.push_back(error.what());
    }
  };
  timer->Start(
      Duration(10),
      [&] {
    attempt([&] { factory_.AdvanceToNext(); });
    attempt([&] { factory_.AdvanceUntilIdle(Duration(100)); });
      },
      {});
  StartFor(*timer, 20, "later");
  EXPECT_EQ(factory_.AdvanceUntilIdle(Duration(10)), 1u);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("AdvanceToNext"), std::string::npos) << refused[0];
  EXPECT_NE(refused[1].find("AdvanceUntilIdle"), std::string::npos) << refused[1];
  EXPECT_EQ(clock_->Now(), Micros(10));
  EXPECT_TRUE(events_.empty());
}

}  // namespace
