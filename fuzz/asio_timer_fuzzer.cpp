// The Asio timers against a reference model, on an io_context polled
// between steps. The input is a history of operations: timers made and
// destroyed (steady, wall, duration, and deadline timers on a clock of the
// test's own, which can be made to throw; some owned by their own
// handlers), timings started for moments long past, at hand or far off
// (the ends of the range included), Cancel with live, stale, foreign (other
// timers', manual time's) and never-issued ids, CancelAll, and polls. Every
// handler reads an action of its own from the input: start again, cancel,
// destroy its timer or another, or throw.
//
// Real time moves on its own, so the model checks what timing allows: a
// timing finishes exactly once, Cancelled if a Cancel claimed it (Cancel
// returned true) and Expired only once its clock has reached its deadline;
// one far off never expires; Cancel refuses what is not pending on that
// timer, and claims what is pending on it whenever none of its handlers is
// being delivered; handlers run only inside the io_context; a timer's
// expiries come in deadline order, then start order, and its cancellations
// in the order they were made, also while its clock throws. At the end
// everything finishes, or, when the io_context is destroyed first, every
// handler is destroyed unrun.
//
// Beside them, OneShotTimers and RepeatingTimers on one SharedTimer of the
// factory, some with their callbacks posted to a strand (Asio::PostTo, or
// in the batches of Asio::PostTarget):
// Start (a RepeatingTimer's at a fixed rate or after a fixed delay, with a
// first delay, a random phase and jitter from a source of the input's),
// Restart, Stop and destruction, from the top and from callbacks. A
// callback runs only for the timer's current Start, on its strand where it
// has one; a OneShotTimer's once, never before its delay has passed since
// the Start or Restart that set it; a tick never before its deadline, told
// a deadline that the Start or the previous tick sets (on a fixed rate the
// next multiple of the period after the previous deadline and what it
// skipped, on a fixed delay a period or more after the previous tick
// ended, later by the jitter drawn) and the deadlines it skipped, which the
// clock bounds. One far off never fires; once due, it fires at a later
// poll; and a failed Start and Stop and destruction release the callback.
//
// The test clock stands still while real time passes, so its deadlines are
// either passed or at least an hour ahead: a timer waiting for a standing
// clock to reach a deadline just ahead wakes again and again, and a poll
// would never run out of work.

#include <Lumeth/Time/Asio/AsioTimerFactory.h>
#include <Lumeth/Time/Asio/Dispatch.h>
#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Scheduling/OneShotTimer.h>
#include <Lumeth/Time/Scheduling/RepeatingTimer.h>
#include <Lumeth/Time/Scheduling/SharedTimer.h>
#include <Lumeth/Time/SteadyClock.h>
#include <Lumeth/Time/SystemClock.h>
#include <Lumeth/Time/Testing/ManualTimerFactory.h>
#include <Lumeth/Time/Timer.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FuzzModel.h"

