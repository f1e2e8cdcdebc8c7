// The timers of the Asio and scheduling modules beside the event loops a
// C++ user could pick instead: raw Asio, Boost.Asio, libuv, libev and
// libevent, each written as its own documentation has it, in one program so
// that every variant meets the same machine in the same run; and the floor
// of what any of them can cost on this machine (a clock read, an
// allocation, a type-erased handler, a list and a heap operation).
//
// Benchmarks are named "loops_<workload>/<library>[/<N>]". Each iteration
// is one round of the workload; "timings_per_op" says how many timings (or
// restarts, or ticks, or operations) a round holds, and the report divides
// by it. "heap_bytes_per_pending" is the heap that N pending timings hold,
// per timing; "heap_bytes_per_idle" the heap of N idle connections with
// their timeouts, per connection: the C allocator's count (mallinfo2),
// since the C libraries and Asio take memory past operator new. Storage
// that a library leaves to its user (libev's and libevent's watchers,
// libuv's handles) is allocated in the round and counted too.
//
// The comparison libraries are optional, each where it was found when the
// program was built (LUMETH_TIME_BENCH_HAVE_<NAME>).

#include <Lumeth/Time.h>
#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Scheduling.h>

#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#if defined(LUMETH_TIME_BENCH_HAVE_LIBEV)
#include <ev.h>
#endif
#if defined(LUMETH_TIME_BENCH_HAVE_LIBUV)
#include <uv.h>
#endif
#if defined(LUMETH_TIME_BENCH_HAVE_LIBEVENT)
#include <event2/event.h>
#include <event2/event_struct.h>
#endif

#include "EventLoops.h"

namespace {

using namespace LumethBench;
using namespace Lumeth::Time;
using namespace std::chrono_literals;
using Lumeth::Time::Asio::AsioTimerFactory;


// --- Fire and timeouts ------------------------------------------------------
// fire: N timings due at once, all expire. timeouts: N timings 10 s out,
// each cancelled (where the library runs a handler for a cancellation, it
// runs; libev's, libuv's and libevent's stop run none).

template <Workload kWorkload>
void LumethTimings(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  asio::io_context context;
  AsioTimerFactory factory(context);
  const SteadyClock steady;
  Counts counts;
  std::vector<TimerId*> ids;
  ids.reserve(static_cast<std::size_t>(n));
  Round round(state, n);
  for (auto _ : state) {
    round.Begin();
    std::shared_ptr<IDeadlineTimer> timer = factory.CreateSteadyDeadlineTimer();
    const TimePoint deadline =
        kWorkload == Workload::kFire ? steady.Now() : steady.Now() + Duration(kTimeout);
    for (std::int64_t i = 0; i < n; ++i) {
      TimerId* id = timer->Start(
          deadline, [&counts] { ++counts.expired; }, [&counts] { ++counts.cancelled; });
      if (kWorkload == Workload::kTimeouts) ids.push_back(id);
    }
    round.Pending(n);
    for (TimerId* id : ids) timer->Cancel(id);
    ids.clear();
    context.run();
    context.restart();
    timer.reset();
  }
  Check(state, counts, kWorkload, n);
}


// N OneShotTimers on one SharedTimer, made once: a round starts each of
// them due at once, and the loop fires them all (one module timing, one
// wake).
void LumethSharedFire(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  asio::io_context context;
  AsioTimerFactory factory(context);
  const Scheduling::SharedTimer shared(factory);
  std::unique_ptr<std::optional<Scheduling::OneShotTimer>[]> timers(
      new std::optional<Scheduling::OneShotTimer>[static_cast<std::size_t>(n)]);
  for (std::int64_t i = 0; i < n; ++i) timers[static_cast<std::size_t>(i)].emplace(shared);
  Counts counts;
  Round round(state, n);
  for (auto _ : state) {
    round.Begin();
    for (std::int64_t i = 0; i < n; ++i) {
      timers[static_cast<std::size_t>(i)]->Start(Duration::zero(),
                                                 [&counts] { ++counts.expired; });
    }
    round.Pending(n);
    context.run();
    context.restart();
  }
  Check(state, counts, Workload::kFire, n);
}

// Idle connections with a 10 s heartbeat: N RepeatingTimers on one
// SharedTimer, and the heap each holds (the round is one poll of the loop).
void LumethSharedIdleRepeating(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  asio::io_context context;
  AsioTimerFactory factory(context);
  Round round(state, n);
  round.Begin();
  std::optional<Scheduling::SharedTimer> shared(factory);
  std::unique_ptr<std::optional<Scheduling::RepeatingTimer>[]> timers(
      new std::optional<Scheduling::RepeatingTimer>[static_cast<std::size_t>(n)]);
  std::int64_t ticks = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    std::optional<Scheduling::RepeatingTimer>& timer = timers[static_cast<std::size_t>(i)];
    timer.emplace(*shared);
    timer->Start(Duration(kTimeout), [&ticks] { ++ticks; });
  }
  context.poll();
  context.restart();
  round.Pending(n, "heap_bytes_per_idle");
  for (auto _ : state) {
    context.poll();
    context.restart();
  }
  if (ticks != 0) state.SkipWithError("a heartbeat ticked");
  timers.reset();
  context.run();
}

