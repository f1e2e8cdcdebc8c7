// AsyncWait on Boost.Asio: a timing of any timer as an asynchronous operation.
//
// For Boost's completion tokens (callbacks, boost::asio::use_future,
// boost::asio::use_awaitable, and where the Boost release has them,
// experimental::deferred and as_tuple and the awaitable operators' ||), on
// any timer module.
//
//   #include <Lumeth/Time/BoostAsio/AsyncWait.h>
//
// Header-only, on the Boost headers the program is built with; the
// completion signature is void(boost::system::error_code). The contract is
// stated at AsyncWait (in Lumeth/Time/AsioCommon/AsyncWait.inc, shared with
// the standalone Asio module's <Lumeth/Time/Asio/AsyncWait.h>). Boost 1.74
// (Asio 1.18) has no per-operation cancellation: there a wait is cancelled
// through its timer only; cancellation slots are honoured from Boost 1.77.

#ifndef LUMETH_TIME_BOOST_ASIO_ASYNC_WAIT_H_
#define LUMETH_TIME_BOOST_ASIO_ASYNC_WAIT_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Timer.h>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/version.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

// Whether this Asio has per-operation cancellation (1.19 and later), for
// the shared declarations (undefined after them).
#if BOOST_ASIO_VERSION >= 101900
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#define LUMETH_TIME_ASIO_CANCELLATION 1
#else
#define LUMETH_TIME_ASIO_CANCELLATION 0
#endif

namespace Lumeth {
namespace Time {
namespace BoostAsio {
namespace detail {
namespace net = ::boost::asio;
using ErrorCode = ::boost::system::error_code;
}  // namespace detail
}  // namespace BoostAsio
}  // namespace Time
}  // namespace Lumeth

// The module's namespace, for the shared declarations (undefined after
// them).
#define LUMETH_TIME_ASIO_MODULE BoostAsio

#include "Lumeth/Time/AsioCommon/AsyncWait.inc"
#undef LUMETH_TIME_ASIO_MODULE
#undef LUMETH_TIME_ASIO_CANCELLATION

#endif  // LUMETH_TIME_BOOST_ASIO_ASYNC_WAIT_H_
