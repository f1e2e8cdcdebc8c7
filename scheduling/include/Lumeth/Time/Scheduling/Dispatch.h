// DispatchHook: where the callbacks of a timer made on a SharedTimer run, so
// that each connection's timers call back on that connection's strand
// while thousands of connections share one SharedTimer.

#ifndef LUMETH_TIME_SCHEDULING_DISPATCH_H_
#define LUMETH_TIME_SCHEDULING_DISPATCH_H_

#include <Lumeth/Time/Timer.h>

#include <functional>

namespace Lumeth {
namespace Time {
namespace Scheduling {

// Hands `run` to an executor: the hook arranges for `run` to be called once,
// later, on that executor, or destroys it unrun where the executor can no
// longer run anything (its io_context destroyed). It is called on the
// thread of the SharedTimer's wake, with no lock of the timer held, once
// per timing that falls due, and must not call `run` itself before it
// returns. It may throw (std::bad_alloc): the timing then stays due, the
// exception comes out where the wake ran, and the next wake hands it over
// again.
//
// `run` checks, there, that its timing is still the timer's current one,
// and only then calls the timer's callback: a Stop, Start or Restart made on
// that executor before `run` began always wins, and a Stop or destructor
// called elsewhere waits for a callback that has begun, as on a timer
// without a hook. Copying `run` copies a reference to the timer's state.
//
// Lumeth::Time::Asio::PostTo(executor) and BoostAsio::PostTo(executor)
// (<Lumeth/Time/Asio/Dispatch.h>, <Lumeth/Time/BoostAsio/Dispatch.h>) make
// one that posts to an Asio executor, such as a strand.
using DispatchHook = std::function<void(Callback run)>;

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_DISPATCH_H_
