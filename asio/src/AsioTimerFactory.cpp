// The Asio timers, written once for standalone Asio and Boost.Asio (see
// Net.h): `net` is the Asio namespace of the build.

#include "Net.h"

#include <Lumeth/Time/SteadyClock.h>
#include <Lumeth/Time/TimerIds.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "TimerLock.h"
#include "TimingQueue.h"

namespace Lumeth {
namespace Time {
namespace LUMETH_TIME_ASIO_MODULE {
namespace {

#if defined(LUMETH_TIME_BOOST_ASIO)
// The private helpers shared by both builds (the queue of timings) are
// declared in Lumeth::Time::Asio whichever Asio they serve; they name
// nothing of Asio.
using namespace ::Lumeth::Time::Asio;
#endif

using Steady = std::chrono::steady_clock;
static_assert(std::is_same<Steady::period, std::nano>::value,
              "the steady clock is expected to count nanoseconds");

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Microseconds as the steady clock's nanoseconds, held at the ends of the
// range instead of overflowing.
Steady::duration ToSteady(std::int64_t micros) {
  if (micros > kMax / 1'000) return Steady::duration::max();
  if (micros < kMin / 1'000) return Steady::duration::min();
  return Steady::duration(micros * 1'000);
}

// a + b on the steady clock's scale, saturated.
Steady::time_point SaturatingAdd(Steady::time_point a, Steady::duration b) {
  const std::int64_t base = a.time_since_epoch().count();
  const std::int64_t step = b.count();
  if (step > 0 && base > kMax - step) return Steady::time_point::max();
  if (step < 0 && base < kMin - step) return Steady::time_point::min();
  return a + b;
}

// d - n, saturated.
std::int64_t Remaining(std::int64_t d, std::int64_t n) {
  if (n < 0 && d > kMax + n) return kMax;
  if (n > 0 && d < kMin + n) return kMin;
  return d - n;
}

// Exactly the library's SteadyClock: a class derived from it may override
// Now with a time of its own.
bool IsSteadyClock(const IClock& clock) {
  return typeid(clock) == typeid(SteadyClock);
}

// Ids are tickets, numbers carried in a pointer's bits and unique in the
// process for its whole life, across every timer module: each timer
// reserves blocks of them from the core library's one counter, small at
// first and doubling up to kLargestBlock, so a timer that starts one
// timing wastes few and one that starts millions seldom touches the
// counter. Should the 2^64 tickets ever run out, Start throws rather than
// hand out a ticket twice. Ticket 0 is never handed out, so no id is null.
static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t),
              "timer ids are 64-bit numbers carried in a pointer");
constexpr std::uint64_t kFirstBlock = 16;
constexpr std::uint64_t kLargestBlock = std::uint64_t{1} << 20;

TimerId* IdOf(std::uint64_t ticket) {
  return reinterpret_cast<TimerId*>(static_cast<std::uintptr_t>(ticket));
}

std::uint64_t TicketOf(TimerId* id) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

// Room for the one Asio operation a timer has outstanding at a time (its
// wait, or the post that stands in for it), so that arming, re-arming and
// waking allocate nothing. It lies right after the timer's core, in the
// core's allocation, sized for what the core's handlers need: a wait of a
// WakeHandler, or a post of one, on the io_context's own executor (and a
// post through a strand), or, where the factory has an executor of its
// own, a wait of a BoundWakeHandler, whose Asio operation also holds a
// copy of that executor. The allocator of each handler refuses, when the
// module is compiled, an operation larger than its room.
#if defined(_WIN32)
// Windows' operations carry an OVERLAPPED (64-bit MinGW: standalone Asio
// 1.22 needs 112 and 160 bytes, Boost 1.74 96 and 144).
constexpr std::size_t kPlainOperationSize = 112;
constexpr std::size_t kBoundOperationSize = 160;
#else
// x86-64 Linux: standalone Asio 1.22 needs 72 and 128 bytes, Boost.Asio
// 1.74 64 and 112; a post, 48 on either.
constexpr std::size_t kPlainOperationSize = 80;
constexpr std::size_t kBoundOperationSize = 128;
#endif
static_assert(kPlainOperationSize % alignof(std::max_align_t) == 0 &&
                  kBoundOperationSize % alignof(std::max_align_t) == 0,
              "what follows the operation's room stays aligned");

class OperationMemory {
 public:
  OperationMemory(void* storage, std::size_t size) noexcept
      : m_storage(storage), m_size(static_cast<std::uint32_t>(size)) {}

  void* Allocate(std::size_t size) {
    if (!m_in_use && size <= m_size) {
      m_in_use = true;
      return m_storage;
    }
    return ::operator new(size);  // never taken: one operation at a time, sized to fit
  }
  void Deallocate(void* pointer) noexcept {
    if (pointer == m_storage) {
      m_in_use = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  void* const m_storage;
  const std::uint32_t m_size;
  bool m_in_use = false;
};

// `kRoom`: the room the handler's core is sure to have.
template <typename T, std::size_t kRoom>
class OperationAllocator {
 public:
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = OperationAllocator<U, kRoom>;
  };
  explicit OperationAllocator(OperationMemory* memory) noexcept : m_memory(memory) {}
  template <typename U>
  OperationAllocator(const OperationAllocator<U, kRoom>& other) noexcept  // NOLINT
      : m_memory(other.memory()) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= kRoom,
                  "an Asio operation does not fit the timer's operation memory");
    static_assert(alignof(T) <= alignof(std::max_align_t), "");
    return static_cast<T*>(m_memory->Allocate(sizeof(T) * n));
  }
  void deallocate(T* pointer, std::size_t) noexcept { m_memory->Deallocate(pointer); }

  OperationMemory* memory() const noexcept { return m_memory; }
  friend bool operator==(const OperationAllocator& a, const OperationAllocator& b) noexcept {
    return a.m_memory == b.m_memory;
  }
  friend bool operator!=(const OperationAllocator& a, const OperationAllocator& b) noexcept {
    return a.m_memory != b.m_memory;
  }

 private:
  OperationMemory* m_memory;
};

class TimerCore;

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

// The timers made on one io_context, which the program may hold past it.
// Shared by the io_context's TimerRegistry and every timer core on it, so
// that a core destroyed after the io_context finds it still there.
struct CoreList {
  std::mutex mutex;
  TimerCore* head = nullptr;
  bool shut_down = false;  // the io_context has shut down: nothing is linked
};

// An io_context service: when the io_context shuts down, every timer of it
// with nothing outstanding lets go of its Asio timer (and strand) while
// Asio's services are still there. Those with an operation outstanding do
// so when that operation is destroyed. Either way, a timer held past the
// io_context touches nothing of it afterwards.
class TimerRegistry : public net::execution_context::service {
 public:
  using key_type = TimerRegistry;
  static net::execution_context::id id;

