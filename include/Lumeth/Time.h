// Lumeth Time: every class of the library.
//
//   #include <Lumeth/Time.h>
//
// brings in the time types and clocks, the chronometer, the factories and
// the timer interfaces of namespace Lumeth::Time with the ids shared by
// every timer module, and the release macros
// (LUMETH_TIME_VERSION and its parts).

#ifndef LUMETH_TIME_H_
#define LUMETH_TIME_H_

#include "Lumeth/Time/Chronometer.h"
#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/ClockFactory.h"
#include "Lumeth/Time/Factory.h"
#include "Lumeth/Time/SteadyClock.h"
#include "Lumeth/Time/SystemClock.h"
#include "Lumeth/Time/Timer.h"
#include "Lumeth/Time/TimerIds.h"
#include "Lumeth/Time/Version.h"

#endif  // LUMETH_TIME_H_
