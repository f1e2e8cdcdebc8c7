// An outside program built against the installed package, as C++20, once
// with the Asio component and once with BoostAsio (LUMETH_CONSUMER_BOOST_ASIO):
// - a factory bound to a strand, with four threads running the io_context:
//   its timers' handlers, a OneShotTimer's and a RepeatingTimer's callbacks
//   on it and a coroutine's SleepFor resumptions all run inside the strand
//   (built with ThreadSanitizer, the plain counter shows any that did not);
// - AsyncWait with each completion token the Asio release has, on the Asio
//   timers and on manual time, cancelled through a cancellation slot and
//   through a std::stop_token.

#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#if defined(LUMETH_CONSUMER_BOOST_ASIO)
#include <Lumeth/Time/BoostAsio.h>

#include <boost/asio.hpp>
#if BOOST_ASIO_VERSION >= 102200
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/deferred.hpp>
#if defined(BOOST_ASIO_HAS_CO_AWAIT)
#include <boost/asio/experimental/awaitable_operators.hpp>
#endif
#endif
namespace net = boost::asio;
namespace Module = Lumeth::Time::BoostAsio;
using NetTimerFactory = Module::BoostAsioTimerFactory;
using ErrorCode = boost::system::error_code;
using SystemError = boost::system::system_error;
// From here on the code uses only net, Module and these macros, so one source serves both
// variants. Version tests must use this macro rather than either library's own.
#define CONSUMER_NET_VERSION BOOST_ASIO_VERSION
#if defined(BOOST_ASIO_HAS_CO_AWAIT)
#define CONSUMER_CO_AWAIT 1
#endif
#else
#include <Lumeth/Time/Asio.h>

#include <asio.hpp>
#if ASIO_VERSION >= 102200
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#if defined(ASIO_HAS_CO_AWAIT)
#include <asio/experimental/awaitable_operators.hpp>
#endif
#endif
namespace net = asio;
namespace Module = Lumeth::Time::Asio;
using NetTimerFactory = Module::AsioTimerFactory;
using ErrorCode = std::error_code;
using SystemError = std::system_error;
#define CONSUMER_NET_VERSION ASIO_VERSION
#if defined(ASIO_HAS_CO_AWAIT)
#define CONSUMER_CO_AWAIT 1
#endif
#endif

#include "Check.h"

