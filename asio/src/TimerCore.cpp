// The core of one Asio timer (see TimerCore.h), written once for
// standalone Asio and Boost.Asio (see Net.h): `net` is the Asio namespace
// of the build.

#include "TimerCore.h"

#include <Lumeth/Time/CoarseClock.h>
#include <Lumeth/Time/SteadyClock.h>
#include <Lumeth/Time/SystemClock.h>
#include <Lumeth/Time/TimerIds.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <ratio>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "Saturating.h"

#if LUMETH_TIME_ASIO_WALL_CLOCK_WAITS
#include <unistd.h>
#endif

namespace Lumeth {
namespace Time {
namespace LUMETH_TIME_ASIO_MODULE {
namespace {

static_assert(std::is_same<Steady::period, std::nano>::value,
              "the steady clock is expected to count nanoseconds");

constexpr std::int64_t kNanosPerMicro = 1'000;

// Microseconds as the steady clock's nanoseconds, held at the ends of the
// range instead of overflowing.
Steady::duration ToSteady(std::int64_t micros) {
  return Steady::duration(Time::detail::SaturatingMultiply(micros, kNanosPerMicro));
}

// a + b on the steady clock's scale, saturated.
Steady::time_point SaturatingAdd(Steady::time_point a, Steady::duration b) {
  return Steady::time_point(
      Steady::duration(Time::detail::SaturatingAdd(a.time_since_epoch().count(), b.count())));
}

// Exactly the library's SteadyClock: a class derived from it may override
// Now with a time of its own.
bool IsSteadyClock(const IClock& clock) { return typeid(clock) == typeid(SteadyClock); }

// The step in which `clock` moves, in microseconds, for the library's coarse
// clocks (and classes derived from them), else 0.
std::int64_t ClockStep(const std::shared_ptr<IClock>& clock) {
  if (!clock) return 0;
  const IClock* const reads = clock.get();
  if (dynamic_cast<const CoarseSteadyClock*>(reads) != nullptr) {
    return CoarseSteadyClock::Resolution().count();
  }
  if (dynamic_cast<const CoarseSystemClock*>(reads) != nullptr) {
    return CoarseSystemClock::Resolution().count();
  }
  return 0;
}

// The completion handler of a timer's one outstanding Asio operation. It
// owns the timer's pending timings in Asio's eyes: run, it delivers what is
// due; destroyed without running (the io_context shut down), it destroys
// them.
class WakeHandler {
 public:
  using allocator_type = OperationAllocator<void, kPlainOperationSize>;

  WakeHandler(TimerCore* core, OperationMemory* memory) noexcept
      : m_core(core), m_memory(memory) {}
  WakeHandler(WakeHandler&& other) noexcept
      : m_core(std::exchange(other.m_core, nullptr)), m_memory(other.m_memory) {}
  WakeHandler(const WakeHandler&) = delete;
  WakeHandler& operator=(const WakeHandler&) = delete;
  WakeHandler& operator=(WakeHandler&&) = delete;
  ~WakeHandler();

  allocator_type get_allocator() const noexcept { return allocator_type(m_memory); }

  void operator()(const ErrorCode& = ErrorCode());

 protected:
  OperationMemory* memory() const noexcept { return m_memory; }

 private:
  TimerCore* m_core;
  OperationMemory* m_memory;
};

// The completion handler of a timer whose factory has an executor of its
// own (a strand): Asio runs it, and so the timer's handlers, through that
// executor.
class BoundWakeHandler : public WakeHandler {
 public:
  using executor_type = net::any_io_executor;
  // Only a core with an executor of its own waits with this handler: it
  // has the larger room.
  using allocator_type = OperationAllocator<void, kBoundOperationSize>;

  BoundWakeHandler(TimerCore* core, OperationMemory* memory,
                   const net::any_io_executor* executor) noexcept
      : WakeHandler(core, memory), m_executor(executor) {}
  BoundWakeHandler(BoundWakeHandler&&) noexcept = default;

  allocator_type get_allocator() const noexcept { return allocator_type(memory()); }
  executor_type get_executor() const noexcept { return *m_executor; }

