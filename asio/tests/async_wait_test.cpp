// AsyncWait with each completion token, on the Asio timers, on manual time
// and on a timer module that finishes a timing inside Start: outcomes,
// where the completion runs, cancellation through a slot and through a stop
// token, and handlers destroyed without running.

#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NetUnderTest.h"

#if defined(NET_HAS_CANCELLATION)
#if defined(LUMETH_TIME_TEST_BOOST_ASIO)
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#else
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#endif
#endif

#if defined(NET_HAS_CO_AWAIT)
#if defined(LUMETH_TIME_TEST_BOOST_ASIO)
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#else
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#endif
#endif

#if defined(NET_HAS_EXPERIMENTAL_TOKENS)
#if defined(LUMETH_TIME_TEST_BOOST_ASIO)
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/deferred.hpp>
#if defined(NET_HAS_CO_AWAIT)
#include <boost/asio/experimental/awaitable_operators.hpp>
#endif
#else
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#if defined(NET_HAS_CO_AWAIT)
#include <asio/experimental/awaitable_operators.hpp>
#endif
#endif
#endif

namespace {

using namespace Lumeth::Time;
using namespace std::chrono_literals;
using Module::AsyncWait;
using Testing::CancelDelivery;
using Testing::ManualTimerFactory;

// The error a cancelled wait reports, whether it arrives as a handler argument, as a future's
// value or inside a thrown NetSystemError. An expired wait reports a default NetErrorCode, which
// tests as false.
const NetErrorCode kAborted = net::error::operation_aborted;

// What a callback saw: how often it ran, with which error, on which thread.
struct Seen {
  int calls = 0;
  NetErrorCode error;
  std::thread::id thread;
};

// The handler keeps a reference, so the Seen must outlive the wait and every copy of the handler.
// Its fields have no lock: a test that completes the wait on another thread has to join that
// thread before it reads them.
auto Record(Seen& seen) {
  return [&seen](NetErrorCode error) {
    ++seen.calls;
    seen.error = error;
    seen.thread = std::this_thread::get_id();
  };
}

TEST(AsyncWaitTest, CallbacksOnManualTimeCompleteOnceWithTheirOutcome) {
  ManualTimerFactory factory;
  const auto duration = factory.CreateDurationTimer();
  const auto deadline = factory.CreateSteadyDeadlineTimer();
  Seen expired;
  Seen until;
  Seen cancelled;
  AsyncWait(*duration, 10ms, Record(expired));
  // The deadline is an absolute point, not a delay from now: after Advance(10ms) it is not yet
  // due, and the later Advance(1h) passes it.
  AsyncWait(*deadline, TimePoint(20ms), Record(until));
  // This wait gets a timer of its own, so that CancelAll below ends it and leaves the deadline
  // wait, still pending then, alone.
  const auto other = factory.CreateDurationTimer();
  AsyncWait(*other, 1h, Record(cancelled));
  EXPECT_EQ(expired.calls + until.calls + cancelled.calls, 0) << "never inside AsyncWait";
  factory.Advance(10ms);
  EXPECT_EQ(expired.calls, 1);
  EXPECT_FALSE(expired.error);
  EXPECT_EQ(until.calls, 0);
  // No loop runs here: on manual time the cancelled handler has completed by the time CancelAll
  // returns.
  other->CancelAll();
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_EQ(cancelled.error, kAborted);
  // Time moves far past all three waits. The deadline wait completes now, while the two finished
  // ones must stay at one call, which shows that no wait completes twice.
  factory.Advance(1h);
  EXPECT_EQ(expired.calls, 1);
  EXPECT_EQ(until.calls, 1);
  EXPECT_FALSE(until.error);
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_EQ(factory.Pending(), 0u);
}

// A handler bound to an io_context's executor completes there, not on the
// thread that advanced manual time; until it has, the io_context has work.
TEST(AsyncWaitTest, TheCompletionRunsOnTheHandlersExecutor) {
  net::io_context context;
  ManualTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  Seen seen;
  AsyncWait(*timer, 5ms, net::bind_executor(context, Record(seen)));
  // poll returns the number of handlers it ran, and it stops a context that has no outstanding
  // work. Zero handlers and a context that is not stopped together show that the wait is pending
  // and holds work.
  EXPECT_EQ(context.poll(), 0u);
  EXPECT_FALSE(context.stopped()) << "the pending wait counts as the io_context's work";
  factory.Advance(5ms);
  EXPECT_EQ(seen.calls, 0) << "not on the thread that called Advance";
  std::thread runner([&] { context.run(); });  // returns once the wait's work is done
  runner.join();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.error);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
}

