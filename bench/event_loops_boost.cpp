// The event-loop benchmark's workloads on Boost.Asio, in a translation unit
// of their own: Boost.Asio and standalone Asio cannot be compiled together.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "EventLoops.h"

namespace LumethBench {

void RegisterBoostAsio() {
  RegisterAsioLike<boost::asio::io_context, boost::asio::steady_timer>("boost_asio");
}

}  // namespace LumethBench
