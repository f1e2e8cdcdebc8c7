// A factory made from an executor: every handler of its timers, the
// scheduling module's ticks and expiries on it and the coroutine waits on
// its timers run inside its strand, with four threads running the
// io_context. Run under ThreadSanitizer, the unguarded counters below show
// any handler that ran outside the strand.

#include <Lumeth/Time/Scheduling.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include "NetUnderTest.h"

namespace {

using namespace Lumeth::Time;
using namespace std::chrono_literals;

using Strand = net::strand<net::io_context::executor_type>;

// Counts what ran, and what ran outside the strand. `inside` is a plain
// int touched by every handler: two handlers at once are a data race.
struct StrandLog {
  explicit StrandLog(const Strand& s) : strand(s) {}
  void Note() {
    if (!strand.running_in_this_thread()) ++outside;
    ++inside;
    ++seen;
  }
  Strand strand;
  int inside = 0;
  std::atomic<int> seen{0};
  std::atomic<int> outside{0};
};

void RunOnThreads(net::io_context& context, int threads) {
  std::vector<std::thread> runners;
  for (int t = 0; t < threads; ++t) runners.emplace_back([&] { context.run(); });
  for (auto& runner : runners) runner.join();
}

struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

Detached Sleeper(IDurationTimer& timer, StrandLog& log, int sleeps) {
  for (int i = 0; i < sleeps; ++i) {
    co_await Scheduling::SleepFor(timer, std::chrono::microseconds(100 * (i % 5)));
    log.Note();
  }
}

TEST(AsioStrandTest, EveryHandlerRunsInsideTheStrand) {
  net::io_context context;
  const Strand strand = net::make_strand(context);
  StrandLog log(strand);
  TimerFactoryUnderTest factory(strand);
  constexpr int kTimers = 8;
  constexpr int kTimings = 50;
  std::vector<std::shared_ptr<IDurationTimer>> timers;
  for (int t = 0; t < kTimers; ++t) timers.push_back(factory.CreateDurationTimer());
  const auto deadline_timer = factory.CreateSystemDeadlineTimer();
  const auto wall = factory.CreateSystemClock();
  for (int i = 0; i < kTimings; ++i) {
    for (const auto& timer : timers) {
      TimerId* id = timer->Start(
          std::chrono::microseconds(i * 50), [&] { log.Note(); }, [&] { log.Note(); });
      if (i % 7 == 0) timer->Cancel(id);  // cancelled handlers too
    }
    deadline_timer->Start(
        wall->Now() + std::chrono::microseconds(i * 30), [&] { log.Note(); },
        [&] { log.Note(); });
  }
  int ticks = 0;
  int expiries = 0;
  Scheduling::RepeatingTimer repeating(factory);
  Scheduling::OneShotTimer one_shot(factory);
  repeating.Start(200us, [&] {
    log.Note();
    if (++ticks == 20) repeating.Stop();
  });
  one_shot.Start(300us, [&] {
    log.Note();
    if (++expiries < 10) one_shot.Restart();
  });
  const auto sleep_timer = factory.CreateDurationTimer();
  Sleeper(*sleep_timer, log, 30);

  RunOnThreads(context, 4);

  EXPECT_EQ(ticks, 20);
  EXPECT_EQ(expiries, 10);
  EXPECT_EQ(log.seen.load(), kTimers * kTimings + kTimings + 20 + 10 + 30);
  EXPECT_EQ(log.inside, log.seen.load());
  EXPECT_EQ(log.outside.load(), 0);
}

// Two strands, one factory each: each strand's handlers stay in it, and the
// two run side by side.
TEST(AsioStrandTest, AFactoryPerStrand) {
  net::io_context context;
  StrandLog a(net::make_strand(context));
  StrandLog b(net::make_strand(context));
  TimerFactoryUnderTest on_a(a.strand);
  TimerFactoryUnderTest on_b(b.strand);
  const auto timer_a = on_a.CreateDurationTimer();
  const auto timer_b = on_b.CreateDurationTimer();
  for (int i = 0; i < 100; ++i) {
    timer_a->Start(
        std::chrono::microseconds(i * 10), [&] { a.Note(); }, [&] { a.Note(); });
    timer_b->Start(
        std::chrono::microseconds(i * 10), [&] { b.Note(); }, [&] { b.Note(); });
  }
  RunOnThreads(context, 4);
  EXPECT_EQ(a.inside, 100);
  EXPECT_EQ(b.inside, 100);
  EXPECT_EQ(a.outside.load() + b.outside.load(), 0);
}

// One SharedTimer on the io_context's own factory, and timers on it whose
// callbacks are posted to one strand or another, each on its own (PostTo)
// or in batches (PostTarget): every one-shot
// and every tick runs inside its strand, on an io_context run by four
// threads, as if each strand had a factory of its own.
TEST(AsioStrandTest, TimersOnASharedTimerPostToTheirStrands) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "PostTarget" : "PostTo");
    net::io_context context;
    StrandLog a(net::make_strand(context));
    StrandLog b(net::make_strand(context));
    const Scheduling::DispatchTarget on_a = Module::PostTarget(a.strand);
    const Scheduling::DispatchTarget on_b = Module::PostTarget(b.strand);
    TimerFactoryUnderTest factory(context);
    const Scheduling::SharedTimer shared(factory);
    std::vector<std::unique_ptr<Scheduling::OneShotTimer>> timers;
    for (int i = 0; i < 100; ++i) {
      StrandLog& log = i % 2 == 0 ? a : b;
      const Scheduling::DispatchTarget& target = i % 2 == 0 ? on_a : on_b;
      timers.push_back(batched ? std::make_unique<Scheduling::OneShotTimer>(shared, target)
                               : std::make_unique<Scheduling::OneShotTimer>(
                                     shared, Module::PostTo(log.strand)));
      timers.back()->Start(std::chrono::microseconds(i * 10), [&log] { log.Note(); });
    }
    std::optional<Scheduling::RepeatingTimer> ticking;
    if (batched) {
      ticking.emplace(shared, on_a);
    } else {
      ticking.emplace(shared, Module::PostTo(a.strand));
    }
    int ticks = 0;
    ticking->Start(std::chrono::microseconds(200), [&] {
      a.Note();
      if (++ticks == 10) ticking->Stop();
    });
    RunOnThreads(context, 4);
    EXPECT_EQ(a.inside, 60);
    EXPECT_EQ(b.inside, 50);
    EXPECT_EQ(a.outside.load() + b.outside.load(), 0);
  }
}

