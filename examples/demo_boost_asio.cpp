// The demo's Boost.Asio part, in a translation unit of its own (standalone
// Asio's headers and Boost.Asio's do not mix in one): a factory on a strand,
// and AsyncWait with a callback bound to that strand.

#include <Lumeth/Time/BoostAsio.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdio>

namespace {

namespace net = boost::asio;

}  // namespace

void RunOnBoostAsio() {
  net::io_context context;
  const auto strand = net::make_strand(context);
  Lumeth::Time::BoostAsio::BoostAsioTimerFactory factory(strand);
  const auto timer = factory.CreateDurationTimer();
  bool inside = false;
  Lumeth::Time::BoostAsio::AsyncWait(
      *timer, std::chrono::milliseconds(5),
      net::bind_executor(strand, [&](boost::system::error_code error) {
        inside = !error && strand.running_in_this_thread();
      }));
  context.run();
  std::printf("Boost.Asio: AsyncWait completed %s\n",
              inside ? "inside the strand" : "OUTSIDE THE STRAND");
}
