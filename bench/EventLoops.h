// What the event-loop benchmark's programs share: the accounting of a
// round, and the workloads written once for Asio and Boost.Asio, which are
// compiled in translation units of their own (the two cannot share one).
// The Asio timer benchmark counts and checks its timings with it too.

#ifndef LUMETH_TIME_BENCH_EVENT_LOOPS_H_
#define LUMETH_TIME_BENCH_EVENT_LOOPS_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace LumethBench {

constexpr std::chrono::seconds kTimeout{10};  // an idle connection's timeout
constexpr int kTimeoutSeconds = 10;

// The heap in use, in bytes, as the C allocator counts it.
inline std::int64_t Heap() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  // Blocks from the heap and, for large ones, mapped on their own.
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#else
  return 0;
#endif
}

struct Counts {
  std::int64_t expired = 0;
  std::int64_t cancelled = 0;
};

enum class Workload { kFire, kTimeouts };

// Per round: N timings; the heap they hold once all are pending is
// measured in the first round.
class Round {
 public:
  Round(benchmark::State& state, std::int64_t timings) : m_state(state) {
    state.counters["timings_per_op"] = static_cast<double>(timings);
  }
  void Begin() { m_before = Heap(); }
  void Pending(std::int64_t timings, const char* counter = "heap_bytes_per_pending") {
    if (m_measured) return;
    m_measured = true;
    m_state.counters[counter] =
        static_cast<double>(Heap() - m_before) / static_cast<double>(timings);
  }

 private:
  benchmark::State& m_state;
  std::int64_t m_before = 0;
  bool m_measured = false;
};

// Skips the benchmark with an error unless every timing of every round
// finished as the workload has them finish: expired on kFire, cancelled on
// the others.
inline void Check(benchmark::State& state, const Counts& counts, Workload workload,
                  std::int64_t n) {
  const std::int64_t expected = n * static_cast<std::int64_t>(state.iterations());
  const std::int64_t seen = workload == Workload::kFire ? counts.expired : counts.cancelled;
  if (seen != expected) state.SkipWithError("a timing did not finish as it should");
}

// Asio and Boost.Asio alike: a steady timer per timing, kept until its
// handler has run.
template <typename Context, typename Timer, Workload kWorkload>
void AsioTimings(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Context context;
  Counts counts;
  std::vector<std::unique_ptr<Timer>> timers;
  timers.reserve(static_cast<std::size_t>(n));
  Round round(state, n);
  for (auto _ : state) {
    round.Begin();
    const auto deadline = kWorkload == Workload::kFire
                              ? std::chrono::steady_clock::now()
                              : std::chrono::steady_clock::now() + kTimeout;
    for (std::int64_t i = 0; i < n; ++i) {
      timers.push_back(std::make_unique<Timer>(context, deadline));
      timers.back()->async_wait([&counts](const auto& error) {
        if (error) {
          ++counts.cancelled;
        } else {
          ++counts.expired;
        }
      });
    }
    round.Pending(n);
    if (kWorkload == Workload::kTimeouts) {
      for (auto& timer : timers) timer->cancel();
    }
    context.run();
    context.restart();
    timers.clear();
  }
  Check(state, counts, kWorkload, n);
}

// --- Restart: idle timeouts of N connections --------------------------------
// Each connection has a timeout 10 s out; a round restarts every
// connection's timeout once, to now + 10 s, in round-robin or a fixed
// random order, then lets the loop deliver what became ready (the
// replaced waits' cancellations, where a library has them). Per restart.
// The heap of the N idle connections, per connection, is measured once.

inline std::vector<std::uint32_t> Order(std::int64_t n, bool random) {
  std::vector<std::uint32_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0u);
  if (random) std::shuffle(order.begin(), order.end(), std::mt19937(20u));
  return order;
}

template <typename Context, typename Timer, bool kRandom>
void AsioRestart(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<std::uint32_t> order = Order(n, kRandom);
  Context context;
  int fired = 0;
  const auto on_timeout = [&fired](const auto& error) {
    if (!error) ++fired;
  };
  Round round(state, n);
  round.Begin();
  std::vector<std::unique_ptr<Timer>> connections;
  connections.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    connections.push_back(std::make_unique<Timer>(context, kTimeout));
    connections.back()->async_wait(on_timeout);
  }
  round.Pending(n, "heap_bytes_per_idle");
  for (auto _ : state) {
    for (const std::uint32_t i : order) {
      Timer& timer = *connections[i];
      timer.expires_after(kTimeout);  // the pending wait finishes aborted
      timer.async_wait(on_timeout);
    }
    context.poll();
    context.restart();
  }
  if (fired != 0) state.SkipWithError("a timeout fired");
  for (auto& timer : connections) timer->cancel();
  context.run();
}

// --- Periodic: 1,000 repeating 1 ms timers for 1 s --------------------------
// One round (one iteration) of 1 s; the loop thread's CPU time per tick.

constexpr int kRepeating = 1'000;
constexpr std::chrono::milliseconds kPeriod{1};
constexpr std::chrono::seconds kPeriodicRun{1};

inline void Ticks(benchmark::State& state, std::int64_t ticks) {
  state.counters["timings_per_op"] =
      static_cast<double>(ticks) / static_cast<double>(state.iterations());
}

