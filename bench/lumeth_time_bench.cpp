// Every library operation beside the standard-library code a user would
// write instead, in one program. Names are <operation>/<variant>: the
// variant "lumeth" is the library, "raw..." its counterparts, "absl..." a
// peer library where it is installed. Each benchmark reports its heap
// allocations per iteration.
//
// Run it through `cmake --workflow --preset benchmark`, which interleaves
// the benchmarks over repetitions and writes docs/benchmarks.md.

#include <Lumeth/Time.h>

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>

#include "CountingNew.h"

#if defined(LUMETH_TIME_BENCH_ABSL)
#include <absl/time/clock.h>
#endif


namespace {

using namespace Lumeth::Time;
using Reason = ITimer::FinishReason;

// Reports the heap allocations made during the timed loop, per iteration.
class AllocationCounter {
 public:
  // Takes the starting count as its last step, so everything a benchmark sets up before declaring
  // this object stays out of the figure. Declare it after the setup and directly before the timed
  // loop.
  explicit AllocationCounter(benchmark::State& state)
      : m_state(state), m_start(LumethTest::Allocations::Count()) {}
  // Runs when the benchmark function returns, after the loop has ended. kAvgIterations makes the
  // library divide the difference by the iteration count, so 2,000 allocations over 1,000
  // iterations are reported as 2. Locals declared before the counter are destroyed after it, so
  // what their destructors do is not counted.
  ~AllocationCounter() {
    m_state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(LumethTest::Allocations::Count() - m_start),
                           benchmark::Counter::kAvgIterations);
  }
  // A copy would write the same counter a second time when it is destroyed, so copying is ruled
  // out.
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

 private:
  // Held by reference, so the state must outlive this object; a local in the benchmark function
  // meets that.
  benchmark::State& m_state;
  std::int64_t m_start;
};

// Objects reached only through references the optimiser cannot see
// through, as a user's code reaches clocks handed in from elsewhere.
template <typename T>
T& Opaque(T& object) {
  // The pointer itself is volatile, not what it points to. The compiler has to store it and load
  // it back, so it can no longer assume which object, or which concrete type behind an interface,
  // the result refers to. The caller gets a reference to the same object, with no copy and no
  // change of ownership.
  T* volatile pointer = &object;
  return *pointer;
}

// --- Clock reads ----------------------------------------------------------

void SteadyNowLumeth(benchmark::State& state) {
  // The benchmark library may call this function several times while it settles on an iteration
  // count. The static is built on the first call only, and before the allocation counter starts.
  static const SteadyClock steady;
  const IClock& clock = Opaque(steady);
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(clock.Now());
}

// Touches no shared state of its own, so the same function also serves as the multi-threaded
// counterpart under the shared_steady_now names.
void SteadyNowRawChrono(benchmark::State& state) {
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // duration_cast drops the part below a microsecond, matching the integer division in the
    // clock_gettime variants.
    benchmark::DoNotOptimize(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
}

void SteadyNowRawClockGettime(benchmark::State& state) {
  AllocationCounter allocations(state);
  for (auto _ : state) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication so the product is computed in 64 bits whatever the
    // width of time_t. For 12 s and 345,678,901 ns the result is 12,000,000 + 345,678 =
    // 12,345,678.
    benchmark::DoNotOptimize(static_cast<std::int64_t>(now.tv_sec) * 1'000'000 +
                             now.tv_nsec / 1'000);
  }
}

// The coarse sources: the library's clocks, and the raw reads of the same
// sources.
void CoarseSteadyNowLumeth(benchmark::State& state) {
  static const CoarseSteadyClock steady;
  const IClock& clock = Opaque(steady);
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(clock.Now());
}

void CoarseSystemNowLumeth(benchmark::State& state) {
  static const CoarseSystemClock wall;
  const IClock& clock = Opaque(wall);
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(clock.Now());
}

// clock_gettime of `Clock` in whole microseconds, as a user would write it.
template <clockid_t Clock>
void RawClockGettime(benchmark::State& state) {
  AllocationCounter allocations(state);
  for (auto _ : state) {
    timespec now{};
    clock_gettime(Clock, &now);
    benchmark::DoNotOptimize(static_cast<std::int64_t>(now.tv_sec) * 1'000'000 +
                             now.tv_nsec / 1'000);
  }
}

void SystemNowLumeth(benchmark::State& state) {
  static const SystemClock wall;
  const IClock& clock = Opaque(wall);
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(clock.Now());
}

void SystemNowRawChrono(benchmark::State& state) {
  AllocationCounter allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
  }
}

void ChronometerLumeth(benchmark::State& state) {
  static const Chronometer chronometer;
  const IChronometer& elapsed = Opaque(chronometer);
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(elapsed.GetCurrentTimeStamp());
}

void ChronometerRaw(benchmark::State& state) {
  // Set once, on the first call, and shared by later runs and by all threads of a threaded run.
  // C++ guarantees that the initialisation of a local static happens once even when threads arrive
  // together.
  static const auto start = std::chrono::steady_clock::now();
  // Reading the start through Opaque makes the loop fetch it from memory, as an object holding its
  // own start time would.
  const auto& stored = Opaque(start);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // Subtracts at the clock's full resolution first and truncates afterwards. Truncating both
    // ends first could differ by one: from 0.9 us to 2.1 us gives 1 this way, but 2 - 0 = 2 the
    // other way.
    benchmark::DoNotOptimize(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - stored));
  }
}

