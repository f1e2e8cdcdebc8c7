// The Asio flavour a test program is built for: standalone Asio, or
// Boost.Asio where LUMETH_TIME_TEST_BOOST_ASIO is defined. The module's
// tests are written once against these names and built for both.

#ifndef LUMETH_TIME_ASIO_TESTS_NET_UNDER_TEST_H_
#define LUMETH_TIME_ASIO_TESTS_NET_UNDER_TEST_H_

#if defined(LUMETH_TIME_TEST_BOOST_ASIO)

#include <Lumeth/Time/BoostAsio.h>
#include <Lumeth/Time/BoostAsio/AsyncWait.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/version.hpp>
#include <boost/system/system_error.hpp>

namespace net = ::boost::asio;
namespace Module = ::Lumeth::Time::BoostAsio;
using NetErrorCode = ::boost::system::error_code;
using NetSystemError = ::boost::system::system_error;
using TimerFactoryUnderTest = ::Lumeth::Time::BoostAsio::BoostAsioTimerFactory;
#define NET_VERSION BOOST_ASIO_VERSION
#if defined(BOOST_ASIO_HAS_CO_AWAIT)
#define NET_HAS_CO_AWAIT 1
#endif

#else

#include <Lumeth/Time/Asio.h>
#include <Lumeth/Time/Asio/AsyncWait.h>

#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <asio/version.hpp>

#include <system_error>

namespace net = ::asio;
namespace Module = ::Lumeth::Time::Asio;
using NetErrorCode = ::std::error_code;
using NetSystemError = ::std::system_error;
using TimerFactoryUnderTest = ::Lumeth::Time::Asio::AsioTimerFactory;
#define NET_VERSION ASIO_VERSION
#if defined(ASIO_HAS_CO_AWAIT)
#define NET_HAS_CO_AWAIT 1
#endif

#endif

// Per-operation cancellation (1.19), and the experimental tokens and
// operators (deferred, as_tuple, awaitable_operators: 1.22).
#if NET_VERSION >= 101900
#define NET_HAS_CANCELLATION 1
#endif
#if NET_VERSION >= 102200
#define NET_HAS_EXPERIMENTAL_TOKENS 1
#endif

#endif  // LUMETH_TIME_ASIO_TESTS_NET_UNDER_TEST_H_
