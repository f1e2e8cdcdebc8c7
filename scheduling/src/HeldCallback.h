// The current callback of a timer, held inside the timer's state: lent to
// the run that calls it, and put back once that run returns unless a Start
// or Stop replaced it meanwhile.

#ifndef LUMETH_TIME_SCHEDULING_SRC_HELD_CALLBACK_H_
#define LUMETH_TIME_SCHEDULING_SRC_HELD_CALLBACK_H_

#include <condition_variable>
#include <mutex>
#include <utility>

namespace Lumeth {
namespace Time {
namespace Scheduling {

// A condition variable whose notifications cost nothing while none waits:
// every wait and notification is made with the lock held that the waits
// wait with, which guards the count of waiters too.
class IdleCondition {
 public:
  void Wait(std::unique_lock<std::mutex>& lock) {
    ++m_waiters;
    m_condition.wait(lock);
    --m_waiters;
  }
  template <typename Done>
  void Wait(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) Wait(lock);
  }
  void NotifyAll() noexcept {
    if (m_waiters > 0) m_condition.notify_all();
  }

 private:
  std::condition_variable m_condition;
  int m_waiters = 0;
};

// A callback of type `F` (default-constructible, moved without throwing)
// kept in place: a Start stores it without allocating, and a run moves it
// out to its own frame for the length of the call, so that a Start or Stop
// made while it runs (from the callback itself or another thread) replaces
// it without touching the object being called. The run that took it puts it
// back when it returns if nothing replaced it, and releases it otherwise.
// A second run of the same callback while the first still holds it (a
// timing restarted and delivered on another thread meanwhile) calls the
// first run's object; the first run then waits, its call returned, until
// such runs have returned before it puts back or releases what they call.
//
// Every member is called with the owner's lock held.
template <typename F>
class HeldCallback {
  // The run holding the current callback, and the runs calling it too.
  struct Lender {
    F object;
    int borrowers = 0;
  };

 public:
  HeldCallback() = default;
  HeldCallback(const HeldCallback&) = delete;
  HeldCallback& operator=(const HeldCallback&) = delete;

  // Whether a callback is current: stored by a Start, and no Stop since.
  bool Current() const noexcept { return m_current; }

  // Makes `next` current, and returns the callback it replaces for the
  // caller to release outside the lock (empty where a run holds it: that
  // run releases it).
  // `next` is left empty. Swapped in, not moved through temporaries: a
  // callback made just before is read once.
  F Replace(F&& next) noexcept {
    F replaced = Take();
    using std::swap;
    swap(m_held, next);  // empty after Take
    m_current = true;
    return replaced;
  }
  // No callback current; returns the one that was, as Replace does.
  F Clear() noexcept {
    F replaced = Take();
    m_current = false;
    return replaced;
  }

  // The current callback, lent to one run for as long as it lives.
  class Lease {
   public:
    explicit Lease(HeldCallback& cell) noexcept : m_cell(cell) {
      if (cell.m_lender != nullptr) {
        m_from = cell.m_lender;
        ++m_from->borrowers;
      } else {
        m_own.object = std::move(cell.m_held);
        cell.m_held = F();
        cell.m_lender = &m_own;
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() = default;

    const F& Callable() const noexcept { return m_from->object; }

    // Once the run is over, with the lock held: gives the callback back.
    // Where this run took it and it is no longer current, moves it to
    // `released` for the caller to release outside the lock and returns
    // true. `lenders_waiting` counts the runs waiting here for borrowers,
    // and `idle` is where they wait and are woken.
    bool End(std::unique_lock<std::mutex>& lock, IdleCondition& idle,
             int& lenders_waiting, F& released) {
      if (m_from != &m_own) {
        if (--m_from->borrowers == 0) idle.NotifyAll();
        return false;
      }
      if (m_own.borrowers > 0) {
        ++lenders_waiting;
        idle.NotifyAll();  // a Stop inside a borrower's call stops waiting for this run
        idle.Wait(lock, [this] { return m_own.borrowers == 0; });
        --lenders_waiting;
      }
      if (m_cell.m_lender == &m_own) {
        // Still current: back in place (the cell is empty while lent).
        m_cell.m_lender = nullptr;
        m_cell.m_held = std::move(m_own.object);
        return false;
      }
      released = std::move(m_own.object);
      return true;
    }

   private:
    HeldCallback& m_cell;
    Lender m_own;
    Lender* m_from = &m_own;
  };

 private:
  F Take() noexcept {
    if (m_lender != nullptr) {
      m_lender = nullptr;  // its run releases it
      return F();
    }
    F taken;
    using std::swap;
    swap(taken, m_held);
    return taken;
  }

  F m_held{};                   // the current callback, unless lent
  Lender* m_lender = nullptr;   // the run holding the current callback
  bool m_current = false;
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_HELD_CALLBACK_H_
