// The Asio timer factory and its timers, written once for standalone Asio
// and Boost.Asio (see Net.h): `net` is the Asio namespace of the build.
// The timers hand everything to their core (TimerCore.h).

#include "Net.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "ExecutorLookup.h"
#include "TimerCore.h"

namespace Lumeth {
namespace Time {
namespace LUMETH_TIME_ASIO_MODULE {
namespace {

class AsioDeadlineTimer : public IDeadlineTimer {
 public:
  explicit AsioDeadlineTimer(TimerCore* core) noexcept : m_core(core) {}
  AsioDeadlineTimer(const AsioDeadlineTimer&) = delete;
  AsioDeadlineTimer& operator=(const AsioDeadlineTimer&) = delete;
  ~AsioDeadlineTimer() override { m_core->Release(); }

  bool Cancel(TimerId* id) override { return m_core->Cancel(id); }
  void CancelAll() override { m_core->CancelAll(); }

 protected:
  TimerId* DoStart(const TimePoint& deadline, FinishHandler handler) override {
    return m_core->StartAt(deadline, handler);
  }

 private:
  TimerCore* const m_core;
};

class AsioDurationTimer : public IDurationTimer {
 public:
  explicit AsioDurationTimer(TimerCore* core) noexcept : m_core(core) {}
  AsioDurationTimer(const AsioDurationTimer&) = delete;
  AsioDurationTimer& operator=(const AsioDurationTimer&) = delete;
  ~AsioDurationTimer() override { m_core->Release(); }

  bool Cancel(TimerId* id) override { return m_core->Cancel(id); }
  void CancelAll() override { m_core->CancelAll(); }

 protected:
  TimerId* DoStart(const Duration& duration, FinishHandler handler) override {
    return m_core->StartFor(duration, handler);
  }

 private:
  TimerCore* const m_core;
};

// A timer of kind `Timer` on a new core; the core is released if making the
// timer fails.
template <typename Timer>
std::shared_ptr<Timer> MakeTimer(net::io_context& context, const net::any_io_executor& executor,
                                 std::shared_ptr<IClock> clock) {
  TimerCore* core = TimerCore::Create(context, executor, std::move(clock));
  try {
    return std::make_shared<Timer>(core);
  } catch (...) {
    core->Release();
    throw;
  }
}

}  // namespace

LUMETH_TIME_ASIO_FACTORY::LUMETH_TIME_ASIO_FACTORY(net::io_context& context) noexcept
    : m_context(context) {}

LUMETH_TIME_ASIO_FACTORY::LUMETH_TIME_ASIO_FACTORY(net::any_io_executor executor)
    : m_context(ContextOf(executor)), m_executor(BoundExecutor(executor)) {}

LUMETH_TIME_ASIO_FACTORY::~LUMETH_TIME_ASIO_FACTORY() = default;

net::any_io_executor LUMETH_TIME_ASIO_FACTORY::executor() const noexcept {
  if (m_executor) return m_executor;
  return m_context.get_executor();
}

std::shared_ptr<IDeadlineTimer> LUMETH_TIME_ASIO_FACTORY::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  if (!clock) {
    throw std::invalid_argument(LUMETH_TIME_ASIO_FACTORY_NAME
                                "::CreateDeadlineTimer: no clock to wait on");
  }
  return MakeTimer<AsioDeadlineTimer>(m_context, m_executor, clock);
}

std::shared_ptr<IDurationTimer> LUMETH_TIME_ASIO_FACTORY::CreateDurationTimer() {
  return MakeTimer<AsioDurationTimer>(m_context, m_executor, nullptr);
}

}  // namespace LUMETH_TIME_ASIO_MODULE
}  // namespace Time
}  // namespace Lumeth
