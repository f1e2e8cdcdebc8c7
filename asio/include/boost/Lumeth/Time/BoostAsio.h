// Lumeth Time's Boost.Asio module: the Asio module on boost::asio.
//
// Timers on a boost::asio::io_context (BoostAsioTimerFactory), and
// AsyncWait for Boost.Asio's completion tokens.
//
//   #include <Lumeth/Time/BoostAsio.h>

#ifndef LUMETH_TIME_BOOST_ASIO_H_
#define LUMETH_TIME_BOOST_ASIO_H_

#include "Lumeth/Time/BoostAsio/AsyncWait.h"
#include "Lumeth/Time/BoostAsio/BoostAsioTimerFactory.h"
#include "Lumeth/Time/BoostAsio/Dispatch.h"

#endif  // LUMETH_TIME_BOOST_ASIO_H_