// A timer module that finishes every timing inside Start.
class InlineTimer : public IDurationTimer {
 public:
  bool Cancel(TimerId*) override { return false; }
  void CancelAll() override {}

 protected:
  // The handler has run before there is an id to return. The null id names no pending timing,
  // which is why Cancel can answer false for whatever it is given.
  TimerId* DoStart(const Duration&, FinishHandler handler) override {
    handler(FinishReason::Expired);
    return nullptr;
  }
};

TEST(AsyncWaitTest, ATimingFinishedInsideStartCompletesLater) {
  net::io_context context;
  InlineTimer timer;
  Seen seen;
  // The timing finishes during this call, yet the count is still 0 afterwards: the completion is
  // queued on the context and waits for run. Code after AsyncWait can therefore rely on its
  // handler not having run yet.
  AsyncWait(timer, 0ms, net::bind_executor(context, Record(seen)));
  EXPECT_EQ(seen.calls, 0);
  context.run();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.error);
}

// A timer module whose timings finish on a thread of their own while Start
// is still running, as an io_context thread may expire a short timing of
// the Asio timers before the thread that started it has left Start.
class OtherThreadTimer : public IDurationTimer {
 public:
  bool Cancel(TimerId*) override { return false; }
  void CancelAll() override {}
  std::thread::id finisher;

 protected:
  TimerId* DoStart(const Duration&, FinishHandler handler) override {
    std::thread thread([&handler] { handler(FinishReason::Expired); });
    finisher = thread.get_id();
    thread.join();
    return nullptr;
  }
};

// Such a completion runs on the finishing thread, as after Start: not
// posted to the system executor, where nothing waits for it.
TEST(AsyncWaitTest, ATimingFinishedOnAnotherThreadDuringStartCompletesThere) {
  for (const bool stoppable : {false, true}) {
    SCOPED_TRACE(stoppable ? "with a stop token" : "without");
    OtherThreadTimer timer;
    std::stop_source stop;
    // Shared with the handler: a completion run elsewhere, later, finds it.
    const auto seen = std::make_shared<Seen>();
    auto record = [seen](NetErrorCode error) { Record (*seen)(error); };
    if (stoppable) {
      AsyncWait(timer, 0ms, stop.get_token(), record);
    } else {
      AsyncWait(timer, 0ms, record);
    }
    ASSERT_EQ(seen->calls, 1) << "completed before the finishing thread ended";
    EXPECT_FALSE(seen->error);
    EXPECT_EQ(seen->thread, timer.finisher);
  }
}

// A timer module whose Start fails.
class FailingTimer : public IDurationTimer {
 public:
  bool Cancel(TimerId*) override { return false; }
  void CancelAll() override {}

 protected:
  // The handler is taken by value, so unwinding from the throw destroys this copy of it.
  TimerId* DoStart(const Duration&, FinishHandler) override {
    throw std::runtime_error("no room");
  }
};

// A callable that counts its live copies.
struct Counted {
  explicit Counted(std::shared_ptr<int> counter) : calls(std::move(counter)) {}
  void operator()(NetErrorCode) const { ++*calls; }
  // The int counts the calls, while use_count counts the live copies plus the pointer the test
  // itself holds. A use_count of 2 means that one handler is still stored somewhere, and 1 means
  // that none is left.
  std::shared_ptr<int> calls;
};

