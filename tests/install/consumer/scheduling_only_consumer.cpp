// An outside program that links the Scheduling module and nothing else of
// the package: an idle timeout and a heartbeat on a timer module of the
// program's own, whose clock the program moves.

#include <Lumeth/Time.h>
#include <Lumeth/Time/Scheduling.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "Check.h"

namespace {

using namespace Lumeth::Time;

using Consumer::Check;
using Consumer::failures;

class ProgramClock : public IClock {
 public:
  TimePoint Now() const override { return now; }
  // Public because AdvanceTo writes it and RunDue compares deadlines with it. It starts at the
  // epoch, so a reading is simply the time since the program's start.
  TimePoint now{};
};

// Deadline timings on the program's clock, run by AdvanceTo.
class ProgramTimer : public IDeadlineTimer, public IDurationTimer {
 public:
  using IDeadlineTimer::Start;
  using IDurationTimer::Start;
  explicit ProgramTimer(std::shared_ptr<ProgramClock> clock) : m_clock(std::move(clock)) {}
  ~ProgramTimer() override { CancelAll(); }

  // The handler is moved out and its entry erased before it is called, so a handler that starts or
  // cancels timings on this timer finds the map already consistent. A second Cancel with the same
  // id finds no entry and returns false.
  bool Cancel(TimerId* id) override {
    const auto found = m_pending.find(Key(id));
    if (found == m_pending.end()) return false;
    FinishHandler handler = std::move(found->second.second);
    m_pending.erase(found);
    handler(FinishReason::Cancelled);
    return true;
  }
  void CancelAll() override {
    while (!m_pending.empty()) Cancel(Id(m_pending.begin()->first));
  }

  // Runs, in deadline order, what falls due by the clock's reading.
  void RunDue() {
    // The search starts afresh after each handler, because a handler may add or remove entries. A
    // timing started by a handler and already due therefore runs in the same call.
    for (;;) {
      auto next = m_pending.end();
      for (auto at = m_pending.begin(); at != m_pending.end(); ++at) {
        // A deadline equal to the clock's reading is due. The strict comparison between deadlines
        // keeps the lower id on a tie, so equal deadlines run in the order they were started.
        if (at->second.first <= m_clock->now &&
            (next == m_pending.end() || at->second.first < next->second.first)) {
          next = at;
        }
      }
      if (next == m_pending.end()) return;
      FinishHandler handler = std::move(next->second.second);
      m_pending.erase(next);
      handler(FinishReason::Expired);
    }
  }

 protected:
  TimerId* DoStart(const TimePoint& deadline, FinishHandler handler) override {
    // Incrementing first makes the first id 1, so it does not turn into a null TimerId.
    m_pending.emplace(++m_last, std::make_pair(deadline, std::move(handler)));
    return Id(m_last);
  }
  // A delay becomes a deadline at the moment of starting: 10 s started at a reading of 20 s is
  // stored as 30 s.
  TimerId* DoStart(const Duration& duration, FinishHandler handler) override {
    return DoStart(m_clock->now + duration, std::move(handler));
  }

 private:
  // Ids are the timings' numbers, never dereferenced.
  static TimerId* Id(std::uintptr_t key) { return reinterpret_cast<TimerId*>(key); }
  static std::uintptr_t Key(TimerId* id) { return reinterpret_cast<std::uintptr_t>(id); }

  std::shared_ptr<ProgramClock> m_clock;
  std::map<std::uintptr_t, std::pair<TimePoint, FinishHandler>> m_pending;
  std::uintptr_t m_last = 0;
};

class ProgramFactory : public Factory {
 public:
  std::shared_ptr<IClock> CreateSteadyClock() override { return m_clock; }
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return Make(); }
  // The clock passed in is ignored; deadlines are measured on the program's own clock, like
  // durations.
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(const std::shared_ptr<IClock>&) override {
    return Make();
  }

  // The clock is set before the timers run, so handlers read the new time. Time jumps straight
  // there: a handler whose deadline was passed on the way reads the final time, not its deadline.
  void AdvanceTo(Duration since_start) {
    m_clock->now = TimePoint(since_start);
    for (const auto& timer : m_timers) {
      // The locked pointer keeps the timer alive until RunDue returns, even if a handler drops its
      // last other owner.
      if (const auto alive = timer.lock()) alive->RunDue();
    }
  }

 private:
  std::shared_ptr<ProgramTimer> Make() {
    auto timer = std::make_shared<ProgramTimer>(m_clock);
    m_timers.push_back(timer);
    return timer;
  }

  std::shared_ptr<ProgramClock> m_clock = std::make_shared<ProgramClock>();
  // Weak, so that the factory does not prolong a timer's life; those already gone are skipped in
  // AdvanceTo.
  std::vector<std::weak_ptr<ProgramTimer>> m_timers;
};

}  // namespace

int main() {
  using namespace std::chrono_literals;
  ProgramFactory factory;
  int idle = 0;
  std::vector<std::int64_t> beats;
  {
    // The timers live in an inner block, while the counters their handlers capture by reference
    // are declared outside it and outlive them.
    Scheduling::OneShotTimer timeout(factory);
    Scheduling::RepeatingTimer heartbeat(factory);
    timeout.Start(30s, [&] { ++idle; });
    heartbeat.Start(10s, [&] {
      beats.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                          factory.CreateSteadyClock()->Now().time_since_epoch())
                          .count());
    });
    // Steps of 10 s stop on each heartbeat's deadline, so each beat records exactly the second it
    // was due.
    for (const auto at : {10s, 20s}) factory.AdvanceTo(at);
    timeout.Restart();  // 20 s in: the timeout is now due at 50 s
    // The first deadline, 30 s, goes by here and must not fire.
    for (const auto at : {30s, 40s}) factory.AdvanceTo(at);
    Check(idle == 0, "a restarted timeout waits its whole delay again");
    factory.AdvanceTo(50s);
    Check(idle == 1, "the timeout, 30 s after its restart");
    // Stopped after the beat at 50 s, so the step to 60 s must add no sixth entry to beats.
    heartbeat.Stop();
    factory.AdvanceTo(60s);
  }
  Check(beats == std::vector<std::int64_t>({10, 20, 30, 40, 50}), "a heartbeat every 10 s");
  if (failures == 0) std::puts("scheduling-only consumer: ok");
  return failures == 0 ? 0 : 1;
}
