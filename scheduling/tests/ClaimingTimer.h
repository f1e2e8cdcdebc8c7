// Test helper: a timer module whose expiries the test claims and delivers
// by hand, as a loop does. Cancel always loses, as it loses to an expiry a
// loop has claimed already; Start keeps each timing's handler, last on top,
// for Claim to hand out, or throws std::bad_alloc while `fail` is set.

#ifndef LUMETH_TIME_SCHEDULING_TESTS_CLAIMING_TIMER_H_
#define LUMETH_TIME_SCHEDULING_TESTS_CLAIMING_TIMER_H_

#include <Lumeth/Time/Timer.h>

#include <new>
#include <utility>
#include <vector>

class ClaimingTimer final : public Lumeth::Time::IDeadlineTimer {
 public:
  bool Cancel(Lumeth::Time::TimerId*) override { return false; }
  void CancelAll() override {}
  // The handler of the latest timing kept, taken out: the test calls it
  // as the loop would.
  Lumeth::Time::FinishHandler Claim() {
    Lumeth::Time::FinishHandler handler = std::move(handlers.back());
    handlers.pop_back();
    return handler;
  }
  std::vector<Lumeth::Time::FinishHandler> handlers;
  bool fail = false;  // Start throws

 protected:
  Lumeth::Time::TimerId* DoStart(const Lumeth::Time::TimePoint&,
                                 Lumeth::Time::FinishHandler handler) override {
    if (fail) throw std::bad_alloc();
    handlers.push_back(std::move(handler));
    return nullptr;
  }
};

#endif  // LUMETH_TIME_SCHEDULING_TESTS_CLAIMING_TIMER_H_