TEST(AsyncWaitTest, AFailedStartLeavesNothingBehind) {
  FailingTimer timer;
  const auto calls = std::make_shared<int>(0);
  // The exception from DoStart reaches the caller of AsyncWait. It is not turned into an error
  // code for the handler, which must be destroyed without a call.
  EXPECT_THROW(AsyncWait(timer, 1ms, Counted(calls)), std::runtime_error);
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(calls.use_count(), 1) << "the handler was destroyed";
}

TEST(AsyncWaitTest, UseFutureOnTheAsioTimersAndManualTime) {
  net::io_context context;
  // The runner may enter run before the first wait exists. Without this guard run could find no
  // work and return, and the futures below would then block for ever.
  auto work = net::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  TimerFactoryUnderTest factory(context);
  const auto timer = factory.CreateDurationTimer();
  // The future has no value because use_future takes the error code out of the result: no error
  // makes get return, and an error makes it throw.
  std::future<void> expired = AsyncWait(*timer, 2ms, net::use_future);
  EXPECT_NO_THROW(expired.get());
  // The error as the future's value: an exception that crosses threads
  // inside the standard library is a race to ThreadSanitizer's eyes.
  std::future<NetErrorCode> cancelled =
      AsyncWait(*timer, 1h, net::use_future([](NetErrorCode error) { return error; }));
  timer->CancelAll();
  EXPECT_EQ(cancelled.get(), kAborted);
  // The guard goes only after both futures are ready, so the runner has served both waits. run can
  // then return, and the thread must be joined before the context is destroyed.
  work.reset();
  runner.join();

  // On manual time, on this thread: the cancelled wait's future throws.
  ManualTimerFactory manual;
  const auto manual_timer = manual.CreateDurationTimer();
  // No io_context takes part in this half. CancelAll alone has to make the future ready, or get
  // would block.
  std::future<void> thrown = AsyncWait(*manual_timer, 1h, net::use_future);
  manual_timer->CancelAll();
  try {
    thrown.get();
    ADD_FAILURE() << "a cancelled wait gives an error";
  } catch (const NetSystemError& error) {
    EXPECT_EQ(error.code(), kAborted);
  }
}

// Every handler of a strand-bound wait runs inside the strand, with the
// timer's own handlers on a 4-thread io_context.
TEST(AsyncWaitTest, CallbacksBoundToAStrandRunInIt) {
  net::io_context context;
  auto strand = net::make_strand(context);
  TimerFactoryUnderTest factory(context);
  const auto timer = factory.CreateDurationTimer();
  constexpr int kWaits = 200;
  std::atomic<int> done{0};
  std::atomic<int> outside{0};
  int in_strand = 0;  // touched only inside the strand
  for (int i = 0; i < kWaits; ++i) {
    // The delays cycle through 0 to 600 us: i = 9 gives 9 % 7 * 100 = 200 us. The 200 waits share
    // seven delays, 28 or 29 on each, so many completions fall due together and compete for the
    // four threads.
    AsyncWait(*timer, std::chrono::microseconds(i % 7 * 100),
              net::bind_executor(strand, [&](NetErrorCode) {
                if (!strand.running_in_this_thread()) ++outside;
                ++in_strand;
                ++done;
              }));
  }
  std::vector<std::thread> threads;
  // No work guard is needed, since the waits were started before the threads. They count as work,
  // so each run returns once all 200 have completed.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), kWaits);
  // This is a plain int, so two handlers running at the same time could lose an increment and
  // leave it below 200. The joins above make its final value visible here.
  EXPECT_EQ(in_strand, kWaits);
  EXPECT_EQ(outside.load(), 0);
}

// When the io_context goes first, the handler is destroyed without
// running.
TEST(AsyncWaitTest, AHandlerOfADestroyedIoContextNeverRuns) {
  const auto calls = std::make_shared<int>(0);
  {
    // Locals are destroyed in reverse order, so the timer and the factory go before the context.
    // The counter lives outside the block so that it can be read after all three are gone.
    net::io_context context;
    TimerFactoryUnderTest factory(context);
    const auto timer = factory.CreateDurationTimer();
    AsyncWait(*timer, 1h, Counted(calls));
    context.poll();
    // One reference is the test's own and the other belongs to the handler of the pending wait.
    EXPECT_EQ(calls.use_count(), 2);
  }
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(calls.use_count(), 1);
}

