#include "ScheduleState.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "DispatchRecord.h"
#include "Saturating.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {
namespace {

// The callbacks this thread is running, innermost first.
thread_local RunningFrame* t_running = nullptr;

}  // namespace

std::shared_ptr<IClock> MakeSteadyClock(Factory& factory) {
  std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
  if (!clock) throw std::invalid_argument("Lumeth::Time::Scheduling: the factory made no clock");
  return clock;
}

std::shared_ptr<IDeadlineTimer> MakeDeadlineTimer(Factory& factory,
                                                  const std::shared_ptr<IClock>& clock) {
  std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(clock);
  if (!timer) throw std::invalid_argument("Lumeth::Time::Scheduling: the factory made no timer");
  return timer;
}


TimePoint SaturatingAdd(TimePoint time, Duration by) {
  return Time::detail::SaturatingAdd(time, by);
}

struct ScheduleState::OwnTiming {
  OwnTiming(std::shared_ptr<IClock> on, std::shared_ptr<IDeadlineTimer> made) noexcept
      : clock(std::move(on)), timer(std::move(made)) {}

  std::mutex mutex;
  IdleCondition idle;
  const std::shared_ptr<IClock> clock;
  std::uint64_t delivered = 0;  // expiries of current timings delivered
  const std::shared_ptr<IDeadlineTimer> timer;
  std::uint64_t timings = 0;  // the last timing number handed out
  // That of `pending`, 0 for none; written with the lock held, and read
  // without it where an older timing is told apart.
  std::atomic<std::uint64_t> pending_timing{0};
  Arming* arming = nullptr;  // the timings being started
};

ScheduleState::ScheduleState(Factory& factory) : ScheduleState(factory, MakeSteadyClock(factory)) {}

ScheduleState::ScheduleState(Factory& factory, std::shared_ptr<IClock> on)
    : m_own(std::make_unique<OwnTiming>(on, MakeDeadlineTimer(factory, on))),
      clock(m_own->clock.get()),
      mutex(m_own->mutex) {}

ScheduleState::ScheduleState(std::shared_ptr<SharedTimerState> shared, Delivery dispatch)
    : clock(shared->clock.get()),
      mutex(shared->mutex),
      m_shared(std::move(shared)),
      m_dispatch(dispatch.hook ? std::make_unique<const DispatchHook>(std::move(dispatch.hook))
                               : nullptr),
      m_batch(dispatch.link) {
  const std::lock_guard<std::mutex> lock(mutex);
  m_shared->Reserve();
}

IdleCondition& ScheduleState::Idle() const noexcept {
  return m_own ? m_own->idle : m_shared->state_idle;
}

ScheduleState::~ScheduleState() {
  if (m_batch) m_batch->record->Unlist(*m_batch);
  if (m_shared) {
    std::unique_lock<std::mutex> lock(mutex);
    m_shared->Unreserve();
    m_shared->Remove(Node(), lock);
  }
}

void ScheduleState::KeepForWake() {
  SharedTimerState* const shared = m_shared.get();
  if (shared != nullptr && shared->Delivering(*this) && !shared->delivery.kept) {
    shared->delivery.kept = shared_from_this();
  }
}

void ScheduleState::LeaveToWake(const ScheduleState& state,
                                std::shared_ptr<void>& share) noexcept {
  SharedTimerState* const shared = state.m_shared.get();
  if (shared == nullptr) return;
  const std::lock_guard<std::mutex> lock(shared->mutex);
  // Where the wake holds one already (KeepForWake), `share` goes as the
  // destructor ends, and is not the last.
  if (shared->Delivering(state) && !shared->delivery.kept) {
    shared->delivery.kept = std::move(share);
  }
}

namespace {

// The id of a timing queued on a SharedTimer: never handed to a module.
TimerId* QueuedId(QueueNode& node) { return reinterpret_cast<TimerId*>(&node); }

}  // namespace

void ScheduleState::DeliverQueued(std::uint64_t generation_started) {
  std::unique_lock<std::mutex> lock(mutex);
  Deliver(lock, generation_started);
}