#if defined(LUMETH_TIME_BENCH_ABSL)
void AbslNow(benchmark::State& state) {
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(absl::Now());
}

// Yields a plain integer of nanoseconds; no conversion to microseconds is part of the timing.
void AbslGetCurrentTimeNanos(benchmark::State& state) {
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(absl::GetCurrentTimeNanos());
}
#endif

// --- Parsing ---------------------------------------------------------------

constexpr const char* kDurationText = "2h3m4.5s";
// Keep exactly six fraction digits here. The sscanf variant reads them as a whole number of
// microseconds, so .550538 becomes 550,538, while a shorter .5 would be read as 5.
constexpr const char* kUtcText = "2026-12-23T12:33:49.550538Z";

// The string_view measures the text's length once, ahead of the loop, so that cost is not part of
// the parsing time.
void ParseDurationLumeth(benchmark::State& state) {
  const std::string_view text = Opaque(kDurationText);
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(ParseDuration(text));
}

void ParseUtcLumeth(benchmark::State& state) {
  const std::string_view text = Opaque(kUtcText);
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(ParseUtc(text));
}

// What a user writes without the library: sscanf into a struct tm, timegm
// (which reads no time zone), and the fraction by hand.
void ParseUtcRawSscanf(benchmark::State& state) {
  const char* const text = Opaque(kUtcText);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // Zeroed afresh in every iteration, because sscanf fills only six of the fields and the others
    // would otherwise be indeterminate when timegm reads the struct.
    std::tm fields{};
    int micros = 0;
    std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &fields.tm_year, &fields.tm_mon,
                &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &micros);
    // struct tm counts years from 1900 and months from 0, so 2026 becomes 126 and December, 12,
    // becomes 11.
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    benchmark::DoNotOptimize(static_cast<std::int64_t>(timegm(&fields)) * 1'000'000 + micros);
  }
}

// --- Whole-second conversions --------------------------------------------

// Inputs that change every iteration, so nothing is hoisted out of the loop.
constexpr std::int64_t kMicrosStep = 1'234'567'891;
// Added to the input after each conversion. The microsecond step above is not a whole number of
// seconds, so the part that a conversion to seconds discards changes too.
constexpr std::int64_t kSecondsStep = 1'234'567;

void ToTimeTLumeth(benchmark::State& state) {
  static const SystemClock wall;
  const ISystemClock& clock = Opaque(wall);
  std::int64_t micros = 1'600'000'000'000'000;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(clock.ToTimeT(TimePoint(Duration(micros))));
    micros += kMicrosStep;
  }
}

void ToTimeTRaw(benchmark::State& state) {
  std::int64_t micros = 1'600'000'000'000'000;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // Integer division truncates toward zero, which equals rounding down here because the inputs
    // start positive and grow. The second input, 1,600,001,234,567,891, gives 1,600,001,234.
    benchmark::DoNotOptimize(micros / 1'000'000);
    micros += kMicrosStep;
  }
}

void FromTimeTLumeth(benchmark::State& state) {
  static const SystemClock wall;
  const ISystemClock& clock = Opaque(wall);
  std::int64_t seconds = 1'600'000'000;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(clock.FromTimeT(seconds));
    seconds += kSecondsStep;
  }
}