TEST(AsioStrandTest, TheExecutorIsCheckedAndReported) {
  net::io_context context;
  EXPECT_THROW(TimerFactoryUnderTest{net::any_io_executor()}, std::invalid_argument);
  net::thread_pool pool(1);
  EXPECT_THROW(TimerFactoryUnderTest{pool.get_executor()}, std::invalid_argument);
  // The io_context's own executor, with or without a tracked property,
  // and a strand of it.
  const TimerFactoryUnderTest own(context.get_executor());
  EXPECT_EQ(&own.context(), &context);
  // (Compared by what they hold: any_io_executor's own comparison tells
  // copies made in the module's DLL from the program's apart.)
  ASSERT_TRUE(own.executor().target_type() == typeid(net::io_context::executor_type));
  EXPECT_TRUE(*own.executor().target<net::io_context::executor_type>() ==
              context.get_executor());
  const TimerFactoryUnderTest tracked(
      net::prefer(context.get_executor(), net::execution::outstanding_work.tracked));
  EXPECT_EQ(&tracked.context(), &context);
  const Strand strand = net::make_strand(context);
  TimerFactoryUnderTest on_strand(strand);
  EXPECT_EQ(&on_strand.context(), &context);
  EXPECT_TRUE(on_strand.executor().target_type() == typeid(Strand));
  // Neither the factory nor an idle timer keeps the io_context running.
  const auto timer = on_strand.CreateDurationTimer();
  EXPECT_EQ(context.run(), 0u);
  pool.join();
}

// A strand whose inner executor is an any_io_executor holding the
// io_context's, as make_strand(socket.get_executor()) makes it in
// connection code: accepted, and the handlers run inside it. A strand of a
// thread pool's executor is refused all the same.
TEST(AsioStrandTest, AStrandOfAnAnyIoExecutorIsAccepted) {
  net::io_context context;
  const auto strand = net::make_strand(net::any_io_executor(context.get_executor()));
  TimerFactoryUnderTest factory(strand);
  EXPECT_EQ(&factory.context(), &context);
  const auto timer = factory.CreateDurationTimer();
  int inside = 0;
  int outside = 0;
  const auto count = [&] { ++(strand.running_in_this_thread() ? inside : outside); };
  timer->Start(0us, count, count);
  timer->Cancel(timer->Start(1h, count, count));
  context.run();
  EXPECT_EQ(inside, 2);
  EXPECT_EQ(outside, 0);
  net::thread_pool pool(1);
  EXPECT_THROW(TimerFactoryUnderTest{net::make_strand(pool.get_executor())},
               std::invalid_argument);
  EXPECT_THROW(
      TimerFactoryUnderTest{net::make_strand(net::any_io_executor(pool.get_executor()))},
      std::invalid_argument);
  pool.join();
}

// A connection that owns its strand-bound timer through its handler is
// freed with the io_context, strand and all.
TEST(AsioStrandTest, ATimerOwnedByItsHandlerGoesWithTheIoContext) {
  std::weak_ptr<IDurationTimer> watch;
  {
    net::io_context context;
    TimerFactoryUnderTest factory(net::make_strand(context));
    std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
    watch = timer;
    timer->Start(
        1h, [timer] {}, [timer] {});
    context.poll();
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
