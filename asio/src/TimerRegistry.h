// The per-io_context registry of the Asio timers: an io_context service
// that lets every timer made on it know when the io_context shuts down.

#ifndef LUMETH_TIME_ASIO_SRC_TIMER_REGISTRY_H_
#define LUMETH_TIME_ASIO_SRC_TIMER_REGISTRY_H_

#include <memory>
#include <mutex>

#include "Net.h"
#include "NodePool.h"

namespace Lumeth {
namespace Time {
namespace LUMETH_TIME_ASIO_MODULE {

class TimerCore;

// The timers made on one io_context, which the program may hold past it.
// Shared by the io_context's TimerRegistry and every timer core on it, so
// that a core destroyed after the io_context finds it still there.
struct CoreList {
  std::mutex mutex;
  TimerCore* head = nullptr;
  bool shut_down = false;  // the io_context has shut down: nothing is linked
  // The node storage the timers' queues let go of, for the next ones.
  Asio::NodeChunkCache chunks;
};

// An io_context service: when the io_context shuts down, every timer of it
// with nothing outstanding lets go of its Asio timer (and strand) while
// Asio's services are still there. Those with an operation outstanding do
// so when that operation is destroyed. Either way, a timer held past the
// io_context touches nothing of it afterwards.
class TimerRegistry : public net::execution_context::service {
 public:
  using key_type = TimerRegistry;
  static net::execution_context::id id;

  explicit TimerRegistry(net::execution_context& context);

  const std::shared_ptr<CoreList>& list() const noexcept { return m_list; }

 private:
  void shutdown() override;

  const std::shared_ptr<CoreList> m_list;
};

}  // namespace LUMETH_TIME_ASIO_MODULE
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_TIMER_REGISTRY_H_