 private:
  const net::any_io_executor* m_executor;  // the core's, which outlives the wait
};

// The completion handlers of a wait on the wall clock's descriptor, whose
// Asio operations are larger: only a core made for such waits, with the
// larger room, waits with them.
class WallWakeHandler : public WakeHandler {
 public:
  using allocator_type = OperationAllocator<void, kPlainWallOperationSize>;
  using WakeHandler::WakeHandler;
  WallWakeHandler(WallWakeHandler&&) noexcept = default;
  allocator_type get_allocator() const noexcept { return allocator_type(memory()); }
};

class BoundWallWakeHandler : public BoundWakeHandler {
 public:
  using allocator_type = OperationAllocator<void, kBoundWallOperationSize>;
  using BoundWakeHandler::BoundWakeHandler;
  BoundWallWakeHandler(BoundWallWakeHandler&&) noexcept = default;
  allocator_type get_allocator() const noexcept { return allocator_type(memory()); }
};

// Whether a deadline timer on `clock` waits on the wall clock's
// descriptor: the library's wall clock reads the source that the kernel
// can wake a wait on at a wall-clock time, so that a setting of the clock
// wakes the timer.
bool WaitsOnWallClock(const std::shared_ptr<IClock>& clock) {
  if (!LUMETH_TIME_ASIO_WALL_CLOCK_WAITS || !clock) return false;
  const IClock& reads = *clock;
  return typeid(reads) == typeid(SystemClock) && TheWallClockSource() != nullptr;
}

// Marks an arming of the wait under way (TimerCore::m_arming) for as long as it
// lives, however the arming ends.
class ArmingUnderWay {
 public:
  explicit ArmingUnderWay(std::atomic<bool>& flag) noexcept : m_flag(flag) {
    m_flag.store(true, std::memory_order_relaxed);
  }
  ~ArmingUnderWay() { m_flag.store(false, std::memory_order_relaxed); }
  ArmingUnderWay(const ArmingUnderWay&) = delete;
  ArmingUnderWay& operator=(const ArmingUnderWay&) = delete;

