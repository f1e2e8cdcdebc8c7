// Timers on an io_context through the Asio module, beside the same waits
// written on Asio alone (one asio::steady_timer per timing, a small lambda
// as its handler), in one program so that both sides meet the same machine.
//
// Each iteration is a round: from making the timer (or the raw Asio
// timers) to the last handler having run, for N timings. Times and
// allocations are reported per round; the report divides them by
// "timings_per_op". "heap_bytes_per_pending" is the heap, as the C
// allocator counts it (Asio takes some of its memory from the C allocator
// directly, past operator new), that the pending timings hold once all of
// them are started, per timing.

#include <Lumeth/Time.h>
#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Scheduling.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/bind_executor.hpp>
#include <asio/strand.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "CountingNew.h"
#include "EventLoops.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using namespace Lumeth::Time;
using namespace std::chrono_literals;
using Lumeth::Time::Asio::AsioTimerFactory;

using LumethBench::Check;
using LumethBench::Counts;
using LumethBench::Workload;

// Reports the allocations per round, and the heap per pending timing that
// the caller measured.
class Accounting {
 public:
  Accounting(benchmark::State& state, int timings)
      : m_state(state), m_start(LumethTest::Allocations::Count()) {
    state.counters["timings_per_op"] = timings;
  }
  ~Accounting() {
    m_state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(LumethTest::Allocations::Count() - m_start),
                           benchmark::Counter::kAvgIterations);
  }
  Accounting(const Accounting&) = delete;
  Accounting& operator=(const Accounting&) = delete;

  // The heap in use, in bytes: in the arenas and in blocks mapped of their
  // own (glibc maps large blocks, such as big tables, apart).
  static std::int64_t Heap() {
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#else
    return 0;
#endif
  }

  // Called once all timings of a round are pending.
  void Pending(std::int64_t bytes_before, int timings) {
    const std::int64_t held = Heap() - bytes_before;
    m_state.counters["heap_bytes_per_pending"] =
        static_cast<double>(held) / static_cast<double>(timings);
  }

 private:
  benchmark::State& m_state;
  std::int64_t m_start;
};

// The module: one deadline timer on the steady clock per round.
template <Workload kWorkload>
void Module(benchmark::State& state) {
  const int timings = static_cast<int>(state.range(0));
  asio::io_context context;
  AsioTimerFactory factory(context);
  const SteadyClock steady;
  Counts counts;
  std::vector<TimerId*> ids;
  ids.reserve(static_cast<std::size_t>(timings));
  Accounting accounting(state, timings);
  bool measured = false;
  for (auto _ : state) {
    // Read once: reading the heap's figures consolidates glibc's free
    // chunks, which would cost every round it is read in.
    const std::int64_t before = measured ? 0 : Accounting::Heap();
    std::shared_ptr<IDeadlineTimer> timer = factory.CreateSteadyDeadlineTimer();
    const TimePoint deadline = kWorkload == Workload::kFire ? steady.Now() : steady.Now() + 10s;
    for (int i = 0; i < timings; ++i) {
      TimerId* id = timer->Start(
          deadline, [&counts] { ++counts.expired; }, [&counts] { ++counts.cancelled; });
      if (kWorkload == Workload::kTimeouts) ids.push_back(id);
    }
    if (!measured) {
      accounting.Pending(before, timings);
      measured = true;
    }
    for (TimerId* id : ids) timer->Cancel(id);
    ids.clear();
    context.run();
    context.restart();
    timer.reset();
  }
  Check(state, counts, kWorkload, timings);
}

// The module's rounds on one timer kept across them, as the minimal timer's
// are: what a fresh timer per round adds (its growth) left out.
template <Workload kWorkload>
void ModuleKeptTimer(benchmark::State& state) {
  const int timings = static_cast<int>(state.range(0));
  asio::io_context context;
  AsioTimerFactory factory(context);
  const SteadyClock steady;
  Counts counts;
  std::vector<TimerId*> ids;
  ids.reserve(static_cast<std::size_t>(timings));
  Accounting accounting(state, timings);
  std::shared_ptr<IDeadlineTimer> timer = factory.CreateSteadyDeadlineTimer();
  for (auto _ : state) {
    const TimePoint deadline = kWorkload == Workload::kFire ? steady.Now() : steady.Now() + 10s;
    for (int i = 0; i < timings; ++i) {
      TimerId* id = timer->Start(
          deadline, [&counts] { ++counts.expired; }, [&counts] { ++counts.cancelled; });
      if (kWorkload == Workload::kTimeouts) ids.push_back(id);
    }
    for (TimerId* id : ids) timer->Cancel(id);
    ids.clear();
    context.run();
    context.restart();
  }
  Check(state, counts, kWorkload, timings);
}