void ScheduleState::DropQueued(std::uint64_t generation_started) noexcept {
  if (running && pending != nullptr && generation == generation_started) DropCurrent();
}

TimePoint ScheduleState::ExpiryNow() const {
  if (m_shared && m_shared->Delivering(*this)) {
    return TimePoint(Duration(m_shared->delivery.now));
  }
  return clock->Now();
}

void ScheduleState::DeliverTaken(ScheduleState& state, std::unique_lock<std::mutex>& lock,
                                 std::uint64_t generation_started, TimePoint now) {
  if (state.m_batch || state.m_dispatch) {
    // Handed to the timer's target or hook, with the lock released (the
    // hook is the user's code, and a target's list has a lock of its own),
    // holding the state; the hold goes before the lock is taken again.
    {
      std::shared_ptr<ScheduleState> self = state.weak_from_this().lock();
      if (!self) return;  // its last share is going
      lock.unlock();
      try {
        if (state.m_batch) {
          DispatchRecord::Hand(self, *state.m_batch, generation_started, now);
        } else {
          Dispatch(std::move(self), generation_started, now);
        }
      } catch (...) {
        self.reset();
        lock.lock();
        throw;
      }
    }
    lock.lock();
    return;
  }
  // The delivery, told to the state's expiry (its reading), over however
  // it ends; a share of the state left to the wake goes with the lock
  // released (the state's destructor takes it).
  SharedTimerState& shared = *state.m_shared;
  shared.delivery.state = &state;
  shared.delivery.now = now.time_since_epoch().count();
  struct Over {
    SharedTimerState& shared;
    std::unique_lock<std::mutex>& lock;
    ~Over() {
      if (!lock.owns_lock()) lock.lock();
      shared.delivery.state = nullptr;
      if (shared.delivery.kept) {
        std::shared_ptr<void> kept = std::move(shared.delivery.kept);
        lock.unlock();
        kept.reset();
        lock.lock();
      }
    }
  } over{shared, lock};
  state.Deliver(lock, generation_started);
}

void ScheduleState::Dispatch(std::shared_ptr<ScheduleState> self,
                             std::uint64_t generation_started, TimePoint now) {
  ScheduleState& state = *self;
  // On the hook's executor: the check, the callback, and then the module's
  // timing for what the expiry queued (off the wake, nothing else starts
  // it), also where the callback threw (a tick that throws queues the next
  // one all the same).
  Callback run = [self, generation_started] {
    struct ArmAfter {
      SharedTimerState& queue;
      ~ArmAfter() { queue.ArmOrRetryLater(); }
    } arm_after{*self->m_shared};
    self->DeliverQueued(generation_started);
  };
  try {
    (*state.m_dispatch)(std::move(run));
  } catch (...) {
    state.RequeueDue(generation_started, now);
    throw;
  }
}

void ScheduleState::RequeueDue(std::uint64_t generation_started, TimePoint now) noexcept {
  const std::lock_guard<std::mutex> lock(mutex);
  if (running && generation == generation_started && Node().index == QueueNode::kNotQueued) {
    m_shared->Schedule(Node(), now, generation_started, m_current);
  }
}

// A timing's callback. A module that destroys it without ever calling it
// dropped the timing unfinished (its io_context or factory is gone, or a
// Start on one such destroyed its handler at once): the timing can never
// fire, and the state is told. A copy cannot tell whether another copy
// was called, so once the module copies it, neither copy tells.
class ScheduleState::Expiry {
 public:
  Expiry(std::weak_ptr<ScheduleState> state, std::uint64_t generation_started,
         std::uint64_t timing) noexcept
      : m_state(std::move(state)), m_generation(generation_started), m_timing(timing) {}
  Expiry(const Expiry& other)
      : m_state(other.m_state), m_generation(other.m_generation), m_timing(other.m_timing) {
    other.m_tells.store(false, std::memory_order_relaxed);
  }
  Expiry(Expiry&& other) noexcept
      : m_state(std::move(other.m_state)),
        m_generation(other.m_generation),
        m_timing(other.m_timing),
        m_tells(other.m_tells.exchange(false, std::memory_order_relaxed)) {}
  Expiry& operator=(const Expiry&) = delete;
  Expiry& operator=(Expiry&&) = delete;
  ~Expiry() {
    if (!m_tells.load(std::memory_order_relaxed)) return;
    if (const std::shared_ptr<ScheduleState> self = m_state.lock())
      self->DroppedTiming(m_timing);
  }

