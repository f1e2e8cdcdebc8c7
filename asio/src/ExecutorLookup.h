// What a factory made on an executor runs on: the io_context behind the
// executor, and the executor its timers' handlers run through.

#ifndef LUMETH_TIME_ASIO_SRC_EXECUTOR_LOOKUP_H_
#define LUMETH_TIME_ASIO_SRC_EXECUTOR_LOOKUP_H_

#include "Net.h"

namespace Lumeth {
namespace Time {
namespace LUMETH_TIME_ASIO_MODULE {

// The io_context behind `executor`: an io_context's executor (with any of
// its properties), a strand of one, or a strand of an any_io_executor that
// holds one. Throws std::invalid_argument, naming the factory, for an empty
// executor or any other.
net::io_context& ContextOf(const net::any_io_executor& executor);

// The executor the timers' handlers run through, or an empty one where that
// is the io_context's own: those take the direct way. The factory and its
// timers keep no work of the io_context: as with Asio's own timers, only a
// pending wait does.
net::any_io_executor BoundExecutor(const net::any_io_executor& executor);

}  // namespace LUMETH_TIME_ASIO_MODULE
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_EXECUTOR_LOOKUP_H_
