// An outside program built only against the installed package: it uses every
// class through <Lumeth/Time.h>, with a timer module of its own in a shared
// library of its own, and checks the library's edge cases and allocations.

#include <Lumeth/Time.h>

#include <Lumeth/Time/Version.h>

#if defined(LUMETH_CONSUMER_PACKAGE_MAJOR)
// Compiled only when the build passes in the package's version, and a mismatch then stops the
// build. The message relies on joining adjacent literals, so LUMETH_CONSUMER_PACKAGE_VERSION must
// be a string literal.
static_assert(LUMETH_TIME_VERSION_MAJOR == LUMETH_CONSUMER_PACKAGE_MAJOR &&
                  LUMETH_TIME_VERSION_MINOR == LUMETH_CONSUMER_PACKAGE_MINOR &&
                  LUMETH_TIME_VERSION_PATCH == LUMETH_CONSUMER_PACKAGE_PATCH,
              "the headers' release is the package's, " LUMETH_CONSUMER_PACKAGE_VERSION);
// For example, parts 1, 2 and 3 combine to 10000 + 200 + 3 = 10203.
static_assert(LUMETH_TIME_VERSION == LUMETH_CONSUMER_PACKAGE_MAJOR * 10000 +
                                         LUMETH_CONSUMER_PACKAGE_MINOR * 100 +
                                         LUMETH_CONSUMER_PACKAGE_PATCH,
              "LUMETH_TIME_VERSION combines the three parts");
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "Check.h"
#include "timers.h"

// Every allocation of the program and of the libraries it loads.
static std::atomic<long> g_allocations{0};

// Replaces the global operator so that allocations can be counted. A request for zero bytes
// becomes one byte, because malloc(0) may return null while operator new must return a valid
// pointer or throw.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both this form and the sized one below have to give it back
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace Lumeth::Time;

using Consumer::Check;
using Consumer::failures;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TimePoint Micros(std::int64_t count) { return TimePoint(Duration(count)); }

// A chronometer of the program's own, read on a fixed clock.
class FixedChronometer : public Chronometer {
 public:
  explicit FixedChronometer(TimePoint fixed) : m_fixed(fixed) {}
  // Overrides only the reading. The start that the elapsed time is measured from stays with the
  // Chronometer base.
  TimePoint Now() const override { return m_fixed; }

 private:
  TimePoint m_fixed;
};

