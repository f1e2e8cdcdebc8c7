// Timer ids unique in the process, for every timer module.
//
// The timer contract promises that a TimerId* is unique in the process:
// a timer refuses, in Cancel, an id that any other timer handed out, of
// any module. Modules keep that promise towards each other by taking their
// ids from the one counter here, in blocks of consecutive numbers, and by
// carrying each number in the bits of the TimerId* they hand out
// (TimerIdFromNumber), a pointer that is then never dereferenced.

#ifndef LUMETH_TIME_TIMER_IDS_H_
#define LUMETH_TIME_TIMER_IDS_H_

#include <cstdint>

#include "Lumeth/Time/Export.h"
#include "Lumeth/Time/Timer.h"

namespace Lumeth {
namespace Time {

// Reserves `count` consecutive id numbers for the caller; returns the first.
//
// The numbers first .. first + count - 1 belong to the caller alone, and no
// call in this process, from any module, returns any of them again.
// Numbers are handed out in increasing order from 1; 0 is never handed
// out, so no id made from one is null. The numbers run to 2^64 - 1: at
// 10^9 a second they last more than 500 years.
//
// Safe to call from any thread at any time, also during static
// initialisation and destruction of other modules (the counter is one
// lock-free atomic, initialised at compile time). Allocates nothing.
// Throws std::invalid_argument for a count of 0, and std::length_error,
// reserving nothing, when fewer than `count` numbers remain; either way
// the counter is unchanged.
//
// Take a block of a few numbers first and larger ones as a timer starts
// more timings: each call is one atomic read-modify-write on a counter
// that every module's timers share.
LUMETH_TIME_API std::uint64_t ReserveTimerIds(std::uint64_t count);

#if UINTPTR_MAX >= UINT64_MAX
// The TimerId* that carries id number `number` in its bits, and the number
// that such an id carries. The pointer is a name, never an address: never
// dereference it. Only where pointers hold 64 bits.
inline TimerId* TimerIdFromNumber(std::uint64_t number) noexcept {
  return reinterpret_cast<TimerId*>(static_cast<std::uintptr_t>(number));
}
inline std::uint64_t TimerIdNumber(TimerId* id) noexcept {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}
#endif

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_TIMER_IDS_H_