  explicit TimerRegistry(net::execution_context& context)
      : net::execution_context::service(context), m_list(std::make_shared<CoreList>()) {}

  const std::shared_ptr<CoreList>& list() const noexcept { return m_list; }

 private:
  void shutdown() override;

  const std::shared_ptr<CoreList> m_list;
};

net::execution_context::id TimerRegistry::id;

using WaitTimer = net::basic_waitable_timer<Steady, net::wait_traits<Steady>,
                                             net::io_context::executor_type>;

// The timings of one timer, and its one Asio timer. Shared between the
// threads that start and cancel and the threads that run the io_context,
// under one mutex; handlers run outside it.
//
// Pending timings wait in the queue; claimed ones (cancelled, or due and
// about to be delivered) in chains. At most one Asio operation is
// outstanding: a wait for the earliest pending deadline, or a post when
// claimed timings are to be delivered. Only its completion delivers, one
// batch at a time, so one timer's handlers run one after another.
//
// The core is destroyed by whichever comes last of the owner's Release and
// the end of its last outstanding operation.
//
// One allocation holds the core, then the room for its Asio operation,
// then, where the factory has an executor of its own, a copy of that
// executor: a core on the io_context's own executor holds neither that
// room nor an executor it does not use.
class alignas(std::max_align_t) TimerCore {
 public:
  // `clock` is empty for a duration timer; `executor` is empty where the
  // handlers run on the io_context's own executor.
  static TimerCore* Create(net::io_context& context, const net::any_io_executor& executor,
                           std::shared_ptr<IClock> clock) {
    const bool bound = static_cast<bool>(executor);
    const std::size_t room = bound ? kBoundOperationSize : kPlainOperationSize;
    void* const storage =
        ::operator new(sizeof(TimerCore) + room + (bound ? sizeof(net::any_io_executor) : 0));
    unsigned char* const tail = static_cast<unsigned char*>(storage) + sizeof(TimerCore);
    try {
      return new (storage) TimerCore(context, executor, std::move(clock), tail, room);
    } catch (...) {
      ::operator delete(storage);
      throw;
    }
  }
  TimerCore(const TimerCore&) = delete;
  TimerCore& operator=(const TimerCore&) = delete;

