// AsioTimerFactory: deadline and duration timers on an asio::io_context.
//
// On standalone Asio; their handlers run on the io_context's threads or
// through an executor of the program's (a strand).
//
// The contract is stated at the class (in Lumeth/Time/AsioCommon/
// TimerFactory.inc, which the Boost.Asio module's BoostAsioTimerFactory
// shares).

#ifndef LUMETH_TIME_ASIO_ASIO_TIMER_FACTORY_H_
#define LUMETH_TIME_ASIO_ASIO_TIMER_FACTORY_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Timer.h>

#include <asio/any_io_executor.hpp>

#include <memory>

#include "Lumeth/Time/Asio/Export.h"

namespace asio {
class io_context;
}  // namespace asio

// The names the shared declaration is written in (undefined after it).
#include "Lumeth/Time/Asio/Flavour.inc"

#include "Lumeth/Time/AsioCommon/TimerFactory.inc"
#include "Lumeth/Time/AsioCommon/EndFlavour.inc"

#endif  // LUMETH_TIME_ASIO_ASIO_TIMER_FACTORY_H_
