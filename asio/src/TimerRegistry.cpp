// The per-io_context registry of the Asio timers (see TimerRegistry.h).

#include "TimerRegistry.h"

#include <mutex>
#include <utility>

#include "TimerCore.h"

namespace Lumeth {
namespace Time {
namespace LUMETH_TIME_ASIO_MODULE {

net::execution_context::id TimerRegistry::id;

// Out of line, so that Asio's making of the service stays small enough to
// be inlined where it is used, rather than emitted (and exported) apart.
TimerRegistry::TimerRegistry(net::execution_context& context)
    : net::execution_context::service(context), m_list(std::make_shared<CoreList>()) {}

void TimerRegistry::shutdown() {
  const std::lock_guard<std::mutex> lock(m_list->mutex);
  m_list->shut_down = true;
  for (TimerCore* core = std::exchange(m_list->head, nullptr); core != nullptr;
       core = core->m_next) {
    core->OnContextShutdown();
  }
}

}  // namespace LUMETH_TIME_ASIO_MODULE
}  // namespace Time
}  // namespace Lumeth
