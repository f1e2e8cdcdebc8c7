// The lock of one Asio timer: the standard mutex; on Linux, where the build
// asks for it, a futex of its own that spins briefly, then sleeps.

#ifndef LUMETH_TIME_ASIO_SRC_TIMER_LOCK_H_
#define LUMETH_TIME_ASIO_SRC_TIMER_LOCK_H_

#include <atomic>
#include <cstdint>

// LUMETH_TIME_TIMER_LOCK_FUTEX, on Linux: the futex lock in place of the
// standard mutex (for its tests, and to measure one beside the other).
#if defined(__linux__) && defined(LUMETH_TIME_TIMER_LOCK_FUTEX)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <mutex>
#endif

namespace Lumeth {
namespace Time {
namespace Asio {

#if defined(__linux__) && defined(LUMETH_TIME_TIMER_LOCK_FUTEX)

// Held for a few dozen instructions at a time, by the threads that start
// and cancel and the one that delivers. Uncontended, locking is one
// compare-and-swap and unlocking one exchange. A thread that finds it held
// spins for a few microseconds at most, then sleeps on a futex until the
// holder lets go, so a holder that was preempted runs and releases it
// whatever the priorities: a thread that only spun and yielded would never
// hand the CPU to a holder of lower real-time priority on the same CPU,
// and spin for ever.
//
// Once unlock() has released the state, another thread may take the lock
// and free the object that holds it (the last one to let go of a timer's
// core frees it): unlock() then touches nothing of the lock but the
// futex's address, which the kernel only hashes.
class TimerLock {
 public:
  TimerLock() = default;
  TimerLock(const TimerLock&) = delete;
  TimerLock& operator=(const TimerLock&) = delete;

  void lock() noexcept {
    std::uint32_t expected = kFree;
    if (m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return;
    }
    LockContended();
  }

  void unlock() noexcept {
    std::atomic<std::uint32_t>* const state = &m_state;
    if (state->exchange(kFree, std::memory_order_release) == kContended) Wake(state);
  }

 private:
  // kContended: held, and a thread may be asleep waiting for it.
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kContended = 2;
  // About 100 pauses: a few microseconds, longer than the lock is held
  // unless its holder was preempted.
  static constexpr int kSpins = 100;

  static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
  }

  void LockContended() noexcept {
    for (int spin = 0; spin < kSpins; ++spin) {
      Pause();
      std::uint32_t expected = kFree;
      if (m_state.load(std::memory_order_relaxed) == kFree &&
          m_state.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return;
      }
    }
    // Marked contended before sleeping, so that the holder's unlock wakes a
    // sleeper; a thread that takes the lock this way keeps it marked, as
    // others may still sleep.
    while (m_state.exchange(kContended, std::memory_order_acquire) != kFree) Sleep();
  }

  // Sleeps while the state is still kContended; returns at once if it is
  // not, and may return without cause: the caller tries again.
  void Sleep() noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&m_state), FUTEX_WAIT_PRIVATE,
            kContended, nullptr, nullptr, 0);
  }
  // Static, and given the address only: the lock may be gone already.
  static void Wake(std::atomic<std::uint32_t>* state) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(state), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }

  std::atomic<std::uint32_t> m_state{kFree};
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the lock's state is a plain 32-bit word, as a futex is");

#else

// The standard mutex: a sleeping lock whose unlock may be followed at once
// by the object's end, which a lock that released its state and then woke
// a sleeper through members of its own could not allow (the last one to
// let go of a timer's core frees it). A waiter sleeps in the kernel, so a
// holder of lower priority runs and lets go. The atomic waits of C++20 are
// no substitute: some standard libraries (MinGW's) can lose their
// wake-ups.
class TimerLock {
 public:
  TimerLock() = default;
  TimerLock(const TimerLock&) = delete;
  TimerLock& operator=(const TimerLock&) = delete;

  void lock() { m_mutex.lock(); }
  void unlock() noexcept { m_mutex.unlock(); }

 private:
  std::mutex m_mutex;
};

#endif

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_TIMER_LOCK_H_