void FromTimeTRaw(benchmark::State& state) {
  // The limits are divided rather than the product tested, since a signed overflow would already
  // be undefined behaviour. INT64_MAX / 1,000,000 is 9,223,372,036,854; any larger number of
  // seconds yields kMax instead of being multiplied. With the step used here the input passes that
  // bound after about 7.5 million iterations, so long runs time the saturated branch as well.
  constexpr std::int64_t kMax = INT64_MAX;
  constexpr std::int64_t kMin = INT64_MIN;
  std::int64_t seconds = 1'600'000'000;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // The same saturating product, written inline.
    const std::int64_t micros = seconds > kMax / 1'000'000   ? kMax
                                : seconds < kMin / 1'000'000 ? kMin
                                                             : seconds * 1'000'000;
    benchmark::DoNotOptimize(micros);
    seconds += kSecondsStep;
  }
}

// --- Creation -------------------------------------------------------------

template <typename Create>
void Creation(benchmark::State& state, Create create) {
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // The object dies at the end of each iteration, so the timing covers destruction and
    // deallocation as well as creation. `create` has to return a smart pointer, since the next
    // line calls get().
    auto made = create();
    benchmark::DoNotOptimize(made.get());
  }
}

// One factory serves all the creation benchmarks. Callers fetch it before entering Creation, so
// building it on first use is neither timed nor counted.
ClockFactory& Clocks() {
  static ClockFactory factory;
  return Opaque(factory);
}

void CreateSteadyClockLumeth(benchmark::State& state) {
  ClockFactory& factory = Clocks();
  Creation(state, [&] { return factory.CreateSteadyClock(); });
}
void CreateSteadyClockRaw(benchmark::State& state) {
  // make_shared places the object and its reference counts in one allocation. The conversion to
  // the interface pointer gives the lambda an interface type to return, as a factory would.
  Creation(state, [] { return std::shared_ptr<IClock>(std::make_shared<SteadyClock>()); });
}
void CreateSystemClockLumeth(benchmark::State& state) {
  ClockFactory& factory = Clocks();
  Creation(state, [&] { return factory.CreateSystemClock(); });
}
void CreateSystemClockRaw(benchmark::State& state) {
  Creation(state, [] { return std::shared_ptr<ISystemClock>(std::make_shared<SystemClock>()); });
}
void CreateChronometerLumeth(benchmark::State& state) {
  ClockFactory& factory = Clocks();
  Creation(state, [&] { return factory.CreateChronometer(); });
}
void CreateChronometerRaw(benchmark::State& state) {
  Creation(state, [] { return std::shared_ptr<IChronometer>(std::make_shared<Chronometer>()); });
}

// --- Timers ---------------------------------------------------------------

// A timer whose DoStart keeps the handler, as a real timer does.
class KeepingTimer : public IDeadlineTimer {
 public:
  explicit KeepingTimer(std::shared_ptr<IClock> clock = {}) : m_clock(std::move(clock)) {}
  // Nothing is ever scheduled, so there is nothing to cancel: both cancel methods leave the stored
  // handler alone and do not call it.
  bool Cancel(TimerId*) override { return false; }
  void CancelAll() override {}
  FinishHandler& handler() { return m_handler; }

 protected:
  // Ignores the deadline and overwrites the handler from the previous call. In a loop of starts,
  // each iteration therefore also pays for destroying the handler before it. The null id means
  // callers get nothing to cancel by.
  TimerId* DoStart(const TimePoint&, FinishHandler handler) override {
    m_handler = std::move(handler);
    return nullptr;
  }

 private:
  // Never read; it is here so that the timer owns a share of its clock, which is part of the cost
  // the creation benchmarks measure.
  std::shared_ptr<IClock> m_clock;
  FinishHandler m_handler;
};

// Callbacks as an application writes them: small lambdas.
struct Counts {
  int expired = 0;
  int cancelled = 0;
};

void StartLumeth(benchmark::State& state) {
  KeepingTimer keeping;
  IDeadlineTimer& timer = Opaque(keeping);
  Counts counts;
  const TimePoint deadline(Duration(1'000));
  AllocationCounter allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(timer.Start(
        deadline, [&counts] { ++counts.expired; }, [&counts] { ++counts.cancelled; }));
  }
}

// Does by hand what a start has to do: turn two callbacks into a single handler that picks one by
// reason, then store it. The handler is never invoked, so only building, storing and replacing it
// is timed.
void StartRaw(benchmark::State& state) {
  FinishHandler kept;
  Counts counts;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    Callback on_expired = [&counts] { ++counts.expired; };
    Callback on_cancelled = [&counts] { ++counts.cancelled; };
    // The callbacks are moved into the closure, so their state is not copied. From the second
    // iteration on, the assignment also destroys the previous handler.
    kept = [on_expired = std::move(on_expired),
            on_cancelled = std::move(on_cancelled)](Reason reason) {
      if (reason == Reason::Expired) {
        // An empty callback is skipped rather than called, and any reason other than the two
        // tested here does nothing.
        if (on_expired) on_expired();
      } else if (reason == Reason::Cancelled) {
        if (on_cancelled) on_cancelled();
      }
    };
    benchmark::DoNotOptimize(kept);
  }
}

