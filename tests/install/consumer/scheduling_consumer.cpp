// An outside program built against the installed package with its
// Scheduling and Testing components, as C++20: repeating timers, one-shot
// timeouts and coroutine waits on manual time, and on an io_context where
// the Asio component is installed.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#if defined(LUMETH_CONSUMER_ASIO)
#include <Lumeth/Time/Asio.h>

#include <asio/io_context.hpp>
#endif

namespace {

using namespace Lumeth::Time;

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

struct Task {
  struct promise_type {
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  ~Task() {
    if (handle) handle.destroy();
  }
  std::coroutine_handle<promise_type> handle;
};

Task Sleeper(IDurationTimer& timer, const IClock& clock, std::vector<std::int64_t>& woke) {
  for (int i = 1; i <= 3; ++i) {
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
  timeout.Start(Duration(25), [&] { idle.push_back(clock->Now().time_since_epoch().count()); });
  repeating.Start(Duration(10), [&] {
    ticks.push_back(clock->Now().time_since_epoch().count());
    if (ticks.size() <= 3) timeout.Restart();
  });
  const auto timer = factory.CreateDurationTimer();
  std::vector<std::int64_t> woke;
  Task task = Sleeper(*timer, *clock, woke);
  factory.Advance(Duration(60));
  Check(ticks == std::vector<std::int64_t>({10, 20, 30, 40, 50, 60}), "ticks at a fixed rate");
  Check(idle == std::vector<std::int64_t>({55}), "the idle timeout, 25 us after the last restart");
  Check(woke == std::vector<std::int64_t>({5, 15, 30}), "the coroutine's three sleeps");
  Check(task.handle.done(), "the coroutine ran to its end");
}

#if defined(LUMETH_CONSUMER_ASIO)
Task LoopSleeper(IDurationTimer& timer, int& woke, asio::io_context& context) {
  co_await Scheduling::SleepFor(timer, Duration(1'000));
  ++woke;
  co_await Scheduling::SleepFor(timer, Duration(1'000));
  ++woke;
  context.stop();
}

void OnAnIoContext() {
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
  Task task = LoopSleeper(*timer, woke, context);
  context.run();
  Check(woke == 2, "a coroutine slept twice on the io_context");
  Check(ticks >= 3, "the repeating timer ticked on the io_context");
  Check(fired == 1, "the one-shot timer fired once");
}
#endif

}  // namespace

int main() {
  OnManualTime();
#if defined(LUMETH_CONSUMER_ASIO)
  OnAnIoContext();
#endif
  if (failures != 0) return 1;
  std::puts("scheduling consumer: all checks passed");
  return 0;
}
