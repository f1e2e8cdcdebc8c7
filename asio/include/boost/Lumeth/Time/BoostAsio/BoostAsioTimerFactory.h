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

namespace Lumeth {
namespace Time {
namespace BoostAsio {
namespace detail {
namespace net = ::boost::asio;
}  // namespace detail
}  // namespace BoostAsio
}  // namespace Time
}  // namespace Lumeth

// The names the shared declaration is written in: the module's
// namespace, its factory and its export macro (undefined after it).
#define LUMETH_TIME_ASIO_MODULE BoostAsio
#define LUMETH_TIME_ASIO_FACTORY BoostAsioTimerFactory
#define LUMETH_TIME_ASIO_FACTORY_API LUMETH_TIME_BOOST_ASIO_API

#include "Lumeth/Time/AsioCommon/TimerFactory.inc"
#undef LUMETH_TIME_ASIO_FACTORY_API
#undef LUMETH_TIME_ASIO_FACTORY
#undef LUMETH_TIME_ASIO_MODULE

#endif  // LUMETH_TIME_BOOST_ASIO_BOOST_ASIO_TIMER_FACTORY_H_
