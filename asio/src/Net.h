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
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

// The module's namespace, factory and Asio: the flavour's names, which the
// sources use throughout (never undefined here).
#include "Lumeth/Time/BoostAsio/Flavour.inc"

namespace Lumeth {
namespace Time {
namespace Asio {}
namespace BoostAsio {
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
#include <asio/posix/stream_descriptor.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>

#include "Lumeth/Time/Asio/Flavour.inc"

#endif

#define LUMETH_TIME_ASIO_STRINGIFY(name) #name
#define LUMETH_TIME_ASIO_NAME_OF(name) LUMETH_TIME_ASIO_STRINGIFY(name)
// The factory's name, for messages.
#define LUMETH_TIME_ASIO_FACTORY_NAME LUMETH_TIME_ASIO_NAME_OF(LUMETH_TIME_ASIO_FACTORY)

namespace Lumeth {
namespace Time {
namespace LUMETH_TIME_ASIO_MODULE {
namespace net = detail::net;
using detail::ErrorCode;
}  // namespace LUMETH_TIME_ASIO_MODULE
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_NET_H_