// A timer module's factory with the least a hook can do.
class MinimalFactory : public Factory {
 public:
  // No benchmark here asks for a duration timer, so null is enough to satisfy the interface.
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return nullptr; }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override {
    // The clock pointer is copied once, into the constructor's by-value parameter, and moved from
    // there into the member.
    return std::make_shared<KeepingTimer>(clock);
  }
};

void CreateSteadyDeadlineTimerLumeth(benchmark::State& state) {
  MinimalFactory minimal;
  TimerFactory& factory = Opaque(minimal);
  Creation(state, [&] { return factory.CreateSteadyDeadlineTimer(); });
}

void CreateSteadyDeadlineTimerRaw(benchmark::State& state) {
  Creation(state, [] {
    std::shared_ptr<IClock> clock = std::make_shared<SteadyClock>();
    // Moves the clock pointer all the way into the timer, so its reference count stays at one. The
    // copying variant below differs in just this respect.
    return std::shared_ptr<IDeadlineTimer>(std::make_shared<KeepingTimer>(std::move(clock)));
  });
}

// The same ownership steps as the library's: the timer copies the clock
// pointer it is handed by reference, and the maker's share is released.
std::shared_ptr<IDeadlineTimer> MakeTimerFrom(const std::shared_ptr<IClock>& clock) {
  return std::make_shared<KeepingTimer>(clock);
}

void CreateSteadyDeadlineTimerRawCopy(benchmark::State& state) {
  Creation(state, [] {
    // Being const, the pointer cannot be moved from. The count goes from one to two when the timer
    // takes its copy, and back to one when this local is destroyed on return.
    const std::shared_ptr<IClock> clock = std::make_shared<SteadyClock>();
    return MakeTimerFrom(clock);
  });
}

// --- Reads of one shared object from several threads ----------------------

const SteadyClock g_shared_steady;
// Namespace-scope objects are built before main runs, so the reading threads share one instance
// and pay for no initialisation check inside the benchmark.
const Chronometer g_shared_chronometer;

// Every thread of a run executes this loop at the same time on the same object, so a cost that
// grows with the thread count points to contention in the read.
void SharedSteadyNowLumeth(benchmark::State& state) {
  const IClock& clock = g_shared_steady;
  for (auto _ : state) benchmark::DoNotOptimize(clock.Now());
}

const CoarseSteadyClock g_shared_coarse_steady;
const SystemClock g_shared_system;
const CoarseSystemClock g_shared_coarse_system;

void SharedCoarseSteadyNowLumeth(benchmark::State& state) {
  const IClock& clock = g_shared_coarse_steady;
  for (auto _ : state) benchmark::DoNotOptimize(clock.Now());
}

void SharedSystemNowLumeth(benchmark::State& state) {
  const IClock& clock = g_shared_system;
  for (auto _ : state) benchmark::DoNotOptimize(clock.Now());
}

void SharedCoarseSystemNowLumeth(benchmark::State& state) {
  const IClock& clock = g_shared_coarse_system;
  for (auto _ : state) benchmark::DoNotOptimize(clock.Now());
}

void SharedChronometerLumeth(benchmark::State& state) {
  const IChronometer& elapsed = g_shared_chronometer;
  for (auto _ : state) benchmark::DoNotOptimize(elapsed.GetCurrentTimeStamp());
}

void Register(const char* name, void (*function)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, function);
}

void RegisterThreaded(const char* name, void (*function)(benchmark::State&)) {
  // ThreadRange steps by doubling, so each name is run with 1, 2, 4 and 8 threads.
  benchmark::RegisterBenchmark(name, function)->ThreadRange(1, 8);
}

}  // namespace