// Re-armed by hand, at a fixed rate: each handler moves its deadline on by
// the period and waits again.
template <typename Context, typename Timer>
void AsioPeriodic(benchmark::State& state) {
  Context context;
  struct Ticker {
    explicit Ticker(Context& c) : timer(c) {}
    Timer timer;
    std::chrono::steady_clock::time_point next;
  };
  std::vector<std::unique_ptr<Ticker>> tickers;
  for (int i = 0; i < kRepeating; ++i) tickers.push_back(std::make_unique<Ticker>(context));
  std::int64_t ticks = 0;
  bool stopped = false;
  std::function<void(Ticker&)> arm = [&](Ticker& ticker) {
    ticker.next += kPeriod;
    ticker.timer.expires_at(ticker.next);
    ticker.timer.async_wait([&arm, &ticks, &stopped, &ticker](const auto& error) {
      if (error || stopped) return;
      ++ticks;
      arm(ticker);
    });
  };
  for (auto _ : state) {
    stopped = false;
    Timer end(context, kPeriodicRun);
    const auto now = std::chrono::steady_clock::now();
    for (auto& ticker : tickers) {
      ticker->next = now;
      arm(*ticker);
    }
    end.async_wait([&](const auto&) {
      stopped = true;
      for (auto& ticker : tickers) ticker->timer.cancel();
    });
    context.run();
    context.restart();
  }
  Ticks(state, ticks);
}

// --- 4 loop threads + 4 starting threads, half cancelled --------------------
// 4 threads run the io_context; 4 others each start N / 4 timings 0-2 ms
// out (on a timer of their own, for the module) and cancel every other one
// at once. Real time per timing, until the last handler has run.

constexpr int kLoopThreads = 4;
constexpr int kStarters = 4;

inline std::vector<std::chrono::microseconds> Delays(int starter, std::int64_t count) {
  std::mt19937 random(static_cast<unsigned>(starter) + 1u);
  std::uniform_int_distribution<int> delay(0, 2'000);
  std::vector<std::chrono::microseconds> delays(static_cast<std::size_t>(count));
  for (auto& d : delays) d = std::chrono::microseconds(delay(random));
  return delays;
}

template <typename Context, typename StartOne>
void Threaded(benchmark::State& state, Context& context, StartOne start_one) {
  const std::int64_t per_starter = state.range(0) / kStarters;
  auto work = make_work_guard(context);
  std::vector<std::thread> loop;
  for (int t = 0; t < kLoopThreads; ++t) loop.emplace_back([&context] { context.run(); });
  std::vector<std::vector<std::chrono::microseconds>> delays;
  for (int s = 0; s < kStarters; ++s) delays.push_back(Delays(s, per_starter));
  std::atomic<std::int64_t> finished{0};
  std::int64_t expected = 0;
  state.counters["timings_per_op"] = static_cast<double>(kStarters * per_starter);
  for (auto _ : state) {
    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s) {
      starters.emplace_back([&, s] {
        for (std::int64_t i = 0; i < per_starter; ++i) {
          start_one(s, delays[static_cast<std::size_t>(s)][static_cast<std::size_t>(i)],
                    i % 2 == 1, finished);
        }
      });
    }
    for (auto& thread : starters) thread.join();
    expected += kStarters * per_starter;
    while (finished.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  work.reset();
  for (auto& thread : loop) thread.join();
}

template <typename Context, typename Timer>
void AsioThreaded(benchmark::State& state) {
  Context context;
  Threaded(state, context,
           [&context](int, std::chrono::microseconds delay, bool cancel,
                      std::atomic<std::int64_t>& finished) {
    // Owned by its own handler, as a fire-and-forget timer is.
    auto timer = std::make_shared<Timer>(context, delay);
    timer->async_wait(
        [&finished, timer](const auto&) { finished.fetch_add(1, std::memory_order_release); });
    if (cancel) timer->cancel();
  });
}

// --- Registration -----------------------------------------------------------

inline constexpr std::int64_t kSizes[] = {1'000, 10'000, 100'000, 1'000'000};

inline void AtEveryN(const char* name, void (*function)(benchmark::State&)) {
  auto* b = benchmark::RegisterBenchmark(name, function);
  for (const std::int64_t n : kSizes) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}

// The restart workload in both orders, at every N.
inline void Restarts(const char* variant, void (*round_robin)(benchmark::State&),
                     void (*random)(benchmark::State&)) {
  const std::string suffix = std::string("/") + variant;
  AtEveryN(("loops_restart_round_robin" + suffix).c_str(), round_robin);
  AtEveryN(("loops_restart_random" + suffix).c_str(), random);
}

inline void Workloads(const char* library, void (*fire)(benchmark::State&),
                      void (*timeouts)(benchmark::State&),
                      void (*round_robin)(benchmark::State&), void (*random)(benchmark::State&),
                      void (*periodic)(benchmark::State&)) {
  const std::string suffix = std::string("/") + library;
  AtEveryN(("loops_fire" + suffix).c_str(), fire);
  AtEveryN(("loops_timeouts" + suffix).c_str(), timeouts);
  Restarts(library, round_robin, random);
  benchmark::RegisterBenchmark(("loops_periodic" + suffix).c_str(), periodic)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

inline void Threads(const char* library, void (*function)(benchmark::State&)) {
  auto* b = benchmark::RegisterBenchmark((std::string("loops_threads_4x4/") + library).c_str(),
                                         function);
  for (const std::int64_t n : kSizes) b->Arg(n);
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Registers every workload of the Asio-like library `library` on the Asio
// (or Boost.Asio) types given.
template <typename Context, typename Timer>
void RegisterAsioLike(const char* library) {
  Workloads(library, AsioTimings<Context, Timer, Workload::kFire>,
            AsioTimings<Context, Timer, Workload::kTimeouts>, AsioRestart<Context, Timer, false>,
            AsioRestart<Context, Timer, true>, AsioPeriodic<Context, Timer>);
  Threads(library, AsioThreaded<Context, Timer>);
}

// Defined where Boost.Asio was found.
void RegisterBoostAsio();

}  // namespace LumethBench

#endif  // LUMETH_TIME_BENCH_EVENT_LOOPS_H_
