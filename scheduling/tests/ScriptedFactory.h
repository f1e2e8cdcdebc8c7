// A timer module of the tests' own, over manual time: its Start can be made
// to fail once, and to run something of the test's in the middle of the
// call, before the timing is accepted or right after, as a loop running on
// another thread would.

#ifndef LUMETH_TIME_SCHEDULING_TESTS_SCRIPTED_FACTORY_H_
#define LUMETH_TIME_SCHEDULING_TESTS_SCRIPTED_FACTORY_H_

#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Testing.h>
#include <Lumeth/Time/Timer.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace LumethTest {

struct StartScript {
  bool fail_next = false;               // the next Start throws std::runtime_error
  std::function<void()> before_accept;  // runs once, inside the next Start
  std::function<void()> after_accept;   // runs once, inside the next Start
  int starts = 0;
};

class ScriptedTimer : public Lumeth::Time::IDeadlineTimer {
 public:
  ScriptedTimer(std::shared_ptr<Lumeth::Time::IDeadlineTimer> inner, StartScript& script)
      : m_inner(std::move(inner)), m_script(script) {}
  bool Cancel(Lumeth::Time::TimerId* id) override { return m_inner->Cancel(id); }
  void CancelAll() override { m_inner->CancelAll(); }

 protected:
  Lumeth::Time::TimerId* DoStart(const Lumeth::Time::TimePoint& deadline,
                                 Lumeth::Time::FinishHandler handler) override {
    ++m_script.starts;
    // Taken before the hooks run: a Start made from inside a hook is not
    // the one that fails.
    const bool fail = std::exchange(m_script.fail_next, false);
    if (auto before = std::exchange(m_script.before_accept, {})) before();
    if (fail) throw std::runtime_error("ScriptedTimer: Start refused");
    auto shared = std::make_shared<Lumeth::Time::FinishHandler>(std::move(handler));
    Lumeth::Time::TimerId* id = m_inner->Start(
        deadline, [shared] { (*shared)(FinishReason::Expired); },
        [shared] { (*shared)(FinishReason::Cancelled); });
    if (auto after = std::exchange(m_script.after_accept, {})) after();
    return id;
  }

 private:
  std::shared_ptr<Lumeth::Time::IDeadlineTimer> m_inner;
  StartScript& m_script;
};

// Clocks of manual time, and deadline timers on them that follow `script`.
class ScriptedFactory : public Lumeth::Time::Factory {
 public:
  std::shared_ptr<Lumeth::Time::IClock> CreateSteadyClock() override {
    return manual.CreateSteadyClock();
  }
  std::shared_ptr<Lumeth::Time::ISystemClock> CreateSystemClock() override {
    return manual.CreateSystemClock();
  }
  std::shared_ptr<Lumeth::Time::IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<Lumeth::Time::IClock>& clock) override {
    return std::make_shared<ScriptedTimer>(manual.CreateDeadlineTimer(clock), script);
  }
  std::shared_ptr<Lumeth::Time::IDurationTimer> CreateDurationTimer() override { return nullptr; }

  Lumeth::Time::Testing::ManualTimerFactory manual;
  StartScript script;
};

}  // namespace LumethTest

#endif  // LUMETH_TIME_SCHEDULING_TESTS_SCRIPTED_FACTORY_H_
