// Lumeth Time: every class of the library.
//
//   #include <Lumeth/Time.h>
//
// brings in the time types and clocks (precise and coarse), their
// conversions to std::chrono's clocks, the chronometers, the factories, the
// timer interfaces with the ids shared by every timer module, and the
// formatting and parsing of time for logs and configuration, of
// namespace Lumeth::Time, and the release macros (LUMETH_TIME_VERSION and
// its parts).

#ifndef LUMETH_TIME_H_
#define LUMETH_TIME_H_

#include "Lumeth/Time/Chrono.h"
#include "Lumeth/Time/Chronometer.h"
#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/ClockFactory.h"
#include "Lumeth/Time/CoarseClock.h"
#include "Lumeth/Time/CoarseClockFactory.h"
#include "Lumeth/Time/Factory.h"
#include "Lumeth/Time/Format.h"
#include "Lumeth/Time/Parse.h"
#include "Lumeth/Time/SteadyClock.h"
#include "Lumeth/Time/SystemClock.h"
#include "Lumeth/Time/Timer.h"
#include "Lumeth/Time/TimerIds.h"
#include "Lumeth/Time/Version.h"

#endif  // LUMETH_TIME_H_
