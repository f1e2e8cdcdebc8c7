// Lumeth Time's Asio module: timers on an asio::io_context, and AsyncWait.
//
// The timers' factory, AsioTimerFactory, and AsyncWait for every Asio
// completion token.
//
//   #include <Lumeth/Time/Asio.h>

#ifndef LUMETH_TIME_ASIO_H_
#define LUMETH_TIME_ASIO_H_

#include "Lumeth/Time/Asio/AsioTimerFactory.h"
#include "Lumeth/Time/Asio/AsyncWait.h"
#include "Lumeth/Time/Asio/Dispatch.h"

#endif  // LUMETH_TIME_ASIO_H_