  // Once it is the module's: until then, its destruction (a callback that
  // could not be made, with the lock held) tells nothing.
  void Tell() noexcept { m_tells.store(true, std::memory_order_relaxed); }

  void operator()() const {
    m_tells.store(false, std::memory_order_relaxed);
    // Held for the length of the call: the owner may be destroyed from
    // inside its own callback.
    const std::shared_ptr<ScheduleState> self = m_state.lock();
    if (!self) return;
    std::unique_lock<std::mutex> lock(self->mutex);
    self->Deliver(lock, m_generation);
  }

 private:
  std::weak_ptr<ScheduleState> m_state;
  std::uint64_t m_generation;
  std::uint64_t m_timing;
  mutable std::atomic<bool> m_tells{false};
};

TimerId* ScheduleState::StartTiming(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                                    std::uint64_t generation_started, std::uint64_t& timing,
                                    bool& dropped) {
  timing = ++m_own->timings;
  Callback on_expired = Expiry(weak_from_this(), generation_started, timing);
  on_expired.target<Expiry>()->Tell();
  Arming arming{timing, false, m_own->arming};
  m_own->arming = &arming;
  // Listed while the lock is released: a drop inside the module's Start
  // (or on another thread before the caller made the timing current) is
  // recorded here.
  const auto unlist = [&] {
    Arming** link = &m_own->arming;
    while (*link != &arming) link = &(*link)->next;
    *link = arming.next;
  };
  lock.unlock();
  TimerId* id = nullptr;
  try {
    id = m_own->timer->Start(deadline, std::move(on_expired), {});
  } catch (...) {
    lock.lock();
    unlist();
    throw;
  }
  lock.lock();
  unlist();
  dropped = arming.dropped;
  return id;
}

void ScheduleState::DroppedTiming(std::uint64_t timing) {
  // Timings are numbered in the order they are started, and one older than
  // the current one never becomes current: the common case, a replaced
  // timing's callback destroyed once it was cancelled, takes no lock.
  if (timing < m_own->pending_timing.load(std::memory_order_relaxed)) return;
  const std::lock_guard<std::mutex> lock(mutex);
  for (Arming* arming = m_own->arming; arming != nullptr; arming = arming->next) {
    if (arming->timing == timing) {
      arming->dropped = true;
      return;
    }
  }
  // A timing expired or replaced never is the current one: only the
  // current timing's drop stops the timer.
  if (running && timing == m_own->pending_timing.load(std::memory_order_relaxed)) DropCurrent();
}

void ScheduleState::DropCurrent() noexcept {
  running = false;
  pending = nullptr;
  if (m_own) m_own->pending_timing.store(0, std::memory_order_relaxed);
  Dropped();
}

void ScheduleState::Deliver(std::unique_lock<std::mutex>& lock,
                            std::uint64_t generation_started) {
  // The timing of a Start still under way: the module finished it before
  // its Start returned. On the Start's own thread (inside the module's
  // Start) the Start delivers it once it takes effect; on another thread,
  // it waits until the Start has taken effect or been overtaken.
  for (;;) {
    Replacement* replacing = m_replacing;
    while (replacing != nullptr && replacing->m_number != generation_started) {
      replacing = replacing->m_next;
    }
    if (replacing == nullptr) break;
    if (replacing->m_thread == std::this_thread::get_id()) {
      replacing->m_fired_early = true;
      return;
    }
    // A SharedTimer's wake holds no share of the state: it takes one while
    // the lock is released here, for the timer may be destroyed meanwhile
    // once the Start is over. Its hold releases it.
    KeepForWake();
    Idle().Wait(lock);
  }
  if (!running || generation_started != generation) return;  // not the current timing
  if (m_own) ++m_own->delivered;
  Expired(lock);
}