namespace {

using Lumeth::Time::Duration;
using Lumeth::Time::IClock;
using Lumeth::Time::IDeadlineTimer;
using Lumeth::Time::IDurationTimer;
using Lumeth::Time::ITimer;
using Lumeth::Time::TimePoint;
using Lumeth::Time::TimerId;
using Lumeth::Time::Asio::AsioTimerFactory;
using LumethFuzz::kMax;
using LumethFuzz::kMin;
using LumethFuzz::SaturatingAdd;

long g_step = 0;
#define CHECK(condition) \
  ((condition) ? void() : LumethFuzz::Fail("asio_timer_fuzzer", g_step, __LINE__, #condition))

struct HandlerError {};
struct ClockError {};

std::int64_t Count(TimePoint time) { return time.time_since_epoch().count(); }
TimePoint At(std::int64_t count) { return TimePoint(Duration(count)); }

// A clock of the test's own, which the timers read on starting and on
// waking, and which can be made to throw.
class TestClock final : public IClock {
 public:
  TimePoint Now() const override {
    if (failing.load()) throw ClockError{};
    return At(now.load());
  }
  std::atomic<std::int64_t> now{0};
  std::atomic<bool> failing{false};
};

enum class Kind : std::uint8_t { kSteady, kWall, kDuration, kTestClock };
// How soon a timing falls due: long past (due at the next poll), soon (may
// or may not be due by any poll), or never within a run.
enum class Soon : std::uint8_t { kPast, kNear, kFar };
enum class State : std::uint8_t { kPending, kMaybeClaimed, kClaimed, kFinished, kDropped };
enum class Must : std::uint8_t { kAny, kExpire, kCancel };

constexpr int kTimers = 6;
constexpr std::size_t kMostTimings = 400;
constexpr std::int64_t kHour = 3'600'000'000;
constexpr std::int64_t kNearest = 2'000;  // microseconds: what is "soon"

struct Timing {
  int timer;  // uid
  Kind kind;
  Soon soon;
  std::int64_t deadline;  // on its clock; for a duration, the earliest
  std::int64_t latest;    // a duration's latest deadline (start uncertain)
  std::uint64_t seq;
  TimerId* id = nullptr;
  State state = State::kPending;
  Must must = Must::kAny;
  // Perhaps taken by its deadline already, in the rest of a batch that a
  // throwing handler ended: Cancel may then refuse it.
  bool taken = false;
  int group = -1;         // the CancelAll or destruction that claimed it
  bool detached = false;  // its timer is held by its handlers alone
  int object;
};

struct TimerSlot {
  std::shared_ptr<ITimer> timer;
  IDeadlineTimer* deadline = nullptr;
  IDurationTimer* duration = nullptr;
  int uid = -1;
  Kind kind = Kind::kSteady;
  TimerId* last = nullptr;
  std::uint64_t order_floor = 0;  // expiries started before are not ordered
  std::deque<int> claims;         // cancellations, in the order made
  // Its handlers own it, as a connection's own its timer: dropping the
  // slot's share cancels nothing, and it goes with its last handler.
  bool owned = false;
};

enum class Where : std::uint8_t { kPoll, kCall, kHandler };
struct Frame {
  Where where;
  int timer;  // kHandler: the uid of the timer whose handler runs
};

LumethFuzz::Input g_in;
LumethFuzz::Lives g_lives;
std::vector<Timing> g_timings;
std::unordered_map<TimerId*, int> g_ids;
std::uint64_t g_seq = 0;
int g_uid = 0;
std::unique_ptr<asio::io_context> g_context;
std::unique_ptr<AsioTimerFactory> g_factory;
std::shared_ptr<TestClock> g_test_clock;
std::shared_ptr<IClock> g_steady;
std::shared_ptr<Lumeth::Time::ISystemClock> g_wall;
TimerSlot g_timers[kTimers];
std::vector<Frame> g_stack;
std::uint64_t g_poll_seq = 0;   // the start order when the latest poll began
std::int64_t g_poll_began = 0;  // the steady clock's time then
int g_threw = -1;               // the timer whose handler threw
int g_groups = 0;
// Manual time, whose ids an Asio timer must refuse.
std::unique_ptr<Lumeth::Time::Testing::ManualTimerFactory> g_manual;
std::shared_ptr<IDurationTimer> g_manual_timer;
std::vector<TimerId*> g_manual_ids;

// A OneShotTimer on the factory's SharedTimer, and what the model knows of
// it: the Start its callback belongs to, whether a timing is pending, and
// the earliest time (steady, read before the call) it may fire.
constexpr int kOneShots = 3;
struct OneShotSlot {
  std::unique_ptr<Lumeth::Time::Scheduling::OneShotTimer> timer;
  int uid = -1;
  bool on_strand = false;
  std::uint64_t start = 0;  // of the current callback; 0: none
  bool armed = false;
  bool far = false;
  std::int64_t delay = 0;
  std::int64_t earliest = 0;
  int object = -1;
};
std::optional<Lumeth::Time::Scheduling::SharedTimer> g_shared;
std::optional<asio::strand<asio::io_context::executor_type>> g_strand;
// The strand as a dispatch target: every other timer made on the strand
// calls back in its batches, the others through a hook (PostTo).
std::optional<Lumeth::Time::Scheduling::DispatchTarget> g_target;
OneShotSlot g_oneshots[kOneShots];
std::uint64_t g_starts = 0;
// The timers whose callbacks run, innermost last: a OneShotTimer by its
// slot, a RepeatingTimer by kOneShots + its slot.
std::vector<int> g_firing;
// Callbacks that Stop or a destructor released while they ran: gone once
// they have returned, checked between top-level steps.
std::vector<int> g_released_later;

bool Firing(int callback) {
  return std::find(g_firing.begin(), g_firing.end(), callback) != g_firing.end();
}

// After Stop or destruction: the callback is released, or, if it is
// running (this was called from inside it), once it returns.
void CheckReleased(int callback, int object) {
  if (object < 0) return;
  if (Firing(callback)) {
    g_released_later.push_back(object);
  } else {
    CHECK(g_lives[object] == 0);
  }
}

class Scope {
 public:
  explicit Scope(Frame frame) { g_stack.push_back(frame); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { g_stack.pop_back(); }
};

Timing& TimingAt(int index) { return g_timings[static_cast<std::size_t>(index)]; }

TimerSlot* TimerByUid(int uid) {
  for (TimerSlot& slot : g_timers) {
    if (slot.uid == uid && slot.timer) return &slot;
  }
  return nullptr;
}

// Whether a handler of the timer `uid` is being delivered: its timings due
// at that waking are then taken, and no Cancel can claim them.
bool Delivering(int uid) {
  for (const Frame& frame : g_stack) {
    if (frame.where == Where::kHandler && frame.timer == uid) return true;
  }
  return false;
}

std::int64_t ReadingOf(Kind kind) {
  switch (kind) {
    case Kind::kWall:
      return Count(g_wall->Now());
    case Kind::kTestClock:
      return g_test_clock->now.load();
    default:
      return Count(g_steady->Now());
  }
}

void Act(bool top);

void OnTiming(int index, bool expired) {
  ++g_step;
  CHECK(!g_stack.empty());
  CHECK(g_stack.back().where == Where::kPoll);  // only the io_context runs handlers
  Timing& timing = TimingAt(index);
  LUMETH_FUZZ_TRACE("handler: timing %d of timer %d %s, clock %lld\n", index, timing.timer,
                    expired ? "expired" : "cancelled",
                    static_cast<long long>(ReadingOf(timing.kind)));
  CHECK(timing.state != State::kFinished && timing.state != State::kDropped);  // once
  const int uid = timing.timer;
  if (expired) {
    CHECK(timing.must != Must::kCancel);
    CHECK(timing.state != State::kClaimed);
    CHECK(timing.soon != Soon::kFar);
    CHECK(ReadingOf(timing.kind) >= timing.deadline);  // never before its deadline
    // A failing clock lets only what its deadline took already expire.
    CHECK(timing.kind != Kind::kTestClock || !g_test_clock->failing.load() || timing.taken);
    // In deadline order, then start order, among what was certainly due.
    TimerSlot* slot = TimerByUid(uid);
    const std::uint64_t floor = slot != nullptr ? slot->order_floor : ~std::uint64_t{0};
    if (timing.seq >= floor) {
      for (const Timing& other : g_timings) {
        if (other.timer != uid || &other == &timing || other.seq < floor) continue;
        // Pending when the poll began: due at any waking that took this one.
        if (other.state != State::kPending || other.soon == Soon::kFar) continue;
        if (other.seq >= g_poll_seq) continue;
        const bool before = other.latest < timing.deadline ||
                            (timing.kind != Kind::kDuration &&
                             other.deadline == timing.deadline && other.seq < timing.seq);
        CHECK(!before);
      }
    }
  } else {
    CHECK(timing.must != Must::kExpire);
    CHECK(timing.state == State::kClaimed || timing.state == State::kMaybeClaimed);
    // In the order the cancellations were made.
    TimerSlot* slot = TimerByUid(uid);
    if (slot != nullptr) {
      // Of one CancelAll, durations whose deadlines may lie either way
      // round may come in either order.
      const auto unordered = [&timing](const Timing& other) {
        return timing.kind == Kind::kDuration && other.group >= 0 &&
               other.group == timing.group && other.latest >= timing.deadline;
      };
      auto claim = slot->claims.begin();
      while (claim != slot->claims.end() && *claim != index) {
        const Timing& other = TimingAt(*claim);
        CHECK(other.state == State::kFinished || unordered(other));
        ++claim;
      }
      CHECK(claim != slot->claims.end());
      slot->claims.erase(claim);
      while (!slot->claims.empty() && TimingAt(slot->claims.front()).state == State::kFinished) {
        slot->claims.pop_front();
      }
    }
  }
  TimingAt(index).state = State::kFinished;
  Scope scope(Frame{Where::kHandler, uid});
  Act(false);
}

// --- Operations -------------------------------------------------------------

void CreateTimer(int s) {
  TimerSlot& slot = g_timers[s];
  const int kind = g_in.Pick(5);
  if (slot.uid >= 0) return;
  Scope scope(Frame{Where::kCall, -1});
  std::shared_ptr<IDeadlineTimer> deadline;
  std::shared_ptr<IDurationTimer> duration;
  switch (kind) {
    case 0:
      deadline = g_factory->CreateSteadyDeadlineTimer();
      slot.kind = Kind::kSteady;
      break;
    case 1:
      deadline = g_factory->CreateSystemDeadlineTimer();
      slot.kind = Kind::kWall;
      break;
    case 2:
      duration = g_factory->CreateDurationTimer();
      slot.kind = Kind::kDuration;
      break;
    case 3:
      deadline = g_factory->CreateDeadlineTimer(g_test_clock);
      slot.kind = Kind::kTestClock;
      break;
    default: {
      bool refused = false;
      try {
        g_factory->CreateDeadlineTimer(nullptr);
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      CHECK(refused);
      return;
    }
  }
  slot.deadline = deadline.get();
  slot.duration = duration.get();
  if (deadline) {
    slot.timer = std::move(deadline);
  } else {
    slot.timer = std::move(duration);
  }
  CHECK(slot.timer != nullptr);
  slot.uid = g_uid++;
  slot.last = nullptr;
  slot.order_floor = 0;
  slot.claims.clear();
  slot.owned = g_in.Pick(4) == 0;
}

// Claims, for the model, every timing of `uid` a CancelAll or destruction
// reaches: certainly, unless one of its handlers is being delivered (those
// due at that waking are taken already).
void ClaimAll(TimerSlot& slot) {
  const bool delivering = Delivering(slot.uid);
  std::vector<int> pending;
  for (std::size_t i = 0; i < g_timings.size(); ++i) {
    if (g_timings[i].timer == slot.uid && g_timings[i].state == State::kPending) {
      pending.push_back(static_cast<int>(i));
    }
  }
  // In deadline order, then start order.
  std::sort(pending.begin(), pending.end(), [](int a, int b) {
    const Timing& x = TimingAt(a);
    const Timing& y = TimingAt(b);
    return x.deadline != y.deadline ? x.deadline < y.deadline : x.seq < y.seq;
  });
  const int group = g_groups++;
  for (const int index : pending) {
    Timing& timing = TimingAt(index);
    timing.group = group;
    if ((delivering || timing.taken) && timing.soon != Soon::kFar) {
      timing.state = State::kMaybeClaimed;
    } else {
      timing.state = State::kClaimed;
      timing.must = Must::kCancel;
    }
    slot.claims.push_back(index);
  }
}

void DestroyTimer(int s) {
  TimerSlot& slot = g_timers[s];
  if (!slot.timer) return;
  if (slot.owned) {
    // Only its handlers hold it now: its timings go on as they are.
    LUMETH_FUZZ_TRACE("detach: timer %d\n", slot.uid);
    for (Timing& timing : g_timings) {
      if (timing.timer == slot.uid) timing.detached = true;
    }
    {
      Scope scope(Frame{Where::kCall, slot.uid});
      slot.timer.reset();
    }
    slot = TimerSlot{};
    return;
  }
  LUMETH_FUZZ_TRACE("destroy: timer %d\n", slot.uid);
  ClaimAll(slot);
  std::shared_ptr<ITimer> holder = std::move(slot.timer);
  {
    Scope scope(Frame{Where::kCall, slot.uid});
    holder.reset();
  }
  // Its claimed timings still finish, Cancelled, on the io_context; their
  // order is no longer checked.
  slot = TimerSlot{};
}

// A moment on `kind`'s clock, as far off as `soon` says.
std::int64_t PickDeadline(Soon soon, std::int64_t now) {
  switch (soon) {
    case Soon::kPast:
      switch (g_in.Pick(4)) {
        case 0:
          return kMin;
        case 1:
          return now;
        case 2:
          return kMin + g_in.Byte();
        default:
          return SaturatingAdd(now, -static_cast<std::int64_t>(g_in.Bits(3)));
      }
    case Soon::kNear:
      return SaturatingAdd(now, g_in.Pick(kNearest));
    default:
      switch (g_in.Pick(3)) {
        case 0:
          return kMax;
        case 1:
          return kMax - g_in.Byte();
        default:
          return SaturatingAdd(now, kHour + static_cast<std::int64_t>(g_in.Bits(3)));
      }
  }
}

std::int64_t PickDuration(Soon soon) {
  switch (soon) {
    case Soon::kPast:
      switch (g_in.Pick(3)) {
        case 0:
          return 0;
        case 1:
          return kMin;
        default:
          return -static_cast<std::int64_t>(g_in.Bits(3));
      }
    case Soon::kNear:
      return 1 + g_in.Pick(kNearest);
    default:
      return g_in.Pick(2) == 0 ? kMax : kHour + static_cast<std::int64_t>(g_in.Bits(3));
  }
}

void StartTiming(TimerSlot& slot) {
  if (!slot.timer) return;
  Soon soon = static_cast<Soon>(g_in.Pick(3));
  // The test clock stands still while real time passes: a timer waiting
  // for it to reach a deadline just ahead wakes again and again, and a
  // poll would never run out of work. Its deadlines are passed or far.
  if (slot.kind == Kind::kTestClock && soon == Soon::kNear) soon = Soon::kPast;
  if (g_timings.size() >= kMostTimings) return;
  Timing timing{};
  timing.timer = slot.uid;
  timing.kind = slot.kind;
  timing.soon = soon;
  timing.seq = g_seq++;
  timing.object = g_lives.New();
  std::int64_t value = 0;
  if (slot.kind == Kind::kDuration) {
    value = PickDuration(soon);
  } else {
    const std::int64_t now = ReadingOf(slot.kind);
    value = PickDeadline(soon, now);
    timing.deadline = value;
    timing.latest = value;
    // Near the end of the range nothing is far off.
    if (soon == Soon::kFar && value <= SaturatingAdd(now, kHour)) {
      timing.soon = Soon::kNear;
      if (slot.kind == Kind::kTestClock) {
        // Not just ahead of the test clock (above): passed.
        value = now;
        timing.soon = Soon::kPast;
      }
      timing.deadline = value;
      timing.latest = value;
    }
  }
  const int index = static_cast<int>(g_timings.size());
  g_timings.push_back(timing);
  TimerId* id = nullptr;
  bool threw = false;
  {
    Scope scope(Frame{Where::kCall, slot.uid});
    const LumethFuzz::Token token(g_lives, timing.object);
    std::shared_ptr<ITimer> keep = slot.owned ? slot.timer : nullptr;
    auto expired = [index, token, keep] { OnTiming(index, true); };
    auto cancelled = [index, token, keep] { OnTiming(index, false); };
    keep.reset();
    const std::int64_t before = Count(g_steady->Now());
    if (slot.kind == Kind::kDuration) {
      id = slot.duration->Start(Duration(value), std::move(expired), std::move(cancelled));
      const std::int64_t after = Count(g_steady->Now());
      TimingAt(index).deadline = SaturatingAdd(before, value);
      TimingAt(index).latest = SaturatingAdd(SaturatingAdd(after, value), 1);
    } else {
      try {
        id = slot.deadline->Start(At(value), std::move(expired), std::move(cancelled));
      } catch (const ClockError&) {
        threw = true;
      }
      CHECK(threw == (slot.kind == Kind::kTestClock && g_test_clock->failing.load()));
    }
  }
  if (threw) {
    // Nothing started, and nothing of the call kept.
    TimingAt(index).state = State::kDropped;
    CHECK(g_lives[TimingAt(index).object] == 0);
    return;
  }
  LUMETH_FUZZ_TRACE("start: timing %d on timer %d (kind %d), soon %d, deadline %lld..%lld\n",
                    index, slot.uid, static_cast<int>(slot.kind), static_cast<int>(soon),
                    static_cast<long long>(TimingAt(index).deadline),
                    static_cast<long long>(TimingAt(index).latest));
  CHECK(id != nullptr);
  CHECK(g_ids.count(id) == 0);  // unique in the process, manual time's included
  g_ids[id] = index;
  TimingAt(index).id = id;
  slot.last = id;
}

TimerId* PickId(const TimerSlot& slot) {
  switch (g_in.Pick(5)) {
    case 0:
      return slot.last;
    case 1:
      switch (g_in.Pick(3)) {
        case 0:
          return nullptr;
        case 1:
          return reinterpret_cast<TimerId*>(~std::uintptr_t{0} - g_in.Byte());
        default:
          return reinterpret_cast<TimerId*>((std::uintptr_t{1} << 62) + g_in.Bits(2));
      }
    case 2:
      if (g_manual_ids.empty()) return nullptr;
      return g_manual_ids[g_in.Byte() % g_manual_ids.size()];
    default:
      if (g_timings.empty()) return nullptr;
      return g_timings[g_in.Bits(2) % g_timings.size()].id;
  }
}

void CancelOne(TimerSlot& slot) {
  if (!slot.timer) return;
  TimerId* id = PickId(slot);
  const auto found = g_ids.find(id);
  const int index = found == g_ids.end() ? -1 : found->second;
  const bool own_pending = index >= 0 && TimingAt(index).timer == slot.uid &&
                           TimingAt(index).state == State::kPending;
  bool result = false;
  {
    Scope scope(Frame{Where::kCall, slot.uid});
    result = slot.timer->Cancel(id);
  }
  LUMETH_FUZZ_TRACE("cancel: timing %d on timer %d: %d\n", index, slot.uid, result ? 1 : 0);
  if (!own_pending) {
    CHECK(!result);
    return;
  }
  Timing& timing = TimingAt(index);
  if (result) {
    timing.state = State::kClaimed;
    timing.must = Must::kCancel;
    slot.claims.push_back(index);
  } else {
    // Taken by its deadline: only while its timer delivers, and never one
    // far off.
    CHECK(Delivering(slot.uid) || timing.taken);
    CHECK(timing.soon != Soon::kFar);
    timing.must = Must::kExpire;
  }
}

void CancelAll(TimerSlot& slot) {
  if (!slot.timer) return;
  LUMETH_FUZZ_TRACE("cancel all: timer %d\n", slot.uid);
  ClaimAll(slot);
  Scope scope(Frame{Where::kCall, slot.uid});
  slot.timer->CancelAll();
}

// Moves the test clock forward (back, a passed deadline could come just
// ahead, as above): a far deadline it passes is seen at a waking that may
// or may not come within the run.
void MoveTestClock() {
  const std::int64_t now = g_test_clock->now.load();
  const std::int64_t to = SaturatingAdd(now, LumethFuzz::PickSpan(g_in));
  if (to < now) return;
  // Nor to just below a deadline pending on it.
  for (const Timing& timing : g_timings) {
    if (timing.kind != Kind::kTestClock || timing.state == State::kFinished ||
        timing.state == State::kDropped || timing.deadline <= now) {
      continue;
    }
    if (to < timing.deadline && to > SaturatingAdd(timing.deadline, -kHour)) return;
  }
  g_test_clock->now.store(to);
  LUMETH_FUZZ_TRACE("test clock at %lld\n", static_cast<long long>(to));
  for (Timing& timing : g_timings) {
    if (timing.kind == Kind::kTestClock && timing.soon == Soon::kFar && timing.deadline <= to) {
      timing.soon = Soon::kNear;
    }
  }
}

// --- OneShotTimers on the SharedTimer ----------------------------------------

// Makes the OneShotTimer or RepeatingTimer of an empty slot on the
// SharedTimer, on the strand or not, as the input says (on the strand,
// through a hook or the target by turns).
template <typename Timer, typename Slot>
void MakeOnShared(Slot& slot) {
  slot.on_strand = g_in.Pick(2) == 0;
  Scope scope(Frame{Where::kCall, -1});
  if (!slot.on_strand) {
    slot.timer = std::make_unique<Timer>(*g_shared);
  } else if (g_uid % 2 == 0) {
    slot.timer = std::make_unique<Timer>(*g_shared, Lumeth::Time::Asio::PostTo(*g_strand));
  } else {
    slot.timer = std::make_unique<Timer>(*g_shared, *g_target);
  }
  slot.uid = g_uid++;
}

// Destroys the OneShotTimer or RepeatingTimer of a slot, from its own
// callback (`callback`, as g_firing names it) too: its callback is released.
template <typename Slot>
void DestroyOnShared(Slot& slot, int callback) {
  auto holder = std::move(slot.timer);
  {
    Scope scope(Frame{Where::kCall, -1});
    holder.reset();
  }
  CheckReleased(callback, slot.object);
  slot = Slot{};
}

void OneShotOp(int i);

void OnFire(int i, std::uint64_t start) {
  ++g_step;
  OneShotSlot& slot = g_oneshots[i];
  LUMETH_FUZZ_TRACE("fire: one-shot %d\n", slot.uid);
  CHECK(!g_stack.empty());
  CHECK(g_stack.back().where == Where::kPoll);  // only the io_context runs callbacks
  CHECK(slot.timer != nullptr);
  CHECK(slot.start == start);  // the current callback
  CHECK(slot.armed);           // for a pending timing
  CHECK(!slot.far);
  CHECK(Count(g_steady->Now()) >= slot.earliest);  // never before its delay
  if (slot.on_strand) CHECK(g_strand->running_in_this_thread());
  slot.armed = false;
  Scope scope(Frame{Where::kHandler, -1});
  g_firing.push_back(i);
  struct Pop {
    ~Pop() { g_firing.pop_back(); }
  } pop;
  Act(false);
}

void OneShotOp(int i) {
  OneShotSlot& slot = g_oneshots[i];
  const int op = g_in.Pick(5);
  if (!slot.timer) {
    MakeOnShared<Lumeth::Time::Scheduling::OneShotTimer>(slot);
    return;
  }
  LUMETH_FUZZ_TRACE("one-shot %d: op %d\n", slot.uid, op);
  switch (op) {
    case 0: {  // Start
      const int soon = g_in.Pick(3);
      const std::int64_t delay = soon == 0   ? -static_cast<std::int64_t>(g_in.Byte())
                                 : soon == 1 ? g_in.Pick(kNearest)
                                             : kHour;
      const int object = g_lives.New();
      const std::uint64_t start = ++g_starts;
      const std::int64_t before = Count(g_steady->Now());
      {
        Scope scope(Frame{Where::kCall, -1});
        const LumethFuzz::Token token(g_lives, object);
        slot.timer->Start(Duration(delay), [i, start, token] { OnFire(i, start); });
      }
      slot.object = object;
      slot.start = start;
      slot.armed = true;
      slot.far = soon == 2;
      slot.delay = delay;
      slot.earliest = before + (delay > 0 ? delay : 0);
      return;
    }
    case 1: {  // Restart
      const std::int64_t before = Count(g_steady->Now());
      {
        Scope scope(Frame{Where::kCall, -1});
        slot.timer->Restart();
      }
      if (slot.start == 0) return;  // nothing to restart
      slot.armed = true;
      slot.earliest = before + (slot.delay > 0 ? slot.delay : 0);
      return;
    }
    case 2: {  // Stop: nothing runs after, and the callback is released
      {
        Scope scope(Frame{Where::kCall, -1});
        slot.timer->Stop();
      }
      slot.start = 0;
      slot.armed = false;
      CheckReleased(i, slot.object);
      slot.object = -1;
      return;
    }
    case 3:  // destroyed, from its own callback too
      DestroyOnShared(slot, i);
      return;
    default:
      CHECK(slot.timer->IsRunning() == slot.armed);
      return;
  }
}

// Whether every OneShotTimer due has fired.
bool OneShotsFired() {
  for (const OneShotSlot& slot : g_oneshots) {
    if (slot.timer && slot.armed && !slot.far) return false;
  }
  return true;
}

// --- RepeatingTimers on the SharedTimer --------------------------------------

// How soon a deadline falls due, as the model knows it: within a run (a
// tick is owed before the end), not within one (none may come), or either.
enum class Due : std::uint8_t { kSoon, kEither, kNever };
constexpr std::int64_t kSoonest = 100'000;  // microseconds: due within a run

// A deadline `least` to `most` after it was set.
Due DueIn(std::int64_t least, std::int64_t most) {
  if (least >= kHour) return Due::kNever;
  return most <= kSoonest ? Due::kSoon : Due::kEither;
}

// at + steps * period, held at the top of the range (period > 0).
std::int64_t Steps(std::int64_t at, std::uint64_t steps, std::int64_t period) {
  __extension__ using Wide = unsigned __int128;
  const Wide span = Wide{steps} * static_cast<std::uint64_t>(period);
  const Wide room = static_cast<std::uint64_t>(kMax) - static_cast<std::uint64_t>(at);
  if (span > room) return kMax;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(at) +
                                   static_cast<std::uint64_t>(span));
}

// `random` mapped onto [0, count), as the spread maps its draws.
std::int64_t Scaled(std::uint64_t random, std::uint64_t count) {
  __extension__ using Wide = unsigned __int128;
  return static_cast<std::int64_t>((Wide{random} * count) >> 64);
}

// A RepeatingTimer on the SharedTimer, and what the model knows of it: the
// Start its ticks belong to, the window of its first deadline and of the
// next one after a tick, and the draws of its random source.
constexpr int kRepeatings = 3;
constexpr int kMostTicks = 300;  // in an input; a tick after them stops its timer
struct RepeatingSlot {
  std::unique_ptr<Lumeth::Time::Scheduling::RepeatingTimer> timer;
  int uid = -1;
  bool on_strand = false;
  bool running = false;
  std::uint64_t start = 0;  // of the current callback; 0: none
  bool fixed_delay = false;
  bool told = false;  // the callback takes a Tick
  std::int64_t period = 0;
  std::int64_t jitter = 0;
  // Started inside its own tick: its first deadline may pass while that
  // tick runs, skipped, and the first tick come a period or more later.
  bool may_miss = false;
  std::int64_t first_lo = 0;  // the first deadline, between the readings
  std::int64_t first_hi = 0;  // before and after the Start
  Due first_due = Due::kSoon;
  Due later_due = Due::kSoon;
  std::uint64_t ticks = 0;    // of the current Start
  std::int64_t previous = 0;  // the deadline of the latest tick
  std::int64_t next_lo = 0;   // the next tick's deadline, after the first
  std::int64_t next_hi = 0;
  std::uint64_t draws = 0;  // of the random source, and the latest value
  std::uint64_t drawn = 0;
  std::uint64_t draws_at_start = 0;
  std::uint64_t all_ticks = 0;  // of every Start: a tick owed at the end
  std::uint64_t owed = 0;
  int object = -1;
};
RepeatingSlot g_repeatings[kRepeatings];
int g_ticks = 0;

Due NextDue(const RepeatingSlot& slot) {
  if (slot.ticks > 0) return slot.later_due;
  return slot.may_miss && slot.first_due != slot.later_due ? Due::kEither : slot.first_due;
}

void StopRepeating(int i) {
  RepeatingSlot& slot = g_repeatings[i];
  {
    Scope scope(Frame{Where::kCall, -1});
    slot.timer->Stop();
  }
  slot.running = false;
  slot.start = 0;
  CheckReleased(kOneShots + i, slot.object);
  slot.object = -1;
}

void OnTick(int i, std::uint64_t start, const Lumeth::Time::Scheduling::Tick* told) {
  ++g_step;
  RepeatingSlot& slot = g_repeatings[i];
  LUMETH_FUZZ_TRACE("tick: repeating %d\n", slot.uid);
  CHECK(!g_stack.empty());
  CHECK(g_stack.back().where == Where::kPoll);  // only the io_context runs ticks
  CHECK(slot.timer != nullptr);
  CHECK(slot.start == start);  // the current callback
  CHECK(slot.running);
  CHECK(NextDue(slot) != Due::kNever);
  if (slot.on_strand) CHECK(g_strand->running_in_this_thread());
  CHECK(!Firing(kOneShots + i));  // ticks never overlap
  const std::int64_t now = Count(g_steady->Now());
  const std::int64_t period = slot.period;
  const bool first = slot.ticks == 0;
  // Each deadline a period or more after the one before.
  CHECK(now >= Steps(slot.first_lo, slot.ticks, period));
  if (told != nullptr) {
    const std::int64_t scheduled = Count(told->scheduled);
    const std::uint64_t skipped = told->skipped;
    LUMETH_FUZZ_TRACE("  deadline %lld, skipped %llu, clock %lld\n",
                      static_cast<long long>(scheduled),
                      static_cast<unsigned long long>(skipped), static_cast<long long>(now));
    CHECK(scheduled <= now);  // never before its deadline
    if (slot.fixed_delay && slot.draws > slot.draws_at_start) {
      // Nor before the jitter drawn for it.
      const std::int64_t extra = Scaled(slot.drawn, static_cast<std::uint64_t>(slot.jitter) + 1);
      CHECK(now >= SaturatingAdd(scheduled, extra));
    }
    const bool unsure = first && slot.may_miss;
    if (first) {
      CHECK(scheduled >= slot.first_lo);
      if (!unsure) CHECK(scheduled <= slot.first_hi);
    } else {
      CHECK(scheduled >= slot.next_lo && scheduled <= slot.next_hi);
      if (!slot.fixed_delay) {
        CHECK(
            (static_cast<std::uint64_t>(scheduled) - static_cast<std::uint64_t>(slot.previous)) %
                static_cast<std::uint64_t>(period) ==
            0);
      }
    }
    // Skipped: only a tick still running skips a deadline, and only one of
    // the Start before, made inside it; beyond those, on a fixed rate, the
    // deadlines the clock had passed at the tick (read by the wake, in this
    // poll, where it runs in the wake).
    std::uint64_t missed = 0;
    if (unsure) {
      missed = static_cast<std::uint64_t>(scheduled - slot.first_lo) /
               static_cast<std::uint64_t>(period);
    }
    if (slot.fixed_delay) {
      CHECK(skipped <= missed);
    } else {
      const std::uint64_t passed =
          static_cast<std::uint64_t>(now - scheduled) / static_cast<std::uint64_t>(period);
      CHECK(skipped <= missed + passed);
      if (!slot.on_strand && !unsure && g_poll_began > scheduled) {
        CHECK(skipped >= static_cast<std::uint64_t>(g_poll_began - scheduled) /
                             static_cast<std::uint64_t>(period));
      }
      // The next deadline: the first of the period's after the clock's time.
      slot.next_lo = Steps(scheduled, unsure ? 1 : skipped + 1, period);
      slot.next_hi = Steps(scheduled, skipped + 1, period);
    }
    slot.previous = scheduled;
  }
  ++slot.ticks;
  ++slot.all_ticks;
  Scope scope(Frame{Where::kHandler, -1});
  g_firing.push_back(kOneShots + i);
  struct Pop {
    ~Pop() { g_firing.pop_back(); }
  } pop;
  if (++g_ticks > kMostTicks) {
    // A short period would tick for ever: the tick stops its timer.
    StopRepeating(i);
    return;
  }
  // A fixed delay's next deadline: a period after the tick ends, returned
  // or thrown, unless it started or stopped its timer.
  const auto ended = [i, start] {
    RepeatingSlot& after = g_repeatings[i];
    if (!after.timer || after.start != start || !after.fixed_delay) return;
    after.next_lo = SaturatingAdd(Count(g_steady->Now()), after.period);
    after.next_hi = kMax;
  };
  try {
    Act(false);
  } catch (...) {
    ended();
    throw;
  }
  ended();
}

// SplitMix64's step: the input's random source for a spread.
std::uint64_t Mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E37'79B9'7F4A'7C15u);
  z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9u;
  z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBu;
  return z ^ (z >> 31);
}

// A period: short, an hour, or any span (zero and negative ones refused).
std::int64_t PickPeriod() {
  switch (g_in.Pick(4)) {
    case 0:
      return LumethFuzz::PickSpan(g_in);
    case 1:
      return kHour;
    default:
      return 1 + 8 * static_cast<std::int64_t>(g_in.Byte());
  }
}

void StartRepeating(int i) {
  namespace S = Lumeth::Time::Scheduling;
  RepeatingSlot& slot = g_repeatings[i];
  const std::int64_t period = PickPeriod();
  // Start(period, tick); with options; with options and a spread.
  const int form = g_in.Pick(3);
  S::RepeatOptions options;
  options.period = Duration(period);
  S::RepeatSpread spread;
  bool valid_mode = true;
  if (form != 0) {
    switch (g_in.Pick(4)) {
      case 0:
        break;
      case 1:
        options.first = Duration(g_in.Byte());
        break;
      case 2:
        options.first = Duration(g_in.Pick(4) == 0 ? kHour : 0);
        break;
      default:
        options.first = Duration(LumethFuzz::PickSpan(g_in));
    }
    switch (g_in.Pick(8)) {
      case 0:
        options.mode = static_cast<S::Repeat>(2 + g_in.Pick(3));  // neither
        valid_mode = false;
        break;
      case 1:
      case 2:
      case 3:
        options.mode = S::Repeat::FixedDelay;
        break;
      default:
        break;
    }
  }
  const bool fixed_delay = options.mode == S::Repeat::FixedDelay;
  if (form == 2) {
    spread.random_phase = g_in.Pick(2) == 0;
    switch (g_in.Pick(4)) {
      case 0:
        spread.jitter = Duration(LumethFuzz::PickSpan(g_in));
        break;
      case 1:
        spread.jitter = Duration(g_in.Byte());
        break;
      default:
        break;
    }
    // Drawn from the input: all zeros, all ones, or a sequence.
    const int source = g_in.Pick(3);
    std::uint64_t state = g_in.Bits(8);
    spread.random = [i, source, state]() mutable {
      const std::uint64_t value = source == 0 ? 0 : source == 1 ? ~std::uint64_t{0} : Mix(state);
      g_repeatings[i].drawn = value;
      ++g_repeatings[i].draws;
      return value;
    };
  }
  const std::int64_t jitter = spread.jitter.count();
  const bool refused_expected = period <= 0 || (options.first && options.first->count() < 0) ||
                                !valid_mode ||
                                (form == 2 && (jitter < 0 || (jitter > 0 && !fixed_delay)));
  const int object = g_lives.New();
  const std::uint64_t start = ++g_starts;
  const std::uint64_t draws = slot.draws;
  const bool in_own_tick = Firing(kOneShots + i);
  bool refused = false;
  const std::int64_t before = Count(g_steady->Now());
  {
    Scope scope(Frame{Where::kCall, -1});
    const LumethFuzz::Token token(g_lives, object);
    const auto tick = [i, start, token](const S::Tick& told) { OnTick(i, start, &told); };
    try {
      if (form == 0) {
        slot.timer->Start(Duration(period), [i, start, token] { OnTick(i, start, nullptr); });
      } else if (form == 1) {
        slot.timer->Start(options, tick);
      } else {
        slot.timer->Start(options, std::move(spread), tick);
      }
    } catch (const std::invalid_argument&) {
      refused = true;
    }
  }
  const std::int64_t after = Count(g_steady->Now());
  LUMETH_FUZZ_TRACE("repeating %d: start %d, period %lld, first %lld, %s, jitter %lld%s\n",
                    slot.uid, form, static_cast<long long>(period),
                    static_cast<long long>(options.first ? options.first->count() : -1),
                    fixed_delay ? "fixed delay" : "fixed rate", static_cast<long long>(jitter),
                    refused ? ": refused" : "");
  CHECK(refused == refused_expected);
  if (refused) {
    // Nothing changed, and nothing of the call kept.
    CHECK(g_lives[object] == 0);
    return;
  }
  slot.running = true;
  slot.start = start;
  slot.object = object;
  slot.fixed_delay = fixed_delay;
  slot.told = form != 0;
  slot.period = period;
  slot.jitter = jitter;
  slot.may_miss = in_own_tick;
  std::int64_t delay = options.first ? options.first->count() : period;
  if (form == 2 && spread.random_phase) {
    // The phase: the first draw, mapped onto the period.
    CHECK(slot.draws == draws + 1);
    delay = SaturatingAdd(options.first ? options.first->count() : 0,
                          Scaled(slot.drawn, static_cast<std::uint64_t>(period)));
  } else {
    CHECK(slot.draws == draws);
  }
  slot.first_lo = SaturatingAdd(before, delay);
  slot.first_hi = SaturatingAdd(after, delay);
  slot.first_due = DueIn(delay, delay);
  slot.later_due = DueIn(period, fixed_delay ? SaturatingAdd(period, jitter) : period);
  slot.ticks = 0;
  slot.draws_at_start = slot.draws;
}

void RepeatingOp(int i) {
  RepeatingSlot& slot = g_repeatings[i];
  const int op = g_in.Pick(5);
  if (!slot.timer) {
    MakeOnShared<Lumeth::Time::Scheduling::RepeatingTimer>(slot);
    return;
  }
  LUMETH_FUZZ_TRACE("repeating %d: op %d\n", slot.uid, op);
  switch (op) {
    case 0:
    case 1:
      StartRepeating(i);
      return;
    case 2:  // Stop: nothing runs after, and the callback is released
      StopRepeating(i);
      return;
    case 3:  // destroyed, from its own tick too
      DestroyOnShared(slot, kOneShots + i);
      return;
    default:
      CHECK(slot.timer->IsRunning() == slot.running);
      return;
  }
}

// Whether every RepeatingTimer owed a tick (one due soon when the input
// ended) has ticked since, or was stopped.
bool RepeatingsTicked() {
  for (const RepeatingSlot& slot : g_repeatings) {
    if (slot.timer && slot.running && slot.all_ticks < slot.owed) return false;
  }
  return true;
}

void Poll() {
  Scope scope(Frame{Where::kPoll, -1});
  LUMETH_FUZZ_TRACE("poll\n");
  g_poll_seq = g_seq;
  g_poll_began = Count(g_steady->Now());
  try {
    g_context->restart();
    g_context->poll();
  } catch (const ClockError&) {
    // What is cancelled was delivered first; the rest stays pending.
    LUMETH_FUZZ_TRACE("poll: the test clock threw\n");
  } catch (const HandlerError&) {
    LUMETH_FUZZ_TRACE("poll: a handler threw\n");
    // The rest of that timer's batch comes first at its next waking.
    for (TimerSlot& slot : g_timers) slot.order_floor = g_seq;
    for (Timing& timing : g_timings) {
      if (timing.timer == g_threw && timing.soon != Soon::kFar) timing.taken = true;
    }
  }
}

void Act(bool top) {
  if (!top && g_in.Byte() < 96) return;  // most handlers do nothing more
  switch (g_in.Pick(top ? 10 : 9)) {
    case 8: {
      const int which = g_in.Pick(kOneShots + kRepeatings);
      if (which < kOneShots) {
        OneShotOp(which);
      } else {
        RepeatingOp(which - kOneShots);
      }
      return;
    }
    case 0:
      CreateTimer(g_in.Pick(kTimers));
      return;
    case 1:
      DestroyTimer(g_in.Pick(kTimers));
      return;
    case 2:
    case 3: {
      TimerSlot* slot = nullptr;
      if (!top && g_in.Pick(2) == 0) slot = TimerByUid(g_stack.back().timer);
      if (slot == nullptr) slot = &g_timers[g_in.Pick(kTimers)];
      StartTiming(*slot);
      return;
    }
    case 4:
      CancelOne(g_timers[g_in.Pick(kTimers)]);
      return;
    case 5:
      CancelAll(g_timers[g_in.Pick(kTimers)]);
      return;
    case 6:
      if (!top) {
        // Destroys its own timer.
        TimerSlot* slot = TimerByUid(g_stack.back().timer);
        if (slot != nullptr) DestroyTimer(static_cast<int>(slot - g_timers));
      } else if (g_in.Pick(4) == 0) {
        g_test_clock->failing.store(!g_test_clock->failing.load());
        LUMETH_FUZZ_TRACE("test clock %s\n", g_test_clock->failing.load() ? "fails" : "works");
      } else {
        MoveTestClock();
      }
      return;
    case 7:
      if (!top) {
        g_threw = g_stack.back().timer;
        throw HandlerError{};
      }
      Poll();
      return;
    default:
      Poll();
      return;
  }
}

// Everything finished but what may wait long on a timer its handlers own.
bool AllFinished() {
  for (const Timing& timing : g_timings) {
    if (timing.state == State::kFinished || timing.state == State::kDropped) continue;
    // (Far off or soon, or on the test clock, which may be failing.)
    if (timing.detached && timing.state == State::kPending &&
        (timing.soon != Soon::kPast || timing.kind == Kind::kTestClock)) {
      continue;
    }
    return false;
  }
  return true;
}

// Ends the input: every timer destroyed, then the io_context run until
// everything has finished, or destroyed with what has not run.
void TearDown() {
  const bool run_out = g_in.Pick(2) == 0;
  if (run_out) {
    // Every OneShotTimer due fires at a later poll, and every RepeatingTimer
    // due soon ticks.
    for (RepeatingSlot& slot : g_repeatings) {
      if (slot.timer && slot.running && NextDue(slot) == Due::kSoon) {
        slot.owed = slot.all_ticks + 1;
      }
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto done = [] { return OneShotsFired() && RepeatingsTicked(); };
    while (!done()) {
      CHECK(std::chrono::steady_clock::now() < give_up);
      Poll();
      if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  for (int i = 0; i < kRepeatings; ++i) {
    if (g_repeatings[i].timer) DestroyOnShared(g_repeatings[i], kOneShots + i);
  }
  for (int i = 0; i < kOneShots; ++i) {
    if (g_oneshots[i].timer) DestroyOnShared(g_oneshots[i], i);
  }
  for (int s = 0; s < kTimers; ++s) DestroyTimer(s);
  if (run_out) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!AllFinished()) {
      CHECK(std::chrono::steady_clock::now() < give_up);
      Poll();
      if (!AllFinished()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  g_shared.reset();
  g_target.reset();
  g_strand.reset();
  g_factory.reset();
  {
    Scope scope(Frame{Where::kCall, -1});
    g_context.reset();  // destroys, unrun, what has not run
  }
  for (Timing& timing : g_timings) {
    if (timing.state != State::kFinished) timing.state = State::kDropped;
  }
  for (std::size_t object = 0; object < g_lives.size(); ++object) {
    CHECK(g_lives[static_cast<int>(object)] == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_in.Reset(data, size);
  g_step = 0;
  if (!g_steady) {
    g_steady = std::make_shared<Lumeth::Time::SteadyClock>();
    g_wall = std::make_shared<Lumeth::Time::SystemClock>();
  }
  g_context = std::make_unique<asio::io_context>();
  g_factory = std::make_unique<AsioTimerFactory>(*g_context);
  g_shared.emplace(*g_factory);
  g_strand.emplace(asio::make_strand(*g_context));
  g_target.emplace(Lumeth::Time::Asio::PostTarget(*g_strand));
  g_test_clock = std::make_shared<TestClock>();
  g_test_clock->now.store(g_in.Pick(2) == 0 ? 0 : g_in.Signed64());
  g_manual = std::make_unique<Lumeth::Time::Testing::ManualTimerFactory>();
  g_manual_timer = g_manual->CreateDurationTimer();
  for (int i = 0; i < 4; ++i) {
    TimerId* id = g_manual_timer->Start(Duration(i), {}, {});
    CHECK(g_ids.count(id) == 0);
    g_manual_ids.push_back(id);
    g_ids[id] = -1;
  }
  g_manual->Advance(Duration(1));  // two finished, two pending
  while (!g_in.Empty()) {
    ++g_step;
    Act(true);
    CHECK(g_stack.empty());
    for (const int object : g_released_later) CHECK(g_lives[object] == 0);
    g_released_later.clear();
  }
  TearDown();
  g_manual_timer.reset();
  g_manual.reset();
  g_manual_ids.clear();
  g_test_clock.reset();
  g_timings.clear();
  g_ids.clear();
  g_released_later.clear();
  g_lives.Clear();
  g_seq = 0;
  g_ticks = 0;
  return 0;
}