// Asio alone: a steady timer per timing, kept until its handler has run.
template <Workload kWorkload>
void Raw(benchmark::State& state) {
  const int timings = static_cast<int>(state.range(0));
  asio::io_context context;
  Counts counts;
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  timers.reserve(static_cast<std::size_t>(timings));
  Accounting accounting(state, timings);
  bool measured = false;
  for (auto _ : state) {
    const std::int64_t before = measured ? 0 : Accounting::Heap();  // read once, as above
    const auto deadline = kWorkload == Workload::kFire ? std::chrono::steady_clock::now()
                                                       : std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < timings; ++i) {
      timers.push_back(std::make_unique<asio::steady_timer>(context, deadline));
      timers.back()->async_wait([&counts](const asio::error_code& error) {
        if (error) {
          ++counts.cancelled;
        } else {
          ++counts.expired;
        }
      });
    }
    if (!measured) {
      accounting.Pending(before, timings);
      measured = true;
    }
    if (kWorkload == Workload::kTimeouts) {
      for (auto& timer : timers) timer->cancel();
    }
    context.run();
    context.restart();
    timers.clear();
  }
  Check(state, counts, kWorkload, timings);
}

// Cold: what a program that has just started, or just grown, meets. Each
// round gets a fresh io_context (and factory) and a fresh timer, and the
// heap is handed back to the system before it (malloc_trim), so that the
// round's memory is memory never touched before; only the round is timed.
void FreshHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

template <Workload kWorkload>
void ColdModule(benchmark::State& state) {
  const int timings = static_cast<int>(state.range(0));
  Counts counts;
  std::vector<TimerId*> ids;
  ids.reserve(static_cast<std::size_t>(timings));
  Accounting accounting(state, timings);
  const SteadyClock steady;
  for (auto _ : state) {
    state.PauseTiming();
    auto context = std::make_unique<asio::io_context>();
    auto factory = std::make_unique<AsioTimerFactory>(*context);
    FreshHeap();
    state.ResumeTiming();
    std::shared_ptr<IDeadlineTimer> timer = factory->CreateSteadyDeadlineTimer();
    const TimePoint deadline = kWorkload == Workload::kFire ? steady.Now() : steady.Now() + 10s;
    for (int i = 0; i < timings; ++i) {
      TimerId* id = timer->Start(
          deadline, [&counts] { ++counts.expired; }, [&counts] { ++counts.cancelled; });
      if (kWorkload == Workload::kTimeouts) ids.push_back(id);
    }
    for (TimerId* id : ids) timer->Cancel(id);
    ids.clear();
    context->run();
    timer.reset();
    state.PauseTiming();
    factory.reset();
    context.reset();
    state.ResumeTiming();
  }
  Check(state, counts, kWorkload, timings);
}

template <Workload kWorkload>
void ColdRaw(benchmark::State& state) {
  const int timings = static_cast<int>(state.range(0));
  Counts counts;
  Accounting accounting(state, timings);
  for (auto _ : state) {
    state.PauseTiming();
    auto context = std::make_unique<asio::io_context>();
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    timers.reserve(static_cast<std::size_t>(timings));
    FreshHeap();
    state.ResumeTiming();
    const auto deadline = kWorkload == Workload::kFire ? std::chrono::steady_clock::now()
                                                       : std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < timings; ++i) {
      timers.push_back(std::make_unique<asio::steady_timer>(*context, deadline));
      timers.back()->async_wait([&counts](const asio::error_code& error) {
        if (error) {
          ++counts.cancelled;
        } else {
          ++counts.expired;
        }
      });
    }
    if (kWorkload == Workload::kTimeouts) {
      for (auto& timer : timers) timer->cancel();
    }
    context->run();
    timers.clear();
    state.PauseTiming();
    context.reset();
    state.ResumeTiming();
  }
  Check(state, counts, kWorkload, timings);
}

// The floor of the timer contract on an io_context, for comparison: a FIFO
// of pooled nodes (deadlines never earlier than the last, as these rounds
// start them), the id the node's address, one lock pair per Start and per
// delivery, the FinishHandler moved into the node, one Asio wait for the
// earliest deadline.
class MinimalTimer final : public IDeadlineTimer {
 public:
  explicit MinimalTimer(asio::io_context& context) : m_wait(context) {}
  ~MinimalTimer() override {
    for (Node* node = m_free; node != nullptr;) delete std::exchange(node, node->next);
  }

