// The flavour of Asio this build of the module is compiled for. The
// module's sources are written once against these names and compiled twice:
// on standalone Asio (Lumeth::Time::Asio, liblumeth-time-asio) and, with
// LUMETH_TIME_BOOST_ASIO defined, on Boost.Asio (Lumeth::Time::BoostAsio,
// liblumeth-time-boost-asio).

#ifndef LUMETH_TIME_ASIO_SRC_NET_H_
#define LUMETH_TIME_ASIO_SRC_NET_H_

#if defined(LUMETH_TIME_BOOST_ASIO)

#include "Lumeth/Time/BoostAsio/BoostAsioTimerFactory.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

// The module's namespace and its factory's name.
#define LUMETH_TIME_ASIO_MODULE BoostAsio
#define LUMETH_TIME_ASIO_FACTORY BoostAsioTimerFactory
#define LUMETH_TIME_ASIO_FACTORY_NAME "BoostAsioTimerFactory"

namespace Lumeth {
namespace Time {
namespace Asio {}
namespace BoostAsio {
namespace net = ::boost::asio;
using ErrorCode = ::boost::system::error_code;
// The private helpers shared by both builds (the queue of timings, the
// lock, the operation memory) are declared in Lumeth::Time::Asio whichever
// Asio they serve; they name nothing of Asio.
using namespace ::Lumeth::Time::Asio;
}  // namespace BoostAsio
}  // namespace Time
}  // namespace Lumeth

#else

#include "Lumeth/Time/Asio/AsioTimerFactory.h"

#include <asio/any_io_executor.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>

#define LUMETH_TIME_ASIO_MODULE Asio
#define LUMETH_TIME_ASIO_FACTORY AsioTimerFactory
#define LUMETH_TIME_ASIO_FACTORY_NAME "AsioTimerFactory"

namespace Lumeth {
namespace Time {
namespace Asio {
namespace net = ::asio;
using ErrorCode = ::asio::error_code;
}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif

#endif  // LUMETH_TIME_ASIO_SRC_NET_H_
