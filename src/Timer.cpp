#include "Lumeth/Time/Timer.h"

#include <cstdint>
#include <utility>

namespace Lumeth {
namespace Time {
namespace {

// The target of every FinishHandler that Start builds: its own two
// callbacks, the first before the second, chosen by the reason.
class Dispatch {
 public:
  // Takes the callbacks by reference, so that each is moved once into the
  // target being built and once more into the handler's storage.
  Dispatch(Callback&& on_expired, Callback&& on_cancelled) noexcept
      : m_on_expired(std::move(on_expired)), m_on_cancelled(std::move(on_cancelled)) {}

  void operator()(ITimer::FinishReason reason) const {
    // Compared as the whole 32-bit value; emptiness is tested first, so no
    // path raises std::bad_function_call.
    switch (static_cast<std::uint32_t>(reason)) {
      case static_cast<std::uint32_t>(ITimer::FinishReason::Expired):
        if (m_on_expired) m_on_expired();
        break;
      case static_cast<std::uint32_t>(ITimer::FinishReason::Cancelled):
        if (m_on_cancelled) m_on_cancelled();
        break;
      default:
        break;
    }
  }

 private:
  Callback m_on_expired;
  Callback m_on_cancelled;
};

// Moving the by-value callbacks into the target allocates nothing; the one
// allocation is the handler's for its target, and the handler reaches
// DoStart's by-value parameter without a copy. Inlined into each Start, so
// that building it is no call of its own.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((always_inline))
#endif
inline FinishHandler
MakeHandler(Callback& on_expired, Callback& on_cancelled) {
  return FinishHandler(Dispatch(std::move(on_expired), std::move(on_cancelled)));
}

}  // namespace

ITimer::~ITimer() = default;

IDeadlineTimer::~IDeadlineTimer() = default;

IDurationTimer::~IDurationTimer() = default;

TimerId* IDeadlineTimer::Start(const TimePoint& deadline, Callback on_expired,
                               Callback on_cancelled) {
  return DoStart(deadline, MakeHandler(on_expired, on_cancelled));
}

TimerId* IDurationTimer::Start(const Duration& duration, Callback on_expired,
                               Callback on_cancelled) {
  return DoStart(duration, MakeHandler(on_expired, on_cancelled));
}

}  // namespace Time
}  // namespace Lumeth