// --- Fire on per-connection strands ------------------------------------------
// N timings due at once, one strand per 100, all handlers run on their
// strands: OneShotTimers on one SharedTimer, each posting to its
// connection's strand, through a hook per timer (Asio::PostTo: a post per
// timing) or a target per strand (Asio::PostTarget: a post per strand and
// wake), beside raw steady_timers whose handlers are bound to the same
// strands. Made once; a round starts each and runs the loop until all have
// fired.
constexpr std::int64_t kPerStrand = 100;

enum class StrandWay { kHook, kTarget };

template <StrandWay kWay>
void LumethStrandFire(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  asio::io_context context;
  AsioTimerFactory factory(context);
  const Scheduling::SharedTimer shared(factory);
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  for (std::int64_t i = 0; i < (n + kPerStrand - 1) / kPerStrand; ++i) {
    strands.push_back(asio::make_strand(context));
  }
  std::unique_ptr<std::optional<Scheduling::OneShotTimer>[]> timers(
      new std::optional<Scheduling::OneShotTimer>[static_cast<std::size_t>(n)]);
  std::vector<Scheduling::DispatchTarget> targets;
  for (const auto& strand : strands) targets.push_back(Lumeth::Time::Asio::PostTarget(strand));
  for (std::int64_t i = 0; i < n; ++i) {
    const auto on = static_cast<std::size_t>(i / kPerStrand);
    if constexpr (kWay == StrandWay::kHook) {
      timers[static_cast<std::size_t>(i)].emplace(shared, Lumeth::Time::Asio::PostTo(strands[on]));
    } else {
      timers[static_cast<std::size_t>(i)].emplace(shared, targets[on]);
    }
  }
  Counts counts;
  Round round(state, n);
  for (auto _ : state) {
    round.Begin();
    for (std::int64_t i = 0; i < n; ++i) {
      timers[static_cast<std::size_t>(i)]->Start(Duration::zero(),
                                                 [&counts] { ++counts.expired; });
    }
    round.Pending(n);
    context.run();
    context.restart();
  }
  Check(state, counts, Workload::kFire, n);
}

void AsioStrandFire(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  asio::io_context context;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  for (std::int64_t i = 0; i < (n + kPerStrand - 1) / kPerStrand; ++i) {
    strands.push_back(asio::make_strand(context));
  }
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  for (std::int64_t i = 0; i < n; ++i)
    timers.push_back(std::make_unique<asio::steady_timer>(context));
  Counts counts;
  Round round(state, n);
  for (auto _ : state) {
    round.Begin();
    const auto now = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
      asio::steady_timer& timer = *timers[static_cast<std::size_t>(i)];
      timer.expires_at(now);
      timer.async_wait(asio::bind_executor(strands[static_cast<std::size_t>(i / kPerStrand)],
                                           [&counts](const asio::error_code& error) {
        if (!error) ++counts.expired;
      }));
    }
    round.Pending(n);
    context.run();
    context.restart();
  }
  Check(state, counts, Workload::kFire, n);
}

#if defined(LUMETH_TIME_BENCH_HAVE_LIBEV)
void EvCount(struct ev_loop*, ev_timer* watcher, int) {
  ++static_cast<Counts*>(watcher->data)->expired;
}

