// An outside program built against the installed package with its Testing
// component: a timeout of its own, tested on manual time.

#include <Lumeth/Time/Testing.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Lumeth::Time;

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

TimePoint Micros(std::int64_t count) { return TimePoint(Duration(count)); }

}  // namespace

int main() {
  Testing::ManualTimerFactory factory;
  Factory& timers = factory;
  const std::shared_ptr<IClock> clock = timers.CreateSteadyClock();
  std::vector<std::string> log;
  const auto note = [&](const char* what) {
    log.push_back(std::string(what) + "@" +
                  std::to_string(clock->Now().time_since_epoch().count()));
  };

  const auto deadline_timer = timers.CreateSystemDeadlineTimer();
  const auto duration_timer = timers.CreateDurationTimer();
  deadline_timer->Start(Micros(30), [&] { note("deadline"); }, [&] { note("deadline cancelled"); });
  TimerId* doomed =
      deadline_timer->Start(Micros(20), [&] { note("doomed"); }, [&] { note("doomed cancelled"); });
  duration_timer->Start(Duration(10), [&] { note("duration"); }, [&] { note("duration cancelled"); });
  duration_timer->Start(Duration(40), [&] { note("late"); }, [&] { note("late cancelled"); });

  Check(deadline_timer->Cancel(doomed), "Cancel of a pending timing");
  Check(!deadline_timer->Cancel(doomed), "a second Cancel");
  factory.Advance(Duration(29));
  Check(factory.Pending() == 2, "two timings pending before 30 us");
  factory.Advance(Duration(1));
  duration_timer->CancelAll();

  const std::vector<std::string> expected = {
      "doomed cancelled@0", "duration@10", "deadline@30", "late cancelled@30"};
  Check(log == expected, "callbacks, order and Now readings");
  Check(factory.Pending() == 0, "nothing pending at the end");
  if (failures != 0) {
    for (const auto& entry : log) std::fprintf(stderr, "  %s\n", entry.c_str());
    return 1;
  }
  std::puts("testing consumer: all checks passed");
  return 0;
}
