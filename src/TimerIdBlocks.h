// The id numbers of one timer module's timer, in blocks from the process's
// counter (ReserveTimerIds): the one block policy of the library's modules
// (a private header, never installed).

#ifndef LUMETH_TIME_SRC_TIMER_ID_BLOCKS_H_
#define LUMETH_TIME_SRC_TIMER_ID_BLOCKS_H_

#include <algorithm>
#include <cstdint>

#include "Lumeth/Time/TimerIds.h"

namespace Lumeth {
namespace Time {
namespace detail {

#if UINTPTR_MAX < UINT64_MAX
#error "timer ids are 64-bit numbers carried in a pointer (TimerIdFromNumber)"
#endif

constexpr std::uint64_t kFirstTimerIdBlock = 16;
constexpr std::uint64_t kLargestTimerIdBlock = std::uint64_t{1} << 20;

// The next id number of an owner (a timer, a scheduler) that keeps `next`,
// `end` and `block`, all 0 at first: unique in the process for its whole
// life, across every timer module, never 0, and carried in a TimerId* with
// TimerIdFromNumber. The owner's numbers come in blocks [next, end) of
// `block` numbers from the process's counter, small at first and doubling
// up to kLargestTimerIdBlock, so an owner that starts one timing wastes few
// numbers and one that starts millions seldom touches the shared counter.
// Throws std::length_error, changing nothing, once the process has used
// every number (2^64 - 1 of them) rather than hand one out twice. Not
// thread-safe: the owner serialises the calls.
inline std::uint64_t NextTimerId(std::uint64_t& next, std::uint64_t& end, std::uint64_t& block) {
  if (next == end) {
    const std::uint64_t size =
        block == 0 ? kFirstTimerIdBlock : std::min(block * 2, kLargestTimerIdBlock);
    next = ReserveTimerIds(size);
    end = next + size;
    block = size;
  }
  return next++;
}

}  // namespace detail
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SRC_TIMER_ID_BLOCKS_H_