  bool Cancel(TimerId* id) override {
    Node* node = reinterpret_cast<Node*>(id);
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      if (node == nullptr || !node->pending) return false;
      Unlink(node);
      node->pending = false;
      node->cancelled = true;
      node->next = m_cancelled;
      m_cancelled = node;
      if (m_armed && !m_cut) {
        m_wait.cancel();  // delivery runs at once
        m_cut = true;
      }
    }
    return true;
  }
  void CancelAll() override {}

 protected:
  TimerId* DoStart(const TimePoint& deadline, FinishHandler handler) override {
    const std::lock_guard<std::mutex> lock(m_mutex);
    Node* node = m_free != nullptr ? std::exchange(m_free, m_free->next) : new Node;
    node->handler = std::move(handler);
    node->key = deadline.time_since_epoch().count();
    node->pending = true;
    node->cancelled = false;
    node->prev = m_tail;
    node->next = nullptr;
    (m_tail != nullptr ? m_tail->next : m_head) = node;
    m_tail = node;
    if (!m_armed) {
      m_armed = true;
      m_wait.expires_at(
          std::chrono::steady_clock::time_point(std::chrono::microseconds(node->key)));
      m_wait.async_wait([this](const asio::error_code&) { Deliver(); });
    }
    return reinterpret_cast<TimerId*>(node);
  }

 private:
  struct Node {
    FinishHandler handler;
    std::int64_t key = 0;
    Node* prev = nullptr;
    Node* next = nullptr;
    bool pending = false;
    bool cancelled = false;
  };

  void Unlink(Node* node) {
    (node->prev != nullptr ? node->prev->next : m_head) = node->next;
    (node->next != nullptr ? node->next->prev : m_tail) = node->prev;
  }

  void Deliver() {
    Node* batch;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_armed = false;
      m_cut = false;
      const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
      batch = std::exchange(m_cancelled, nullptr);
      while (m_head != nullptr && m_head->key <= now) {
        Node* node = m_head;
        Unlink(node);
        node->pending = false;
        node->next = batch;
        batch = node;
      }
    }
    Node* done = nullptr;
    Node* done_tail = nullptr;
    for (Node* node = batch; node != nullptr;) {
      Node* next = node->next;
      FinishHandler handler = std::move(node->handler);
      handler(node->cancelled ? FinishReason::Cancelled : FinishReason::Expired);
      node->next = done;
      if (done == nullptr) done_tail = node;
      done = node;
      node = next;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (done != nullptr) {
      done_tail->next = m_free;
      m_free = done;
    }
    if (m_head != nullptr && !m_armed) {
      m_armed = true;
      m_wait.expires_at(
          std::chrono::steady_clock::time_point(std::chrono::microseconds(m_head->key)));
      m_wait.async_wait([this](const asio::error_code&) { Deliver(); });
    }
  }

  asio::steady_timer m_wait;
  std::mutex m_mutex;
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  Node* m_cancelled = nullptr;
  Node* m_free = nullptr;
  bool m_armed = false;
  bool m_cut = false;  // the wait was cut short
};

// The module's warm rounds (Module above) on the minimal timer: a timer
// kept across rounds, as its pool is the point.
template <Workload kWorkload>
void Minimal(benchmark::State& state) {
  const int timings = static_cast<int>(state.range(0));
  asio::io_context context;
  const SteadyClock steady;
  Counts counts;
  std::vector<TimerId*> ids;
  ids.reserve(static_cast<std::size_t>(timings));
  Accounting accounting(state, timings);
  MinimalTimer timer(context);
  for (auto _ : state) {
    const TimePoint deadline = kWorkload == Workload::kFire ? steady.Now() : steady.Now() + 10s;
    for (int i = 0; i < timings; ++i) {
      TimerId* id = timer.Start(
          deadline, [&counts] { ++counts.expired; }, [&counts] { ++counts.cancelled; });
      if (kWorkload == Workload::kTimeouts) ids.push_back(id);
    }
    for (TimerId* id : ids) timer.Cancel(id);
    ids.clear();
    context.run();
    context.restart();
  }
  Check(state, counts, kWorkload, timings);
}

// 4 threads run the io_context; 4 others each start timings 0-2 ms out on
// a timer of their own and cancel every other one at once. Real time per
// timing, until the last handler has run.
constexpr int kLoopThreads = 4;
constexpr int kStarters = 4;
constexpr int kPerStarter = 25'000;

