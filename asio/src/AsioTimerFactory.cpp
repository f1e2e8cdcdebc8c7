#include "Lumeth/Time/Asio/AsioTimerFactory.h"

#include <Lumeth/Time/SteadyClock.h>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Lumeth {
namespace Time {
namespace Asio {
namespace {

using Steady = std::chrono::steady_clock;
using SteadyTimer = asio::steady_timer;
static_assert(std::is_same<SteadyTimer::clock_type, Steady>::value, "");
static_assert(std::is_same<Steady::period, std::nano>::value,
              "the steady clock is expected to count nanoseconds");

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Microseconds as the steady clock's nanoseconds, held at the ends of the
// range instead of overflowing.
Steady::duration ToSteady(std::int64_t micros) {
  if (micros > kMax / 1'000) return Steady::duration::max();
  if (micros < kMin / 1'000) return Steady::duration::min();
  return Steady::duration(micros * 1'000);
}

// a + b on the steady clock's scale, saturated.
Steady::time_point SaturatingAdd(Steady::time_point a, Steady::duration b) {
  const std::int64_t base = a.time_since_epoch().count();
  const std::int64_t step = b.count();
  if (step > 0 && base > kMax - step) return Steady::time_point::max();
  if (step < 0 && base < kMin - step) return Steady::time_point::min();
  return a + b;
}

// deadline - now in microseconds, saturated.
std::int64_t Remaining(TimePoint deadline, TimePoint now) {
  const std::int64_t d = deadline.time_since_epoch().count();
  const std::int64_t n = now.time_since_epoch().count();
  if (n < 0 && d > kMax + n) return kMax;
  if (n > 0 && d < kMin + n) return kMin;
  return d - n;
}

// Exactly the library's SteadyClock: a class derived from it may override
// Now with a time of its own.
bool IsSteadyClock(const IClock& clock) {
  return typeid(clock) == typeid(SteadyClock);
}

// Ids are the registry's sequence numbers, carried in a pointer's bits.
TimerId* IdOf(std::uint64_t sequence) {
  return reinterpret_cast<TimerId*>(static_cast<std::uintptr_t>(sequence));
}

std::uint64_t SequenceOf(TimerId* id) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

// The timings of one timer. Its registry is shared between the threads that
// start and cancel and the io_context's threads, under a mutex; the Asio
// timers themselves are touched only on the strand. Every pending wait holds
// a share of the core, so it outlives the timer object that made it.
class TimerCore : public std::enable_shared_from_this<TimerCore> {
 public:
  // `clock` is empty for a duration timer.
  TimerCore(asio::io_context& context, std::shared_ptr<IClock> clock)
      : m_context(context),
        m_strand(asio::make_strand(context)),
        m_clock(std::move(clock)),
        // The library's own steady clock reads the source behind
        // std::chrono::steady_clock: one Asio wait to the deadline is exact.
        m_on_steady(m_clock && IsSteadyClock(*m_clock)) {}

  TimerId* StartAt(const TimePoint& deadline, FinishHandler handler) {
    Timing timing;
    timing.handler = std::move(handler);
    timing.deadline = deadline;
    timing.reads_clock = !m_on_steady;
    timing.steady_deadline =
        Steady::time_point(ToSteady(deadline.time_since_epoch().count()));
    return Add(std::move(timing));
  }

  TimerId* StartFor(const Duration& duration, FinishHandler handler) {
    Timing timing;
    timing.handler = std::move(handler);
    timing.steady_deadline = SaturatingAdd(Steady::now(), ToSteady(duration.count()));
    return Add(std::move(timing));
  }

  bool Cancel(TimerId* id) {
    const std::uint64_t sequence = SequenceOf(id);
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      const auto it = m_timings.find(sequence);
      if (it == m_timings.end() || it->second.cancelled) return false;
      it->second.cancelled = true;
    }
    // The claim is made; the wait is cut short so that the handler runs
    // with Cancelled now rather than at the deadline.
    asio::post(m_strand, [self = shared_from_this(), sequence] {
      self->AbortWait(sequence);
    });
    return true;
  }

  void CancelAll() {
    std::vector<std::uint64_t> claimed;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      for (auto& entry : m_timings) {
        if (!entry.second.cancelled) {
          entry.second.cancelled = true;
          claimed.push_back(entry.first);
        }
      }
    }
    if (claimed.empty()) return;
    asio::post(m_strand, [self = shared_from_this(), claimed = std::move(claimed)] {
      for (const std::uint64_t sequence : claimed) self->AbortWait(sequence);
    });
  }

 private:
  struct Timing {
    FinishHandler handler;
    bool cancelled = false;
    // Deadline timers on any clock but the library's steady clock wait for
    // `deadline` on that clock; the others for `steady_deadline`.
    bool reads_clock = false;
    TimePoint deadline;
    Steady::time_point steady_deadline;
    std::unique_ptr<SteadyTimer> timer;  // created and used on the strand
  };

  TimerId* Add(Timing timing) {
    std::uint64_t sequence = 0;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      sequence = m_next++;
      m_timings.emplace(sequence, std::move(timing));
    }
    try {
      asio::post(m_strand, [self = shared_from_this(), sequence] {
        self->Arm(sequence);
      });
    } catch (...) {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_timings.erase(sequence);
      throw;
    }
    return IdOf(sequence);
  }

  // On the strand: the node of a registered timing. Only the strand erases
  // nodes, so the pointer stays valid while the strand uses it.
  Timing* Find(std::uint64_t sequence, bool* cancelled) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_timings.find(sequence);
    if (it == m_timings.end()) return nullptr;
    *cancelled = it->second.cancelled;
    return &it->second;
  }