template <Workload kWorkload>
void LibevTimings(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO);
  Counts counts;
  Round round(state, n);
  for (auto _ : state) {
    round.Begin();
    std::unique_ptr<ev_timer[]> watchers(new ev_timer[static_cast<std::size_t>(n)]);
    const double after = kWorkload == Workload::kFire ? 0.0 : kTimeoutSeconds;
    for (std::int64_t i = 0; i < n; ++i) {
      ev_timer* watcher = &watchers[static_cast<std::size_t>(i)];
      ev_timer_init(watcher, EvCount, after, 0.0);
      watcher->data = &counts;
      ev_timer_start(loop, watcher);
    }
    round.Pending(n);
    if (kWorkload == Workload::kTimeouts) {
      for (std::int64_t i = 0; i < n; ++i) {
        ev_timer_stop(loop, &watchers[static_cast<std::size_t>(i)]);
        ++counts.cancelled;  // the caller's own record: libev calls nothing
      }
    }
    ev_run(loop, kWorkload == Workload::kFire ? 0 : EVRUN_NOWAIT);
  }
  ev_loop_destroy(loop);
  Check(state, counts, kWorkload, n);
}
#endif

#if defined(LUMETH_TIME_BENCH_HAVE_LIBUV)
void UvCount(uv_timer_t* handle) { ++static_cast<Counts*>(handle->data)->expired; }

// A handle belongs to its loop until it is closed: a round closes its
// handles, as a user that frees them must.
void UvCloseAll(uv_loop_t* loop, uv_timer_t* handles, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    uv_close(reinterpret_cast<uv_handle_t*>(&handles[i]), nullptr);
  }
  uv_run(loop, UV_RUN_DEFAULT);
}

template <Workload kWorkload>
void LibuvTimings(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  uv_loop_t loop;
  uv_loop_init(&loop);
  Counts counts;
  Round round(state, n);
  for (auto _ : state) {
    round.Begin();
    std::unique_ptr<uv_timer_t[]> handles(new uv_timer_t[static_cast<std::size_t>(n)]);
    const std::uint64_t after = kWorkload == Workload::kFire ? 0 : kTimeoutSeconds * 1000;
    for (std::int64_t i = 0; i < n; ++i) {
      uv_timer_t* handle = &handles[static_cast<std::size_t>(i)];
      uv_timer_init(&loop, handle);
      handle->data = &counts;
      uv_timer_start(handle, UvCount, after, 0);
    }
    round.Pending(n);
    if (kWorkload == Workload::kTimeouts) {
      for (std::int64_t i = 0; i < n; ++i) {
        uv_timer_stop(&handles[static_cast<std::size_t>(i)]);
        ++counts.cancelled;
      }
    }
    uv_run(&loop, kWorkload == Workload::kFire ? UV_RUN_DEFAULT : UV_RUN_NOWAIT);
    UvCloseAll(&loop, handles.get(), n);
  }
  uv_loop_close(&loop);
  Check(state, counts, kWorkload, n);
}
#endif

#if defined(LUMETH_TIME_BENCH_HAVE_LIBEVENT)
void EventCount(evutil_socket_t, short, void* counts) {
  ++static_cast<Counts*>(counts)->expired;
}

template <Workload kWorkload>
void LibeventTimings(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  event_base* base = event_base_new();
  Counts counts;
  Round round(state, n);
  const timeval after =
      kWorkload == Workload::kFire ? timeval{0, 0} : timeval{kTimeoutSeconds, 0};
  for (auto _ : state) {
    round.Begin();
    std::unique_ptr<event[]> events(new event[static_cast<std::size_t>(n)]);
    for (std::int64_t i = 0; i < n; ++i) {
      event* timeout = &events[static_cast<std::size_t>(i)];
      event_assign(timeout, base, -1, 0, EventCount, &counts);
      event_add(timeout, &after);
    }
    round.Pending(n);
    if (kWorkload == Workload::kTimeouts) {
      for (std::int64_t i = 0; i < n; ++i) {
        event_del(&events[static_cast<std::size_t>(i)]);
        ++counts.cancelled;
      }
    }
    event_base_loop(base, kWorkload == Workload::kFire ? 0 : EVLOOP_NONBLOCK);
  }
  event_base_free(base);
  Check(state, counts, kWorkload, n);
}
#endif


