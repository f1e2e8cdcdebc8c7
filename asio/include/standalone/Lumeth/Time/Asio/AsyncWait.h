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
#include <thread>
#include <type_traits>
#include <utility>

// The names the shared declaration is written in (undefined after it),
// LUMETH_TIME_ASIO_CANCELLATION among them.
#include "Lumeth/Time/Asio/Flavour.inc"
#if LUMETH_TIME_ASIO_CANCELLATION
#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#endif

#include "Lumeth/Time/AsioCommon/AsyncWait.inc"
#include "Lumeth/Time/AsioCommon/EndFlavour.inc"

#endif  // LUMETH_TIME_ASIO_ASYNC_WAIT_H_
