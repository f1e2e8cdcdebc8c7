// BoostAsioTimerFactory: timers on a boost::asio::io_context.
//
// Deadline and duration timers whose handlers run on the io_context's
// threads or through an executor of the program's (a strand).
//
// The contract is stated at the class (in Lumeth/Time/AsioCommon/
// TimerFactory.inc, shared with the standalone Asio module's
// AsioTimerFactory); built from the same sources, on Boost.Asio.

#ifndef LUMETH_TIME_BOOST_ASIO_BOOST_ASIO_TIMER_FACTORY_H_
#define LUMETH_TIME_BOOST_ASIO_BOOST_ASIO_TIMER_FACTORY_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Timer.h>

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "Lumeth/Time/BoostAsio/Export.h"

namespace boost {
namespace asio {
class io_context;
}  // namespace asio
}  // namespace boost

// The names the shared declaration is written in (undefined after it).
#include "Lumeth/Time/BoostAsio/Flavour.inc"

#include "Lumeth/Time/AsioCommon/TimerFactory.inc"
#include "Lumeth/Time/AsioCommon/EndFlavour.inc"

#endif  // LUMETH_TIME_BOOST_ASIO_BOOST_ASIO_TIMER_FACTORY_H_
