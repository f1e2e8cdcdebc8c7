// A shared module of the tests' own that derives from the library's exported
// classes, so that derivation, destruction through library bases and
// dynamic_cast are exercised across a module boundary, as users do.

#ifndef LUMETH_TIME_TESTS_TEST_MODULE_H_
#define LUMETH_TIME_TESTS_TEST_MODULE_H_

#include <Lumeth/Time.h>

#include <memory>

#if defined(_WIN32)
#if defined(LUMETH_TEST_MODULE_BUILDING)
#define LUMETH_TEST_MODULE_API __declspec(dllexport)
#else
#define LUMETH_TEST_MODULE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define LUMETH_TEST_MODULE_API __attribute__((visibility("default")))
#else
#define LUMETH_TEST_MODULE_API
#endif

namespace LumethTest {

// Counts destructor runs of the module's classes.
struct LUMETH_TEST_MODULE_API Destructions {
  int count = 0;
};

// A chronometer whose Now is fixed: its elapsed time is that fixed reading
// minus the start the library read from the steady clock.
class LUMETH_TEST_MODULE_API FixedChronometer : public Lumeth::Time::Chronometer {
 public:
  FixedChronometer(Lumeth::Time::TimePoint fixed, Destructions* destructions);
  FixedChronometer(const FixedChronometer&) = default;
  FixedChronometer& operator=(const FixedChronometer&) = default;
  ~FixedChronometer() override;

  Lumeth::Time::TimePoint Now() const override;

  // The steady reading of the protected base, bypassing the override.
  Lumeth::Time::TimePoint SteadyNow() const;

  // Whether the IClock reached through IChronometer is the one reached
  // through the SteadyClock base.
  bool HasOneClockPart() const;

 private:
  Lumeth::Time::TimePoint m_fixed;
  Destructions* m_destructions;
};

// Library clocks extended in the module; they count their destruction.
class LUMETH_TEST_MODULE_API CountedSteadyClock : public Lumeth::Time::SteadyClock {
 public:
  explicit CountedSteadyClock(Destructions* destructions);
  ~CountedSteadyClock() override;

 private:
  Destructions* m_destructions;
};

class LUMETH_TEST_MODULE_API CountedSystemClock : public Lumeth::Time::SystemClock {
 public:
  explicit CountedSystemClock(Destructions* destructions);
  ~CountedSystemClock() override;

 private:
  Destructions* m_destructions;
};

// A timer of both kinds that records what DoStart receives and keeps the
// handler for the test to invoke. Its timing is pending from DoStart until
// it is cancelled or the test calls Finish.
class LUMETH_TEST_MODULE_API RecordingTimer : public Lumeth::Time::IDeadlineTimer,
                                              public Lumeth::Time::IDurationTimer {
 public:
  using Lumeth::Time::IDeadlineTimer::Start;
  using Lumeth::Time::IDurationTimer::Start;

  explicit RecordingTimer(Destructions* destructions = nullptr,
                          std::shared_ptr<Lumeth::Time::IClock> clock = {});
  ~RecordingTimer() override;

  bool Cancel(Lumeth::Time::TimerId* id) override;
  void CancelAll() override;

  // Invokes the kept handler with `reason`, as the timer would on
  // finishing; the timing is no longer pending.
  void Finish(FinishReason reason);

  // What DoStart received and returns.
  int starts = 0;
  const void* time_argument = nullptr;
  Lumeth::Time::FinishHandler handler;
  bool handler_was_empty = false;
  bool pending = false;
  Lumeth::Time::TimerId* result = nullptr;
  bool throw_from_start = false;
  std::shared_ptr<Lumeth::Time::IClock> clock;

 protected:
  Lumeth::Time::TimerId* DoStart(const Lumeth::Time::TimePoint& deadline,
                                 Lumeth::Time::FinishHandler handler) override;
  Lumeth::Time::TimerId* DoStart(const Lumeth::Time::Duration& duration,
                                 Lumeth::Time::FinishHandler handler) override;

 private:
  Lumeth::Time::TimerId* Record(const void* time, Lumeth::Time::FinishHandler handler);

  Destructions* m_destructions;
};

// What RecordingTimer's DoStart throws when asked to.
struct LUMETH_TEST_MODULE_API StartError {};
// What TestFactory's hook throws when asked to.
struct LUMETH_TEST_MODULE_API HookError {};

// A timer module's factory, with switches for the cases under test and a
// record of what its hook saw.
class LUMETH_TEST_MODULE_API TestFactory : public Lumeth::Time::Factory {
 public:
  enum class Clocks {
    kLibrary,  // ClockFactory's own
    kCounted,  // the module's CountedSteadyClock / CountedSystemClock
    kEmpty,    // an empty pointer
  };

  explicit TestFactory(Destructions* destructions = nullptr);
  TestFactory(const TestFactory&) = default;
  TestFactory& operator=(const TestFactory&) = default;
  ~TestFactory() override;

  std::shared_ptr<Lumeth::Time::IClock> CreateSteadyClock() override;
  std::shared_ptr<Lumeth::Time::ISystemClock> CreateSystemClock() override;
  std::shared_ptr<Lumeth::Time::IDurationTimer> CreateDurationTimer() override;
  std::shared_ptr<Lumeth::Time::IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<Lumeth::Time::IClock>& clock) override;

  // Switches.
  Clocks clocks = Clocks::kLibrary;
  bool timer_keeps_clock = true;
  bool hook_throws = false;
  bool hook_returns_empty = false;
  Destructions* clock_destructions = nullptr;  // for Clocks::kCounted

  // What the clock operations made and what the hook saw, last call.
  const Lumeth::Time::ISystemClock* made_system_clock = nullptr;
  int hook_calls = 0;
  long clock_owners_in_hook = -1;
  const Lumeth::Time::IClock* clock_in_hook = nullptr;
  std::weak_ptr<Lumeth::Time::IClock> clock_seen;

 private:
  Destructions* m_destructions;
};

// Objects made inside the module, handed out through library bases.
LUMETH_TEST_MODULE_API std::unique_ptr<Lumeth::Time::IClock> MakeFixedChronometer(
    Lumeth::Time::TimePoint fixed, Destructions* destructions);
LUMETH_TEST_MODULE_API std::unique_ptr<Lumeth::Time::IClock> MakeCountedSteadyClock(
    Destructions* destructions);
LUMETH_TEST_MODULE_API std::unique_ptr<Lumeth::Time::ISystemClock> MakeCountedSystemClock(
    Destructions* destructions);
LUMETH_TEST_MODULE_API std::unique_ptr<Lumeth::Time::IChronometer> MakeChronometer();

}  // namespace LumethTest

#endif  // LUMETH_TIME_TESTS_TEST_MODULE_H_
