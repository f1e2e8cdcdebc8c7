// Lumeth Time's testing module: clocks a test moves, and timers they fire.
//
//   #include <Lumeth/Time/Testing.h>

#ifndef LUMETH_TIME_TESTING_H_
#define LUMETH_TIME_TESTING_H_

#include "Lumeth/Time/Testing/ManualClock.h"
#include "Lumeth/Time/Testing/ManualTimerFactory.h"

#endif  // LUMETH_TIME_TESTING_H_