template <typename StartAll, typename Finish>
void Threaded(benchmark::State& state, StartAll start_all, Finish finish) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> loop;
  for (int t = 0; t < kLoopThreads; ++t) loop.emplace_back([&] { context.run(); });
  std::atomic<std::int64_t> finished{0};
  std::int64_t expected = 0;
  state.counters["timings_per_op"] = kStarters * kPerStarter;
  for (auto _ : state) {
    start_all(context, finished);
    expected += kStarters * kPerStarter;
    while (finished.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  finish();
  work.reset();
  for (auto& thread : loop) thread.join();
}

// Deadlines 0-2 ms out, the same sequence on both sides.
std::vector<std::chrono::microseconds> Delays(int starter) {
  std::mt19937 random(static_cast<unsigned>(starter) + 1u);
  std::uniform_int_distribution<int> delay(0, 2'000);
  std::vector<std::chrono::microseconds> delays(kPerStarter);
  for (auto& d : delays) d = std::chrono::microseconds(delay(random));
  return delays;
}

void ThreadedLumeth(benchmark::State& state) {
  std::vector<std::shared_ptr<IDurationTimer>> timers;
  std::unique_ptr<AsioTimerFactory> factory;
  Threaded(
      state,
      [&](asio::io_context& context, std::atomic<std::int64_t>& finished) {
    if (!factory) {
      factory = std::make_unique<AsioTimerFactory>(context);
      for (int s = 0; s < kStarters; ++s) timers.push_back(factory->CreateDurationTimer());
    }
    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s) {
      starters.emplace_back([&, s] {
        const std::vector<std::chrono::microseconds> delays = Delays(s);
        IDurationTimer& timer = *timers[static_cast<std::size_t>(s)];
        const Callback done = [&finished] { finished.fetch_add(1, std::memory_order_release); };
        for (int i = 0; i < kPerStarter; ++i) {
          TimerId* id = timer.Start(delays[static_cast<std::size_t>(i)], done, done);
          if (i % 2 == 1) timer.Cancel(id);
        }
      });
    }
    for (auto& thread : starters) thread.join();
      },
      [&] { timers.clear(); });
}

void ThreadedRaw(benchmark::State& state) {
  Threaded(
      state,
      [](asio::io_context& context, std::atomic<std::int64_t>& finished) {
    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s) {
      starters.emplace_back([&, s] {
        const std::vector<std::chrono::microseconds> delays = Delays(s);
        for (int i = 0; i < kPerStarter; ++i) {
          // Owned by its own handler, as a fire-and-forget timer is.
          auto timer =
              std::make_shared<asio::steady_timer>(context, delays[static_cast<std::size_t>(i)]);
          timer->async_wait([&finished, timer](const asio::error_code&) {
            finished.fetch_add(1, std::memory_order_release);
          });
          if (i % 2 == 1) timer->cancel();
        }
      });
    }
    for (auto& thread : starters) thread.join();
      },
      [] {});
}


// Idle timeouts of N connections: each round, kChurn connections, picked
// at random or in turn, cancel their timeout and start it again, then the
// loop delivers the cancellations. The module's timings all wait on one
// timer; raw Asio re-arms each connection's own timer. Per restart. In
// random order the live ids scatter over a history of ever newer ones,
// which an index homed at the id's low bits degrades under.
constexpr int kChurn = 10'000;

// Which connection is active next: one picked at random, or each in turn
// (round robin: always the one whose timeout was restarted longest ago).
enum class Order { kRandom, kRoundRobin };

class NextConnection {
 public:
  NextConnection(Order order, std::size_t connections)
      : m_order(order), m_random(20), m_which(0, connections - 1), m_connections(connections) {}
  std::size_t operator()() {
    if (m_order == Order::kRandom) return m_which(m_random);
    const std::size_t next = m_next;
    m_next = next + 1 == m_connections ? 0 : next + 1;
    return next;
  }

 private:
  Order m_order;
  std::mt19937_64 m_random;
  std::uniform_int_distribution<std::size_t> m_which;
  std::size_t m_connections;
  std::size_t m_next = 0;
};

