// AsyncWait: a timing of any timer as an Asio asynchronous operation.
//
// For every Asio completion token (callbacks, asio::use_future,
// asio::use_awaitable, asio::experimental::deferred and as_tuple, the
// awaitable operators' || for a timeout race), on any timer module.
//
//   #include <Lumeth/Time/Asio/AsyncWait.h>
//
//   co_await Lumeth::Time::Asio::AsyncWait(*timer, std::chrono::seconds(1),
//                                          asio::use_awaitable);
//
// Header-only, on the standalone Asio headers the program is built with;
// the completion signature is void(std::error_code). The contract is
// stated at AsyncWait below (in Lumeth/Time/AsioCommon/AsyncWait.inc,
// which the Boost.Asio module's <Lumeth/Time/BoostAsio/AsyncWait.h> shares).

#ifndef LUMETH_TIME_ASIO_ASYNC_WAIT_H_
#define LUMETH_TIME_ASIO_ASYNC_WAIT_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Timer.h>

#include <asio/associated_allocator.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>
#include <asio/version.hpp>

#include <atomic>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

// Whether this Asio has per-operation cancellation (1.19 and later), for
// the shared declarations (undefined after them).
#if ASIO_VERSION >= 101900
#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#define LUMETH_TIME_ASIO_CANCELLATION 1
#else
#define LUMETH_TIME_ASIO_CANCELLATION 0
#endif

namespace Lumeth {
namespace Time {
namespace Asio {
namespace detail {
namespace net = ::asio;
using ErrorCode = ::asio::error_code;
}  // namespace detail
}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

// The module's namespace, for the shared declarations (undefined after
// them).
#define LUMETH_TIME_ASIO_MODULE Asio

#include "Lumeth/Time/AsioCommon/AsyncWait.inc"
#undef LUMETH_TIME_ASIO_MODULE
#undef LUMETH_TIME_ASIO_CANCELLATION

#endif  // LUMETH_TIME_ASIO_ASYNC_WAIT_H_