// The handler may destroy the timer and the factory that finished it.
TEST(AsyncWaitTest, AHandlerMayDestroyItsTimer) {
  auto factory = std::make_unique<ManualTimerFactory>();
  std::shared_ptr<IDurationTimer> timer = factory->CreateDurationTimer();
  int calls = 0;
  // The timer is captured by reference, so the handler drops the test's own shared_ptr while
  // Advance is still on the stack. Advance must be able to return normally after that.
  AsyncWait(*timer, 1ms, [&](NetErrorCode) {
    ++calls;
    timer.reset();
  });
  factory->Advance(1ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(timer, nullptr);
}

#if defined(NET_HAS_CANCELLATION)
TEST(AsyncWaitTest, ACancellationSlotCancelsTheTiming) {
  const struct {
    const char* module;
    bool manual;
  } kCases[] = {{"manual time", true}, {"Asio timers", false}};
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.module);
    net::io_context context;
    ManualTimerFactory manual;
    TimerFactoryUnderTest asio_factory(context);
    // The cast gives both arms of the conditional the common type Factory&. Without it the two
    // factory classes have no common type and the expression does not compile.
    Factory& factory = row.manual ? static_cast<Factory&>(manual) : asio_factory;
    const auto timer = factory.CreateDurationTimer();
    net::cancellation_signal signal;
    Seen seen;
    AsyncWait(*timer, 1h, net::bind_cancellation_slot(signal.slot(), Record(seen)));
    // The slot's handler is in place as soon as AsyncWait returns, so a signal may be emitted from
    // then on.
    EXPECT_TRUE(signal.slot().has_handler());
    signal.emit(net::cancellation_type::terminal);
    // The Asio timers deliver a cancellation through the io_context, so it has to run before the
    // counts are read.
    context.poll();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.error, kAborted);
    EXPECT_FALSE(signal.slot().has_handler()) << "the slot is cleared on completion";
    signal.emit(net::cancellation_type::terminal);  // reaches nothing
    EXPECT_EQ(manual.Pending(), 0u);
  }
}

// A cancellation emitted inside Start (by a module that runs other
// handlers there) is carried out once Start has returned the id.
class EmittingTimer : public IDurationTimer {
 public:
  EmittingTimer(IDurationTimer& inner, net::cancellation_signal& signal)
      : m_inner(inner), m_signal(signal) {}
  bool Cancel(TimerId* id) override { return m_inner.Cancel(id); }
  void CancelAll() override { m_inner.CancelAll(); }

 protected:
  TimerId* DoStart(const Duration& duration, FinishHandler handler) override {
    m_signal.emit(net::cancellation_type::terminal);
    return m_inner.Start(
        duration, [handler] { handler(FinishReason::Expired); },
        [handler] { handler(FinishReason::Cancelled); });
  }

 private:
  // Both references are borrowed: the inner timer and the signal have to outlive this object.
  IDurationTimer& m_inner;
  net::cancellation_signal& m_signal;
};

TEST(AsyncWaitTest, ACancellationDuringStartIsNotLost) {
  ManualTimerFactory factory;
  const auto inner = factory.CreateDurationTimer();
  net::cancellation_signal signal;
  EmittingTimer timer(*inner, signal);
  Seen seen;
  AsyncWait(timer, 1h, net::bind_cancellation_slot(signal.slot(), Record(seen)));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.error, kAborted);
  EXPECT_EQ(factory.Pending(), 0u);
}
#endif

