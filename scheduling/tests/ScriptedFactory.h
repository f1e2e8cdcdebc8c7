// A timer module of the tests' own, over manual time: its Start can be made
// to fail once, to run something of the test's in the middle of the call,
// before the timing is accepted or right after, as a loop running on
// another thread would, and to finish its timing before it returns; its
// steady clock can run something of the test's inside a reading.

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
  // The next Start expires its timing (after after_accept) before it
  // returns the timing's id, as a module may that runs due handlers inline.
  bool expire_next = false;
  // Runs once, inside the next reading of the steady clock, before it reads.
  std::function<void()> on_clock_read;
  int starts = 0;
};

class ScriptedClock : public Lumeth::Time::IClock {
 public:
  ScriptedClock(std::shared_ptr<Lumeth::Time::IClock> inner, StartScript& script)
      : m_inner(std::move(inner)), m_script(script) {}
  Lumeth::Time::TimePoint Now() const override {
    if (auto hook = std::exchange(m_script.on_clock_read, {})) hook();
    return m_inner->Now();
  }
  const std::shared_ptr<Lumeth::Time::IClock>& Inner() const { return m_inner; }

 private:
  std::shared_ptr<Lumeth::Time::IClock> m_inner;
  StartScript& m_script;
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
    const bool expire = std::exchange(m_script.expire_next, false);
    if (auto before = std::exchange(m_script.before_accept, {})) before();
    if (fail) throw std::runtime_error("ScriptedTimer: Start refused");
    auto shared = std::make_shared<Lumeth::Time::FinishHandler>(std::move(handler));
    Lumeth::Time::TimerId* id = m_inner->Start(
        deadline, [shared] { (*shared)(FinishReason::Expired); },
        [shared] { (*shared)(FinishReason::Cancelled); });
    if (auto after = std::exchange(m_script.after_accept, {})) after();
    if (expire && m_inner->Cancel(id)) (*shared)(FinishReason::Expired);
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
    return std::make_shared<ScriptedClock>(manual.CreateSteadyClock(), script);
  }
  std::shared_ptr<Lumeth::Time::ISystemClock> CreateSystemClock() override {
    return manual.CreateSystemClock();
  }
  std::shared_ptr<Lumeth::Time::IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<Lumeth::Time::IClock>& clock) override {
    const auto* scripted = dynamic_cast<const ScriptedClock*>(clock.get());
    return std::make_shared<ScriptedTimer>(
        manual.CreateDeadlineTimer(scripted != nullptr ? scripted->Inner() : clock), script);
  }
  std::shared_ptr<Lumeth::Time::IDurationTimer> CreateDurationTimer() override {
    return nullptr;
  }

  Lumeth::Time::Testing::ManualTimerFactory manual;
  StartScript script;
};

}  // namespace LumethTest

#endif  // LUMETH_TIME_SCHEDULING_TESTS_SCRIPTED_FACTORY_H_
