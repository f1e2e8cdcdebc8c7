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
#include <thread>
#include <type_traits>
#include <utility>

// The names the shared declaration is written in (undefined after it),
// LUMETH_TIME_ASIO_CANCELLATION among them.
#include "Lumeth/Time/BoostAsio/Flavour.inc"
#if LUMETH_TIME_ASIO_CANCELLATION
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#endif

#include "Lumeth/Time/AsioCommon/AsyncWait.inc"
#include "Lumeth/Time/AsioCommon/EndFlavour.inc"

#endif  // LUMETH_TIME_BOOST_ASIO_ASYNC_WAIT_H_