 private:
  std::atomic<bool>& m_flag;
};

}  // namespace

TimerCore* TimerCore::Create(net::io_context& context, const net::any_io_executor& executor,
                             std::shared_ptr<IClock> clock) {
  const bool bound = static_cast<bool>(executor);
  const bool wall = WaitsOnWallClock(clock);
  const std::size_t room = wall ? (bound ? kBoundWallOperationSize : kPlainWallOperationSize)
                                : (bound ? kBoundOperationSize : kPlainOperationSize);
  void* const storage =
      ::operator new(sizeof(TimerCore) + room + (bound ? sizeof(net::any_io_executor) : 0));
  unsigned char* const tail = static_cast<unsigned char*>(storage) + sizeof(TimerCore);
  try {
    return new (storage) TimerCore(context, executor, std::move(clock), tail, room, wall);
  } catch (...) {
    ::operator delete(storage);
    throw;
  }
}

TimerId* TimerCore::StartAt(const TimePoint& deadline, FinishHandler& handler) {
  if (m_reads_clock) {
    const Reading reading{ReadClock(), Steady::now()};
    return Add(deadline.time_since_epoch().count(), reading, handler);
  }
  // Keyed in microseconds: in nanoseconds, deadlines beyond the steady
  // clock's range (about 292 years either way) would share one key and
  // lose their order.
  return Add(deadline.time_since_epoch().count(), Reading{}, handler);
}

TimerId* TimerCore::StartFor(const Duration& duration, FinishHandler& handler) {
  const Steady::time_point due = SaturatingAdd(Steady::now(), ToSteady(duration.count()));
  return Add(due.time_since_epoch().count(), Reading{}, handler);
}

bool TimerCore::Cancel(TimerId* id) {
  bool post;
  {
    const std::lock_guard<TimerLock> lock(m_mutex);
    TimingNode* node = m_queue.Take(TimerIdNumber(id));
    if (node == nullptr) return false;
    m_ready.PushBack(node, ITimer::FinishReason::Cancelled);
    post = RequestWake();
  }
  if (post) Post();
  return true;
}

void TimerCore::CancelAll() {
  bool post;
  {
    const std::lock_guard<TimerLock> lock(m_mutex);
    post = ClaimAll();
  }
  if (post) Post();
}

void TimerCore::Release() {
  bool last;
  bool post;
  {
    const std::lock_guard<TimerLock> lock(m_mutex);
    post = ClaimAll();
    m_owned = false;
    last = Idle();
  }
  if (last) {
    Destroy();
  } else if (post) {
    Post();  // the core stays until that post has run
  }
}

void TimerCore::OnWake() {
  Reading reading{};
  std::int64_t now;
#if LUMETH_TIME_ASIO_WALL_CLOCK_WAITS
  // What made the descriptor readable (the deadline, or a setting of the
  // clock), if anything: the wait may have been cut short. Only the wait's
  // completion touches the descriptor here, and nothing arms it meanwhile.
  if (m_wall_wait) m_wall->Drain(m_wall_wait->native_handle());
#endif
  if (m_reads_clock) {
    try {
      reading = Reading{ReadClock(), Steady::now()};
    } catch (...) {
      // Cancelled timings need no reading: they are delivered all the
      // same, first. Then the clock's exception comes out of the
      // io_context's run() (unless a handler's does), and the timings
      // still pending stay so: the timer wakes again at once, so that the
      // clock is read again when the io_context runs on.
      TimingChain cancelled;
      {
        const std::lock_guard<TimerLock> lock(m_mutex);
        m_waiting = Waiting::kNothing;
        m_wake_requested = false;
        m_delivering = true;
        cancelled = m_ready.Take();
      }
      Deliver(cancelled, reading, /*clock_failed=*/true);  // may destroy the core
      throw;
    }
    now = reading.clock;
  } else {
    now = SteadyKeyNow();
  }
  TimingChain batch;
  {
    const std::lock_guard<TimerLock> lock(m_mutex);
    m_waiting = Waiting::kNothing;
    m_wake_requested = false;
    m_delivering = true;
    batch = TakeBatch(now);
  }
  Deliver(batch, reading, /*clock_failed=*/false);
}

void TimerCore::OnWaitDestroyed() {
  if (m_arming.load(std::memory_order_relaxed)) return;  // a failed arming undoes itself
  std::unique_lock<TimerLock> lock(m_mutex);
  m_waiting = Waiting::kNothing;
  m_abandoned = true;
  m_delivering = true;  // keeps the core while handlers are destroyed
  for (;;) {
    TimingNode* node = m_ready.PopFront();
    if (node == nullptr && !m_queue.empty()) {
      node = m_queue.Earliest();
      m_queue.Remove(node);
    }
    if (node == nullptr) break;
    FinishHandler handler = std::move(node->handler);
    m_queue.Free(node);
    lock.unlock();
    handler = nullptr;
    lock.lock();
  }
  // Asio's timer goes with its io_context's services, which are still
  // there while it shuts down: a timer held past the io_context then
  // touches nothing of it.
  ReleaseWaits();
  m_delivering = false;
  const bool last = !m_owned;
  lock.unlock();
  if (last) Destroy();
}

void TimerCore::OnContextShutdown() {
  const std::lock_guard<TimerLock> lock(m_mutex);
  if (!Idle()) return;
  m_abandoned = true;
  ReleaseWaits();
}

TimerCore::TimerCore(net::io_context& context, const net::any_io_executor& executor,
                     std::shared_ptr<IClock> clock, unsigned char* tail, std::size_t room,
                     bool wall)
    : m_context(context),
      m_executor(tail + room, executor),
      m_clock(std::move(clock)),
      m_list(net::use_service<TimerRegistry>(context).list()),
      m_timer(std::in_place, context),
      m_memory(tail, room),
      m_queue(&m_list->chunks),
      m_clock_step(ClockStep(m_clock)),
      // The library's own steady clock reads the source behind
      // std::chrono::steady_clock: one Asio wait to the deadline is exact.
      m_reads_clock(m_clock && !IsSteadyClock(*m_clock)),
      m_micros(m_clock && !m_reads_clock) {
#if LUMETH_TIME_ASIO_WALL_CLOCK_WAITS
  // Without a descriptor, the steady wait computed when armed.
  if (wall) {
    WallClockSource* const source = TheWallClockSource();
    const int fd = source->Open();
    if (fd >= 0) {
      try {
        m_wall_wait = std::make_unique<WallWait>(context, fd);
      } catch (...) {
        close(fd);
        throw;
      }
      m_wall = source;
    }
  }
#else
  static_cast<void>(wall);
#endif

  const std::lock_guard<std::mutex> lock(m_list->mutex);
  m_next = m_list->head;
  if (m_next != nullptr) m_next->m_prev = this;
  m_list->head = this;
}

void TimerCore::Destroy() noexcept {
  this->~TimerCore();
  ::operator delete(static_cast<void*>(this));
}

TimerCore::~TimerCore() {
  const std::lock_guard<std::mutex> lock(m_list->mutex);
  if (m_list->shut_down) return;
  if (m_prev != nullptr) {
    m_prev->m_next = m_next;
  } else {
    m_list->head = m_next;
  }
  if (m_next != nullptr) m_next->m_prev = m_prev;
}

std::int64_t TimerCore::SteadyKeyNow() const {
  const std::int64_t now = Steady::now().time_since_epoch().count();
  // Whole microseconds reached: due once key * 1000 <= the nanoseconds.
  return m_micros ? now / 1'000 - (now % 1'000 < 0 ? 1 : 0) : now;
}

TimingChain TimerCore::TakeBatch(std::int64_t now) {
  TimingChain batch = m_ready.Take();
  while (!m_queue.empty()) {
    TimingNode* node = m_queue.Earliest();
    if (node->key > now) break;
    m_queue.Remove(node);
    batch.PushBack(node, ITimer::FinishReason::Expired);
  }
  return batch;
}

// Ids are tickets from the process's counter (Time::detail::NextTimerId),
// carried in a pointer's bits (TimerIdFromNumber): unique in the process
// for its whole life, across every timer module, and never null.
TimerId* TimerCore::Add(std::int64_t key, const Reading& reading, FinishHandler& handler) {
  std::unique_lock<TimerLock> lock(m_mutex);
  const std::uint64_t ticket = Time::detail::NextTimerId(m_next_ticket, m_ticket_end, m_block);
  if (m_abandoned) {
    // The io_context is gone: the handler is destroyed with Start's
    // frame, without running.
    return TimerIdFromNumber(ticket);
  }
  m_queue.Reserve(key);  // the only allocation; nothing has changed yet
  TimingNode* node = m_queue.Add(key, ticket, std::move(handler));
  if (Idle()) {
    // The queue was empty: this timing is the earliest.
    try {
      ArmAt(key, reading);
    } catch (...) {
      m_queue.Remove(node);
      handler = std::move(node->handler);
      m_queue.Free(node);
      throw;  // the handler is destroyed with Start's frame, after the unlock
    }
  } else if (m_waiting == Waiting::kTimer && !m_wake_requested && key < m_armed_key) {
    // Earlier than the wait: it is cut short and set again on waking.
    CancelWait();
    m_wake_requested = true;
  }
  return TimerIdFromNumber(ticket);
}

void TimerCore::Claim(TimingNode* node) {
  m_queue.Remove(node);
  m_ready.PushBack(node, ITimer::FinishReason::Cancelled);
}

bool TimerCore::ClaimAll() {
  if (m_queue.empty()) return false;
  while (!m_queue.empty()) Claim(m_queue.Earliest());
  return RequestWake();
}

bool TimerCore::RequestWake() {
  if (m_abandoned || m_delivering) return false;  // the delivery in progress sees them
  if (m_waiting == Waiting::kTimer) {
    if (!m_wake_requested) {
      CancelWait();
      m_wake_requested = true;
    }
    return false;
  }
  if (m_waiting == Waiting::kNothing) {
    m_waiting = Waiting::kPost;
    return true;
  }
  return false;  // a post is on its way
}

void TimerCore::ArmAt(std::int64_t key, const Reading& reading, std::int64_t at_least) {
#if LUMETH_TIME_ASIO_WALL_CLOCK_WAITS
  if (m_wall_wait) {
    m_wall->Arm(m_wall_wait->native_handle(), key);  // may throw: nothing changed yet
    {
      const ArmingUnderWay arming(m_arming);
      if (m_executor) {
        m_wall_wait->async_wait(WallWait::wait_read,
                                BoundWallWakeHandler(this, &m_memory, &*m_executor));
      } else {
        m_wall_wait->async_wait(WallWait::wait_read, WallWakeHandler(this, &m_memory));
      }
    }
    m_waiting = Waiting::kTimer;
    m_armed_key = key;
    return;
  }
#endif
  std::int64_t remaining = 0;  // on the timer's clock, for a timer that reads it
  if (m_reads_clock) {
    remaining = Time::detail::SaturatingSubtract(key, reading.clock);
    if (remaining > 0 && remaining < at_least) remaining = at_least;
  }
  const Steady::time_point expiry = m_reads_clock
                                        ? SaturatingAdd(reading.steady, ToSteady(remaining))
                                    : m_micros ? Steady::time_point(ToSteady(key))
                                               : Steady::time_point(Steady::duration(key));
  {
    const ArmingUnderWay arming(m_arming);
    m_timer->expires_at(expiry);
    if (m_executor) {
      m_timer->async_wait(BoundWakeHandler(this, &m_memory, &*m_executor));
    } else {
      m_timer->async_wait(WakeHandler(this, &m_memory));
    }
  }
  m_waiting = Waiting::kTimer;
  m_armed_key = key;
}

std::int64_t TimerCore::ReadClock() const {
  if (m_wall != nullptr) return m_wall->Now();
  return m_clock->Now().time_since_epoch().count();
}

void TimerCore::CancelWait() {
#if LUMETH_TIME_ASIO_WALL_CLOCK_WAITS
  if (m_wall_wait) {
    m_wall_wait->cancel();
    return;
  }
#endif
  m_timer->cancel();
}

void TimerCore::ReleaseWaits() noexcept {
  m_timer.reset();
#if LUMETH_TIME_ASIO_WALL_CLOCK_WAITS
  m_wall_wait.reset();  // closes the descriptor
#endif
  m_executor.reset();
}

void TimerCore::Post() {
  if (m_executor) {
    net::post(*m_executor, WakeHandler(this, &m_memory));
  } else {
    net::post(m_context, WakeHandler(this, &m_memory));
  }
}

void TimerCore::Deliver(TimingChain batch, const Reading& reading, bool clock_failed) {
  std::size_t delivered = 0;
  for (;;) {
    TimingNode* node = batch.head;
    TimingNode* next = nullptr;
    try {
      while (node != nullptr) {
        next = node->next;
        const ITimer::FinishReason reason = node->reason();
        FinishHandler handler = std::move(node->handler);
        handler(reason);
        ++delivered;
        node = next;
      }
    } catch (...) {
      TimingChain rest;
      if (next != nullptr) rest = TimingChain{next, batch.tail};
      batch.tail = node;
      node->next = nullptr;
      Finish(batch, rest, reading, clock_failed, /*delivered_count=*/kTimingsPerWaking);
      throw;
    }
    batch = Finish(batch, TimingChain{}, reading, clock_failed, delivered);
    if (batch.empty()) return;  // the core may be gone
  }
}

TimingChain TimerCore::Finish(TimingChain delivered, TimingChain rest, const Reading& reading,
                              bool clock_failed, std::size_t delivered_count) {
  bool last;
  bool post = false;
  {
    const std::lock_guard<TimerLock> lock(m_mutex);
    m_queue.FreeChain(delivered);
    m_ready.PushFront(rest);
    if (!clock_failed && !m_reads_clock && delivered_count < kTimingsPerWaking) {
      const std::int64_t now = m_queue.empty() ? 0 : SteadyKeyNow();
      if (!m_ready.empty() || (!m_queue.empty() && m_queue.Earliest()->key <= now)) {
        return TakeBatch(now);
      }
    }
    m_delivering = false;
    if (!m_ready.empty() || (clock_failed && !m_queue.empty())) {
      m_waiting = Waiting::kPost;
      post = true;
    } else if (!m_queue.empty()) {
      try {
        // After a waking: a coarse clock short of the deadline gets to it
        // only at its next step, which a shorter wait would spin toward.
        ArmAt(m_queue.Earliest()->key, reading, m_clock_step);
      } catch (...) {
        // No room in Asio's timer queue for the wait: try again as soon
        // as the io_context gets to it, rather than lose a timing.
        m_waiting = Waiting::kPost;
        post = true;
      }
    }
    last = !m_owned && Idle();
  }
  if (last) {
    Destroy();
  } else if (post) {
    Post();
  }
  return TimingChain{};
}

WakeHandler::~WakeHandler() {
  if (m_core != nullptr) m_core->OnWaitDestroyed();
}

void WakeHandler::operator()(const ErrorCode&) { std::exchange(m_core, nullptr)->OnWake(); }

}  // namespace LUMETH_TIME_ASIO_MODULE
}  // namespace Time
}  // namespace Lumeth