void CheckClocks() {
  const SteadyClock steady;
  const IClock& steady_clock = steady;
  // The raw reading is cut to whole microseconds, the library's unit, so two readings within the
  // same microsecond still compare as equal rather than out of order.
  const auto raw_before = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  const TimePoint reading = steady_clock.Now();
  Check(reading.time_since_epoch() >= raw_before, "steady Now after raw reading");
  Check(steady_clock.Now() >= reading, "steady Now never decreases");

  const SystemClock wall;
  const ISystemClock& clock = wall;
  // The bound lies in September 2020, so this also needs a host whose clock is set.
  Check(clock.ToTimeT(clock.Now()) > 1'600'000'000, "wall clock counts from 1970");

  // Seconds are cut toward zero on both sides of 1970: 999'999 us and -1 us both give 0, and
  // -1'000'001 us gives -1 rather than -2.
  const struct {
    std::int64_t micros, seconds;
  } kToTimeT[] = {
      {0, 0},
      {999'999, 0},
      {1'000'000, 1},
      {-1, 0},
      {-1'000'000, -1},
      {-1'000'001, -1},
      {253'402'300'800'000'000, 253'402'300'800},
      {922'337'203'685'477'580, 922'337'203'685},
      {kMax, 9'223'372'036'854},
      {kMin, -9'223'372'036'854},
  };
  for (const auto& c : kToTimeT) {
    Check(clock.ToTimeT(Micros(c.micros)) == c.seconds, "ToTimeT table");
  }
  // The range ends at 9'223'372'036'854.775807 s. The whole second ...854 therefore still converts
  // exactly, while ...855 saturates to kMax, and its negative to kMin.
  const struct {
    std::int64_t seconds, micros;
  } kFromTimeT[] = {
      {0, 0},
      {-1, -1'000'000},
      {9'223'372'037, 9'223'372'037'000'000},
      {9'223'372'036'854, 9'223'372'036'854'000'000},
      {9'223'372'036'855, kMax},
      {-9'223'372'036'855, kMin},
      {kMax, kMax},
      {kMin, kMin},
  };
  for (const auto& c : kFromTimeT) {
    Check(clock.FromTimeT(c.seconds) == Micros(c.micros), "FromTimeT table");
  }
  // -1.5 s becomes -1 s on the way out and so comes back as -1'000'000 us.
  Check(clock.FromTimeT(clock.ToTimeT(Micros(-1'500'000))) == Micros(-1'000'000),
        "round trip drops the sub-second part toward zero");
}

void CheckChronometers() {
  const Chronometer original;
  // The sleep lasts at least 5 ms, which gives the checks below a lower bound for anything that
  // measures from the original's start.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Chronometer copy(original);
  Check(copy.GetCurrentTimeStamp() >= std::chrono::milliseconds(5),
        "a copy measures from its source's start");
  Chronometer fresh;
  // The two calls may be evaluated in either order. The 5 ms between the two starts is what keeps
  // the comparison clear.
  Check(fresh.GetCurrentTimeStamp() < original.GetCurrentTimeStamp(),
        "a new chronometer starts later");
  // This has to follow the comparison above, because it replaces the later start that the
  // comparison depends on.
  fresh = original;
  Check(fresh.GetCurrentTimeStamp() >= std::chrono::milliseconds(5),
        "assignment takes the source's start");

  // Subtracting a positive start from the smallest time point leaves the range and wraps to a
  // positive value: with a start of 5 us, kMin - 5 becomes kMax - 4.
  const FixedChronometer fixed(TimePoint::min());
  const IChronometer& as_interface = fixed;
  Check(as_interface.Now() == TimePoint::min(), "derived Now is used");
  Check(as_interface.GetCurrentTimeStamp() > Duration::zero(),
        "an out-of-range difference wraps");

  // The object is held, cast and finally destroyed through IClock, though its class belongs to the
  // program and its bases to the library.
  std::unique_ptr<IClock> owned(new FixedChronometer(Micros(1)));
  Check(dynamic_cast<IChronometer*>(owned.get()) != nullptr, "cross cast");
  Check(dynamic_cast<Chronometer*>(owned.get()) != nullptr, "down cast");
  Check(dynamic_cast<ISystemClock*>(owned.get()) == nullptr, "wrong cast");
}

// On Windows a program's operator new does not replace the one that its
// DLLs call: what the library and the consumer's timer module allocate is
// not counted.
#if defined(_WIN32)
constexpr bool kCountsModuleAllocations = false;
#else
// Here the libraries' calls to operator new reach the program's replacement, so the exact counts
// below are enforced. Where the constant is false, those conditions pass whatever was counted.
constexpr bool kCountsModuleAllocations = true;
#endif

// Takes the operation by its own type, as wrapping it in a std::function could itself allocate.
// The counter is shared by the whole process, so no other thread may allocate meanwhile.
template <typename Operation>
long AllocationsOf(Operation operation) {
  const long before = g_allocations.load();
  operation();
  return g_allocations.load() - before;
}

void CheckFactoriesAndTimers() {
  Consumer::ManualFactory factory;
  ClockFactory& clocks = factory;
  std::shared_ptr<IClock> steady;
  std::shared_ptr<ISystemClock> wall;
  std::shared_ptr<IChronometer> chronometer;
  // The measurement stands first in the condition so that it runs on every platform. Put after the
  // constant, it could be skipped and leave the pointer empty for the owner check below.
  Check(AllocationsOf([&] { steady = clocks.CreateSteadyClock(); }) == 1 ||
            !kCountsModuleAllocations,
        "one allocation per steady clock");
  Check(AllocationsOf([&] { wall = clocks.CreateSystemClock(); }) == 1 ||
            !kCountsModuleAllocations,
        "one allocation per wall clock");
  Check(AllocationsOf([&] { chronometer = clocks.CreateChronometer(); }) == 1 ||
            !kCountsModuleAllocations,
        "one allocation per chronometer");
  Check(steady.use_count() == 1 && wall.use_count() == 1, "one owner at creation");

  // The clock and the module's timer; nothing of Factory's own.
  TimerFactory& timers = factory;
  std::shared_ptr<IDeadlineTimer> deadline_timer;
  const long creation =
      AllocationsOf([&] { deadline_timer = timers.CreateSystemDeadlineTimer(); });
  // The two are one for the clock and one for the module's timer.
  Check(!kCountsModuleAllocations || creation == 2,
        "Factory adds no allocation beyond the clock");
  // A cast to a reference throws std::bad_cast if the factory returned some other timer.
  auto& manual = dynamic_cast<Consumer::ManualTimer&>(*deadline_timer);
  Check(manual.clock().use_count() == 1, "the timer holds the only share");
  Check(dynamic_cast<SystemClock*>(manual.clock().get()) != nullptr,
        "the system deadline timer runs on the wall clock");

  int expired = 0;
  int cancelled = 0;
  // The callbacks are built before the measurement and moved in, so whatever building them costs
  // is not charged to Start.
  Callback on_expired = [&] { ++expired; };
  Callback on_cancelled = [&] { ++cancelled; };
  TimerId* id = nullptr;
  const long start = AllocationsOf([&] {
    id = deadline_timer->Start(wall->Now(), std::move(on_expired), std::move(on_cancelled));
  });
  Check(!kCountsModuleAllocations || start == 1, "one allocation per Start");
  // The test expires the timing by hand, so the deadline given to Start does not have to pass.
  Check(manual.Expire() && expired == 1 && cancelled == 0, "Expired runs the first");

  const std::shared_ptr<IDurationTimer> duration_timer = timers.CreateDurationTimer();
  id = duration_timer->Start(
      Duration(10), [&] { ++expired; }, [&] { ++cancelled; });
  // The count is read after Cancel has returned, so the callback must have run by then.
  Check(duration_timer->Cancel(id) && cancelled == 1, "Cancelled runs the second");
  Check(!duration_timer->Cancel(id), "a finished timing cannot be cancelled");

  // Reaches one base of the factory from another, then destroys the whole object through
  // ClockFactory.
  std::unique_ptr<ClockFactory> owned(new Consumer::ManualFactory);
  Check(dynamic_cast<TimerFactory*>(owned.get()) != nullptr, "factory cross cast");
}

}  // namespace

int main() {
  // A failed check only adds to the counter, so the later groups still run and report before the
  // exit status is decided.
  CheckClocks();
  CheckChronometers();
  CheckFactoriesAndTimers();
  if (failures != 0) return 1;
  std::puts("consumer: all checks passed");
  return 0;
}