template <Order kOrder>
void ChurnLumeth(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  asio::io_context context;
  AsioTimerFactory factory(context);
  const std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
  std::int64_t cancelled = 0;
  const Callback on_cancelled = [&cancelled] { ++cancelled; };
  std::vector<TimerId*> ids(connections);
  for (TimerId*& id : ids) id = timer->Start(30s, {}, on_cancelled);
  NextConnection which(kOrder, connections);
  state.counters["timings_per_op"] = kChurn;
  for (auto _ : state) {
    for (int i = 0; i < kChurn; ++i) {
      TimerId*& id = ids[which()];
      timer->Cancel(id);
      id = timer->Start(30s, {}, on_cancelled);
    }
    context.poll();
    context.restart();
  }
  if (cancelled != kChurn * static_cast<std::int64_t>(state.iterations())) {
    state.SkipWithError("a restart did not cancel the timing before it");
  }
}

template <Order kOrder>
void ChurnRaw(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  asio::io_context context;
  std::int64_t cancelled = 0;
  const auto on_wait = [&cancelled](const asio::error_code& error) {
    if (error) ++cancelled;
  };
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  timers.reserve(connections);
  for (std::size_t c = 0; c < connections; ++c) {
    timers.push_back(std::make_unique<asio::steady_timer>(context, 30s));
    timers.back()->async_wait(on_wait);
  }
  NextConnection which(kOrder, connections);
  state.counters["timings_per_op"] = kChurn;
  for (auto _ : state) {
    for (int i = 0; i < kChurn; ++i) {
      asio::steady_timer& timer = *timers[which()];
      timer.expires_after(30s);  // cancels the wait before it
      timer.async_wait(on_wait);
    }
    context.poll();
    context.restart();
  }
  if (cancelled != kChurn * static_cast<std::int64_t>(state.iterations())) {
    state.SkipWithError("a restart did not cancel the wait before it");
  }
}

// --- The scheduling module's patterns, beside the same written by hand ---

// A restart of an idle timeout, as on every read of a connection: N
// restarts, then the loop delivers what is ready (the cancellations; the
// last timing stays pending). Per restart.
constexpr int kRestarts = 10'000;

void RestartOneShot(benchmark::State& state) {
  asio::io_context context;
  AsioTimerFactory factory(context);
  Scheduling::OneShotTimer timeout(factory);
  int fired = 0;
  timeout.Start(30s, [&fired] { ++fired; });
  state.counters["timings_per_op"] = kRestarts;
  Accounting accounting(state, kRestarts);
  for (auto _ : state) {
    for (int i = 0; i < kRestarts; ++i) timeout.Restart();
    context.poll();  // delivers the cancellations; the last timing stays
    context.restart();
  }
  if (fired != 0) state.SkipWithError("a stale timeout fired");
}

// By hand: Cancel plus Start on a deadline timer, with a generation of the
// caller's own, since a Cancel can lose to an expiry already claimed.
void RestartByHand(benchmark::State& state) {
  asio::io_context context;
  AsioTimerFactory factory(context);
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(clock);
  struct Connection {
    std::uint64_t generation = 0;
    TimerId* timeout = nullptr;
    int fired = 0;
  } connection;
  const auto restart = [&] {
    timer->Cancel(connection.timeout);
    const std::uint64_t generation = ++connection.generation;
    connection.timeout = timer->Start(
        clock->Now() + 30s,
        [&connection, generation] {
      if (generation == connection.generation) ++connection.fired;
        },
        {});
  };
  restart();
  state.counters["timings_per_op"] = kRestarts;
  Accounting accounting(state, kRestarts);
  for (auto _ : state) {
    for (int i = 0; i < kRestarts; ++i) restart();
    context.poll();
    context.restart();
  }
  if (connection.fired != 0) state.SkipWithError("a stale timeout fired");
}

// Ticks of a repeating timer whose every deadline has come by the time the
// last tick ends (a 1 us period): the cost of re-arming. Per tick.
constexpr int kTicks = 10'000;

void TickRepeating(benchmark::State& state) {
  asio::io_context context;
  AsioTimerFactory factory(context);
  Scheduling::RepeatingTimer repeating(factory);
  state.counters["timings_per_op"] = kTicks;
  Accounting accounting(state, kTicks);
  for (auto _ : state) {
    int ticks = 0;
    repeating.Start(Duration(1), [&] {
      if (++ticks == kTicks) repeating.Stop();
    });
    context.run();
    context.restart();
  }
}

// By hand: a handler that starts the next timing at the next multiple.
void TickByHand(benchmark::State& state) {
  asio::io_context context;
  AsioTimerFactory factory(context);
  const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(clock);
  state.counters["timings_per_op"] = kTicks;
  Accounting accounting(state, kTicks);
  for (auto _ : state) {
    int ticks = 0;
    TimePoint next = clock->Now();
    std::function<void()> tick = [&] {
      if (++ticks == kTicks) return;
      next += Duration(1);
      const TimePoint now = clock->Now();
      if (next <= now) next = now + Duration(1);
      timer->Start(next, tick, {});
    };
    next += Duration(1);
    timer->Start(next, tick, {});
    context.run();
    context.restart();
  }
}

