// An outside program built against the installed package with its
// Scheduling and Testing components, as C++20: repeating timers, one-shot
// timeouts and coroutine waits on manual time, and on an io_context where
// the Asio component is installed.
// Backoff and Retry, and CalendarTimer (daily and cron schedules) where
// the package has it.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <Lumeth/Time/SystemClock.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
// GCC 12 warns that a std::stop_source may be used uninitialized in its
// own constructor (libstdc++ hands *this to a const reference there), at
// -O2 where it inlines it: a false positive.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <stop_token>
#include <utility>
#include <vector>

#if defined(LUMETH_CONSUMER_ASIO)
#include <Lumeth/Time/Asio.h>

#include <asio/io_context.hpp>
#endif

#include "Check.h"

namespace {

using namespace Lumeth::Time;

using Consumer::Check;
using Consumer::failures;

// Owns one coroutine frame. The body starts inside the call that creates the Task, and the frame
// lives until the Task is destroyed, whether the body has ended or still sleeps. What a coroutine
// takes by reference must therefore outlive its Task, so the tests declare the Task after those
// objects.
struct Task {
  struct promise_type {
    Task get_return_object() {
      return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    // The body runs up to its first suspension before the caller gets the Task, so the first sleep
    // is already timed when a test moves the clock.
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Stopping at the end keeps the frame, which makes done() valid afterwards and leaves
    // destroy() to the Task. With suspend_never here the frame would free itself and the
    // destructor would destroy it a second time.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  // The source is left with a null handle, so just one Task destroys the frame. Declaring this
  // constructor also removes the implicit copy.
  Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  ~Task() {
    if (handle) handle.destroy();
  }
  std::coroutine_handle<promise_type> handle;
};

Task Sleeper(IDurationTimer& timer, const IClock& clock, std::vector<std::int64_t>& woke) {
  for (int i = 1; i <= 3; ++i) {
    // Each sleep starts when the one before it ends: 5, then 5 + 10 = 15, then 15 + 15 = 30.
    if (co_await Scheduling::SleepFor(timer, Duration(5 * i)) == ITimer::FinishReason::Expired) {
      woke.push_back(clock.Now().time_since_epoch().count());
    }
  }
}

// The same code on any Factory: a tick every 10 us, an idle timeout of
// 25 us restarted on each of the first three ticks, and a coroutine.
void OnManualTime() {
  Testing::ManualTimerFactory factory;
  const auto clock = factory.CreateSteadyClock();
  std::vector<std::int64_t> ticks;
  std::vector<std::int64_t> idle;
  Scheduling::RepeatingTimer repeating(factory);
  Scheduling::OneShotTimer timeout(factory);
  // First due at 25. The ticks at 10, 20 and 30 move it to 35, 45 and 55, and the tick at 40
  // leaves it alone, so it fires once, at 55.
  timeout.Start(Duration(25), [&] { idle.push_back(clock->Now().time_since_epoch().count()); });
  repeating.Start(Duration(10), [&] {
    ticks.push_back(clock->Now().time_since_epoch().count());
    // The tick is already stored here, so the size is 1, 2 and 3 on the ticks that restart the
    // timeout.
    if (ticks.size() <= 3) timeout.Restart();
  });
  const auto timer = factory.CreateDurationTimer();
  std::vector<std::int64_t> woke;
  Task task = Sleeper(*timer, *clock, woke);
  // One call covers the whole run, yet each callback reads the clock at its own deadline, which is
  // what the expected lists rely on. The tick due exactly at 60 is included.
  factory.Advance(Duration(60));
  Check(ticks == std::vector<std::int64_t>({10, 20, 30, 40, 50, 60}), "ticks at a fixed rate");
  Check(idle == std::vector<std::int64_t>({55}),
        "the idle timeout, 25 us after the last restart");
  Check(woke == std::vector<std::int64_t>({5, 15, 30}), "the coroutine's three sleeps");
  Check(task.handle.done(), "the coroutine ran to its end");
}

// Timeouts and a tick on one SharedTimer: one timer of the factory for all.
void SharedOnManualTime() {
  Testing::ManualTimerFactory factory;
  const auto clock = factory.CreateSteadyClock();
  const Scheduling::SharedTimer shared(factory);
  std::vector<std::int64_t> fired;
  Scheduling::OneShotTimer first(shared);
  Scheduling::OneShotTimer second(shared);
  Scheduling::RepeatingTimer ticking(shared);
  const auto now = [&] { return clock->Now().time_since_epoch().count(); };
  first.Start(Duration(30), [&] { fired.push_back(now()); });
  // The minus sign marks entries of the second timer, so one list shows both the order and which
  // timer fired.
  second.Start(Duration(20), [&] { fired.push_back(-now()); });
  ticking.Start(Duration(10), [&] { first.Restart(); });  // keeps `first` alive
  factory.Advance(Duration(50));
  // Each tick from 10 to 50 put the first timer off by another 30 us, so its last deadline is 50 +
  // 30 = 80. Without this stop it would be put off again at 60 and never fire.
  ticking.Stop();
  factory.Advance(Duration(50));
  Check(fired == std::vector<std::int64_t>({-20, 80}),
        "timers on one SharedTimer fire at their own deadlines");
  Check(factory.Pending() == 0, "nothing left pending on the shared timer");
}

// A timeout's deadline and what remains of it, and a restart with a new
// delay that later restarts keep, on a timer of its own and on a SharedTimer.
void DeadlinesOnManualTime() {
  Testing::ManualTimerFactory factory;
  const auto clock = factory.CreateSteadyClock();
  const Scheduling::SharedTimer shared(factory);
  Scheduling::OneShotTimer own(factory);
  Scheduling::OneShotTimer on_shared(shared);
  const TimePoint start = clock->Now();
  int fired = 0;
  for (Scheduling::OneShotTimer* timeout : {&own, &on_shared}) {
    // TimePoint::max() and Duration::max() stand for no timing, so a caller comparing deadlines
    // needs no separate test for an idle timer.
    Check(timeout->Deadline() == TimePoint::max(), "no deadline before Start");
    Check(timeout->Remaining() == Duration::max(), "nothing remains before Start");
    timeout->Start(Duration(30), [&] { ++fired; });
  }
  factory.Advance(Duration(10));
  for (Scheduling::OneShotTimer* timeout : {&own, &on_shared}) {
    Check(timeout->Deadline() == start + Duration(30), "the deadline of the timing");
    Check(timeout->Remaining() == Duration(20), "what remains of it");
    // The new delay counts from now, not from the old start or deadline: 10 + 50 = 60.
    timeout->Restart(Duration(50));
    Check(timeout->Deadline() == start + Duration(60), "a restart with a new delay");
  }
  factory.Advance(Duration(50));
  // A timer that has fired reports no deadline again, just as before Start.
  Check(fired == 2 && own.Deadline() == TimePoint::max(), "both fired at the new deadline");
  // A restart also works after firing. It takes the 50 us of the last restart, not the 30 us given
  // to Start.
  own.Restart();
  Check(own.Remaining() == Duration(50), "later restarts keep the new delay");
  own.Stop();
}

// The stop token is taken by value, so the coroutine frame holds its own copy; callers pass a
// temporary that is gone after the first suspension.
Task StoppableSleeper(IDurationTimer& timer, std::stop_token stop,
                      std::vector<ITimer::FinishReason>& reasons) {
  for (int i = 0; i < 2; ++i)
    reasons.push_back(co_await Scheduling::SleepFor(timer, Duration(10), stop));
}

// Repeat options (a first tick at once, a fixed delay after a slow tick,
// the deadlines a late tick skipped) and stoppable sleeps.
void OptionsOnManualTime() {
  Testing::ManualTimerFactory factory;
  const auto clock = factory.CreateSteadyClock();
  std::vector<std::int64_t> delayed;
  Scheduling::RepeatingTimer slow(factory);
  // The next tick counts from the end of the last one. Ticks start at 0, 15 and 30 and end at 5,
  // 20 and 35, so the fourth would be due at 45, beyond the 40 us advanced.
  slow.Start(
      Scheduling::RepeatOptions{Duration(10), Duration::zero(), Scheduling::Repeat::FixedDelay},
      [&](const Scheduling::Tick&) {
    delayed.push_back(clock->Now().time_since_epoch().count());
    factory.Clock()->Advance(Duration(5));  // a tick that takes 5 us
      });
  std::vector<std::uint64_t> skipped;
  Scheduling::RepeatingTimer rate(factory);
  rate.Start(Scheduling::RepeatOptions{Duration(100)},
             [&](const Scheduling::Tick& tick) { skipped.push_back(tick.skipped); });
  factory.Advance(Duration(40));
  Check(delayed == std::vector<std::int64_t>({0, 15, 30}), "a fixed delay after each slow tick");
  // Stopped before the clock jumps, otherwise its own overdue tick would run too and push the
  // clock on by another 5 us.
  slow.Stop();
  // At 350 three deadlines of the 100 us period have passed. Advancing by zero then delivers what
  // is due: a single call, with skipped = 2.
  factory.Clock()->Set(TimePoint(Duration(350)));
  factory.Advance(Duration::zero());
  Check(skipped == std::vector<std::uint64_t>({2}),
        "a late tick tells the two deadlines it skipped");
  rate.Stop();

  const auto timer = factory.CreateDurationTimer();
  std::stop_source stop;
  std::vector<ITimer::FinishReason> reasons;
  const Task task = StoppableSleeper(*timer, stop.get_token(), reasons);
  // Ends the first sleep, and the coroutine goes straight into the second, which is the one the
  // stop request finds.
  factory.Advance(Duration(10));
  // The check follows with no further advance, so the coroutine must have been resumed and have
  // stored its reason before request_stop() returns.
  stop.request_stop();
  Check(reasons == std::vector<ITimer::FinishReason>(
                       {ITimer::FinishReason::Expired, ITimer::FinishReason::Cancelled}),
        "a stop request cancels that one sleep");
  // Lives outside the block so it can be read after the coroutine is gone; a wrong resumption
  // would add a reason to it.
  std::vector<ITimer::FinishReason> abandoned;
  { const Task gone = StoppableSleeper(*timer, std::stop_token(), abandoned); }
  // Goes well past the 10 us of the abandoned sleep. A wait still registered would now resume a
  // destroyed frame.
  factory.Advance(Duration(100));
  Check(abandoned.empty() && factory.Pending() == 0,
        "a coroutine destroyed while it sleeps stays asleep");
}

// Backoff's delays, and a retry loop of them on manual time.
void Backoffs() {
  const Scheduling::Backoff backoff{Duration(100), Duration(1'000), 2.0,
                                    Scheduling::Jitter::None};
  // The delay is 100 doubled once per attempt: attempt 3 gives 800 and attempt 4 would already
  // meet the cap of 1000. The largest unsigned attempt shows that the growth ends at the cap
  // instead of overflowing.
  Check(backoff.Delay(0, 0) == Duration(100) && backoff.Delay(3, 0) == Duration(800) &&
            backoff.Delay(std::numeric_limits<unsigned>::max(), 0) == Duration(1'000),
        "backoff delays, capped");
  const Scheduling::Backoff equal{Duration(100), Duration(1'000), 2.0,
                                  Scheduling::Jitter::Equal};
  // Attempt 1 has a full delay of 200. Equal jitter keeps half and draws the rest, so the lowest
  // draw gives 100 and the highest 200.
  Check(equal.Delay(1, 0) == Duration(100) &&
            equal.Delay(1, std::numeric_limits<std::uint64_t>::max()) == Duration(200),
        "equal jitter's bounds");
  bool refused = false;
  try {
    (void)Scheduling::Backoff{Duration(2), Duration(1)}.Delay(0, 0);
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  Check(refused, "a backoff whose max is below its initial delay is refused");

  Testing::ManualTimerFactory factory;
  const auto clock = factory.CreateSteadyClock();
  std::vector<std::int64_t> tries;
  Scheduling::OneShotTimer retry(factory);
  unsigned attempt = 0;
  // Declared before it is assigned because the lambda refers to itself. It is captured by
  // reference, so it must stay alive while a retry is pending.
  Callback again;
  again = [&] {
    tries.push_back(clock->Now().time_since_epoch().count());
    // The try is counted before the test, so the fourth starts no timer. Three delays of 100, 200
    // and 400 put the tries at 0, 100, 300 and 700.
    if (tries.size() < 4) retry.Start(backoff.Delay(attempt++, 0), again);
  };
  again();
  factory.Advance(Duration(2'000));
  Check(tries == std::vector<std::int64_t>({0, 100, 300, 700}), "a retry loop on manual time");
}

// Heartbeats spread over their period, and a fixed delay's jitter.
void Spread() {
  Testing::ManualTimerFactory factory;
  const auto clock = factory.CreateSteadyClock();
  Scheduling::RepeatingTimer heartbeat(factory);
  std::vector<std::int64_t> at;
  std::vector<std::int64_t> told;
  Scheduling::RepeatSpread spread;
  spread.jitter = Duration(50);
  // A fixed draw makes the spread repeatable: half of the 64-bit range gives a phase of 50 in the
  // 100 us period and 25 of the 50 us jitter.
  spread.random = [] { return std::uint64_t{1} << 63; };  // the middle of each range
  heartbeat.Start(
      Scheduling::RepeatOptions{Duration(100), std::nullopt, Scheduling::Repeat::FixedDelay},
      spread, [&](const Scheduling::Tick& tick) {
        at.push_back(clock->Now().time_since_epoch().count());
        // The scheduled time leaves out the tick's own jitter but counts from the real time of the
        // tick before: 50 + 100 = 150, run at 175, then 175 + 100 = 275, run at 300.
        told.push_back(tick.scheduled.time_since_epoch().count());
      });
  for (int i = 0; i < 300; ++i) factory.Advance(Duration(1));
  // The phase 50 us, then a period and 25 us of jitter after each tick.
  Check(at == std::vector<std::int64_t>({50, 175, 300}) &&
            told == std::vector<std::int64_t>({50, 150, 275}),
        "a spread heartbeat with jitter, told its nominal deadlines");
}

// A Retry's delays up to its cap, and a coroutine that sleeps them.
Task Reconnect(Scheduling::Retry& retry, IDurationTimer& timer, const IClock& clock,
               std::vector<std::int64_t>& tries) {
  while (true) {
    tries.push_back(clock.Now().time_since_epoch().count());
    // Sleeps the next delay and gives true, or gives false once the policy allows no further try.
    // The try is recorded before this, so the last one is in the list too.
    const bool again = co_await Scheduling::NextRetry(retry, timer);
    if (!again) co_return;
  }
}

void Retries() {
  Testing::ManualTimerFactory factory;
  const auto clock = factory.CreateSteadyClock();
  // The limit of 4 counts the first try, so there are three retries, after 100, 200 and 400 us.
  const Scheduling::RetryPolicy policy{
      {Duration(100), Duration(1'000), 2.0, Scheduling::Jitter::None}, 4u, Duration(10'000)};
  Scheduling::Retry retry(policy, clock);
  std::vector<std::int64_t> tries;
  const auto timer = factory.CreateDurationTimer();
  const Task task = Reconnect(retry, *timer, *clock, tries);
  factory.Advance(Duration(2'000));
  Check(tries == std::vector<std::int64_t>({0, 100, 300, 700}) && retry.Retries() == 3,
        "a coroutine retries until the attempts are spent");
  // Without the reset the attempts would stay spent; after it, the first delay of 100 comes back
  // rather than the 800 that would follow 400.
  retry.Reset();
  Check(retry.Next() == Duration(100), "a retry starts afresh after Reset");
  const Scheduling::Backoff decorrelated{Duration(100), Duration(1'000), 2.0,
                                         Scheduling::Jitter::Decorrelated};
  // Three times the previous 200 is 600, which is below the cap of 1000, so the highest draw shows
  // the factor and not the cap.
  Check(decorrelated.DelayAfter(Duration(200), std::numeric_limits<std::uint64_t>::max()) ==
            Duration(600),
        "decorrelated jitter draws up to three times the delay before");
}

#if LUMETH_TIME_SCHEDULING_HAS_CALENDAR
// A daily run in New York across the autumn change, and a jump forward.
void Calendars() {
  const SystemClock utc;
  // 2026-10-31 00:00 UTC; 01:30 occurs twice on 2026-11-01.
  Testing::ManualTimerFactory factory(utc.FromTimeT(1'793'404'800));
  const auto wall = factory.CreateSystemClock();
  Scheduling::CalendarTimer timer(factory);
  Scheduling::DailySchedule schedule;
  schedule.hour = 1;
  schedule.minute = 30;
  schedule.zone = "America/New_York";
  std::vector<std::int64_t> runs;
  timer.Start(schedule, [&] { runs.push_back(utc.ToTimeT(wall->Now())); });
  // The window ends at 00:00 UTC on 2 November. The second 01:30, at 06:30 UTC on the 1st, lies
  // inside it, so a repeated run would show up as a third entry.
  factory.Advance(std::chrono::hours(48));
  // 01:30 EDT on the 31st and the 1st (05:30 UTC), not again at 01:30 EST.
  Check(runs == std::vector<std::int64_t>({1'793'424'600, 1'793'511'000}),
        "daily runs across the end of daylight saving");
  // Jumps from 2 November to 10 November, over eight daily runs. They collapse into one, which
  // sees the wall time after the jump and not a missed one.
  factory.SetWallClock(utc.FromTimeT(1'793'404'800 + 10 * 86'400));
  factory.Advance(Duration::zero());
  Check(runs.size() == 3 && runs[2] == 1'793'404'800 + 10 * 86'400,
        "one run at a jump forward past several days");
  bool refused = false;
  try {
    // The bad schedule must be rejected before it replaces the running one, which is why the timer
    // is still expected to run afterwards.
    schedule.zone = "Nowhere/Land";
    timer.Start(schedule, [] {});
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  Check(refused && timer.IsRunning(), "an unknown zone is refused and the schedule stays");
}
#endif

#if LUMETH_TIME_SCHEDULING_HAS_CALENDAR
// A nightly job at 03:00 in Berlin across the spring change, told which
// run it is; and a refused expression.
void Crons() {
  const SystemClock utc;
  Testing::ManualTimerFactory factory(utc.FromTimeT(1'774'656'000));  // 2026-03-28 00:00 UTC
  Scheduling::CalendarTimer timer(factory);
  Scheduling::CronSchedule nightly;
  // Minute 0 of hour 3 on every day, read in the zone's local time. The two runs are 23 hours
  // apart because the night of the change is an hour short.
  nightly.expression = "0 3 * * *";
  nightly.zone = "Europe/Berlin";
  std::vector<Scheduling::ScheduledRun> runs;
  timer.Start(nightly, [&](const Scheduling::ScheduledRun& run) { runs.push_back(run); });
  // Ends at 00:00 UTC on 30 March, an hour before a third run would be due.
  factory.Advance(std::chrono::hours(48));
  // 03:00 CET, then 03:00 CEST: 02:00 and 01:00 UTC.
  Check(runs.size() == 2 && utc.ToTimeT(runs[0].time) == 1'774'663'200 &&
            utc.ToTimeT(runs[1].time) == 1'774'746'000 && runs[0].local.hour == 3 &&
            runs[1].local.hour == 3 && runs[0].local.utc_offset_seconds == 3'600 &&
            runs[1].local.utc_offset_seconds == 7'200,
        "a nightly cron run in Berlin across the spring change");
  bool refused = false;
  try {
    nightly.expression = "0 3 * * funday";
    timer.Start(nightly, [] {});
  } catch (const std::invalid_argument& error) {
    // The whole message is compared, so a change in the library's wording fails this check even
    // though the exception is still thrown.
    refused = std::string(error.what()) ==
              "CronSchedule::expression: day of week must be a number or a name (sun to sat), "
              "not \"funday\"";
  }
  Check(refused && timer.IsRunning(), "a bad cron expression is refused naming its field");
}
#endif

#if defined(LUMETH_CONSUMER_ASIO)
// Sleeps twice, then on until the repeating timer has ticked three times
// (a slow machine, or Wine, may tick less often than every 300 us), then
// stops the loop.
Task LoopSleeper(IDurationTimer& timer, int& woke, const int& ticks, asio::io_context& context) {
  co_await Scheduling::SleepFor(timer, Duration(1'000));
  ++woke;
  co_await Scheduling::SleepFor(timer, Duration(1'000));
  ++woke;
  // The bound of 10,000 sleeps of 1 ms makes a timer that never ticks end in a failed check after
  // some ten seconds instead of a hang.
  for (int round = 0; round < 10'000; ++round) {
    if (ticks >= 3) break;
    co_await Scheduling::SleepFor(timer, Duration(1'000));
  }
  // The repeating timer always has another tick pending, so run() would not return by itself.
  context.stop();
}

void OnAnIoContext() {
  // Declared first and so destroyed last, after the factory and the timers that use it.
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  int ticks = 0;
  int fired = 0;
  int woke = 0;
  Scheduling::RepeatingTimer repeating(factory);
  Scheduling::OneShotTimer timeout(factory);
  repeating.Start(Duration(300), [&] { ++ticks; });
  timeout.Start(Duration(500), [&] { ++fired; });
  const auto timer = factory.CreateDurationTimer();
  Task task = LoopSleeper(*timer, woke, ticks, context);
  // This thread alone runs the handlers, so the counters shared by callbacks and coroutine can be
  // plain ints.
  context.run();
  Check(woke == 2, "a coroutine slept twice on the io_context");
  Check(ticks >= 3, "the repeating timer ticked on the io_context");
  Check(fired == 1, "the one-shot timer fired once");
}

Task StoppedOnTheLoop(IDurationTimer& timer, std::stop_token stop,
                      ITimer::FinishReason& reason) {
  // An hour in microseconds, far longer than the test should take, so only the stop request can
  // end the sleep in time.
  reason = co_await Scheduling::SleepFor(timer, Duration(3'600'000'000), stop);
}

void OptionsOnAnIoContext() {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const auto timer = factory.CreateDurationTimer();
  std::stop_source stop;
  // Starts as the wrong answer, so the check passes only if the coroutine has really stored
  // Cancelled.
  ITimer::FinishReason reason = ITimer::FinishReason::Expired;
  const Task task = StoppedOnTheLoop(*timer, stop.get_token(), reason);
  std::vector<std::uint64_t> skipped;
  Scheduling::RepeatingTimer repeating(factory);
  repeating.Start(Scheduling::RepeatOptions{Duration(200), Duration::zero()},
                  [&](const Scheduling::Tick& tick) {
    skipped.push_back(tick.skipped);
    if (skipped.size() == 3) {
      // Stops the timer from inside its own callback. With this and the cancelled sleep nothing is
      // left pending, so run() returns without context.stop().
      repeating.Stop();
      stop.request_stop();  // ends the hour-long sleep
    }
  });
  context.run();
  Check(skipped.size() == 3, "ticks from an immediate first one on the io_context");
  Check(reason == ITimer::FinishReason::Cancelled,
        "a stop request ended a sleep on the io_context");
}

void BackoffOnAnIoContext() {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const Scheduling::Backoff backoff{Duration(500), Duration(2'000), 2.0,
                                    Scheduling::Jitter::Full};
  Scheduling::OneShotTimer retry(factory);
  unsigned attempt = 0;
  Callback again;
  again = [&] {
    // Four timings are started, and the fifth call finds attempt at 4 and starts none, which lets
    // run() return. The fixed number in place of a random draw makes the delays the same on each
    // run.
    if (attempt < 4) retry.Start(backoff.Delay(attempt++, 0x9E37'79B9'7F4A'7C15u), again);
  };
  again();
  context.run();
  Check(attempt == 4, "a retry loop on the io_context");
}

#if LUMETH_TIME_SCHEDULING_HAS_CALENDAR
void CalendarOnAnIoContext() {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const auto wall = factory.CreateSystemClock();
  // A run a second or two from now, in UTC.
  const std::int64_t at = wall->ToTimeT(wall->Now()) + 2;
  Scheduling::DailySchedule schedule;
  // Splits the second of the day into the schedule's fields: 45,296 gives hour 12, minute 34 and
  // second 56. Taking the remainder first lets a time just past midnight wrap to hour 0.
  schedule.hour = static_cast<int>(at % 86'400 / 3'600);
  schedule.minute = static_cast<int>(at % 3'600 / 60);
  schedule.second = static_cast<int>(at % 60);
  Scheduling::CalendarTimer timer(factory);
  int runs = 0;
  timer.Start(schedule, [&] {
    ++runs;
    context.stop();
  });
  // Read before the loop runs, while it still names the run that is about to happen.
  const TimePoint next = timer.Next();
  // The callback stops the loop after the first run, as a daily schedule would stay pending. The
  // 30 seconds turn a run that never comes into a failed check instead of a hang.
  context.run_for(std::chrono::seconds(30));
  Check(runs == 1 && next == wall->FromTimeT(at) && wall->Now() >= next,
        "a calendar run on the io_context");
}
#endif
#endif

}  // namespace

// Each test builds its own factory or io_context, so their order does not matter; the failure
// count is what they share, and it is read after the last one.
int main() {
  OnManualTime();
  SharedOnManualTime();
  DeadlinesOnManualTime();
  OptionsOnManualTime();
  Backoffs();
  Spread();
  Retries();
#if LUMETH_TIME_SCHEDULING_HAS_CALENDAR
  Calendars();
  Crons();
#endif
#if defined(LUMETH_CONSUMER_ASIO)
  OnAnIoContext();
  OptionsOnAnIoContext();
  BackoffOnAnIoContext();
#if LUMETH_TIME_SCHEDULING_HAS_CALENDAR
  CalendarOnAnIoContext();
#endif
#endif
  if (failures != 0) return 1;
  std::puts("scheduling consumer: all checks passed");
  return 0;
}
