// A shared module of the tests' own that derives from the library's exported
// classes, so that derivation, destruction through library bases and
// dynamic_cast are exercised across a module boundary, as users do.

#ifndef LUMETH_TIME_TESTS_TEST_MODULE_H_
#define LUMETH_TIME_TESTS_TEST_MODULE_H_

#include <Lumeth/Time.h>

#include <memory>

#if defined(__GNUC__) || defined(__clang__)
#  define LUMETH_TEST_MODULE_API __attribute__((visibility("default")))
#else
#  define LUMETH_TEST_MODULE_API
#endif

namespace LumethTest {

// Counts destructor runs of the module's classes.
struct LUMETH_TEST_MODULE_API Destructions {
  int count = 0;
};

// A chronometer whose Now is fixed: its elapsed time is that fixed reading
// minus the start the library read from the steady clock.
class LUMETH_TEST_MODULE_API FixedChronometer
    : public Lumeth::Time::Chronometer {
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
class LUMETH_TEST_MODULE_API CountedSteadyClock
    : public Lumeth::Time::SteadyClock {
 public:
  explicit CountedSteadyClock(Destructions* destructions);
  ~CountedSteadyClock() override;

 private:
  Destructions* m_destructions;
};

class LUMETH_TEST_MODULE_API CountedSystemClock
    : public Lumeth::Time::SystemClock {
 public:
  explicit CountedSystemClock(Destructions* destructions);
  ~CountedSystemClock() override;

 private:
  Destructions* m_destructions;
};

// Objects made inside the module, handed out through library bases.
LUMETH_TEST_MODULE_API std::unique_ptr<Lumeth::Time::IClock>
MakeFixedChronometer(Lumeth::Time::TimePoint fixed,
                     Destructions* destructions);
LUMETH_TEST_MODULE_API std::unique_ptr<Lumeth::Time::IClock>
MakeCountedSteadyClock(Destructions* destructions);
LUMETH_TEST_MODULE_API std::unique_ptr<Lumeth::Time::ISystemClock>
MakeCountedSystemClock(Destructions* destructions);
LUMETH_TEST_MODULE_API std::unique_ptr<Lumeth::Time::IChronometer>
MakeChronometer();

}  // namespace LumethTest

#endif  // LUMETH_TIME_TESTS_TEST_MODULE_H_