  void Arm(std::uint64_t sequence) {
    bool cancelled = false;
    Timing* timing = Find(sequence, &cancelled);
    if (timing == nullptr) return;
    if (cancelled) {
      Finish(sequence, ITimer::FinishReason::Cancelled);
      return;
    }
    timing->timer = std::make_unique<SteadyTimer>(m_context);
    Wait(sequence, *timing);
  }

  void Wait(std::uint64_t sequence, Timing& timing) {
    if (timing.reads_clock) {
      const std::int64_t remaining = Remaining(timing.deadline, m_clock->Now());
      timing.timer->expires_at(SaturatingAdd(Steady::now(), ToSteady(remaining)));
    } else {
      timing.timer->expires_at(timing.steady_deadline);
    }
    timing.timer->async_wait(asio::bind_executor(
        m_strand, [self = shared_from_this(), sequence](const asio::error_code&) {
          self->OnWake(sequence);
        }));
  }

  void OnWake(std::uint64_t sequence) {
    bool cancelled = false;
    Timing* timing = Find(sequence, &cancelled);
    if (timing == nullptr) return;
    if (cancelled) {
      Finish(sequence, ITimer::FinishReason::Cancelled);
      return;
    }
    // A wall clock may have been set back while this waited: wait again
    // for what now remains. (A cut-short wait of a pending timing is only
    // one whose cancel is on its way, and that finishes it.)
    if (timing->reads_clock && m_clock->Now() < timing->deadline) {
      Wait(sequence, *timing);
      return;
    }
    if (!timing->reads_clock && Steady::now() < timing->steady_deadline) {
      Wait(sequence, *timing);
      return;
    }
    Finish(sequence, ITimer::FinishReason::Expired);
  }

  void AbortWait(std::uint64_t sequence) {
    bool cancelled = false;
    Timing* timing = Find(sequence, &cancelled);
    if (timing != nullptr && timing->timer) timing->timer->cancel();
  }

  // On the strand: takes the timing out of the registry and runs its
  // handler, with Cancelled if a cancel claimed it first.
  void Finish(std::uint64_t sequence, ITimer::FinishReason reason) {
    FinishHandler handler;
    std::unique_ptr<SteadyTimer> timer;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      const auto it = m_timings.find(sequence);
      if (it == m_timings.end()) return;
      if (it->second.cancelled) reason = ITimer::FinishReason::Cancelled;
      handler = std::move(it->second.handler);
      timer = std::move(it->second.timer);
      m_timings.erase(it);
    }
    timer.reset();
    handler(reason);
  }

  asio::io_context& m_context;
  asio::strand<asio::io_context::executor_type> m_strand;
  std::shared_ptr<IClock> m_clock;
  bool m_on_steady;
  std::mutex m_mutex;
  std::map<std::uint64_t, Timing> m_timings;
  std::uint64_t m_next = 1;
};

class AsioDeadlineTimer : public IDeadlineTimer {
 public:
  explicit AsioDeadlineTimer(std::shared_ptr<TimerCore> core)
      : m_core(std::move(core)) {}
  AsioDeadlineTimer(const AsioDeadlineTimer&) = delete;
  AsioDeadlineTimer& operator=(const AsioDeadlineTimer&) = delete;
  ~AsioDeadlineTimer() override { m_core->CancelAll(); }

  bool Cancel(TimerId* id) override { return m_core->Cancel(id); }
  void CancelAll() override { m_core->CancelAll(); }

 protected:
  TimerId* DoStart(const TimePoint& deadline, FinishHandler handler) override {
    return m_core->StartAt(deadline, std::move(handler));
  }

 private:
  std::shared_ptr<TimerCore> m_core;
};

class AsioDurationTimer : public IDurationTimer {
 public:
  explicit AsioDurationTimer(std::shared_ptr<TimerCore> core)
      : m_core(std::move(core)) {}
  AsioDurationTimer(const AsioDurationTimer&) = delete;
  AsioDurationTimer& operator=(const AsioDurationTimer&) = delete;
  ~AsioDurationTimer() override { m_core->CancelAll(); }

  bool Cancel(TimerId* id) override { return m_core->Cancel(id); }
  void CancelAll() override { m_core->CancelAll(); }

 protected:
  TimerId* DoStart(const Duration& duration, FinishHandler handler) override {
    return m_core->StartFor(duration, std::move(handler));
  }

 private:
  std::shared_ptr<TimerCore> m_core;
};

}  // namespace

AsioTimerFactory::AsioTimerFactory(asio::io_context& context) noexcept
    : m_context(context) {}

AsioTimerFactory::~AsioTimerFactory() = default;

std::shared_ptr<IDeadlineTimer> AsioTimerFactory::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  if (!clock) {
    throw std::invalid_argument(
        "AsioTimerFactory::CreateDeadlineTimer: no clock to wait on");
  }
  return std::make_shared<AsioDeadlineTimer>(
      std::make_shared<TimerCore>(m_context, clock));
}

std::shared_ptr<IDurationTimer> AsioTimerFactory::CreateDurationTimer() {
  return std::make_shared<AsioDurationTimer>(
      std::make_shared<TimerCore>(m_context, nullptr));
}

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth
