// Must not compile: a Scheduling wait awaited in an asio::awaitable. The
// test that builds it passes when the compiler's message names AsyncWait.

#include <Lumeth/Time/Scheduling.h>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

asio::awaitable<void> Misuse(Lumeth::Time::IDurationTimer& timer) {
  co_await Lumeth::Time::Scheduling::SleepFor(timer, Lumeth::Time::Duration(1));
}