// Everything is registered before the run starts, since only registered benchmarks can be selected
// by name. Names group by the part before the slash, so keep that prefix identical across the
// variants to be compared.
int main(int argc, char** argv) {
  Register("steady_now/lumeth", SteadyNowLumeth);
  Register("steady_now/raw_chrono", SteadyNowRawChrono);
  Register("steady_now/raw_clock_gettime", SteadyNowRawClockGettime);
  Register("steady_now/lumeth_coarse", CoarseSteadyNowLumeth);
  // The coarse clock ids are Linux-specific. They trade resolution for a cheaper read, so they are
  // compared with the library's coarse clocks rather than its precise ones.
  Register("steady_now/raw_clock_gettime_coarse", RawClockGettime<CLOCK_MONOTONIC_COARSE>);
  Register("system_now/lumeth", SystemNowLumeth);
  Register("system_now/raw_chrono", SystemNowRawChrono);
  Register("system_now/raw_clock_gettime", RawClockGettime<CLOCK_REALTIME>);
  Register("system_now/lumeth_coarse", CoarseSystemNowLumeth);
  Register("system_now/raw_clock_gettime_coarse", RawClockGettime<CLOCK_REALTIME_COARSE>);
  Register("parse_duration/lumeth", ParseDurationLumeth);
  Register("parse_utc/lumeth", ParseUtcLumeth);
  Register("parse_utc/raw_sscanf_timegm", ParseUtcRawSscanf);
  Register("chronometer/lumeth", ChronometerLumeth);
  Register("chronometer/raw_chrono", ChronometerRaw);
  Register("to_time_t/lumeth", ToTimeTLumeth);
  Register("to_time_t/raw_inline", ToTimeTRaw);
  Register("from_time_t/lumeth", FromTimeTLumeth);
  Register("from_time_t/raw_inline", FromTimeTRaw);
  Register("create_steady_clock/lumeth", CreateSteadyClockLumeth);
  Register("create_steady_clock/raw_make_shared", CreateSteadyClockRaw);
  Register("create_system_clock/lumeth", CreateSystemClockLumeth);
  Register("create_system_clock/raw_make_shared", CreateSystemClockRaw);
  Register("create_chronometer/lumeth", CreateChronometerLumeth);
  Register("create_chronometer/raw_make_shared", CreateChronometerRaw);
  Register("start/lumeth", StartLumeth);
  Register("start/raw_function", StartRaw);
  Register("create_steady_deadline_timer/lumeth", CreateSteadyDeadlineTimerLumeth);
  Register("create_steady_deadline_timer/raw_make_shared", CreateSteadyDeadlineTimerRaw);
  Register("create_steady_deadline_timer/raw_make_shared_copying_the_clock",
           CreateSteadyDeadlineTimerRawCopy);
  RegisterThreaded("shared_steady_now/lumeth", SharedSteadyNowLumeth);
  RegisterThreaded("shared_steady_now/raw_chrono", SteadyNowRawChrono);
  RegisterThreaded("shared_steady_now/raw_clock_gettime", SteadyNowRawClockGettime);
  RegisterThreaded("shared_steady_now/lumeth_coarse", SharedCoarseSteadyNowLumeth);
  RegisterThreaded("shared_steady_now/raw_clock_gettime_coarse",
                   RawClockGettime<CLOCK_MONOTONIC_COARSE>);
  RegisterThreaded("shared_system_now/lumeth", SharedSystemNowLumeth);
  RegisterThreaded("shared_system_now/raw_clock_gettime", RawClockGettime<CLOCK_REALTIME>);
  RegisterThreaded("shared_system_now/lumeth_coarse", SharedCoarseSystemNowLumeth);
  RegisterThreaded("shared_system_now/raw_clock_gettime_coarse",
                   RawClockGettime<CLOCK_REALTIME_COARSE>);
  RegisterThreaded("shared_chronometer/lumeth", SharedChronometerLumeth);
  RegisterThreaded("shared_chronometer/raw_chrono", ChronometerRaw);
#if defined(LUMETH_TIME_BENCH_ABSL)
  Register("steady_now/absl_get_current_time_nanos", AbslGetCurrentTimeNanos);
  Register("system_now/absl_now", AbslNow);
  // Registered directly instead of through the helper, because this runs at just 1 and 8 threads
  // and not at the steps between.
  benchmark::RegisterBenchmark("shared_steady_now/absl_get_current_time_nanos",
                               AbslGetCurrentTimeNanos)
      ->Threads(1)
      ->Threads(8);
  benchmark::RegisterBenchmark("shared_system_now/absl_now", AbslNow)->Threads(1)->Threads(8);
#endif
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it understands from argv. Whatever remains is reported as an
  // error and ends the program with status 1 before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