ScheduleState::Replacement::Replacement(ScheduleState& state,
                                        std::unique_lock<std::mutex>& lock) noexcept
    : m_state(state),
      m_lock(lock),
      m_number(++state.m_issued),
      m_seen(state.generation),
      m_next(state.m_replacing) {
  state.m_replacing = this;
}

ScheduleState::Replacement::~Replacement() {
  if (m_under_way) m_state.Unlist(*this);  // failed: with the lock held
}

void ScheduleState::Unlist(Replacement& replacement) {
  Replacement** link = &m_replacing;
  while (*link != &replacement) link = &(*link)->m_next;
  *link = replacement.m_next;
  replacement.m_under_way = false;
  Idle().NotifyAll();  // expiries of its timing waiting on other threads
}

bool ScheduleState::Replacement::Start(TimePoint deadline) {
  if (m_state.m_shared) return StartQueued(deadline);
  TimerId* const id = m_state.StartTiming(m_lock, deadline, m_number, m_timing, m_dropped);
  m_state.Unlist(*this);
  if (m_state.generation != m_seen) {  // overtaken
    m_lock.unlock();
    m_state.m_own->timer->Cancel(id);
    m_lock.lock();
    return false;
  }
  m_id = id;
  return true;
}

// On a SharedTimer: queued in place of the timing it replaces, which its
// wake then never takes; the module's timing is seen to with the lock
// released (a module may run a wake inside its Start). Overtaken or
// failed, what it replaced is queued again.
bool ScheduleState::Replacement::StartQueued(TimePoint deadline) {
  SharedTimerState& shared = *m_state.m_shared;
  const SharedTimerState::Scheduled scheduled =
      shared.Schedule(m_state.Node(), deadline, m_number, m_key);
  if (scheduled.arm) {
    try {
      shared.ArmLocked(m_lock);
    } catch (...) {
      m_state.RestoreQueued(m_lock, m_number);
      throw;
    }
  }
  m_state.Unlist(*this);
  if (m_state.generation != m_seen) {  // overtaken
    m_state.RestoreQueued(m_lock, m_number);
    return false;
  }
  m_id = QueuedId(m_state.Node());
  if (shared.ModuleGone()) {
    // Its loop is gone: this Start takes effect, with nothing pending.
    shared.Withdraw(m_state.Node());
    m_dropped = true;
  }
  return true;
}

void ScheduleState::RestoreQueued(std::unique_lock<std::mutex>& lock,
                                  std::uint64_t number) noexcept {
  // The timing current now, put back if it is still to fire (its key may
  // have been replaced by several Starts under way at once), and the
  // module's timing seen to for it.
  const bool pending_now = running && pending != nullptr;
  m_shared->Requeue(Node(), number, pending_now ? &m_current : nullptr, generation);
  m_shared->ArmOrRetryLater(lock);
}

void ScheduleState::Replacement::StartNone() noexcept {
  m_state.Unlist(*this);
  m_id = nullptr;
  m_timing = 0;
}

void ScheduleState::Replacement::Commit() {
  ScheduleState& state = m_state;
  TimerId* const previous = state.running ? state.pending : nullptr;
  state.generation = m_number;
  state.running = true;
  state.pending = m_id;
  if (state.m_own) state.m_own->pending_timing.store(m_timing, std::memory_order_relaxed);
  if (state.m_shared) state.m_current = m_key;
  // Dropped by the module already: this Start takes effect, but nothing is
  // pending that could fire.
  if (m_dropped) state.DropCurrent();
  // Cancelling the timing replaced comes last, however the early expiry
  // ends (the callback may throw).
  // On a SharedTimer the timing replaced was replaced in the queue; an
  // early expiry may have queued another, for the module's timing to wait
  // for.
  struct CancelPrevious {
    ScheduleState& state;
    std::unique_lock<std::mutex>& lock;
    TimerId* previous;
    bool fired_early;
    ~CancelPrevious() {
      if (lock.owns_lock()) lock.unlock();
      if (state.m_shared) {
        if (fired_early) state.m_shared->ArmOrRetryLater();
      } else if (previous != nullptr) {
        state.m_own->timer->Cancel(previous);
      }
    }
  } cancel_previous{state, m_lock, previous, m_fired_early};
  if (m_fired_early) {
    state.pending = nullptr;
    state.Expired(m_lock);
  }
}