namespace {

using namespace Lumeth::Time;
using namespace std::chrono_literals;

using Consumer::Check;
using Consumer::failures;

using Strand = net::strand<net::io_context::executor_type>;

// Each callback calls Note, which tests whether its thread is inside the strand. The count of
// calls outside is atomic because such calls could overlap, while the other is left plain so that
// an overlap shows as a data race.
struct StrandLog {
  explicit StrandLog(const Strand& s) : strand(s) {}
  void Note() {
    if (!strand.running_in_this_thread()) ++outside;
    ++inside;  // unguarded: two handlers at once would race here
  }
  Strand strand;
  int inside = 0;
  std::atomic<int> outside{0};
};

// A coroutine type without a handle. It runs at once in the caller up to its first suspension, and
// since it does not suspend at the end, its frame frees itself. Nothing can wait for it, so what
// it refers to must outlive it, and an escaping exception ends the program.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

[[maybe_unused]] Detached Sleeper(IDurationTimer& timer, StrandLog& log, int& woke) {
  for (int i = 0; i < 20; ++i) {
    // The delays cycle through 0, 50, 100 and 150 us, so a sleep of zero length is covered too.
    co_await Scheduling::SleepFor(timer, std::chrono::microseconds(50 * (i % 4)));
    log.Note();
    ++woke;
  }
}

// All timings are started before any thread runs the io_context. Handlers therefore cannot touch
// the counters or the strand-bound timers while this thread is still setting up.
void OnAStrand() {
  net::io_context context;
  StrandLog log(net::make_strand(context));
  NetTimerFactory factory(log.strand);
  int expired = 0;
  int cancelled = 0;
  std::vector<std::shared_ptr<IDurationTimer>> timers;
  for (int t = 0; t < 4; ++t) timers.push_back(factory.CreateDurationTimer());
  // Each of the 4 timers gets 40 timings. Those with i = 0, 5, ... 35 are cancelled, 8 per timer,
  // which leaves 32 to expire. Even the zero delay at i = 0 is cancelled in time, as nothing runs
  // the context yet.
  for (int i = 0; i < 40; ++i) {
    for (const auto& timer : timers) {
      TimerId* id = timer->Start(
          std::chrono::microseconds(i * 40),
          [&] {
        log.Note();
        ++expired;
          },
          [&] {
        log.Note();
        ++cancelled;
      });
      if (i % 5 == 0) timer->Cancel(id);
    }
  }
  int ticks = 0;
  int timeouts = 0;
  Scheduling::RepeatingTimer repeating(factory);
  Scheduling::OneShotTimer one_shot(factory);
  repeating.Start(150us, [&] {
    log.Note();
    // Stopping from within its own callback is also what lets run() return, since a repeating
    // timer would otherwise keep giving the context work.
    if (++ticks == 10) repeating.Stop();
  });
  one_shot.Start(200us, [&] {
    log.Note();
    // Restarts after firings 1 to 4 and not after the fifth, so the total is exactly 5.
    if (++timeouts < 5) one_shot.Restart();
  });
  const auto sleep_timer = factory.CreateDurationTimer();
  int woke = 0;
  // Runs on this thread only until the first sleep suspends it, and the context's threads do the
  // rest.
  Sleeper(*sleep_timer, log, woke);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
  // run() returns once no work is left, and joining makes the plain counters visible here, so they
  // may only be read after this.
  for (auto& thread : threads) thread.join();

  Check(expired == 4 * 32 && cancelled == 4 * 8, "every timing finished once on the strand");
  Check(ticks == 10, "the repeating timer ticked on the strand");
  Check(timeouts == 5, "the one-shot timer fired and restarted on the strand");
  Check(woke == 20, "the coroutine resumed on the strand");
  // 160 timings, 10 ticks, 5 timeouts and 20 wake-ups make 195. Lost increments would show as a
  // smaller sum.
  Check(log.inside == 4 * 40 + 10 + 5 + 20, "every callback was counted");
  Check(log.outside.load() == 0, "no callback ran outside the strand");
}

#if defined(CONSUMER_CO_AWAIT)
// Appends a number after each stage that ends as expected. A stage that ends otherwise leaves its
// number out, and the caller's comparison of the log fails.
net::awaitable<void> Waits(IDurationTimer& timer, IDurationTimer& slow, IDurationTimer& other,
                           std::vector<int>& log) {
  co_await Module::AsyncWait(timer, 1ms, net::use_awaitable);
  log.push_back(1);
  try {
    // Cancelled through the timer, by a callback 1 ms later.
    Module::AsyncWait(other, 1ms, [&timer](ErrorCode) { timer.CancelAll(); });
    // An hour never passes in the test, so this wait can end only through the cancellation, which
    // use_awaitable reports as an exception.
    co_await Module::AsyncWait(timer, 1h, net::use_awaitable);
  } catch (const SystemError& error) {
    if (error.code() == net::error::operation_aborted) log.push_back(2);
  }
#if CONSUMER_NET_VERSION >= 102200
  using namespace net::experimental::awaitable_operators;
  // The operator finishes when one wait succeeds and cancels the other. Index 1 is the second
  // operand, the 1 ms wait, and the hour-long one must respond to cancellation or the coroutine
  // would stay suspended.
  const auto winner = co_await (Module::AsyncWait(slow, 1h, net::use_awaitable) ||
                                Module::AsyncWait(timer, 1ms, net::use_awaitable));
  if (winner.index() == 1) log.push_back(3);
  // as_tuple hands the error over as a value, so no try block is needed here.
  auto [error] =
      co_await Module::AsyncWait(timer, 1ms, net::experimental::as_tuple(net::use_awaitable));
  if (!error) log.push_back(4);
#else
  (void)slow;
#endif
}
#endif

// AsyncWait on `factory`'s timers; `step` moves time (runs the io_context,
// or advances manual time and then runs it).
template <typename Step>
void AsyncWaits(Factory& factory, net::io_context& context, Step step, const char* where) {
  std::printf("AsyncWait on %s\n", where);
  (void)context;  // used by the tokens this Asio release has
  const auto timer = factory.CreateDurationTimer();
  int callbacks = 0;
  // Adding 100 for an error and 1 for success lets one number tell the cases apart: 1 is a single
  // clean completion, 2 would be a double one, and 100 or more a failure.
  Module::AsyncWait(*timer, 1ms, [&](ErrorCode error) { callbacks += error ? 100 : 1; });
  step();
  Check(callbacks == 1, "a callback completes once, without error");

#if CONSUMER_NET_VERSION >= 101900
  net::cancellation_signal signal;
  ErrorCode seen;
  Module::AsyncWait(*timer, 1h, net::bind_cancellation_slot(signal.slot(), [&](ErrorCode error) {
    seen = error;
  }));
  // Emitted while the wait is pending. The handler is then run by the poll below, which does not
  // block.
  signal.emit(net::cancellation_type::terminal);
  // A context that ran out of work counts as stopped, and poll would return at once without this.
  context.restart();
  context.poll();
  Check(seen == net::error::operation_aborted, "a cancellation slot cancels the wait");
#endif

  // A stop token: one stopped before, and one stopped during the wait.
  std::stop_source stopped;
  // Requested before the wait begins, so this token is already stopped when AsyncWait receives it.
  // The second source is stopped only after its wait has started.
  stopped.request_stop();
  // A default error code means no error, so a handler that never runs fails the check below.
  ErrorCode before;
  Module::AsyncWait(*timer, 1h, stopped.get_token(),
                    net::bind_executor(context, [&](ErrorCode error) { before = error; }));
  std::stop_source shutdown;
  ErrorCode during;
  Module::AsyncWait(*timer, 1h, shutdown.get_token(),
                    net::bind_executor(context, [&](ErrorCode error) { during = error; }));
  shutdown.request_stop();
  context.restart();
  context.poll();
  step();
  Check(before == net::error::operation_aborted && during == net::error::operation_aborted,
        "a stop token ends the wait, before it or during it");

#if CONSUMER_NET_VERSION >= 102200
  int deferred = 0;
  // This only describes the wait. It starts when the operation is invoked on the next line, which
  // consumes it and supplies the handler.
  auto operation = Module::AsyncWait(*timer, 1ms, net::experimental::deferred);
  std::move(operation)([&](ErrorCode error) { deferred += error ? 100 : 1; });
  step();
  Check(deferred == 1, "a deferred wait runs once invoked");
#endif

#if defined(CONSUMER_CO_AWAIT)
  const auto slow = factory.CreateDurationTimer();
  // A timer of its own for the callback that cancels everything on the first one, so the two waits
  // stay independent.
  const auto other = factory.CreateDurationTimer();
  std::vector<int> log;
  // The coroutine refers to the timers and the log by reference, so step has to run it to its end
  // before this function returns.
  net::co_spawn(context, Waits(*timer, *slow, *other, log), net::detached);
  step();
  std::vector<int> expected = {1, 2};
#if CONSUMER_NET_VERSION >= 102200
  expected.insert(expected.end(), {3, 4});
#endif
  Check(log == expected, "use_awaitable, the timeout race and as_tuple");
#endif
}

// The context runs on a second thread because get() blocks this one. With nobody else running the
// handlers, the futures would never become ready.
void UseFuture() {
  net::io_context context;
  // Keeps run() from returning while no wait is pending, both before the first one and between the
  // two.
  auto work = net::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  NetTimerFactory factory(context);
  const auto timer = factory.CreateDurationTimer();
  std::future<void> expired = Module::AsyncWait(*timer, 1ms, net::use_future);
  expired.get();
  // The error as the future's value (an exception would cross threads too).
  std::future<ErrorCode> cancelled =
      Module::AsyncWait(*timer, 1h, net::use_future([](ErrorCode error) { return error; }));
  // Ends the hour-long wait. The function given to use_future turns its error into the future's
  // value, so get() returns it instead of throwing.
  timer->CancelAll();
  Check(cancelled.get() == net::error::operation_aborted,
        "use_future gives operation_aborted when cancelled");
  // Only after the guard is released can run() finish, so joining first would hang.
  work.reset();
  runner.join();
}

}  // namespace

int main() {
  OnAStrand();
  {
    net::io_context context;
    NetTimerFactory factory(context);
    AsyncWaits(
        factory, context,
        [&] {
      // Leaves the stopped state of the previous run, after which run() blocks until every pending
      // wait has completed.
      context.restart();
      context.run();
        },
        "the Asio timers");
  }
  {
    net::io_context context;
    Testing::ManualTimerFactory factory;
    AsyncWaits(
        factory, context,
        [&] {
      // Polling before each advance lets a coroutine start its next wait before time moves, and
      // polling after it delivers what expired. Waits needs four such 1 ms stages at most, so six
      // are enough, while the hour-long waits stay far from their deadlines.
      for (int i = 0; i < 6; ++i) {
        context.restart();
        context.poll();
        factory.Advance(std::chrono::milliseconds(1));
        context.restart();
        context.poll();
      }
        },
        "manual time");
  }
  UseFuture();
  if (failures != 0) return 1;
  std::puts("executor consumer: all checks passed");
  return 0;
}
