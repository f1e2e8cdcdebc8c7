// Backoff: retry delays that grow exponentially to a cap, with jitter.

#ifndef LUMETH_TIME_SCHEDULING_BACKOFF_H_
#define LUMETH_TIME_SCHEDULING_BACKOFF_H_

#include <Lumeth/Time/Clock.h>

#include <cstdint>

#include "Lumeth/Time/Scheduling/Export.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

// How much of the capped delay d a retry waits.
enum class Jitter {
  None,   // d itself
  Full,   // uniformly in [0, d]
  Equal,  // uniformly in [d - d / 2, d], d / 2 rounded down: never below half of d
  // Uniformly in [initial, min(max, 3 * previous)], drawn from the delay
  // before it rather than from the attempt (see DelayAfter): the delays of
  // many clients drift apart instead of clustering at each power.
  Decorrelated,
};

// Capped exponential delays between retries, as a plain value.
//
// The delay before retry number `attempt` (0 for the first retry):
//   d = min(max, initial * multiplier^attempt)
// in whole microseconds (the product rounded down), then the jitter.
//
// - d never overflows, however large `attempt` is: once the product
//   reaches `max` it stays at `max`, `max` at Duration::max() included.
//   Attempt 0 waits exactly `initial`; the product is exact while it stays
//   below 2^53 us (about 285 years).
// - Jitter::Full and Jitter::Equal map `random`, taken as a uniform 64-bit
//   value, onto their range by its high bits (a multiply-and-shift, not a
//   remainder): every sub-range is hit in proportion to its length, to
//   within one part in 2^64, whatever the range's length. The result grows
//   with `random`: 0 gives the bottom of the range, 2^64 - 1 its top. The
//   caller picks the random source (std::mt19937_64, a per-connection
//   seed), so that a test can pin it.
// - Settings are checked on every call: a negative `initial` or `max`,
//   `max` below `initial`, a `multiplier` below 1 or not finite (NaN
//   included), or a `jitter` that is none of Jitter's enumerators throws
//   std::invalid_argument whose message names the field and shows the
//   values at fault (durations as FormatDuration writes them). Nothing
//   else throws; nothing allocates except that exception.
// - Jitter::Decorrelated needs the delay before, which Delay does not
//   know: Delay refuses it (std::invalid_argument, naming Backoff::jitter),
//   DelayAfter gives it, and Retry keeps the delay before for you.
// - A Backoff is a plain value: any number of threads may call Delay on
//   one at once.
struct LUMETH_TIME_SCHEDULING_API Backoff {
  // The delay of attempt 0: zero or more.
  Duration initial{};
  // The cap: `initial` or more.
  Duration max{};
  // The growth from one attempt to the next: finite, 1 or more.
  double multiplier = 2.0;
  // How much of the capped delay is waited.
  Jitter jitter = Jitter::None;

  // The delay before retry number `attempt`, jittered by `random`, as
  // above.
  Duration Delay(unsigned attempt, std::uint64_t random) const;

  // With Jitter::Decorrelated: the delay after one of `previous`,
  // uniformly in [initial, min(max, 3 * p)] where p is `previous` held to
  // [initial, max] (so the first retry, with no delay before, passes
  // `initial` or zero and waits from initial to 3 * initial). `multiplier`
  // is checked but not used: the growth is three at most. `random` maps
  // onto the range as for Delay. Throws std::invalid_argument for a
  // setting Delay refuses, and for any other jitter (naming the field).
  Duration DelayAfter(Duration previous, std::uint64_t random) const;
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_BACKOFF_H_
