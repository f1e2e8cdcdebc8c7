// lumeth-time-demo: what the library's clocks report, in a few lines, and
// (where the Asio module is built) its timers on an asio::io_context, with a
// repeating timer and a coroutine's sleeps, timers bound to a strand, and
// AsyncWait in an asio::awaitable racing a timeout.

#include <Lumeth/Time.h>

#if defined(LUMETH_TIME_DEMO_ASIO)
#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Scheduling.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#if defined(ASIO_HAS_CO_AWAIT)
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#endif

#include <atomic>
#include <coroutine>
#include <exception>
#include <utility>
#include <vector>
#endif


#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <thread>

#if defined(LUMETH_TIME_DEMO_BOOST_ASIO)
// In demo_boost_asio.cpp: standalone Asio and Boost.Asio do not go in one
// translation unit.
void RunOnBoostAsio();
#endif

namespace {

struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// The UTC calendar date and time of a count of seconds since 1970-01-01, by
// the proleptic Gregorian calendar (days-from-civil inverted, in 400-year
// eras of 146,097 days).
CivilTime ToCivil(std::int64_t seconds) {
  std::int64_t days = seconds / 86'400;
  std::int64_t rest = seconds % 86'400;
  if (rest < 0) {
    rest += 86'400;
    --days;
  }
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t day_of_era = z - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<int>(rest / 3'600),
          static_cast<int>(rest % 3'600 / 60),
          static_cast<int>(rest % 60)};
}

#if defined(LUMETH_TIME_DEMO_ASIO)
// Three timings on one io_context: a deadline on the wall clock, a
// duration, and a deadline that is cancelled before it comes. Each
// callback says which one ran, and when, on a chronometer started with
// them.
void RunTimers() {
  using namespace Lumeth::Time;
  using std::chrono::milliseconds;

  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const auto wall_timer = factory.CreateSystemDeadlineTimer();
  const auto duration_timer = factory.CreateDurationTimer();
  const auto steady_timer = factory.CreateSteadyDeadlineTimer();

  const Chronometer chronometer;
  const auto report = [&chronometer](const char* timing, const char* outcome) {
    return [&chronometer, timing, outcome] {
      const std::int64_t micros = chronometer.GetCurrentTimeStamp().count();
      std::printf("  %-34s %-9s at %4" PRId64 ".%03" PRId64 " ms\n", timing, outcome,
                  micros / 1'000, micros % 1'000);
    };
  };

  std::printf("timers on an asio::io_context:\n");
  const TimePoint wall_now = factory.CreateSystemClock()->Now();
  wall_timer->Start(wall_now + milliseconds(60),
                    report("wall-clock deadline in 60 ms", "expired"),
                    report("wall-clock deadline in 60 ms", "cancelled"));
  duration_timer->Start(milliseconds(30), report("duration of 30 ms", "expired"),
                        report("duration of 30 ms", "cancelled"));
  const TimePoint steady_now = factory.CreateSteadyClock()->Now();
  TimerId* doomed = steady_timer->Start(
      steady_now + milliseconds(1'000), report("steady deadline in 1 s, cancelled", "expired"),
      report("steady deadline in 1 s, cancelled", "cancelled"));
  steady_timer->Cancel(doomed);

  context.run();  // until every timing has finished
}

// A coroutine type just big enough for the demo: it starts at once and is
// destroyed by its owner. Destroying it while it sleeps is safe: the sleep
// is cancelled and the coroutine never resumes. The timer it sleeps on must
// still exist then, so a Task is declared after its timer.
struct Task {
  struct promise_type {
    Task get_return_object() {
      return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> handle) : m_handle(handle) {}
  Task(Task&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (m_handle) m_handle.destroy();
  }

 private:
  std::coroutine_handle<promise_type> m_handle;
};

void Print(const char* what, const Lumeth::Time::IChronometer& chronometer) {
  const std::int64_t micros = chronometer.GetCurrentTimeStamp().count();
  std::printf("  %-34s at %4" PRId64 ".%03" PRId64 " ms\n", what, micros / 1'000,
              micros % 1'000);
}

Task Sleeper(Lumeth::Time::IDurationTimer& timer,
             const Lumeth::Time::IChronometer& chronometer) {
  using std::chrono::milliseconds;
  co_await Lumeth::Time::Scheduling::SleepFor(timer, milliseconds(15));
  Print("coroutine woke after 15 ms", chronometer);
  co_await Lumeth::Time::Scheduling::SleepFor(timer, milliseconds(30));
  Print("coroutine woke after 30 ms more", chronometer);
}

// A repeating timer's first ticks and a coroutine's sleeps, on one
// io_context.
void RunScheduling() {
  using namespace Lumeth::Time;
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  const Chronometer chronometer;
  std::printf("a repeating timer and a coroutine on the io_context:\n");
  Scheduling::RepeatingTimer ticker(factory);
  int ticks = 0;
  ticker.Start(std::chrono::milliseconds(20), [&] {
    static const char* const kTicks[] = {"tick 1 of a 20 ms repeating timer", "tick 2",
                                         "tick 3, and stop"};
    Print(kTicks[ticks], chronometer);
    if (++ticks == 3) ticker.Stop();
  });
  const auto timer = factory.CreateDurationTimer();
  const Task sleeper = Sleeper(*timer, chronometer);
  context.run();
}

// Four threads run one io_context; a factory bound to a strand runs every
// handler of its timers inside that strand, so the counter below needs no
// lock.
void RunOnAStrand() {
  using namespace Lumeth::Time;
  asio::io_context context;
  const auto strand = asio::make_strand(context);
  Asio::AsioTimerFactory factory(strand);
  int handlers = 0;  // touched only inside the strand
  std::atomic<int> outside{0};
  const auto count = [&] {
    if (!strand.running_in_this_thread()) ++outside;
    ++handlers;
  };
  const auto timer = factory.CreateDurationTimer();
  for (int i = 0; i < 100; ++i) timer->Start(std::chrono::microseconds(i * 50), count, count);
  Scheduling::RepeatingTimer ticker(factory);
  int ticks = 0;
  ticker.Start(std::chrono::milliseconds(1), [&] {
    count();
    if (++ticks == 5) ticker.Stop();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
  for (auto& thread : threads) thread.join();
  std::printf("a strand-bound factory, 4 threads: %d handlers, %s\n", handlers,
              outside.load() == 0 ? "all inside the strand" : "SOME OUTSIDE THE STRAND");
}

#if defined(ASIO_HAS_CO_AWAIT)
// A one-second wait against a 10 ms timeout: the timeout wins, the wait is
// cancelled.
asio::awaitable<void> TimeoutRace(Lumeth::Time::Factory& factory,
                                  const Lumeth::Time::IChronometer& chronometer) {
  using namespace asio::experimental::awaitable_operators;
  using Lumeth::Time::Asio::AsyncWait;
  const auto slow = factory.CreateDurationTimer();
  const auto timeout = factory.CreateDurationTimer();
  const auto winner =
      co_await (AsyncWait(*slow, std::chrono::seconds(1), asio::use_awaitable) ||
                AsyncWait(*timeout, std::chrono::milliseconds(10), asio::use_awaitable));
  Print(winner.index() == 1 ? "AsyncWait: the 10 ms timeout won" : "AsyncWait: the 1 s wait won",
        chronometer);
}

void RunAwaitable() {
  asio::io_context context;
  Lumeth::Time::Asio::AsioTimerFactory factory(context);
  const Lumeth::Time::Chronometer chronometer;
  std::printf("an asio::awaitable racing a timeout:\n");
  asio::co_spawn(context, TimeoutRace(factory, chronometer), asio::detached);
  context.run();
}
#endif
#endif


}  // namespace

int main() {
  using namespace Lumeth::Time;

  const SteadyClock steady;
  const IClock& monotonic = steady;
  std::printf("steady clock:   %" PRId64 " us since an arbitrary origin\n",
              monotonic.Now().time_since_epoch().count());

  const SystemClock wall;
  const ISystemClock& wall_clock = wall;
  const TimePoint now = wall_clock.Now();
  const std::int64_t seconds = wall_clock.ToTimeT(now);
  const CivilTime utc = ToCivil(seconds);
  std::printf("wall clock:     %" PRId64 " us since 1970-01-01 00:00:00 UTC\n",
              now.time_since_epoch().count());
  std::printf("whole seconds:  %" PRId64 " = %04" PRId64 "-%02d-%02d %02d:%02d:%02d UTC\n",
              seconds, utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second);

  const Chronometer chronometer;
  const IChronometer& elapsed = chronometer;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("chronometer:    %" PRId64 " us elapsed across a 100 ms pause\n",
              elapsed.GetCurrentTimeStamp().count());

#if defined(LUMETH_TIME_DEMO_ASIO)
  RunTimers();
  RunScheduling();
  RunOnAStrand();
#if defined(ASIO_HAS_CO_AWAIT)
  RunAwaitable();
#endif
#endif
#if defined(LUMETH_TIME_DEMO_BOOST_ASIO)
  RunOnBoostAsio();
#endif
  return 0;
}
