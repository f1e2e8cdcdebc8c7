#include "Lumeth/Time/Asio/AsioTimerFactory.h"

#include <Lumeth/Time/SteadyClock.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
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

// Ids are numbers, carried in a pointer's bits, unique in the process:
// each timer takes blocks of 2^32 of them from one counter, once per
// block, so no timer accepts another's id. Block 0 is never handed out, so
// no id is null.
static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t),
              "timer ids are 64-bit numbers carried in a pointer");
constexpr std::uint64_t kIdBlock = std::uint64_t{1} << 32;
std::atomic<std::uint64_t> g_next_id_block{1};

TimerId* IdOf(std::uint64_t number) {
  return reinterpret_cast<TimerId*>(static_cast<std::uintptr_t>(number));
}

std::uint64_t NumberOf(TimerId* id) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

// The timings of one timer. Every timing has its own Asio steady timer; the
// registry of timings and each timing's Asio timer are shared between the
// threads that start and cancel and the threads that run the io_context,
// under one mutex. Handlers run outside it. Every pending wait holds a
// share of the core, so the core outlives the timer object that made it.
class TimerCore : public std::enable_shared_from_this<TimerCore> {
 public:
  // `clock` is empty for a duration timer.
  TimerCore(asio::io_context& context, std::shared_ptr<IClock> clock)
      : m_context(context),
        m_clock(std::move(clock)),
        // The library's own steady clock reads the source behind
        // std::chrono::steady_clock: one Asio wait to the deadline is exact.
        m_reads_clock(m_clock && !IsSteadyClock(*m_clock)) {}

  TimerId* StartAt(const TimePoint& deadline, FinishHandler handler) {
    if (m_reads_clock) {
      // Waits for the time that remains now, and checks the clock on
      // waking.
      const std::int64_t remaining = Remaining(deadline, m_clock->Now());
      return Add(SaturatingAdd(Steady::now(), ToSteady(remaining)), deadline,
                 std::move(handler));
    }
    return Add(Steady::time_point(ToSteady(deadline.time_since_epoch().count())),
               deadline, std::move(handler));
  }

  TimerId* StartFor(const Duration& duration, FinishHandler handler) {
    return Add(SaturatingAdd(Steady::now(), ToSteady(duration.count())),
               TimePoint(), std::move(handler));
  }

  bool Cancel(TimerId* id) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_timings.find(NumberOf(id));
    if (it == m_timings.end() || it->second.cancelled) return false;
    Claim(it->second);
    return true;
  }

  void CancelAll() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_timings) {
      if (!entry.second.cancelled) Claim(entry.second);
    }
  }

 private:
  struct Timing {
    explicit Timing(asio::io_context& context) : timer(context) {}
    SteadyTimer timer;
    FinishHandler handler;
    TimePoint deadline;  // on m_clock, where the timer reads it
    bool cancelled = false;
  };

  // Under the mutex: the timing is Cancelled from now on, and its wait is
  // cut short so that its handler runs now rather than at the deadline.
  static void Claim(Timing& timing) {
    timing.cancelled = true;
    timing.timer.cancel();
  }

  TimerId* Add(Steady::time_point wake, TimePoint deadline, FinishHandler handler) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_next_id == m_id_end) {
      m_next_id = g_next_id_block.fetch_add(1, std::memory_order_relaxed) * kIdBlock;
      m_id_end = m_next_id + kIdBlock;
    }
    const std::uint64_t number = m_next_id;
    Timings::iterator it;
    if (m_spare.empty()) {
      it = m_timings.try_emplace(number, m_context).first;
    } else {
      m_spare.back().key() = number;
      it = m_timings.insert(std::move(m_spare.back())).position;
      m_spare.pop_back();
    }
    Timing& timing = it->second;
    try {
      timing.deadline = deadline;
      timing.cancelled = false;
      timing.timer.expires_at(wake);
      Wait(number, timing);
    } catch (...) {
      m_timings.erase(it);
      throw;
    }
    timing.handler = std::move(handler);
    ++m_next_id;
    return IdOf(number);
  }

  // Under the mutex.
  void Wait(std::uint64_t number, Timing& timing) {
    timing.timer.async_wait(
        [self = shared_from_this(), number](const asio::error_code&) {
          self->OnWake(number);
        });
  }

  // On a thread that runs the io_context, once per wait.
  void OnWake(std::uint64_t number) {
    FinishHandler handler;
    ITimer::FinishReason reason = ITimer::FinishReason::Expired;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      const auto it = m_timings.find(number);
      if (it == m_timings.end()) return;
      Timing& timing = it->second;
      if (timing.cancelled) {
        reason = ITimer::FinishReason::Cancelled;
      } else if (m_reads_clock) {
        // A wall clock may have been set back while this waited: wait
        // again for what now remains.
        TimePoint now;
        try {
          now = m_clock->Now();
        } catch (...) {
          // The clock's exception comes out of the io_context's run(), and
          // the timing stays pending: it is woken again at once, so that the
          // clock is read again when the io_context runs on, and a Cancel
          // still finishes it.
          timing.timer.expires_at(Steady::time_point::min());
          Wait(number, timing);
          throw;
        }
        if (now < timing.deadline) {
          const std::int64_t remaining = Remaining(timing.deadline, now);
          timing.timer.expires_at(SaturatingAdd(Steady::now(), ToSteady(remaining)));
          Wait(number, timing);
          return;
        }
      }
      handler = std::move(timing.handler);
      Retire(it);
    }
    handler(reason);
  }

  using Timings = std::unordered_map<std::uint64_t, Timing>;

  // Under the mutex: a finished timing's node, with its Asio timer, is kept
  // for the next Start, so a timer that keeps starting timings allocates
  // and sets up nothing of its own once it has had as many pending at once
  // as it will have.
  void Retire(Timings::iterator it) {
    try {
      m_spare.push_back(m_timings.extract(it));
    } catch (...) {
      // No room to keep it: the node is freed instead (extract left the
      // registry without it either way).
    }
  }

  asio::io_context& m_context;
  const std::shared_ptr<IClock> m_clock;
  const bool m_reads_clock;
  std::mutex m_mutex;
  Timings m_timings;
  std::vector<Timings::node_type> m_spare;
  std::uint64_t m_next_id = 0;
  std::uint64_t m_id_end = 0;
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
