// The core of one Asio timer: its pending timings, its one Asio timer and
// the one Asio operation it has outstanding at a time, shared by the
// threads that start and cancel and those that run the io_context.

#ifndef LUMETH_TIME_ASIO_SRC_TIMER_CORE_H_
#define LUMETH_TIME_ASIO_SRC_TIMER_CORE_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Timer.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "Net.h"
#include "OperationMemory.h"
#include "TimerIdBlocks.h"
#include "TimerLock.h"
#include "TimerRegistry.h"
#include "TimingQueue.h"
#include "WallClockSource.h"

namespace Lumeth {
namespace Time {
namespace LUMETH_TIME_ASIO_MODULE {

using Steady = std::chrono::steady_clock;

using WaitTimer =
    net::basic_waitable_timer<Steady, net::wait_traits<Steady>, net::io_context::executor_type>;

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
                           std::shared_ptr<IClock> clock);
  TimerCore(const TimerCore&) = delete;
  TimerCore& operator=(const TimerCore&) = delete;

  TimerId* StartAt(const TimePoint& deadline, FinishHandler& handler);

  TimerId* StartFor(const Duration& duration, FinishHandler& handler);

  bool Cancel(TimerId* id);

  void CancelAll();

  // The owning timer is being destroyed: its pending timings are cancelled
  // (their handlers still run on the io_context), and the core goes once
  // nothing of it is outstanding.
  void Release();

  // The completion of the outstanding operation, on a thread that runs the
  // io_context.
  void OnWake();

  // The outstanding operation was destroyed without running: the
  // io_context is shutting down. Every pending handler is destroyed
  // without running, one at a time outside the lock (what it releases may
  // be this very timer), and the core lets go of the io_context.
  void OnWaitDestroyed();

  // The io_context shuts down (its TimerRegistry, holding the list's
  // mutex). A timer with nothing outstanding lets go of its Asio timer and
  // executor now; one with an operation outstanding does so when Asio
  // destroys that operation (OnWaitDestroyed).
  void OnContextShutdown();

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
  // `wall`: the room is one for waits on the wall clock's descriptor.
  TimerCore(net::io_context& context, const net::any_io_executor& executor,
            std::shared_ptr<IClock> clock, unsigned char* tail, std::size_t room, bool wall);

  // Ends the core and frees its allocation.
  void Destroy() noexcept;

  ~TimerCore();

  friend class TimerRegistry;

  // Under the mutex: nothing outstanding, nothing being delivered.
  bool Idle() const { return m_waiting == Waiting::kNothing && !m_delivering; }

  // For a timer on the steady clock: the key the clock has reached.
  std::int64_t SteadyKeyNow() const;

  // Under the mutex: the next batch to deliver. Cancelled timings first, in
  // the order they were cancelled; then those due at `now`, in deadline
  // order. What the handlers claim or make due meanwhile waits for a later
  // batch.
  TimingChain TakeBatch(std::int64_t now);

  TimerId* Add(std::int64_t key, const Reading& reading, FinishHandler& handler);

  // The timer's clock, in microseconds; for a timer that reads its clock.
  std::int64_t ReadClock() const;

  // Under the mutex, with a wait outstanding: cuts it short.
  void CancelWait();

  // Lets go of the Asio timer (or the wall clock's descriptor) and the
  // executor, while the io_context's services are still there.
  void ReleaseWaits() noexcept;

  // Under the mutex.
  void Claim(TimingNode* node);

  // Under the mutex: every pending timing, in deadline order. Returns
  // whether the caller is to Post once it has unlocked.
  bool ClaimAll();

  // Under the mutex: claimed timings are to be delivered. Returns whether
  // the caller is to Post once it has unlocked. The timed wait is cut
  // short here, under the mutex, which is what keeps calls on the one
  // Asio timer from overlapping.
  bool RequestWake();

  // Under the mutex, with nothing outstanding: waits for the pending timing
  // with `key`, the earliest. For a timer that reads its clock, `reading`
  // places the deadline on the steady time line, and a deadline not yet
  // reached is waited for at least `at_least` microseconds. Throws if Asio
  // cannot take the wait (its timer queue may have to grow).
  void ArmAt(std::int64_t key, const Reading& reading, std::int64_t at_least = 0);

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
  void Post();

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
  void Deliver(TimingChain batch, const Reading& reading, bool clock_failed);

  // Frees what was delivered and, with `delivered` timings run in this
  // waking so far, either hands back the next batch, to be delivered at
  // once (the core stays delivering), or sets the next waking and returns
  // an empty chain (and may have destroyed the core).
  TimingChain Finish(TimingChain delivered, TimingChain rest, const Reading& reading,
                     bool clock_failed, std::size_t delivered_count);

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
  // A timer on the library's SystemClock where the wall clock can be waited
  // for: its source, and the descriptor it waits on instead of m_timer
  // (reset once the io_context shuts down).
  WallClockSource* m_wall = nullptr;
#if LUMETH_TIME_ASIO_WALL_CLOCK_WAITS
  using WallWait = net::posix::basic_stream_descriptor<net::io_context::executor_type>;
  std::unique_ptr<WallWait> m_wall_wait;
#endif
  OperationMemory m_memory;
  TimingQueue m_queue;
  TimingChain m_ready;           // claimed, awaiting delivery, in delivery order
  std::int64_t m_armed_key = 0;  // the key the timed wait is for
  // The step, in microseconds, in which the timer's clock moves, where it
  // is a coarse one, else 0: a waking that finds such a clock short of the
  // earliest deadline waits at least this long, as the clock reaches the
  // deadline only at its next step.
  const std::int64_t m_clock_step;
  // Time::detail::NextTimerId's.
  std::uint64_t m_next_ticket = 0;
  std::uint64_t m_ticket_end = 0;
  std::uint64_t m_block = 0;
  TimerLock m_mutex;
  Waiting m_waiting = Waiting::kNothing;
  const bool m_reads_clock;
  const bool m_micros;            // keys in microseconds of the steady clock (else nanoseconds)
  bool m_wake_requested = false;  // the timed wait was cut short
  bool m_delivering = false;
  bool m_owned = true;
  bool m_abandoned = false;
  std::atomic<bool> m_arming{false};
};

}  // namespace LUMETH_TIME_ASIO_MODULE
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_TIMER_CORE_H_