// Each connection's timeout a OneShotTimer of its own, made with the
// factory (a module timer each) or on one SharedTimer (one module timer for
// all).
template <bool kRandom, bool kShared>
void LumethRestart(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<std::uint32_t> order = Order(n, kRandom);
  asio::io_context context;
  AsioTimerFactory factory(context);
  int fired = 0;
  Round round(state, n);
  round.Begin();
  std::optional<Scheduling::SharedTimer> shared;
  if (kShared) shared.emplace(factory);
  // One array, as libev's watchers are.
  std::unique_ptr<std::optional<Scheduling::OneShotTimer>[]> connections(
      new std::optional<Scheduling::OneShotTimer>[static_cast<std::size_t>(n)]);
  for (std::int64_t i = 0; i < n; ++i) {
    std::optional<Scheduling::OneShotTimer>& connection =
        connections[static_cast<std::size_t>(i)];
    if (kShared) {
      connection.emplace(*shared);
    } else {
      connection.emplace(factory);
    }
    connection->Start(Duration(kTimeout), [&fired] { ++fired; });
  }
  context.poll();
  context.restart();
  round.Pending(n, "heap_bytes_per_idle");
  for (auto _ : state) {
    for (const std::uint32_t i : order) connections[i]->Restart();
    context.poll();
    context.restart();
  }
  if (fired != 0) state.SkipWithError("a timeout fired");
  connections.reset();
  context.run();
}


// The C loops restart from the time they cached at their last iteration;
// OneShotTimer::Restart counts from now, a steady clock read. kNow has each
// restart count from now too, as their users would have it: the loop's time
// brought up to date (one clock read) before each restart. libevent has no
// cached time outside its callbacks: each event_add reads its clock, by
// default a coarse one; kNow makes that CLOCK_MONOTONIC, as ours.

#if defined(LUMETH_TIME_BENCH_HAVE_LIBEV)
// ev_timer_again: the watcher's repeat is its timeout, counted from the
// loop's cached time (brought up to date by ev_now_update, with kNow).
template <bool kRandom, bool kNow>
void LibevRestart(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<std::uint32_t> order = Order(n, kRandom);
  struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO);
  Counts counts;
  Round round(state, n);
  round.Begin();
  std::unique_ptr<ev_timer[]> watchers(new ev_timer[static_cast<std::size_t>(n)]);
  for (std::int64_t i = 0; i < n; ++i) {
    ev_timer* watcher = &watchers[static_cast<std::size_t>(i)];
    ev_timer_init(watcher, EvCount, 0.0, kTimeoutSeconds);
    watcher->data = &counts;
    ev_timer_again(loop, watcher);
  }
  round.Pending(n, "heap_bytes_per_idle");
  for (auto _ : state) {
    for (const std::uint32_t i : order) {
      if (kNow) ev_now_update(loop);
      ev_timer_again(loop, &watchers[i]);
    }
    ev_run(loop, EVRUN_NOWAIT);
  }
  if (counts.expired != 0) state.SkipWithError("a timeout fired");
  for (std::int64_t i = 0; i < n; ++i)
    ev_timer_stop(loop, &watchers[static_cast<std::size_t>(i)]);
  ev_loop_destroy(loop);
}
#endif

#if defined(LUMETH_TIME_BENCH_HAVE_LIBUV)
// uv_timer_again: restarts a timer with its repeat as the timeout, from the
// loop's cached time (brought up to date by uv_update_time, with kNow).
template <bool kRandom, bool kNow>
void LibuvRestart(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<std::uint32_t> order = Order(n, kRandom);
  uv_loop_t loop;
  uv_loop_init(&loop);
  Counts counts;
  Round round(state, n);
  round.Begin();
  std::unique_ptr<uv_timer_t[]> handles(new uv_timer_t[static_cast<std::size_t>(n)]);
  constexpr std::uint64_t kMillis = kTimeoutSeconds * 1000;
  for (std::int64_t i = 0; i < n; ++i) {
    uv_timer_t* handle = &handles[static_cast<std::size_t>(i)];
    uv_timer_init(&loop, handle);
    handle->data = &counts;
    uv_timer_start(handle, UvCount, kMillis, kMillis);
  }
  round.Pending(n, "heap_bytes_per_idle");
  for (auto _ : state) {
    for (const std::uint32_t i : order) {
      if (kNow) uv_update_time(&loop);
      uv_timer_again(&handles[i]);
    }
    uv_run(&loop, UV_RUN_NOWAIT);
  }
  if (counts.expired != 0) state.SkipWithError("a timeout fired");
  UvCloseAll(&loop, handles.get(), n);
  uv_loop_close(&loop);
}
#endif