// A stop token ends a wait with operation_aborted, before or during it,
// through the handler's executor and never inside AsyncWait; a stop after
// the wait did its work changes nothing.
TEST(AsyncWaitTest, AStopRequestBeforeOrDuringTheWaitAbortsIt) {
  enum class Stop { Before, During, After, Never };
  const struct {
    const char* name;
    Stop stop;
    CancelDelivery delivery;
    NetErrorCode error;
  } kCases[] = {
      {"before", Stop::Before, CancelDelivery::Immediate, kAborted},
      {"during", Stop::During, CancelDelivery::Immediate, kAborted},
      {"during, delivered at Advance", Stop::During, CancelDelivery::Deferred, kAborted},
      {"after", Stop::After, CancelDelivery::Immediate, NetErrorCode()},
      {"never", Stop::Never, CancelDelivery::Immediate, NetErrorCode()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    net::io_context context;
    ManualTimerFactory factory(TimePoint(), c.delivery);
    const auto duration = factory.CreateDurationTimer();
    const auto deadline = factory.CreateSteadyDeadlineTimer();
    std::stop_source stop;
    if (c.stop == Stop::Before) stop.request_stop();
    Seen by_duration;
    Seen by_deadline;
    AsyncWait(*duration, 5ms, stop.get_token(),
              net::bind_executor(context, Record(by_duration)));
    AsyncWait(*deadline, TimePoint(5ms), stop.get_token(),
              net::bind_executor(context, Record(by_deadline)));
    EXPECT_EQ(factory.Pending(), c.stop == Stop::Before ? 0u : 2u) << "no timing once stopped";
    if (c.stop == Stop::During) stop.request_stop();
    if (c.stop != Stop::Before && c.stop != Stop::During) factory.Advance(5ms);
    if (c.stop == Stop::After) stop.request_stop();
    factory.Advance(Duration::zero());  // delivers Deferred cancellations
    EXPECT_EQ(by_duration.calls + by_deadline.calls, 0) << "only on the handler's executor";
    std::thread runner([&] { context.run(); });
    runner.join();
    for (const Seen* seen : {&by_duration, &by_deadline}) {
      EXPECT_EQ(seen->calls, 1);
      EXPECT_EQ(seen->error, c.error);
      EXPECT_NE(seen->thread, std::this_thread::get_id());
    }
    EXPECT_EQ(factory.Pending(), 0u);
  }
}

// A plain callback, which has no executor of its own, whose token was
// stopped before the call: on the Asio timers it completes, aborted, on the
// io_context's thread, before run() returns; on manual time with deferred
// cancellations, at the next Advance. Never on a thread nothing waits for.
TEST(AsyncWaitTest, APlainCallbackStoppedBeforeTheCallCompletesWhereCancellationsAreDelivered) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    net::io_context context;
    TimerFactoryUnderTest factory(context);
    ManualTimerFactory manual(TimePoint(), CancelDelivery::Deferred);
    const auto duration = factory.CreateDurationTimer();
    const auto deadline = factory.CreateSteadyDeadlineTimer();
    const auto on_manual = manual.CreateDurationTimer();
    std::stop_source stop;
    stop.request_stop();
    Seen by_duration;
    Seen by_deadline;
    Seen by_manual;
    AsyncWait(*duration, 0ms, stop.get_token(), Record(by_duration));
    AsyncWait(*deadline, TimePoint::min(), stop.get_token(), Record(by_deadline));
    AsyncWait(*on_manual, 5ms, stop.get_token(), Record(by_manual));
    context.run();
    for (const Seen* seen : {&by_duration, &by_deadline}) {
      EXPECT_EQ(seen->calls, 1) << "run() returned before the completion ran";
      EXPECT_EQ(seen->error, kAborted);
      EXPECT_EQ(seen->thread, std::this_thread::get_id());
    }
    EXPECT_EQ(by_manual.calls, 0);
    manual.Advance(Duration::zero());
    EXPECT_EQ(by_manual.calls, 1);
    EXPECT_EQ(by_manual.error, kAborted);
    EXPECT_EQ(by_manual.thread, std::this_thread::get_id());
  }
}