  TimerId* StartAt(const TimePoint& deadline, FinishHandler& handler) {
    if (m_reads_clock) {
      const Reading reading{m_clock->Now().time_since_epoch().count(), Steady::now()};
      return Add(deadline.time_since_epoch().count(), reading, handler);
    }
    // Keyed in microseconds: in nanoseconds, deadlines beyond the steady
    // clock's range (about 292 years either way) would share one key and
    // lose their order.
    return Add(deadline.time_since_epoch().count(), Reading{}, handler);
  }

  TimerId* StartFor(const Duration& duration, FinishHandler& handler) {
    const Steady::time_point due = SaturatingAdd(Steady::now(), ToSteady(duration.count()));
    return Add(due.time_since_epoch().count(), Reading{}, handler);
  }

  bool Cancel(TimerId* id) {
    bool post;
    {
      const std::lock_guard<TimerLock> lock(m_mutex);
      TimingNode* node = m_queue.Find(TicketOf(id));
      if (node == nullptr) return false;
      Claim(node);
      post = RequestWake();
    }
    if (post) Post();
    return true;
  }

  void CancelAll() {
    bool post;
    {
      const std::lock_guard<TimerLock> lock(m_mutex);
      post = ClaimAll();
    }
    if (post) Post();
  }

  // The owning timer is being destroyed: its pending timings are cancelled
  // (their handlers still run on the io_context), and the core goes once
  // nothing of it is outstanding.
  void Release() {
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

  // The completion of the outstanding operation, on a thread that runs the
  // io_context.
  void OnWake() {
    Reading reading{};
    std::int64_t now;
    if (m_reads_clock) {
      try {
        reading = Reading{m_clock->Now().time_since_epoch().count(), Steady::now()};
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

  // The outstanding operation was destroyed without running: the
  // io_context is shutting down. Every pending handler is destroyed
  // without running, one at a time outside the lock (what it releases may
  // be this very timer), and the core lets go of the io_context.
  void OnWaitDestroyed() {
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
    m_timer.reset();
    m_executor.reset();
    m_delivering = false;
    const bool last = !m_owned;
    lock.unlock();
    if (last) Destroy();
  }

  // The io_context shuts down (its TimerRegistry, holding the list's
  // mutex). A timer with nothing outstanding lets go of its Asio timer and
  // executor now; one with an operation outstanding does so when Asio
  // destroys that operation (OnWaitDestroyed).
  void OnContextShutdown() {
    const std::lock_guard<TimerLock> lock(m_mutex);
    if (!Idle()) return;
    m_abandoned = true;
    m_timer.reset();
    m_executor.reset();
  }

 private:
  // A copy of the factory's executor, placed after the operation's room,
  // or none.
  class ExecutorSlot {
   public:
    ExecutorSlot(void* storage, const net::any_io_executor& executor)
        : m_executor(executor ? new (storage) net::any_io_executor(executor) : nullptr) {}
    ExecutorSlot(const ExecutorSlot&) = delete;
    ExecutorSlot& operator=(const ExecutorSlot&) = delete;
    ~ExecutorSlot() { reset(); }

    explicit operator bool() const noexcept { return m_executor != nullptr; }
    const net::any_io_executor& operator*() const noexcept { return *m_executor; }
    void reset() noexcept {
      if (m_executor != nullptr) std::destroy_at(std::exchange(m_executor, nullptr));
    }

   private:
    net::any_io_executor* m_executor;
  };

  enum class Waiting : std::uint8_t { kNothing, kTimer, kPost };
  // A reading of the timer's clock with the steady time it was taken at.
  struct Reading {
    std::int64_t clock;
    Steady::time_point steady;
  };

  // `tail`: the `room` bytes after the core, then the executor's storage.
  TimerCore(net::io_context& context, const net::any_io_executor& executor,
            std::shared_ptr<IClock> clock, unsigned char* tail, std::size_t room)
      : m_context(context),
        m_executor(tail + room, executor),
        m_clock(std::move(clock)),
        m_list(net::use_service<TimerRegistry>(context).list()),
        m_timer(std::in_place, context),
        m_memory(tail, room),
        // The library's own steady clock reads the source behind
        // std::chrono::steady_clock: one Asio wait to the deadline is exact.
        m_reads_clock(m_clock && !IsSteadyClock(*m_clock)),
        m_micros(m_clock && !m_reads_clock) {
    const std::lock_guard<std::mutex> lock(m_list->mutex);
    m_next = m_list->head;
    if (m_next != nullptr) m_next->m_prev = this;
    m_list->head = this;
  }

  // Ends the core and frees its allocation.
  void Destroy() noexcept {
    this->~TimerCore();
    ::operator delete(static_cast<void*>(this));
  }

  ~TimerCore() {
    const std::lock_guard<std::mutex> lock(m_list->mutex);
    if (m_list->shut_down) return;
    if (m_prev != nullptr) {
      m_prev->m_next = m_next;
    } else {
      m_list->head = m_next;
    }
    if (m_next != nullptr) m_next->m_prev = m_prev;
  }

  friend class TimerRegistry;

  // Under the mutex: nothing outstanding, nothing being delivered.
  bool Idle() const { return m_waiting == Waiting::kNothing && !m_delivering; }

  // For a timer on the steady clock: the key the clock has reached.
  std::int64_t SteadyKeyNow() const {
    const std::int64_t now = Steady::now().time_since_epoch().count();
    // Whole microseconds reached: due once key * 1000 <= the nanoseconds.
    return m_micros ? now / 1'000 - (now % 1'000 < 0 ? 1 : 0) : now;
  }

  // Under the mutex: the next batch to deliver. Cancelled timings first, in
  // the order they were cancelled; then those due at `now`, in deadline
  // order. What the handlers claim or make due meanwhile waits for a later
  // batch.
  TimingChain TakeBatch(std::int64_t now) {
    TimingChain batch = m_ready.Take();
    while (!m_queue.empty()) {
      TimingNode* node = m_queue.Earliest();
      if (node->key > now) break;
      m_queue.Remove(node);
      batch.PushBack(node, ITimer::FinishReason::Expired);
    }
    return batch;
  }

  TimerId* Add(std::int64_t key, const Reading& reading, FinishHandler& handler) {
    std::unique_lock<TimerLock> lock(m_mutex);
    const std::uint64_t ticket = NextTicket();
    if (m_abandoned) {
      // The io_context is gone: the handler is destroyed with Start's
      // frame, without running.
      return IdOf(ticket);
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
      m_timer->cancel();
      m_wake_requested = true;
    }
    return IdOf(ticket);
  }

  std::uint64_t NextTicket() {
    if (m_next_ticket == m_ticket_end) {
      m_block = m_block == 0 ? kFirstBlock : std::min(m_block * 2, kLargestBlock);
      m_next_ticket = ReserveTimerIds(m_block);
      m_ticket_end = m_next_ticket + m_block;
    }
    return m_next_ticket++;
  }

  // Under the mutex.
  void Claim(TimingNode* node) {
    m_queue.Remove(node);
    m_ready.PushBack(node, ITimer::FinishReason::Cancelled);
  }

  // Under the mutex: every pending timing, in deadline order. Returns
  // whether the caller is to Post once it has unlocked.
  bool ClaimAll() {
    if (m_queue.empty()) return false;
    while (!m_queue.empty()) Claim(m_queue.Earliest());
    return RequestWake();
  }

  // Under the mutex: claimed timings are to be delivered. Returns whether
  // the caller is to Post once it has unlocked. The timed wait is cut
  // short here, under the mutex, which is what keeps calls on the one
  // Asio timer from overlapping.
  bool RequestWake() {
    if (m_abandoned || m_delivering) return false;  // the delivery in progress sees them
    if (m_waiting == Waiting::kTimer) {
      if (!m_wake_requested) {
        m_timer->cancel();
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

  // Under the mutex, with nothing outstanding: waits for the pending timing
  // with `key`, the earliest. For a timer that reads its clock, `reading`
  // places the deadline on the steady time line. Throws if Asio cannot take
  // the wait (its timer queue may have to grow).
  void ArmAt(std::int64_t key, const Reading& reading) {
    const Steady::time_point expiry =
        m_reads_clock ? SaturatingAdd(reading.steady, ToSteady(Remaining(key, reading.clock)))
        : m_micros    ? Steady::time_point(ToSteady(key))
                      : Steady::time_point(Steady::duration(key));
    m_arming.store(true, std::memory_order_relaxed);
    try {
      m_timer->expires_at(expiry);
      if (m_executor) {
        m_timer->async_wait(BoundWakeHandler(this, &m_memory, &*m_executor));
      } else {
        m_timer->async_wait(WakeHandler(this, &m_memory));
      }
    } catch (...) {
      m_arming.store(false, std::memory_order_relaxed);
      throw;
    }
    m_arming.store(false, std::memory_order_relaxed);
    m_waiting = Waiting::kTimer;
    m_armed_key = key;
  }

  // Outside the mutex, once m_waiting was set to kPost under it: runs the
  // completion as soon as the io_context gets to it, through the factory's
  // executor if it has one. Allocates nothing on the io_context's own
  // executor, and cannot fail. The post takes the io_context's own mutex
  // (or the strand's) and may wake a thread blocked in the reactor: no
  // caller waits for that in this timer's lock. Nothing else starts an
  // operation or frees the core while the post is marked, so `this` stays
  // valid until it is made (the post copies the executor first); the
  // completion may then run, and delete the core, before this returns, so
  // nothing of the core is touched after the call.
  void Post() {
    if (m_executor) {
      net::post(*m_executor, WakeHandler(this, &m_memory));
    } else {
      net::post(m_context, WakeHandler(this, &m_memory));
    }
  }

  // A waking goes on delivering, batch after batch, what was cancelled or
  // fell due while the batches before ran (timings close together, or
  // handlers that take their time), up to this many timings; past them the
  // next batch waits for the io_context to come back to the timer, so that
  // one timer cannot hold a loop thread for ever. Each further batch saves
  // the round trip through the kernel of a wait that has expired already.
  static constexpr std::size_t kTimingsPerWaking = 1024;

  // Runs the handlers of `batch`, outside the lock, then those of the
  // further batches Finish hands back, then sets the next waking. A handler
  // that throws ends the batch: its exception comes out of the io_context's
  // run(), and the rest of the batch is delivered first on the next waking.
  // With `clock_failed`, the batch holds cancelled timings only, and the
  // timings still pending wait for the clock to be read again.
  void Deliver(TimingChain batch, const Reading& reading, bool clock_failed) {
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

  // Frees what was delivered and, with `delivered` timings run in this
  // waking so far, either hands back the next batch, to be delivered at
  // once (the core stays delivering), or sets the next waking and returns
  // an empty chain (and may have destroyed the core).
  TimingChain Finish(TimingChain delivered, TimingChain rest, const Reading& reading,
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
          ArmAt(m_queue.Earliest()->key, reading);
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

  net::io_context& m_context;
  // The factory's executor, if it has one of its own; let go of, with the
  // Asio timer, once the io_context shuts down.
  ExecutorSlot m_executor;
  const std::shared_ptr<IClock> m_clock;
  // The io_context's timers, this one linked in while it has not shut down
  // (under the list's mutex).
  const std::shared_ptr<CoreList> m_list;
  TimerCore* m_prev = nullptr;
  TimerCore* m_next = nullptr;
  std::optional<WaitTimer> m_timer;  // reset once the io_context shuts down
  OperationMemory m_memory;
  TimingQueue m_queue;
  TimingChain m_ready;  // claimed, awaiting delivery, in delivery order
  std::int64_t m_armed_key = 0;  // the key the timed wait is for
  std::uint64_t m_next_ticket = 0;
  std::uint64_t m_ticket_end = 0;
  std::uint64_t m_block = 0;
  TimerLock m_mutex;
  Waiting m_waiting = Waiting::kNothing;
  const bool m_reads_clock;
  const bool m_micros;  // keys in microseconds of the steady clock (else nanoseconds)
  bool m_wake_requested = false;  // the timed wait was cut short
  bool m_delivering = false;
  bool m_owned = true;
  bool m_abandoned = false;
  std::atomic<bool> m_arming{false};
};

void TimerRegistry::shutdown() {
  const std::lock_guard<std::mutex> lock(m_list->mutex);
  m_list->shut_down = true;
  for (TimerCore* core = std::exchange(m_list->head, nullptr); core != nullptr;
       core = core->m_next) {
    core->OnContextShutdown();
  }
}

WakeHandler::~WakeHandler() {
  if (m_core != nullptr) m_core->OnWaitDestroyed();
}

void WakeHandler::operator()(const ErrorCode&) {
  std::exchange(m_core, nullptr)->OnWake();
}

class AsioDeadlineTimer : public IDeadlineTimer {
 public:
  explicit AsioDeadlineTimer(TimerCore* core) noexcept : m_core(core) {}
  AsioDeadlineTimer(const AsioDeadlineTimer&) = delete;
  AsioDeadlineTimer& operator=(const AsioDeadlineTimer&) = delete;
  ~AsioDeadlineTimer() override { m_core->Release(); }

  bool Cancel(TimerId* id) override { return m_core->Cancel(id); }
  void CancelAll() override { m_core->CancelAll(); }

 protected:
  TimerId* DoStart(const TimePoint& deadline, FinishHandler handler) override {
    return m_core->StartAt(deadline, handler);
  }

 private:
  TimerCore* const m_core;
};

class AsioDurationTimer : public IDurationTimer {
 public:
  explicit AsioDurationTimer(TimerCore* core) noexcept : m_core(core) {}
  AsioDurationTimer(const AsioDurationTimer&) = delete;
  AsioDurationTimer& operator=(const AsioDurationTimer&) = delete;
  ~AsioDurationTimer() override { m_core->Release(); }

  bool Cancel(TimerId* id) override { return m_core->Cancel(id); }
  void CancelAll() override { m_core->CancelAll(); }

 protected:
  TimerId* DoStart(const Duration& duration, FinishHandler handler) override {
    return m_core->StartFor(duration, handler);
  }

 private:
  TimerCore* const m_core;
};

// A timer of kind `Timer` on a new core; the core is released if making the
// timer fails.
template <typename Timer>
std::shared_ptr<Timer> MakeTimer(net::io_context& context, const net::any_io_executor& executor,
                                 std::shared_ptr<IClock> clock) {
  TimerCore* core = TimerCore::Create(context, executor, std::move(clock));
  try {
    return std::make_shared<Timer>(core);
  } catch (...) {
    core->Release();
    throw;
  }
}

// The io_context of `executor`, if it holds an io_context's executor (with
// any of its properties) or a strand of one: `context` is set then.
// The executor `executor` holds, if it is a `T`. (Asio's target<T>() does
// not check the type.)
template <typename T>
const T* Target(const net::any_io_executor& executor) {
  if (!executor || executor.target_type() != typeid(T)) return nullptr;
  return executor.target<T>();
}

template <unsigned int Bits>
using ContextExecutor = net::io_context::basic_executor_type<std::allocator<void>, Bits>;

net::io_context* FindContext(const net::any_io_executor& executor);

template <unsigned int... Bits>
net::io_context* FindContext(const net::any_io_executor& executor,
                             std::integer_sequence<unsigned int, Bits...>) {
  // A strand of an any_io_executor (what make_strand gives for a socket's
  // executor): the io_context of the executor inside it.
  if (const auto* stranded = Target<net::strand<net::any_io_executor>>(executor)) {
    return FindContext(stranded->get_inner_executor());
  }
  net::io_context* context = nullptr;
  const auto look = [&](auto* plain, auto* stranded) {
    if (context != nullptr) return;
    if (plain != nullptr) {
      context = &plain->context();
    } else if (stranded != nullptr) {
      context = &stranded->get_inner_executor().context();
    }
  };
  (look(Target<ContextExecutor<Bits>>(executor),
        Target<net::strand<ContextExecutor<Bits>>>(executor)),
   ...);
  return context;
}

// Every combination of the three properties an io_context's executor
// carries in its type (blocking.never, relationship.continuation,
// outstanding_work.tracked).
net::io_context* FindContext(const net::any_io_executor& executor) {
  if (!executor) return nullptr;
  return FindContext(executor, std::make_integer_sequence<unsigned int, 8>());
}

// The io_context behind `executor`, which must have one.
net::io_context& ContextOf(const net::any_io_executor& executor) {
  if (!executor) {
    throw std::invalid_argument(LUMETH_TIME_ASIO_FACTORY_NAME ": an empty executor");
  }
  net::io_context* context = FindContext(executor);
  if (context == nullptr) {
    throw std::invalid_argument(LUMETH_TIME_ASIO_FACTORY_NAME
                                ": the executor is neither an io_context's nor a strand of one");
  }
  return *context;
}

// The executor the timers' handlers run through, or an empty one where that
// is the io_context's own: those take the direct way. The factory and its
// timers keep no work of the io_context: as with Asio's own timers, only a
// pending wait does.
net::any_io_executor BoundExecutor(const net::any_io_executor& executor) {
  if (Target<net::io_context::executor_type>(executor) != nullptr) return {};
  return net::prefer(executor, net::execution::outstanding_work.untracked);
}

}  // namespace

LUMETH_TIME_ASIO_FACTORY::LUMETH_TIME_ASIO_FACTORY(net::io_context& context) noexcept
    : m_context(context) {}

LUMETH_TIME_ASIO_FACTORY::LUMETH_TIME_ASIO_FACTORY(net::any_io_executor executor)
    : m_context(ContextOf(executor)), m_executor(BoundExecutor(executor)) {}

LUMETH_TIME_ASIO_FACTORY::~LUMETH_TIME_ASIO_FACTORY() = default;

net::any_io_executor LUMETH_TIME_ASIO_FACTORY::executor() const noexcept {
  if (m_executor) return m_executor;
  return m_context.get_executor();
}

std::shared_ptr<IDeadlineTimer> LUMETH_TIME_ASIO_FACTORY::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  if (!clock) {
    throw std::invalid_argument(
        LUMETH_TIME_ASIO_FACTORY_NAME "::CreateDeadlineTimer: no clock to wait on");
  }
  return MakeTimer<AsioDeadlineTimer>(m_context, m_executor, clock);
}

std::shared_ptr<IDurationTimer> LUMETH_TIME_ASIO_FACTORY::CreateDurationTimer() {
  return MakeTimer<AsioDurationTimer>(m_context, m_executor, nullptr);
}

}  // namespace LUMETH_TIME_ASIO_MODULE
}  // namespace Time
}  // namespace Lumeth