#if defined(LUMETH_TIME_BENCH_HAVE_LIBEVENT)
// event_add on a pending event moves its timeout, from a clock read of its
// own (the precise clock with kNow).
template <bool kRandom, bool kNow>
void LibeventRestart(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<std::uint32_t> order = Order(n, kRandom);
  event_config* config = event_config_new();
  if (kNow) event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
  event_base* base = event_base_new_with_config(config);
  event_config_free(config);
  Counts counts;
  const timeval timeout{kTimeoutSeconds, 0};
  Round round(state, n);
  round.Begin();
  std::unique_ptr<event[]> events(new event[static_cast<std::size_t>(n)]);
  for (std::int64_t i = 0; i < n; ++i) {
    event* e = &events[static_cast<std::size_t>(i)];
    event_assign(e, base, -1, 0, EventCount, &counts);
    event_add(e, &timeout);
  }
  round.Pending(n, "heap_bytes_per_idle");
  for (auto _ : state) {
    for (const std::uint32_t i : order) event_add(&events[i], &timeout);
    event_base_loop(base, EVLOOP_NONBLOCK);
  }
  if (counts.expired != 0) state.SkipWithError("a timeout fired");
  for (std::int64_t i = 0; i < n; ++i) event_del(&events[static_cast<std::size_t>(i)]);
  event_base_free(base);
}
#endif


template <bool kShared>
void LumethPeriodic(benchmark::State& state) {
  asio::io_context context;
  AsioTimerFactory factory(context);
  std::optional<Scheduling::SharedTimer> shared;
  if (kShared) shared.emplace(factory);
  std::vector<std::unique_ptr<Scheduling::RepeatingTimer>> timers;
  for (int i = 0; i < kRepeating; ++i) {
    timers.push_back(kShared ? std::make_unique<Scheduling::RepeatingTimer>(*shared)
                             : std::make_unique<Scheduling::RepeatingTimer>(factory));
  }
  std::int64_t ticks = 0;
  for (auto _ : state) {
    asio::steady_timer end(context, kPeriodicRun);
    for (auto& timer : timers) timer->Start(Duration(kPeriod), [&ticks] { ++ticks; });
    end.async_wait([&](const asio::error_code&) {
      for (auto& timer : timers) timer->Stop();
    });
    context.run();
    context.restart();
  }
  Ticks(state, ticks);
}


#if defined(LUMETH_TIME_BENCH_HAVE_LIBEV)
void EvTick(struct ev_loop*, ev_timer* watcher, int) {
  ++*static_cast<std::int64_t*>(watcher->data);
}

void LibevPeriodic(benchmark::State& state) {
  struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO);
  std::vector<ev_timer> watchers(kRepeating);
  std::int64_t ticks = 0;
  ev_timer end;
  struct End {
    std::vector<ev_timer>* watchers;
  } stop{&watchers};
  for (auto _ : state) {
    ev_now_update(loop);
    const double period = std::chrono::duration<double>(kPeriod).count();
    for (ev_timer& watcher : watchers) {
      ev_timer_init(&watcher, EvTick, period, period);
      watcher.data = &ticks;
      ev_timer_start(loop, &watcher);
    }
    ev_timer_init(
        &end,
        [](struct ev_loop* l, ev_timer* w, int) {
      for (ev_timer& watcher : *static_cast<End*>(w->data)->watchers) ev_timer_stop(l, &watcher);
        },
        std::chrono::duration<double>(kPeriodicRun).count(), 0.0);
    end.data = &stop;
    ev_timer_start(loop, &end);
    ev_run(loop, 0);
  }
  ev_loop_destroy(loop);
  Ticks(state, ticks);
}
#endif

#if defined(LUMETH_TIME_BENCH_HAVE_LIBUV)
void UvTick(uv_timer_t* handle) { ++*static_cast<std::int64_t*>(handle->data); }

