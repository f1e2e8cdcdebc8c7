// The consumer's own timer module, in a shared library of its own: a factory
// derived from Factory and a timer derived from both timer interfaces.

#ifndef CONSUMER_TIMERS_H_
#define CONSUMER_TIMERS_H_

#include <Lumeth/Time.h>

#include <memory>

namespace Consumer {

// Holds one timing at a time; the program finishes it by hand.
class __attribute__((visibility("default"))) ManualTimer : public Lumeth::Time::IDeadlineTimer,
                                                           public Lumeth::Time::IDurationTimer {
 public:
  using Lumeth::Time::IDeadlineTimer::Start;
  using Lumeth::Time::IDurationTimer::Start;

  explicit ManualTimer(std::shared_ptr<Lumeth::Time::IClock> clock);
  ~ManualTimer() override;

  bool Cancel(Lumeth::Time::TimerId* id) override;
  void CancelAll() override;

  // Finishes the pending timing with Expired; false if none is pending.
  bool Expire();

  const std::shared_ptr<Lumeth::Time::IClock>& clock() const { return m_clock; }

 protected:
  Lumeth::Time::TimerId* DoStart(const Lumeth::Time::TimePoint& deadline,
                                 Lumeth::Time::FinishHandler handler) override;
  Lumeth::Time::TimerId* DoStart(const Lumeth::Time::Duration& duration,
                                 Lumeth::Time::FinishHandler handler) override;

 private:
  Lumeth::Time::TimerId* Keep(Lumeth::Time::FinishHandler handler);

  std::shared_ptr<Lumeth::Time::IClock> m_clock;
  Lumeth::Time::FinishHandler m_handler;
  bool m_pending = false;
};

class __attribute__((visibility("default"))) ManualFactory : public Lumeth::Time::Factory {
 public:
  std::shared_ptr<Lumeth::Time::IDurationTimer> CreateDurationTimer() override;
  std::shared_ptr<Lumeth::Time::IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<Lumeth::Time::IClock>& clock) override;
};

}  // namespace Consumer

#endif  // CONSUMER_TIMERS_H_