TimerId* ScheduleState::Rearm(std::unique_lock<std::mutex>& lock, TimePoint deadline) {
  if (m_shared) {
    // With the lock held throughout: nothing can overtake it. The wake it
    // is called from (or the Start that delivered it) starts the module's
    // timing.
    const SharedTimerState::Scheduled scheduled =
        m_shared->Schedule(Node(), deadline, generation, m_current);
    if (scheduled.module_gone) {
      m_shared->Withdraw(Node());
      DropCurrent();
      return nullptr;
    }
    return QueuedId(Node());
  }
  const std::uint64_t generation_started = generation;
  const std::uint64_t delivered = m_own->delivered;
  std::uint64_t timing = 0;
  bool dropped = false;
  TimerId* const id = StartTiming(lock, deadline, generation_started, timing, dropped);
  if (generation != generation_started) {
    lock.unlock();
    m_own->timer->Cancel(id);
    lock.lock();
    return nullptr;
  }
  if (dropped) {
    DropCurrent();
    return nullptr;
  }
  // The only timing of this generation pending was the one started here:
  // delivered already, what its expiry did stands (and is pending).
  if (m_own->delivered != delivered) return nullptr;
  m_own->pending_timing.store(timing, std::memory_order_relaxed);
  return id;
}

ScheduleState::Running::Running(ScheduleState& state, std::unique_lock<std::mutex>& lock) noexcept
    : m_lock(lock), m_frame{&state, t_running} {
  t_running = &m_frame;
  m_lock.unlock();
}

ScheduleState::Running::~Running() {
  t_running = m_frame.next;
  m_lock.lock();
}

void ScheduleState::Uncount() {
  --callbacks_running;
  Idle().NotifyAll();
}

int ScheduleState::RunningHere() const {
  int count = 0;
  for (const RunningFrame* frame = t_running; frame != nullptr; frame = frame->next) {
    if (frame->state == this) ++count;
  }
  return count;
}

TimerId* ScheduleState::StopLocked() {
  running = false;
  generation = ++m_issued;
  return std::exchange(pending, nullptr);
}

void ScheduleState::StopAndWait(std::unique_lock<std::mutex>& lock) {
  TimerId* const stopped = StopLocked();
  if (m_shared) {
    // With the lock held: a Start made meanwhile queues the node again.
    if (stopped != nullptr) m_shared->Remove(Node(), lock);
  } else {
    // Outside the lock: a timer module may run the (empty) cancellation
    // handler inside Cancel.
    lock.unlock();
    if (stopped != nullptr) m_own->timer->Cancel(stopped);
    lock.lock();
  }
  // Callbacks that passed their check before the generation moved on may
  // not have begun yet: they are counted, and waited for. A caller inside
  // callbacks of this timer waits for the others, but for those whose
  // thread waits here too. Once that holds, every such caller waiting is
  // released at once: one that leaves first is a running callback again,
  // and the others must not go on waiting for it.
  const int here = RunningHere();
  if (here > 0) {
    m_parked += here;
    const std::uint64_t release = m_releases;
    Idle().NotifyAll();
    // A run over that waits for a borrower of its callback (see
    // HeldCallback) is no callback running either.
    Idle().Wait(lock, [&] {
      return m_releases != release || callbacks_running <= m_parked + m_lenders_waiting;
    });
    if (m_releases == release) {
      ++m_releases;
      Idle().NotifyAll();
    }
    m_parked -= here;
  } else {
    Idle().Wait(lock, [this] { return callbacks_running == 0; });
  }
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
