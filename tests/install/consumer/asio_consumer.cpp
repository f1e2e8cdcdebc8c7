// An outside program built against the installed package with its Asio
// component: timers of the library on an io_context of its own.

#include <Lumeth/Time.h>
#include <Lumeth/Time/Asio.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Check.h"

namespace {

using namespace Lumeth::Time;
using namespace std::chrono_literals;

using Consumer::Check;
using Consumer::failures;

}  // namespace

int main() {
  asio::io_context context;
  Asio::AsioTimerFactory factory(context);
  Factory& timers = factory;
  std::vector<std::string> log;
  const auto note = [&](const char* what) { return [&log, what] { log.emplace_back(what); }; };

  const auto steady = timers.CreateSteadyDeadlineTimer();
  const auto wall = timers.CreateSystemDeadlineTimer();
  const auto duration = timers.CreateDurationTimer();
  // Started before the deadlines are read, so that it has seen at least as
  // much time pass as they are away.
  const Chronometer chronometer;
  const TimePoint now = timers.CreateSteadyClock()->Now();
  const TimePoint wall_now = timers.CreateSystemClock()->Now();

  steady->Start(now + 30ms, note("steady expired"), note("steady cancelled"));
  wall->Start(wall_now + 20ms, note("wall expired"), note("wall cancelled"));
  duration->Start(10ms, note("duration expired"), note("duration cancelled"));
  TimerId* dropped = duration->Start(1h, note("dropped expired"), note("dropped cancelled"));
  Check(duration->Cancel(dropped), "a pending timing is cancelled");
  Check(!duration->Cancel(dropped), "a timing is cancelled once");

  context.run();  // returns once every timing has finished

  const std::vector<std::string> expected = {"dropped cancelled", "duration expired",
                                             "wall expired", "steady expired"};
  Check(log == expected, "each timing finishes once, in order, with its reason");
  Check(chronometer.GetCurrentTimeStamp() >= 30ms, "the last deadline was waited for");
  for (const std::string& line : log) std::printf("%s\n", line.c_str());
  return failures == 0 ? 0 : 1;
}
