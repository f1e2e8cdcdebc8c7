// An outside program built against the installed package with its Testing
// component: a timeout of its own, tested on manual time.

#include <Lumeth/Time/Testing.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Check.h"

namespace {

using namespace Lumeth::Time;

using Consumer::Check;
using Consumer::failures;

TimePoint Micros(std::int64_t count) { return TimePoint(Duration(count)); }

}  // namespace

int main() {
  Testing::ManualTimerFactory factory;
  // Clocks and timers are made through the Factory interface, as code under test would make them;
  // the concrete object is kept for moving time and counting what is pending.
  Factory& timers = factory;
  const std::shared_ptr<IClock> clock = timers.CreateSteadyClock();
  std::vector<std::string> log;
  // An entry joins the callback's name to the steady reading at the moment it runs, such as
  // "deadline@30".
  const auto note = [&](const char* what) {
    log.push_back(std::string(what) + "@" +
                  std::to_string(clock->Now().time_since_epoch().count()));
  };

  const auto deadline_timer = timers.CreateSystemDeadlineTimer();
  const auto duration_timer = timers.CreateDurationTimer();
  // Start takes one callback for expiry and one for cancellation. The four timings are started out
  // of deadline order: 30, 20, 10 and 40.
  deadline_timer->Start(
      Micros(30), [&] { note("deadline"); }, [&] { note("deadline cancelled"); });
  TimerId* doomed = deadline_timer->Start(
      Micros(20), [&] { note("doomed"); }, [&] { note("doomed cancelled"); });
  duration_timer->Start(
      Duration(10), [&] { note("duration"); }, [&] { note("duration cancelled"); });
  duration_timer->Start(
      Duration(40), [&] { note("late"); }, [&] { note("late cancelled"); });

  // The Cancelled callback runs inside this call, before time has moved, which gives "doomed
  // cancelled@0". The id is then spent, so the second Cancel returns false.
  Check(deadline_timer->Cancel(doomed), "Cancel of a pending timing");
  Check(!deadline_timer->Cancel(doomed), "a second Cancel");
  // Runs the timing due at 10, whose callback reads 10 rather than 29. Those due at 30 and 40 stay
  // pending.
  factory.Advance(Duration(29));
  Check(factory.Pending() == 2, "two timings pending before 30 us");
  // 29 + 1 reaches 30 exactly, and a deadline equal to the reading is due. The timing for 40 is
  // left for CancelAll to finish at 30.
  factory.Advance(Duration(1));
  duration_timer->CancelAll();

  const std::vector<std::string> expected = {"doomed cancelled@0", "duration@10", "deadline@30",
                                             "late cancelled@30"};
  Check(log == expected, "callbacks, order and Now readings");
  Check(factory.Pending() == 0, "nothing pending at the end");

  // The wall clock jumps; steady time and steady timers do not notice.
  const std::shared_ptr<ISystemClock> wall = timers.CreateSystemClock();
  const auto wall_timer = timers.CreateSystemDeadlineTimer();
  int wall_fired = 0;
  int steady_fired = 0;
  wall_timer->Start(Micros(1'000), [&] { ++wall_fired; }, {});
  wall_timer->Start(Micros(2'000), [&] { ++wall_fired; }, {});
  // Steady time stands at 30, so this one is due at 130.
  duration_timer->Start(Duration(100), [&] { ++steady_fired; }, {});
  // 1,500 lies between the two wall deadlines, so only the one at 1,000 becomes due. The zero
  // Advance that follows lets it run without moving steady time.
  factory.SetWallClock(Micros(1'500));
  factory.Advance(Duration::zero());
  Check(wall_fired == 1 && steady_fired == 0, "a jump forward makes a wall deadline due");
  factory.SetWallClock(Micros(-1'000'000));
  // Wall time moves on from -1,000,000 and stays far short of 2,000, while steady time goes from
  // 30 to 130 and reaches the duration's end.
  factory.Advance(Duration(100));
  Check(clock->Now() == Micros(130), "the steady clock moves only with Advance");
  Check(wall_fired == 1 && steady_fired == 1, "a jump back delays wall deadlines only");

  // Cancellations delivered as on a loop: at the next Advance.
  Testing::ManualTimerFactory deferred(TimePoint(), Testing::CancelDelivery::Deferred);
  const auto deferred_timer = deferred.CreateDurationTimer();
  int deferred_cancelled = 0;
  TimerId* later = deferred_timer->Start(Duration(10), {}, [&] { ++deferred_cancelled; });
  // The return value already reports the timing as cancelled, although its callback has yet to
  // run.
  Check(deferred_timer->Cancel(later), "a deferred Cancel claims the timing");
  Check(deferred_cancelled == 0, "nothing runs inside a deferred Cancel");
  // An Advance of zero is enough to deliver the waiting callback.
  deferred.Advance(Duration::zero());
  Check(deferred_cancelled == 1, "the Cancelled callback runs at the next Advance");

  // Time driven by the timers: to the next deadline, then until idle, with
  // the wall clock started away from the steady one.
  Testing::ManualTimerFactory driven(Micros(0), Micros(1'000'000),
                                     Testing::CancelDelivery::Deferred);
  const auto driven_timer = driven.CreateDurationTimer();
  const auto driven_wall_timer = driven.CreateSystemDeadlineTimer();
  int attempts = 0;
  // A std::function, because the handler passes itself to Start again. The delays are 50, then
  // 100, then 200, so the attempts fall at 50, 150 and 350; the third starts nothing more.
  std::function<void()> attempt = [&] {
    if (++attempts < 3) driven_timer->Start(Duration(100 * attempts), attempt, {});
  };
  driven_timer->Start(Duration(50), attempt, {});
  int wall_due = 0;
  // 120 past the wall clock's starting reading, so it falls at steady time 120, between the first
  // and second attempts.
  driven_wall_timer->Start(Micros(1'000'120), [&] { ++wall_due; }, {});
  // AdvanceToNext stands first in the condition because the operands after it check what it did.
  Check(driven.AdvanceToNext() && attempts == 1 && driven.Clock()->Now() == Micros(50),
        "AdvanceToNext moves to the earliest deadline");
  Check(driven.AdvanceToNext() && wall_due == 1 && driven.Clock()->Now() == Micros(120),
        "AdvanceToNext reaches a wall deadline on the wall clock");
  // Two handlers are left, at 150 and 350. The second is started by the first while this call
  // runs, and is counted as well.
  Check(driven.AdvanceUntilIdle(std::chrono::seconds(1)) == 2 && attempts == 3,
        "AdvanceUntilIdle runs what is left and counts it");
  // Both clocks have moved by the same 350 from their separate starting readings.
  Check(driven.Clock()->Now() == Micros(350) && driven.WallClock()->Now() == Micros(1'000'350),
        "AdvanceUntilIdle stops where the last handler ran");
  Check(!driven.AdvanceToNext() && driven.AdvanceUntilIdle(std::chrono::seconds(1)) == 0,
        "nothing pending: nothing to run");
  if (failures != 0) {
    for (const auto& entry : log) std::fprintf(stderr, "  %s\n", entry.c_str());
    return 1;
  }
  std::puts("testing consumer: all checks passed");
  return 0;
}