// Stops requested from one thread while the io_context's two threads
// expire the same waits: each completes once, aborted or not, and the stop
// callbacks leave nothing behind (run under ThreadSanitizer too).
TEST(AsyncWaitTest, StopsRacingExpiriesOnTheAsioTimersCompleteEachWaitOnce) {
  net::io_context context;
  auto work = net::make_work_guard(context);
  TimerFactoryUnderTest factory(context);
  const auto timer = factory.CreateDurationTimer();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });
  constexpr std::size_t kWaits = 300;
  std::vector<std::stop_source> stops(kWaits);
  std::atomic<int> calls[kWaits] = {};
  std::atomic<int> aborted{0};
  std::mt19937 random(17);
  for (std::size_t i = 0; i < kWaits; ++i) {
    AsyncWait(*timer, std::chrono::microseconds(random() % 500), stops[i].get_token(),
              [&, i](NetErrorCode error) {
      ++calls[i];
      if (error == kAborted) ++aborted;
    });
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    stops[random() % (i + 1)].request_stop();
  }
  for (auto& stop : stops) stop.request_stop();
  work.reset();
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < kWaits; ++i) ASSERT_EQ(calls[i], 1) << i;
  EXPECT_GT(aborted, 0);
}

#if defined(NET_HAS_CO_AWAIT)
// A coroutine that waits twice, once to expiry and once cancelled.
net::awaitable<void> WaitTwice(IDurationTimer& timer, std::vector<NetErrorCode>& results) {
  try {
    co_await AsyncWait(timer, 1ms, net::use_awaitable);
    results.push_back(NetErrorCode());
    co_await AsyncWait(timer, 1h, net::use_awaitable);
    results.push_back(NetErrorCode());
  } catch (const NetSystemError& error) {
    results.push_back(error.code());
  }
}

TEST(AsyncWaitTest, UseAwaitableOnManualTimeAndOnTheAsioTimers) {
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual time" : "Asio timers");
    net::io_context context;
    ManualTimerFactory manual_factory;
    TimerFactoryUnderTest asio_factory(context);
    Factory& factory = manual ? static_cast<Factory&>(manual_factory) : asio_factory;
    const auto timer = factory.CreateDurationTimer();
    std::vector<NetErrorCode> results;
    net::co_spawn(context, WaitTwice(*timer, results), net::detached);
    if (manual) {
      // co_spawn only queues the coroutine. This poll runs it to its first wait, since Advance
      // would otherwise find no timing to expire; the poll after Advance resumes it, which records
      // a result and starts the 1 h wait.
      context.poll();
      manual_factory.Advance(1ms);
      context.poll();
    } else {
      while (results.empty()) context.run_one();
      context.poll();
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
    // The coroutine is now suspended in its second wait, so there is a timing to cancel. run then
    // resumes it to its end and returns for lack of work.
    timer->CancelAll();
    context.run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], kAborted);
  }
}

// Graceful shutdown in a coroutine, on every Asio release: a stop request
// from another thread ends an hour-long wait on the Asio timers.
net::awaitable<void> WaitUntilStopped(IDurationTimer& timer, std::stop_token stop,
                                      NetErrorCode& result) {
  try {
    co_await AsyncWait(timer, 1h, std::move(stop), net::use_awaitable);
  } catch (const NetSystemError& error) {
    result = error.code();
  }
}