void LibuvPeriodic(benchmark::State& state) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::unique_ptr<uv_timer_t[]> handles(new uv_timer_t[kRepeating + 1]);
  for (int i = 0; i <= kRepeating; ++i)
    uv_timer_init(&loop, &handles[static_cast<std::size_t>(i)]);
  std::int64_t ticks = 0;
  const auto period = static_cast<std::uint64_t>(kPeriod.count());
  for (auto _ : state) {
    uv_update_time(&loop);
    for (int i = 0; i < kRepeating; ++i) {
      uv_timer_t* handle = &handles[static_cast<std::size_t>(i)];
      handle->data = &ticks;
      uv_timer_start(handle, UvTick, period, period);
    }
    uv_timer_t* end = &handles[kRepeating];
    end->data = handles.get();
    uv_timer_start(
        end,
        [](uv_timer_t* self) {
      auto* all = static_cast<uv_timer_t*>(self->data);
      for (int i = 0; i < kRepeating; ++i) uv_timer_stop(&all[i]);
        },
        static_cast<std::uint64_t>(std::chrono::milliseconds(kPeriodicRun).count()), 0);
    uv_run(&loop, UV_RUN_DEFAULT);
  }
  UvCloseAll(&loop, handles.get(), kRepeating + 1);
  uv_loop_close(&loop);
  Ticks(state, ticks);
}
#endif

#if defined(LUMETH_TIME_BENCH_HAVE_LIBEVENT)
void EventTick(evutil_socket_t, short, void* ticks) { ++*static_cast<std::int64_t*>(ticks); }

// With the precise timer: by default libevent reads a coarse clock (a
// resolution of some milliseconds), which would stretch a 1 ms period.
void LibeventPeriodic(benchmark::State& state) {
  event_config* config = event_config_new();
  event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
  event_base* base = event_base_new_with_config(config);
  event_config_free(config);
  std::unique_ptr<event[]> events(new event[kRepeating]);
  std::int64_t ticks = 0;
  const timeval period{0, static_cast<long>(std::chrono::microseconds(kPeriod).count())};
  const timeval run{static_cast<long>(kPeriodicRun.count()), 0};
  for (int i = 0; i < kRepeating; ++i) {
    event_assign(&events[static_cast<std::size_t>(i)], base, -1, EV_PERSIST, EventTick, &ticks);
  }
  for (auto _ : state) {
    for (int i = 0; i < kRepeating; ++i)
      event_add(&events[static_cast<std::size_t>(i)], &period);
    event_base_loopexit(base, &run);
    event_base_dispatch(base);
    for (int i = 0; i < kRepeating; ++i) event_del(&events[static_cast<std::size_t>(i)]);
  }
  event_base_free(base);
  Ticks(state, ticks);
}
#endif


void LumethThreaded(benchmark::State& state) {
  asio::io_context context;
  AsioTimerFactory factory(context);
  std::vector<std::shared_ptr<IDurationTimer>> timers;
  for (int s = 0; s < kStarters; ++s) timers.push_back(factory.CreateDurationTimer());
  Threaded(state, context,
           [&timers](int s, std::chrono::microseconds delay, bool cancel,
                     std::atomic<std::int64_t>& finished) {
    IDurationTimer& timer = *timers[static_cast<std::size_t>(s)];
    const auto done = [&finished] { finished.fetch_add(1, std::memory_order_release); };
    TimerId* id = timer.Start(delay, done, done);
    if (cancel) timer.Cancel(id);
  });
  timers.clear();
}


// --- Start through the core, beside the same handler built by hand ---------

// A timer whose DoStart keeps the handler, as a real timer does. Called
// through its interface, so that Start is the library's.
class KeepingTimer final : public IDeadlineTimer {
 public:
  bool Cancel(TimerId*) override { return false; }
  void CancelAll() override {}

 protected:
  TimerId* DoStart(const TimePoint&, FinishHandler handler) override {
    m_handler = std::move(handler);
    return nullptr;
  }

 private:
  FinishHandler m_handler;
};

template <typename T>
T& Opaque(T& value) {
  T* pointer = &value;
  benchmark::DoNotOptimize(pointer);
  return *pointer;
}