// Timings that fire at once, every handler on one strand: a factory bound to
// the strand beside raw Asio timers whose handlers are bound to the same
// strand. One thread runs the io_context.
void StrandModule(benchmark::State& state) {
  const int timings = static_cast<int>(state.range(0));
  asio::io_context context;
  const auto strand = asio::make_strand(context);
  AsioTimerFactory factory(strand);
  const SteadyClock steady;
  Counts counts;
  Accounting accounting(state, timings);
  for (auto _ : state) {
    std::shared_ptr<IDeadlineTimer> timer = factory.CreateSteadyDeadlineTimer();
    const TimePoint deadline = steady.Now();
    for (int i = 0; i < timings; ++i) {
      timer->Start(deadline, [&counts] { ++counts.expired; }, {});
    }
    context.run();
    context.restart();
    timer.reset();
  }
  Check(state, counts, Workload::kFire, timings);
}

void StrandRaw(benchmark::State& state) {
  const int timings = static_cast<int>(state.range(0));
  asio::io_context context;
  const auto strand = asio::make_strand(context);
  Counts counts;
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  timers.reserve(static_cast<std::size_t>(timings));
  Accounting accounting(state, timings);
  for (auto _ : state) {
    const auto deadline = std::chrono::steady_clock::now();
    for (int i = 0; i < timings; ++i) {
      timers.push_back(std::make_unique<asio::steady_timer>(context, deadline));
      timers.back()->async_wait(
          asio::bind_executor(strand, [&counts](const asio::error_code&) { ++counts.expired; }));
    }
    context.run();
    context.restart();
    timers.clear();
  }
  Check(state, counts, Workload::kFire, timings);
}

void Register(const char* name, void (*function)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, function)
      ->Arg(1'000)
      ->Arg(10'000)
      ->Arg(100'000)
      ->Arg(1'000'000)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  Register("asio_fire/lumeth", Module<Workload::kFire>);
  Register("asio_fire/raw_steady_timer", Raw<Workload::kFire>);
  Register("asio_timeouts/lumeth", Module<Workload::kTimeouts>);
  Register("asio_timeouts/raw_steady_timer", Raw<Workload::kTimeouts>);
  Register("asio_fire/lumeth_kept_timer", ModuleKeptTimer<Workload::kFire>);
  Register("asio_timeouts/lumeth_kept_timer", ModuleKeptTimer<Workload::kTimeouts>);
  Register("asio_fire/minimal_contract_timer", Minimal<Workload::kFire>);
  Register("asio_timeouts/minimal_contract_timer", Minimal<Workload::kTimeouts>);
  Register("asio_cold_fire/lumeth", ColdModule<Workload::kFire>);
  Register("asio_cold_fire/raw_steady_timer", ColdRaw<Workload::kFire>);
  Register("asio_cold_timeouts/lumeth", ColdModule<Workload::kTimeouts>);
  Register("asio_cold_timeouts/raw_steady_timer", ColdRaw<Workload::kTimeouts>);
  Register("asio_fire_strand/lumeth", StrandModule);
  Register("asio_fire_strand/raw_steady_timer", StrandRaw);
  for (const auto& [name, function] :
       {std::pair{"asio_churn/lumeth", &ChurnLumeth<Order::kRandom>},
        std::pair{"asio_churn/raw_steady_timer", &ChurnRaw<Order::kRandom>},
        std::pair{"asio_churn_round_robin/lumeth", &ChurnLumeth<Order::kRoundRobin>},
        std::pair{"asio_churn_round_robin/raw_steady_timer", &ChurnRaw<Order::kRoundRobin>}}) {
    benchmark::RegisterBenchmark(name, function)
        ->Arg(10'000)
        ->Arg(100'000)
        ->Arg(1'000'000)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("asio_threads_4x4/lumeth", ThreadedLumeth)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("asio_threads_4x4/raw_steady_timer", ThreadedRaw)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("timeout_restart/lumeth_one_shot", RestartOneShot)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("timeout_restart/by_hand_cancel_start", RestartByHand)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("repeating_tick/lumeth_repeating", TickRepeating)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("repeating_tick/by_hand_restart", TickByHand)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