TEST(AsyncWaitTest, AStopTokenEndsAnAwaitableWaitOnTheAsioTimers) {
  net::io_context context;
  TimerFactoryUnderTest factory(context);
  const auto timer = factory.CreateDurationTimer();
  std::stop_source stop;
  NetErrorCode result;
  net::co_spawn(context, WaitUntilStopped(*timer, stop.get_token(), result), net::detached);
  std::thread stopper([&] {
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  context.run();  // returns once the coroutine has ended
  stopper.join();
  EXPECT_EQ(result, kAborted);
}

// A coroutine frame destroyed while it waits (its io_context destroyed) is
// never resumed, and what it owns is released.
net::awaitable<void> WaitForever(IDurationTimer& timer, std::shared_ptr<int> owned,
                                 bool& resumed) {
  co_await AsyncWait(timer, 1h, net::use_awaitable);
  resumed = true;
  ++*owned;
}

TEST(AsyncWaitTest, AFrameDestroyedWhileWaitingIsNeverResumed) {
  const auto owned = std::make_shared<int>(0);
  bool resumed = false;
  std::shared_ptr<IDurationTimer> timer;  // held past the io_context
  {
    net::io_context context;
    TimerFactoryUnderTest factory(context);
    timer = factory.CreateDurationTimer();
    net::co_spawn(context, WaitForever(*timer, owned, resumed), net::detached);
    context.poll();
    EXPECT_EQ(owned.use_count(), 2);
  }
  EXPECT_FALSE(resumed);
  EXPECT_EQ(owned.use_count(), 1) << "the frame was destroyed";
  timer.reset();
  EXPECT_FALSE(resumed);
}
#endif

#if defined(NET_HAS_EXPERIMENTAL_TOKENS)
TEST(AsyncWaitTest, DeferredStartsWhenInvoked) {
  ManualTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  auto operation = AsyncWait(*timer, 5ms, net::experimental::deferred);
  EXPECT_EQ(factory.Pending(), 0u) << "nothing starts before the deferred operation is invoked";
  Seen seen;
  std::move(operation)(Record(seen));
  EXPECT_EQ(factory.Pending(), 1u);
  factory.Advance(5ms);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.error);
}

#endif

#if defined(NET_HAS_EXPERIMENTAL_TOKENS) && defined(NET_HAS_CO_AWAIT)
net::awaitable<void> Race(IDurationTimer& slow, IDurationTimer& fast, IDurationTimer& timer,
                          std::vector<int>& log) {
  using namespace net::experimental::awaitable_operators;
  // The fast wait wins; the slow one is cancelled by the operator.
  const auto winner = co_await (AsyncWait(slow, 1h, net::use_awaitable) ||
                                AsyncWait(fast, 5ms, net::use_awaitable));
  log.push_back(static_cast<int>(winner.index()));
  // as_tuple: the error as a value, not an exception.
  auto [expired] =
      co_await AsyncWait(timer, 1ms, net::experimental::as_tuple(net::use_awaitable));
  log.push_back(expired ? 1 : 0);
}

TEST(AsyncWaitTest, ATimeoutRaceAndAsTupleOnManualTime) {
  net::io_context context;
  ManualTimerFactory factory;
  const auto slow = factory.CreateDurationTimer();
  const auto fast = factory.CreateDurationTimer();
  const auto timer = factory.CreateDurationTimer();
  std::vector<int> log;
  net::co_spawn(context, Race(*slow, *fast, *timer, log), net::detached);
  context.poll();
  // The two are the slow and the fast wait; the third timing starts only after the race is
  // decided.
  EXPECT_EQ(factory.Pending(), 2u);
  factory.Advance(5ms);
  context.poll();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], 1) << "the fast wait won";
  EXPECT_EQ(factory.Pending(), 1u) << "the slow wait was cancelled; the tuple wait is pending";
  // The last wait began when manual time stood at 5 ms, so 1 ms more makes it due. Its false error
  // logs 0, after the winner's index 1.
  factory.Advance(1ms);
  context.poll();
  EXPECT_EQ(log, std::vector<int>({1, 0}));
  EXPECT_EQ(factory.Pending(), 0u);
}

TEST(AsyncWaitTest, ATimeoutRaceOnTheAsioTimers) {
  net::io_context context;
  TimerFactoryUnderTest factory(context);
  const auto slow = factory.CreateDurationTimer();
  const auto fast = factory.CreateDurationTimer();
  const auto timer = factory.CreateDurationTimer();
  std::vector<int> log;
  net::co_spawn(context, Race(*slow, *fast, *timer, log), net::detached);
  // This takes about 6 ms of real time, 5 for the race and 1 for the last wait. A slow wait left
  // pending would hold run for an hour.
  context.run();  // returns only once the slow wait was cancelled
  EXPECT_EQ(log, std::vector<int>({1, 0}));
}
#endif

}  // namespace
