// An outside program built only against the installed package: it uses every
// class through <Lumeth/Time.h> and checks the library's edge cases.

#include <Lumeth/Time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

namespace {

using namespace Lumeth::Time;

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TimePoint Micros(std::int64_t count) { return TimePoint(Duration(count)); }

// A chronometer of the program's own, read on a fixed clock.
class FixedChronometer : public Chronometer {
 public:
  explicit FixedChronometer(TimePoint fixed) : m_fixed(fixed) {}
  TimePoint Now() const override { return m_fixed; }

 private:
  TimePoint m_fixed;
};

void CheckClocks() {
  const SteadyClock steady;
  const IClock& steady_clock = steady;
  const auto raw_before = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  const TimePoint reading = steady_clock.Now();
  Check(reading.time_since_epoch() >= raw_before, "steady Now after raw reading");
  Check(steady_clock.Now() >= reading, "steady Now never decreases");

  const SystemClock wall;
  const ISystemClock& clock = wall;
  Check(clock.ToTimeT(clock.Now()) > 1'600'000'000, "wall clock counts from 1970");

  const struct {
    std::int64_t micros, seconds;
  } kToTimeT[] = {
      {0, 0}, {999'999, 0}, {1'000'000, 1}, {-1, 0}, {-1'000'000, -1},
      {-1'000'001, -1}, {253'402'300'800'000'000, 253'402'300'800},
      {922'337'203'685'477'580, 922'337'203'685},
      {kMax, 9'223'372'036'854}, {kMin, -9'223'372'036'854},
  };
  for (const auto& c : kToTimeT) {
    Check(clock.ToTimeT(Micros(c.micros)) == c.seconds, "ToTimeT table");
  }
  const struct {
    std::int64_t seconds, micros;
  } kFromTimeT[] = {
      {0, 0}, {-1, -1'000'000}, {9'223'372'037, 9'223'372'037'000'000},
      {9'223'372'036'854, 9'223'372'036'854'000'000},
      {9'223'372'036'855, kMax}, {-9'223'372'036'855, kMin},
      {kMax, kMax}, {kMin, kMin},
  };
  for (const auto& c : kFromTimeT) {
    Check(clock.FromTimeT(c.seconds) == Micros(c.micros), "FromTimeT table");
  }
  Check(clock.FromTimeT(clock.ToTimeT(Micros(-1'500'000))) == Micros(-1'000'000),
        "round trip drops the sub-second part toward zero");
}

void CheckChronometers() {
  const Chronometer original;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Chronometer copy(original);
  Check(copy.GetCurrentTimeStamp() >= std::chrono::milliseconds(5),
        "a copy measures from its source's start");
  Chronometer fresh;
  Check(fresh.GetCurrentTimeStamp() < original.GetCurrentTimeStamp(),
        "a new chronometer starts later");
  fresh = original;
  Check(fresh.GetCurrentTimeStamp() >= std::chrono::milliseconds(5),
        "assignment takes the source's start");

  const FixedChronometer fixed(TimePoint::min());
  const IChronometer& as_interface = fixed;
  Check(as_interface.Now() == TimePoint::min(), "derived Now is used");
  Check(as_interface.GetCurrentTimeStamp() > Duration::zero(),
        "an out-of-range difference wraps");

  std::unique_ptr<IClock> owned(new FixedChronometer(Micros(1)));
  Check(dynamic_cast<IChronometer*>(owned.get()) != nullptr, "cross cast");
  Check(dynamic_cast<Chronometer*>(owned.get()) != nullptr, "down cast");
  Check(dynamic_cast<ISystemClock*>(owned.get()) == nullptr, "wrong cast");
}

}  // namespace

int main() {
  CheckClocks();
  CheckChronometers();
  if (failures != 0) return 1;
  std::puts("consumer: all checks passed");
  return 0;
}