void StartCore(benchmark::State& state) {
  KeepingTimer keeping;
  IDeadlineTimer& timer = Opaque(static_cast<IDeadlineTimer&>(keeping));
  Counts counts;
  const TimePoint deadline(Duration(1'000));
  for (auto _ : state) {
    benchmark::DoNotOptimize(timer.Start(
        deadline, [&counts] { ++counts.expired; }, [&counts] { ++counts.cancelled; }));
  }
}

void StartByHand(benchmark::State& state) {
  FinishHandler kept;
  Counts counts;
  for (auto _ : state) {
    Callback on_expired = [&counts] { ++counts.expired; };
    Callback on_cancelled = [&counts] { ++counts.cancelled; };
    kept = [on_expired = std::move(on_expired),
            on_cancelled = std::move(on_cancelled)](ITimer::FinishReason reason) {
      if (reason == ITimer::FinishReason::Expired) {
        if (on_expired) on_expired();
      } else if (reason == ITimer::FinishReason::Cancelled) {
        if (on_cancelled) on_cancelled();
      }
    };
    benchmark::DoNotOptimize(kept);
  }
}

// --- The floor -------------------------------------------------------------

void FloorSteadyRead(benchmark::State& state) {
  for (auto _ : state) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
  }
}

// malloc and free of one block of the size of a timer's node or handler.
void FloorMallocHot(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

// N blocks of 80 bytes allocated, then freed: per block.
void FloorMallocBatch(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::vector<void*> blocks(static_cast<std::size_t>(n));
  state.counters["timings_per_op"] = static_cast<double>(n);
  for (auto _ : state) {
    for (auto& block : blocks) block = std::malloc(80);
    benchmark::DoNotOptimize(blocks.data());
    for (void* block : blocks) std::free(block);
  }
}

// The contract's handler: a std::function whose callable (two callbacks,
// 64 bytes) lives on the heap, built, called and freed.
void FloorHandler(benchmark::State& state) {
  Counts counts;
  for (auto _ : state) {
    Callback on_expired = [&counts] { ++counts.expired; };
    Callback on_cancelled = [&counts] { ++counts.cancelled; };
    FinishHandler handler =
        [on_expired = std::move(on_expired),
         on_cancelled = std::move(on_cancelled)](ITimer::FinishReason reason) {
      if (reason == ITimer::FinishReason::Expired)
        on_expired();
      else
        on_cancelled();
    };
    benchmark::DoNotOptimize(handler);
    handler(ITimer::FinishReason::Expired);
  }
  benchmark::DoNotOptimize(counts);
}

// An intrusive FIFO of N nodes the size of a timing node: one node taken
// from where it is and appended at the tail, round-robin or in a random
// order. Per operation.
template <bool kRandom>
void FloorFifo(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  struct Node {
    Node* previous;
    Node* next;
    std::int64_t deadline;
    std::array<std::int64_t, 5> payload;
  };
  std::vector<Node> nodes(static_cast<std::size_t>(n) + 1);
  Node& head = nodes.back();
  head.previous = head.next = &head;
  for (std::int64_t i = 0; i < n; ++i) {
    Node& node = nodes[static_cast<std::size_t>(i)];
    node.previous = head.previous;
    node.next = &head;
    head.previous->next = &node;
    head.previous = &node;
  }
  const std::vector<std::uint32_t> order = Order(n, kRandom);
  state.counters["timings_per_op"] = static_cast<double>(n);
  std::int64_t clock = 0;
  for (auto _ : state) {
    for (const std::uint32_t i : order) {
      Node& node = nodes[i];
      node.previous->next = node.next;
      node.next->previous = node.previous;
      node.previous = head.previous;
      node.next = &head;
      head.previous->next = &node;
      head.previous = &node;
      node.deadline = ++clock;
    }
    benchmark::ClobberMemory();
  }
}

// A 4-ary heap of N entries, each its key cached beside its node: one pop
// of the earliest and one push of a new key. Per push + pop.
void FloorHeap(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  struct Entry {
    std::int64_t key;
    void* node;
  };
  std::vector<Entry> heap;
  heap.reserve(static_cast<std::size_t>(n) + 1);
  std::mt19937_64 random(7u);
  const std::int64_t spread = n * 16;
  std::uniform_int_distribution<std::int64_t> key(0, spread);
  const auto up = [&heap](std::size_t at) {
    const Entry moving = heap[at];
    while (at > 0) {
      const std::size_t parent = (at - 1) / 4;
      if (heap[parent].key <= moving.key) break;
      heap[at] = heap[parent];
      at = parent;
    }
    heap[at] = moving;
  };
  const auto down = [&heap](std::size_t at) {
    const Entry moving = heap[at];
    const std::size_t size = heap.size();
    for (;;) {
      const std::size_t first = at * 4 + 1;
      if (first >= size) break;
      std::size_t best = first;
      const std::size_t last = std::min(first + 4, size);
      for (std::size_t c = first + 1; c < last; ++c) {
        if (heap[c].key < heap[best].key) best = c;
      }
      if (heap[best].key >= moving.key) break;
      heap[at] = heap[best];
      at = best;
    }
    heap[at] = moving;
  };
  for (std::int64_t i = 0; i < n; ++i) {
    heap.push_back({key(random), nullptr});
    up(heap.size() - 1);
  }
  std::vector<std::int64_t> steps(4096);
  for (auto& step : steps) step = key(random);
  std::size_t next = 0;
  for (auto _ : state) {
    const Entry earliest = heap.front();
    heap.front() = heap.back();
    heap.pop_back();
    if (!heap.empty()) down(0);
    heap.push_back({earliest.key + steps[next++ & 4095], earliest.node});
    up(heap.size() - 1);
  }
  benchmark::DoNotOptimize(heap.data());
}


}  // namespace

int main(int argc, char** argv) {
  Workloads("lumeth", LumethTimings<Workload::kFire>, LumethTimings<Workload::kTimeouts>,
            LumethRestart<false, false>, LumethRestart<true, false>, LumethPeriodic<false>);
  AtEveryN("loops_fire/lumeth_shared", LumethSharedFire);
  AtEveryN("loops_idle_heartbeat/lumeth_shared", LumethSharedIdleRepeating);
  AtEveryN("loops_strand_fire/lumeth_shared", LumethStrandFire<StrandWay::kHook>);
  AtEveryN("loops_strand_fire/lumeth_target", LumethStrandFire<StrandWay::kTarget>);
  AtEveryN("loops_strand_fire/asio", AsioStrandFire);
  Restarts("lumeth_shared", LumethRestart<false, true>, LumethRestart<true, true>);
  benchmark::RegisterBenchmark("loops_periodic/lumeth_shared", LumethPeriodic<true>)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  Threads("lumeth", LumethThreaded);
  RegisterAsioLike<asio::io_context, asio::steady_timer>("asio");
#if defined(LUMETH_TIME_BENCH_HAVE_BOOST)
  RegisterBoostAsio();
#endif
#if defined(LUMETH_TIME_BENCH_HAVE_LIBUV)
  Workloads("libuv", LibuvTimings<Workload::kFire>, LibuvTimings<Workload::kTimeouts>,
            LibuvRestart<false, false>, LibuvRestart<true, false>, LibuvPeriodic);
  Restarts("libuv_now", LibuvRestart<false, true>, LibuvRestart<true, true>);
#endif
#if defined(LUMETH_TIME_BENCH_HAVE_LIBEV)
  Workloads("libev", LibevTimings<Workload::kFire>, LibevTimings<Workload::kTimeouts>,
            LibevRestart<false, false>, LibevRestart<true, false>, LibevPeriodic);
  Restarts("libev_now", LibevRestart<false, true>, LibevRestart<true, true>);
#endif
#if defined(LUMETH_TIME_BENCH_HAVE_LIBEVENT)
  Workloads("libevent", LibeventTimings<Workload::kFire>, LibeventTimings<Workload::kTimeouts>,
            LibeventRestart<false, false>, LibeventRestart<true, false>, LibeventPeriodic);
  Restarts("libevent_now", LibeventRestart<false, true>, LibeventRestart<true, true>);
#endif
  benchmark::RegisterBenchmark("loops_start/lumeth", StartCore);
  benchmark::RegisterBenchmark("loops_start/by_hand", StartByHand);
  benchmark::RegisterBenchmark("loops_floor_steady_read/clock_gettime", FloorSteadyRead);
  benchmark::RegisterBenchmark("loops_floor_malloc_free/hot", FloorMallocHot)->Arg(64)->Arg(96);
  AtEveryN("loops_floor_malloc_free/batch", FloorMallocBatch);
  benchmark::RegisterBenchmark("loops_floor_handler/std_function", FloorHandler);
  AtEveryN("loops_floor_fifo/round_robin", FloorFifo<false>);
  AtEveryN("loops_floor_fifo/random", FloorFifo<true>);
  AtEveryN("loops_floor_heap4/push_pop", FloorHeap);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
