#include "Lumeth/Time/TimerIds.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Lumeth {
namespace Time {
namespace {

// The next number to hand out. Initialised at compile time (std::atomic's
// constructor is constexpr), so it is ready before any module's static
// initialisation may start a timing, and never destroyed.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "timer ids come from a lock-free 64-bit counter");
std::atomic<std::uint64_t> g_next_id{1};

}  // namespace

std::uint64_t ReserveTimerIds(std::uint64_t count) {
  if (count == 0) {
    throw std::invalid_argument("Lumeth::Time::ReserveTimerIds: a block of no ids");
  }
  std::uint64_t first = g_next_id.load(std::memory_order_relaxed);
  do {
    // The last number of the block, first + count - 1, must not pass the
    // largest; compared this way round, nothing wraps.
    if (first - 1 > std::numeric_limits<std::uint64_t>::max() - count) {
      throw std::length_error(
          "Lumeth::Time::ReserveTimerIds: the process has used every timer id");
    }
  } while (!g_next_id.compare_exchange_weak(first, first + count, std::memory_order_relaxed));
  return first;
}

}  // namespace Time
}  // namespace Lumeth
