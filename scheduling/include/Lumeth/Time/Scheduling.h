// Lumeth Time's scheduling module: what applications build on timers.
//
// Repeating timers, restartable one-shot timeouts, one SharedTimer for many
// of them, retry delays, daily runs at a local time and, where the includer
// compiles as C++20 with coroutines, co_await on any timer. Built on the
// library's timer interfaces only, so it runs on every timer module: the
// Asio timers, manual time, your own.
//
//   #include <Lumeth/Time/Scheduling.h>

#ifndef LUMETH_TIME_SCHEDULING_H_
#define LUMETH_TIME_SCHEDULING_H_

// Backoff gives retry delays with jitter, and Retry the state of a retry
// loop around one; CalendarTimer runs a callback at a local time of day or
// on a cron schedule in a time zone, in builds that have it (with cctz:
// LUMETH_TIME_SCHEDULING_HAS_CALENDAR is 1).
#include "Lumeth/Time/Scheduling/Backoff.h"
#include "Lumeth/Time/Scheduling/Config.h"
#include "Lumeth/Time/Scheduling/Dispatch.h"
#if LUMETH_TIME_SCHEDULING_HAS_CALENDAR
#include "Lumeth/Time/Scheduling/CalendarTimer.h"
#endif
#include "Lumeth/Time/Scheduling/OneShotTimer.h"
#include "Lumeth/Time/Scheduling/RepeatingTimer.h"
#include "Lumeth/Time/Scheduling/Retry.h"
#include "Lumeth/Time/Scheduling/SharedTimer.h"

#if defined(__has_include)
#if __has_include(<coroutine>) && defined(__cpp_impl_coroutine)
#include "Lumeth/Time/Scheduling/Await.h"
#endif
#endif

#endif  // LUMETH_TIME_SCHEDULING_H_
