// Manual time against a reference model. The input is a history of
// operations on two ManualTimerFactory objects (each with its own start, its
// own wall clock reading and cancellation delivery): timers made and
// destroyed (some owned by their own handlers, as a connection owns its
// timer), timings started for moments and spans up to the ends of the
// range, Cancel with live, stale, foreign and never-issued ids, CancelAll,
// Advance, AdvanceToNext and AdvanceUntilIdle, SetWallClock and the clocks'
// own Set and Advance, OneShotTimer and RepeatingTimer operations (first
// delays and fixed delays included, and a OneShotTimer's restarts with a
// new delay, its deadline and what remains of it; every other one made on
// the factory's SharedTimer, whose queue keeps one timing of the factory
// for its earliest deadline, the rest with a timer of their own), and the
// factories' destruction. Every
// handler reads an action of its own from the input: start again, cancel,
// destroy its timer, another or the factory, set the wall clock, advance
// time (refused for its own factory, directly or through another's
// handler), or throw.
//
// Each step is checked against the model: a timing finishes exactly once,
// with the outcome the model expects, never before its deadline on its
// clock and with the clocks at the moment the model computes, in deadline
// order and then start order; deferred cancellations before any expiry, in
// the order they were made; Cancel returns what the model says, and
// Pending() counts what the model does; nothing runs once its factory, or
// its OneShotTimer or RepeatingTimer, is gone; each tick is told its
// deadline and what it skipped; and every handler and callback is released
// once it can no longer run.

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Scheduling/OneShotTimer.h>
#include <Lumeth/Time/Scheduling/RepeatingTimer.h>
#include <Lumeth/Time/Scheduling/SharedTimer.h>
#include <Lumeth/Time/Testing/ManualTimerFactory.h>
#include <Lumeth/Time/Timer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FuzzModel.h"

namespace {

using Lumeth::Time::Duration;
using Lumeth::Time::IDeadlineTimer;
using Lumeth::Time::IDurationTimer;
using Lumeth::Time::ITimer;
using Lumeth::Time::TimePoint;
using Lumeth::Time::TimerId;
using Lumeth::Time::Scheduling::OneShotTimer;
using Lumeth::Time::Scheduling::RepeatingTimer;
using Lumeth::Time::Scheduling::SharedTimer;
using Lumeth::Time::Testing::CancelDelivery;
using Lumeth::Time::Testing::ManualTimerFactory;
using LumethFuzz::kMax;
using LumethFuzz::kMin;
using LumethFuzz::SaturatingAdd;
using LumethFuzz::Span;

long g_step = 0;
long g_ticks = 0;
std::uint64_t g_generations = 0;
#define CHECK(condition) \
  ((condition) ? void() : LumethFuzz::Fail("manual_timer_fuzzer", g_step, __LINE__, #condition))

// Thrown by a handler whose action is to throw.
struct HandlerError {};

std::int64_t Count(TimePoint time) { return time.time_since_epoch().count(); }
TimePoint At(std::int64_t count) { return TimePoint(Duration(count)); }

enum class Line : std::uint8_t { kSteady, kWall };
enum class State : std::uint8_t { kPending, kClaimed, kFinished, kDropped };

constexpr int kFactories = 2;
constexpr int kTimers = 6;
constexpr int kOneShots = 2;
constexpr int kRepeatings = 2;
constexpr std::size_t kMostTimings = 600;
constexpr long kMostTicks = 5'000;  // in one input

struct Timing {
  int factory;
  int timer;  // the uid of its timer
  Line line;
  std::int64_t deadline;
  std::uint64_t seq;  // the order of starting
  TimerId* id = nullptr;
  State state = State::kPending;
  int runs = 0;
  int object;  // of its callbacks, in g_lives
};

// A cancellation awaiting delivery: of a timing, or (index -1) of one that
// a OneShotTimer or RepeatingTimer started, whose handler does nothing; with
// the order in which that timing was started.
struct Claim {
  int index;
  std::uint64_t seq;
};

struct FactorySlot {
  std::unique_ptr<ManualTimerFactory> factory;
  CancelDelivery delivery = CancelDelivery::Immediate;
  std::int64_t steady = 0;
  std::int64_t wall = 0;
  // Cancellations awaiting delivery, in order.
  std::deque<Claim> deferred;
  // Handlers of this factory run (those of OneShotTimer and RepeatingTimer
  // included), for AdvanceUntilIdle's count.
  std::size_t runs = 0;
  // Every other OneShotTimer and RepeatingTimer made on the factory is made
  // on this one, whose queue the model follows in `queue`.
  std::optional<SharedTimer> shared;
};

// A timer on a SharedTimer taken by a wake: which, and the timing taken.
struct Taken {
  bool oneshot;
  int index;
  int uid;
  std::uint64_t seq;         // a one-shot's timing
  std::uint64_t generation;  // a repeating timer's
};

// The queue of a factory's SharedTimer: the one timing it keeps pending in
// the factory (for the earliest deadline queued, or an earlier one), and
// the wake under way, delivering what it took at its reading of the clock.
struct QueueModel {
  bool armed = false;
  std::int64_t armed_at = 0;
  std::uint64_t armed_seq = 0;
  bool waking = false;
  bool first = true;  // nothing delivered yet in this wake
  std::int64_t now = 0;
  std::deque<Taken> due;
  std::int64_t due_at = 0;
};

struct TimerSlot {
  std::shared_ptr<ITimer> timer;  // empty once destroyed
  IDeadlineTimer* deadline = nullptr;
  IDurationTimer* duration = nullptr;
  ITimer* raw = nullptr;  // valid while held or being destroyed
  int uid = -1;           // -1: the slot is free
  int factory = 0;
  Line line = Line::kSteady;
  bool orphan = false;  // its factory is gone
  bool destroying = false;
  TimerId* last = nullptr;
  // Its handlers own it, as a connection's own its timer: dropping the
  // slot's share cancels nothing, and it goes with its last handler (run,
  // or destroyed with the factory).
  bool owned = false;
};

// A restart of a pending timing moves its deadline and leaves the timing
// queued; when that falls due it starts one timing for the newest deadline
// (unseen, as a handler run of the factory) in place of firing. Where the
// deadline it holds or the new one lies 2^62 or more from the epoch, a
// restart cancels and starts, as Start does.
struct OneShotSlot {
  std::unique_ptr<OneShotTimer> timer;
  int uid = -1;
  int factory = 0;
  bool shared = false;  // on the factory's SharedTimer
  bool taken = false;   // out of its queue, by a wake
  bool orphan = false;
  bool running = false;
  bool has_callback = false;
  std::int64_t delay = 0;
  std::int64_t deadline = 0;  // the newest: where it fires
  std::int64_t queued = 0;    // that of the timing the factory holds
  bool moved = false;         // restarted since that timing was started
  std::uint64_t seq = 0;      // of the timing the factory holds
  int object = -1;
};

struct RepeatingSlot {
  std::unique_ptr<RepeatingTimer> timer;
  int uid = -1;
  int factory = 0;
  bool shared = false;
  bool taken = false;
  bool orphan = false;
  bool running = false;
  std::int64_t period = 0;
  std::int64_t next = 0;
  std::uint64_t seq = 0;
  bool fixed_delay = false;
  bool in_tick = false;          // a fixed delay's tick runs: no timing until it ends
  std::uint64_t generation = 0;  // a new one at every Start and Stop
  int object = -1;
};

// Whether a restart of a OneShotTimer may move a deadline to or from here.
bool Movable(std::int64_t deadline) { return deadline >= -(kMax / 2) && deadline <= kMax / 2; }

// Whether a RepeatingTimer has a timing pending.
bool Armed(const RepeatingSlot& slot) { return slot.running && !slot.in_tick; }

// Where the harness is: the library call in progress, or a handler.
enum class Where : std::uint8_t {
  kAdvance,
  kCancel,
  kCancelAll,
  kDestroy,
  kDestroyFactory,
  kCall,  // any other call, in which no handler may run
  kHandler,
};

struct Context {
  explicit Context(Where at) : where(at) {}
  Where where;
  int factory = -1;
  int timer = -1;          // uid, for the calls on a timer and a raw handler
  int expect = -1;         // kCancel: the timing it finishes
  std::vector<int> order;  // kCancelAll, kDestroy: timings in finishing order
  bool seen = false;
  // kAdvance: where it goes, and the handlers it ran at its latest moment
  // for timings started since it reached that moment (at most
  // kMaxRunsWithoutTimeMoving).
  std::int64_t target = 0;
  std::int64_t moment = 0;
  std::uint64_t first_new = 0;
  std::size_t fresh_runs = 0;
};

LumethFuzz::Input g_in;
LumethFuzz::Lives g_lives;
std::vector<bool> g_released;  // by object: must have no live copy
std::vector<Timing> g_timings;
std::unordered_map<TimerId*, int> g_ids;
std::uint64_t g_seq = 0;
int g_uid = 0;
FactorySlot g_factories[kFactories];
TimerSlot g_timers[kTimers];
OneShotSlot g_oneshots[kOneShots];
RepeatingSlot g_repeatings[kRepeatings];
QueueModel g_queues[kFactories];
std::vector<Context> g_stack;

class Scope {
 public:
  explicit Scope(Context context) : m_index(g_stack.size()) {
    g_stack.push_back(std::move(context));
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { g_stack.pop_back(); }
  Context& get() { return g_stack[m_index]; }

 private:
  std::size_t m_index;
};

int NewObject() {
  g_released.push_back(false);
  return g_lives.New();
}

void Release(int object) {
  if (object >= 0) g_released[static_cast<std::size_t>(object)] = true;
}

Timing& TimingAt(int index) { return g_timings[static_cast<std::size_t>(index)]; }

bool Alive(int f) { return g_factories[f].factory != nullptr; }

std::int64_t ModelNow(int f, Line line) {
  return line == Line::kSteady ? g_factories[f].steady : g_factories[f].wall;
}

// The library's clocks read what the model says.
void CheckClocks(int f) {
  FactorySlot& slot = g_factories[f];
  CHECK(Count(slot.factory->Clock()->Now()) == slot.steady);
  CHECK(Count(slot.factory->WallClock()->Now()) == slot.wall);
}

// Both clocks move forward to steady time `to`, by the same step.
void MoveTo(int f, std::int64_t to) {
  FactorySlot& slot = g_factories[f];
  if (to <= slot.steady) return;
  const Span wall = Span{slot.wall} + (Span{to} - slot.steady);
  slot.steady = to;
  slot.wall = wall > kMax ? kMax : static_cast<std::int64_t>(wall);
}

// The moment `left` after `now`, or `now` if it has passed; in range.
std::int64_t At(std::int64_t now, Span left) {
  return left > 0 ? static_cast<std::int64_t>(now + left) : now;
}

// The next timing of factory `f` to fall due, of any kind.
struct Due {
  enum Kind { kNone, kTiming, kOneShot, kRepeating, kWake } kind = kNone;
  int index = -1;
  Span left = 0;  // until it is due, on its clock
  std::uint64_t seq = 0;
};

Due NextDue(int f) {
  Due best;
  const auto consider = [&best](Due::Kind kind, int index, std::int64_t deadline,
                                std::int64_t now, std::uint64_t seq) {
    const Span left = Span{deadline} - now;
    if (best.kind == Due::kNone || left < best.left || (left == best.left && seq < best.seq)) {
      best = Due{kind, index, left, seq};
    }
  };
  for (std::size_t i = 0; i < g_timings.size(); ++i) {
    const Timing& timing = g_timings[i];
    if (timing.factory != f || timing.state != State::kPending) continue;
    consider(Due::kTiming, static_cast<int>(i), timing.deadline, ModelNow(f, timing.line),
             timing.seq);
  }
  for (int i = 0; i < kOneShots; ++i) {
    const OneShotSlot& slot = g_oneshots[i];
    if (slot.timer && !slot.orphan && !slot.shared && slot.factory == f && slot.running) {
      consider(Due::kOneShot, i, slot.queued, g_factories[f].steady, slot.seq);
    }
  }
  for (int i = 0; i < kRepeatings; ++i) {
    const RepeatingSlot& slot = g_repeatings[i];
    if (slot.timer && !slot.orphan && !slot.shared && slot.factory == f && Armed(slot)) {
      consider(Due::kRepeating, i, slot.next, g_factories[f].steady, slot.seq);
    }
  }
  const QueueModel& queue = g_queues[f];
  if (queue.armed)
    consider(Due::kWake, -1, queue.armed_at, g_factories[f].steady, queue.armed_seq);
  return best;
}

// --- The SharedTimer's queue --------------------------------------------------

// A timer on factory `f`'s SharedTimer whose timing is queued: the earliest
// by deadline, then by the order it was queued in.
struct Queued {
  bool oneshot = false;
  int index = -1;
  std::int64_t deadline = 0;
  std::uint64_t seq = 0;
};

std::vector<Queued> QueuedOn(int f) {
  std::vector<Queued> queued;
  for (int i = 0; i < kOneShots; ++i) {
    const OneShotSlot& slot = g_oneshots[i];
    if (slot.timer && !slot.orphan && slot.shared && slot.factory == f && slot.running &&
        !slot.taken) {
      queued.push_back(Queued{true, i, slot.queued, slot.seq});
    }
  }
  for (int i = 0; i < kRepeatings; ++i) {
    const RepeatingSlot& slot = g_repeatings[i];
    if (slot.timer && !slot.orphan && slot.shared && slot.factory == f && Armed(slot) &&
        !slot.taken) {
      queued.push_back(Queued{false, i, slot.next, slot.seq});
    }
  }
  std::sort(queued.begin(), queued.end(), [](const Queued& a, const Queued& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
  });
  return queued;
}

// A timing of the queue's in the factory, started at `seq`, cancelled: its
// (empty) handler runs at once, or waits for delivery.
void CancelQueueTiming(int f, std::uint64_t seq) {
  FactorySlot& slot = g_factories[f];
  if (slot.delivery == CancelDelivery::Deferred) {
    slot.deferred.push_back(Claim{-1, seq});
  } else {
    ++slot.runs;
  }
}

// The queue's timing started for `at`, then the one it replaces cancelled.
void StartQueueTiming(int f, std::int64_t at) {
  QueueModel& queue = g_queues[f];
  const bool had = queue.armed;
  const std::uint64_t previous = queue.armed_seq;
  queue.armed = true;
  queue.armed_at = at;
  queue.armed_seq = g_seq++;
  if (had) CancelQueueTiming(f, previous);
}

bool Current(const Taken& taken);

// What a wake took and that is no longer its timer's current timing (the
// timer stopped, started again or destroyed since) leaves the due list as
// it changes; the model, which sees those changes only through the slots,
// drops such entries wherever the list is looked at.
void DropStale(QueueModel& queue) {
  queue.due.erase(std::remove_if(queue.due.begin(), queue.due.end(),
                                 [](const Taken& taken) { return !Current(taken); }),
                  queue.due.end());
}

// After a change to the queue of factory `f`, outside its wake (in it, the
// wake does this as it ends): its timing started for the earliest deadline
// where it waits for a later one or none, cancelled where nothing is
// queued or due.
void SettleQueue(int f) {
  if (!Alive(f)) return;
  QueueModel& queue = g_queues[f];
  if (queue.waking) return;
  DropStale(queue);
  const std::vector<Queued> queued = QueuedOn(f);
  if (queued.empty() && queue.due.empty()) {
    if (queue.armed) {
      queue.armed = false;
      CancelQueueTiming(f, queue.armed_seq);
    }
    return;
  }
  const std::int64_t at = !queue.due.empty() ? queue.due_at : queued.front().deadline;
  if (queue.armed && queue.armed_at <= at) return;
  StartQueueTiming(f, at);
}

// The wake takes what is due at its reading.
void TakeDue(int f) {
  QueueModel& queue = g_queues[f];
  for (const Queued& entry : QueuedOn(f)) {
    if (entry.deadline > queue.now) break;
    if (entry.oneshot) {
      OneShotSlot& slot = g_oneshots[entry.index];
      slot.taken = true;
      queue.due.push_back(Taken{true, entry.index, slot.uid, slot.seq, 0});
    } else {
      RepeatingSlot& slot = g_repeatings[entry.index];
      slot.taken = true;
      queue.due.push_back(Taken{false, entry.index, slot.uid, 0, slot.generation});
    }
  }
  queue.due_at = queue.now;
}

// Whether what the wake took is still that timer's current timing.
bool Current(const Taken& taken) {
  if (taken.oneshot) {
    const OneShotSlot& slot = g_oneshots[taken.index];
    return slot.timer && slot.uid == taken.uid && slot.running && slot.seq == taken.seq;
  }
  const RepeatingSlot& slot = g_repeatings[taken.index];
  return slot.timer && slot.uid == taken.uid && slot.running &&
         slot.generation == taken.generation;
}

// The wake of factory `f`'s queue, up to the next callback it runs (true),
// or to its end (false): before each delivery but its first, a timing of
// the factory is pending for the queue; timings no longer current are
// dropped, and a restarted one-shot is queued again for its newest
// deadline.
bool WakeUntilCallback(int f) {
  QueueModel& queue = g_queues[f];
  for (;;) {
    DropStale(queue);
    if (queue.due.empty()) {
      TakeDue(f);
      if (queue.due.empty()) break;
    }
    if (!queue.first && !queue.armed) {
      const std::vector<Queued> queued = QueuedOn(f);
      StartQueueTiming(f, queued.empty() ? queue.due_at : queued.front().deadline);
    }
    const Taken front = queue.due.front();
    if (!Current(front)) {
      queue.due.pop_front();
      queue.first = false;
      continue;
    }
    if (front.oneshot && g_oneshots[front.index].moved) {
      queue.due.pop_front();
      queue.first = false;
      OneShotSlot& slot = g_oneshots[front.index];
      LUMETH_FUZZ_TRACE("moved: one-shot %d on to %lld (queued)\n", slot.uid,
                        static_cast<long long>(slot.deadline));
      slot.queued = slot.deadline;
      slot.moved = false;
      slot.seq = g_seq++;
      slot.taken = false;
      continue;
    }
    return true;
  }
  queue.waking = false;
  SettleQueue(f);
  return false;
}

// The queue of a timer on a SharedTimer changed: outside a wake of it, its
// timing in the factory follows.
void QueueChanged(bool shared, bool orphan, int f) {
  if (shared && !orphan) SettleQueue(f);
}
template <typename Slot>
void QueueChanged(const Slot& slot) {
  QueueChanged(slot.shared, slot.orphan, slot.factory);
}

// A wake's callback throws: what it took and has not delivered stays for
// the queue's next wake, which its timing, started here, runs.
void WakeThrew(int f) {
  QueueModel& queue = g_queues[f];
  queue.waking = false;
  SettleQueue(f);
}

// Counts, for the Advance `context`, a handler run at `due` of a timing
// started at `seq`; false where the factory refuses to run it, having run
// kMaxRunsWithoutTimeMoving at that moment already.
bool CountRun(Context& context, std::int64_t due, std::uint64_t seq) {
  if (due > context.moment) {
    context.moment = due;
    context.first_new = g_seq;
    context.fresh_runs = 0;
  }
  if (seq >= context.first_new) {
    if (context.fresh_runs == ManualTimerFactory::kMaxRunsWithoutTimeMoving) return false;
    ++context.fresh_runs;
  }
  return true;
}

// What runs unseen before the next handler the harness sees: the
// cancellations of OneShotTimer and RepeatingTimer timings at the front of
// the queue, and then, with no cancellation waiting, the expiries of
// restarted OneShotTimer timings due by the Advance's target, each starting
// one timing for its newest deadline. False if the factory stops at the
// limit before one.
bool RunUnseen(int f, Context& context) {
  FactorySlot& slot = g_factories[f];
  for (;;) {
    if (g_queues[f].waking) {
      if (WakeUntilCallback(f)) return true;
      continue;
    }
    while (!slot.deferred.empty() && slot.deferred.front().index < 0) {
      if (!CountRun(context, slot.steady, slot.deferred.front().seq)) return false;
      slot.deferred.pop_front();
      ++slot.runs;
    }
    if (!slot.deferred.empty()) return true;
    const Due due = NextDue(f);
    if (due.kind == Due::kWake && due.left <= Span{context.target} - slot.steady) {
      // The queue's timing: its wake, unseen but for the callbacks it runs.
      const std::int64_t moment = At(slot.steady, due.left);
      if (!CountRun(context, moment, due.seq)) return false;
      MoveTo(f, moment);
      ++slot.runs;
      QueueModel& queue = g_queues[f];
      LUMETH_FUZZ_TRACE("wake: factory %d at %lld\n", f, static_cast<long long>(moment));
      queue.armed = false;
      queue.waking = true;
      queue.first = true;
      queue.now = slot.steady;
      continue;
    }
    if (due.kind != Due::kOneShot || !g_oneshots[due.index].moved ||
        due.left > Span{context.target} - slot.steady) {
      return true;
    }
    const std::int64_t moment = At(slot.steady, due.left);
    if (!CountRun(context, moment, due.seq)) return false;
    MoveTo(f, moment);
    ++slot.runs;
    OneShotSlot& oneshot = g_oneshots[due.index];
    LUMETH_FUZZ_TRACE("moved: one-shot %d on to %lld\n", oneshot.uid,
                      static_cast<long long>(oneshot.deadline));
    oneshot.queued = oneshot.deadline;
    oneshot.moved = false;
    oneshot.seq = g_seq++;
  }
}

// The Advance in progress for the expiry or delivery now running: checks
// that `kind`/`index` is what the model runs next, and moves the model's
// clocks to its moment.
void ExpectNext(int f, Due::Kind kind, int index, bool expired) {
  CHECK(!g_stack.empty());
  Context& context = g_stack.back();
  CHECK(context.where == Where::kAdvance);
  CHECK(context.factory == f);
  FactorySlot& slot = g_factories[f];
  CHECK(RunUnseen(f, context));
  QueueModel& queue = g_queues[f];
  if (queue.waking) {
    // A callback of the wake under way: the next it took.
    CHECK(expired);
    CHECK(!queue.due.empty());
    const Taken front = queue.due.front();
    CHECK(front.oneshot == (kind == Due::kOneShot));
    CHECK(front.index == index);
    queue.due.pop_front();
    queue.first = false;
    CheckClocks(f);
    return;
  }
  ++slot.runs;
  if (!slot.deferred.empty()) {
    // Deferred cancellations first, in the order they were made.
    CHECK(!expired);
    CHECK(kind == Due::kTiming);
    CHECK(slot.deferred.front().index == index);
    CHECK(CountRun(context, slot.steady, slot.deferred.front().seq));
    slot.deferred.pop_front();
    CheckClocks(f);
    return;
  }
  CHECK(expired);
  const Due due = NextDue(f);
  CHECK(due.kind == kind);
  CHECK(due.index == index);
  CHECK(due.left <= Span{context.target} - slot.steady);
  const std::int64_t moment = At(slot.steady, due.left);
  CHECK(CountRun(context, moment, due.seq));
  MoveTo(f, moment);
  CheckClocks(f);
}

// An Advance stopped with std::runtime_error: what would have run next is
// a timing started at its moment, after kMaxRunsWithoutTimeMoving others.
void ExpectLimit(int f, Context& context) {
  FactorySlot& slot = g_factories[f];
  if (!RunUnseen(f, context)) return;
  if (!slot.deferred.empty()) {
    CHECK(!CountRun(context, slot.steady, slot.deferred.front().seq));
    return;
  }
  const Due due = NextDue(f);
  CHECK(due.kind != Due::kNone);
  CHECK(due.left <= Span{context.target} - slot.steady);
  CHECK(!CountRun(context, At(slot.steady, due.left), due.seq));
}

TimerSlot* TimerByUid(int uid) {
  for (TimerSlot& slot : g_timers) {
    if (slot.uid == uid) return &slot;
  }
  return nullptr;
}

// Whether any call on the timer `uid` is in progress.
bool InCallOn(int uid) {
  for (const Context& context : g_stack) {
    if (context.where != Where::kHandler && context.timer == uid) return true;
  }
  return false;
}


// Pending timings of the timer `uid`, in deadline order, then start order.
std::vector<int> PendingOf(int uid) {
  std::vector<int> pending;
  for (std::size_t i = 0; i < g_timings.size(); ++i) {
    if (g_timings[i].timer == uid && g_timings[i].state == State::kPending) {
      pending.push_back(static_cast<int>(i));
    }
  }
  std::sort(pending.begin(), pending.end(), [](int a, int b) {
    const Timing& x = TimingAt(a);
    const Timing& y = TimingAt(b);
    return x.deadline != y.deadline ? x.deadline < y.deadline : x.seq < y.seq;
  });
  return pending;
}

void Act(bool top);
std::size_t ModelPending(int f);
void DestroyFactory(int f);

// A handler's action: read from the input, with the handler's frame on the
// stack.
void RunHandlerAction(int f, int timer_uid) {
  Context frame{Where::kHandler};
  frame.factory = f;
  frame.timer = timer_uid;
  Scope scope(std::move(frame));
  Act(false);
}

void OnTiming(int index, bool expired) {
  ++g_step;
  Timing& timing = TimingAt(index);
  LUMETH_FUZZ_TRACE("handler: timing %d %s\n", index, expired ? "expired" : "cancelled");
  CHECK(timing.runs == 0);  // exactly once
  CHECK(timing.state == State::kPending || timing.state == State::kClaimed);
  const int f = timing.factory;
  CHECK(Alive(f));  // nothing runs once its factory is gone
  CHECK(!g_stack.empty());
  Context& context = g_stack.back();
  switch (context.where) {
    case Where::kAdvance:
      ExpectNext(f, Due::kTiming, index, expired);
      if (expired) {
        const std::int64_t now =
            Count((timing.line == Line::kSteady ? g_factories[f].factory->Clock()
                                                : g_factories[f].factory->WallClock())
                      ->Now());
        CHECK(now >= timing.deadline);  // never before its deadline
      } else {
        CHECK(timing.state == State::kClaimed);
      }
      break;
    case Where::kCancel:
      ++g_factories[f].runs;
      CHECK(!expired);
      CHECK(g_factories[f].delivery == CancelDelivery::Immediate);
      CHECK(context.expect == index);
      CHECK(!context.seen);
      context.seen = true;
      CheckClocks(f);
      break;
    case Where::kCancelAll:
    case Where::kDestroy: {
      ++g_factories[f].runs;
      CHECK(!expired);
      CHECK(g_factories[f].delivery == CancelDelivery::Immediate);
      CHECK(context.timer == timing.timer);
      int first = -1;
      for (const int candidate : context.order) {
        if (TimingAt(candidate).state == State::kPending) {
          first = candidate;
          break;
        }
      }
      CHECK(first == index);
      CheckClocks(f);
      break;
    }
    default:
      LumethFuzz::Fail("manual_timer_fuzzer", g_step, __LINE__,
                       "a handler ran inside a call that runs none");
  }
  TimingAt(index).state = State::kFinished;
  TimingAt(index).runs = 1;
  Release(TimingAt(index).object);
  RunHandlerAction(f, TimingAt(index).timer);
}

void OnFire(int uid) {
  ++g_step;
  LUMETH_FUZZ_TRACE("fire: one-shot %d\n", uid);
  int i = 0;
  while (i < kOneShots && g_oneshots[i].uid != uid) ++i;
  CHECK(i < kOneShots);  // not after its OneShotTimer is gone
  OneShotSlot& slot = g_oneshots[i];
  CHECK(slot.timer != nullptr);
  CHECK(slot.running);
  const int f = slot.factory;
  ExpectNext(f, Due::kOneShot, i, true);
  // At its newest deadline, never before.
  CHECK(!slot.moved);
  CHECK(slot.queued == slot.deadline);
  CHECK(g_factories[f].steady >= slot.deadline);
  slot.running = false;
  if (!slot.shared) {
    RunHandlerAction(f, -1);
    return;
  }
  try {
    RunHandlerAction(f, -1);
  } catch (const HandlerError&) {
    WakeThrew(f);
    throw;
  }
}

// The deadline after `due` at a fixed rate, the first strictly after `now`
// where `now` has passed it, held at the end of the range.
std::int64_t NextTick(std::int64_t due, std::int64_t now, std::int64_t period) {
  const std::int64_t next = SaturatingAdd(due, period);
  if (next > now || next == kMax) return next;
  // now >= due + period, both in range: (now - due) fits unsigned.
  const std::uint64_t behind = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(due);
  const std::uint64_t periods = behind / static_cast<std::uint64_t>(period) + 1;
  const std::uint64_t room = static_cast<std::uint64_t>(kMax) - static_cast<std::uint64_t>(due);
  if (periods > room / static_cast<std::uint64_t>(period)) return kMax;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(due) +
                                   periods * static_cast<std::uint64_t>(period));
}

void RepeatingOp(int i, int forced);

void OnTick(int uid, const Lumeth::Time::Scheduling::Tick* told) {
  ++g_step;
  LUMETH_FUZZ_TRACE("tick: repeating %d\n", uid);
  int i = 0;
  while (i < kRepeatings && g_repeatings[i].uid != uid) ++i;
  CHECK(i < kRepeatings);  // not after its RepeatingTimer is gone
  RepeatingSlot& slot = g_repeatings[i];
  CHECK(slot.timer != nullptr);
  CHECK(slot.running);
  const int f = slot.factory;
  ExpectNext(f, Due::kRepeating, i, true);
  const std::int64_t now = g_factories[f].steady;
  CHECK(now >= slot.next);
  if (told != nullptr) {
    // Told its deadline, and the deadlines a late tick leaves behind.
    CHECK(Count(told->scheduled) == slot.next);
    const std::uint64_t behind =
        static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(slot.next);
    const std::uint64_t skipped =
        slot.fixed_delay ? 0 : behind / static_cast<std::uint64_t>(slot.period);
    CHECK(told->skipped == skipped);
  }
  if (slot.fixed_delay) {
    slot.in_tick = true;  // the next timing is started after the tick
    // At the top of the range no deadline is a period later: the timer
    // stops as the tick begins, as a fixed rate does.
    if (slot.next == kMax) slot.running = false;
  } else if (slot.next == kMax) {
    // No later deadline: the timer stops.
    slot.running = false;
  } else {
    // The next timing was started (queued) before the tick.
    slot.next = NextTick(slot.next, now, slot.period);
    slot.seq = g_seq++;
    slot.taken = false;
  }
  const std::uint64_t generation = slot.generation;
  // A fixed delay counts from the end of the tick, thrown or returned,
  // unless the tick started or stopped its timer.
  const auto rearm = [i, generation] {
    RepeatingSlot& after = g_repeatings[i];
    if (!after.timer || !after.fixed_delay || after.generation != generation) return;
    after.in_tick = false;
    if (g_factories[after.factory].steady == kMax) {
      after.running = false;  // no deadline a period later
      return;
    }
    after.next = SaturatingAdd(g_factories[after.factory].steady, after.period);
    after.seq = g_seq++;
    after.taken = false;
    // Outside a wake of its queue (a tick of its own timer never is) the
    // queue follows; in one, the wake does as it ends.
    QueueChanged(after);
  };
  if (++g_ticks > kMostTicks) {
    // An Advance over much of the range would tick for ever: the tick
    // stops its timer.
    RepeatingOp(i, 1);
    return;
  }
  const bool shared = slot.shared;
  try {
    RunHandlerAction(f, -1);
  } catch (const HandlerError&) {
    rearm();
    if (shared) WakeThrew(f);
    throw;
  }
  rearm();
}

// --- Operations -------------------------------------------------------------

void CreateFactory(int f) {
  FactorySlot& slot = g_factories[f];
  std::int64_t start = 0;
  switch (g_in.Pick(6)) {
    case 0:
      start = 0;
      break;
    case 1:
      start = -10'000'000;
      break;
    case 2:
      start = kMax - g_in.Byte();
      break;
    case 3:
      start = kMin + g_in.Byte();
      break;
    case 4:
      start = static_cast<std::int64_t>(g_in.Bits(4)) * 1'000;
      break;
    default:
      start = g_in.Signed64();
  }
  slot.delivery = g_in.Pick(2) == 0 ? CancelDelivery::Immediate : CancelDelivery::Deferred;
  if (g_in.Pick(4) == 0) {
    // The clocks read differently from the start.
    const std::int64_t wall = LumethFuzz::PickMoment(g_in, start);
    slot.factory = std::make_unique<ManualTimerFactory>(At(start), At(wall), slot.delivery);
    slot.wall = wall;
  } else {
    slot.factory = std::make_unique<ManualTimerFactory>(At(start), slot.delivery);
    slot.wall = start;
  }
  slot.steady = start;
  slot.deferred.clear();
  slot.runs = 0;
  slot.shared.emplace(*slot.factory);
  g_queues[f] = QueueModel{};
  CheckClocks(f);
}

void CreateTimer(int s, int f) {
  TimerSlot& slot = g_timers[s];
  const int kind = g_in.Pick(6);
  if (slot.uid >= 0 || !Alive(f)) return;
  ManualTimerFactory& factory = *g_factories[f].factory;
  Scope scope(Context{Where::kCall});
  std::shared_ptr<IDeadlineTimer> deadline;
  std::shared_ptr<IDurationTimer> duration;
  switch (kind) {
    case 0:
      deadline = factory.CreateDeadlineTimer(factory.Clock());
      slot.line = Line::kSteady;
      break;
    case 1:
      deadline = factory.CreateSteadyDeadlineTimer();
      slot.line = Line::kSteady;
      break;
    case 2:
      deadline = factory.CreateDeadlineTimer(factory.WallClock());
      slot.line = Line::kWall;
      break;
    case 3:
      deadline = factory.CreateSystemDeadlineTimer();
      slot.line = Line::kWall;
      break;
    case 4:
      duration = factory.CreateDurationTimer();
      slot.line = Line::kSteady;
      break;
    default: {
      // Another factory's clock, or none, is refused.
      const int other = 1 - f;
      std::shared_ptr<Lumeth::Time::IClock> clock;
      if (Alive(other)) clock = g_factories[other].factory->Clock();
      bool refused = false;
      try {
        factory.CreateDeadlineTimer(clock);
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      CHECK(refused);
      return;
    }
  }
  CHECK(deadline || duration);
  slot.deadline = deadline.get();
  slot.duration = duration.get();
  if (deadline) {
    slot.raw = deadline.get();
    slot.timer = std::move(deadline);
  } else {
    slot.raw = duration.get();
    slot.timer = std::move(duration);
  }
  slot.uid = g_uid++;
  slot.factory = f;
  slot.orphan = false;
  slot.destroying = false;
  slot.last = nullptr;
  slot.owned = g_in.Pick(4) == 0;
}

// Whether a handler (or the harness) may destroy the timer `uid` now: no
// call on it is in progress, or the one in progress is its own Cancel or
// CancelAll running this very handler of it.
bool MayDestroy(int uid) {
  if (!InCallOn(uid)) return true;
  if (g_stack.size() < 2) return false;
  const Context& handler = g_stack.back();
  const Context& call = g_stack[g_stack.size() - 2];
  if (handler.where != Where::kHandler || handler.timer != uid) return false;
  if (call.timer != uid || (call.where != Where::kCancel && call.where != Where::kCancelAll)) {
    return false;
  }
  // Only the innermost call may be on it.
  int calls = 0;
  for (const Context& context : g_stack) {
    if (context.where != Where::kHandler && context.timer == uid) ++calls;
  }
  return calls == 1;
}

void DestroyTimer(int s) {
  TimerSlot& slot = g_timers[s];
  if (!slot.timer || !MayDestroy(slot.uid)) return;
  if (slot.owned) {
    LUMETH_FUZZ_TRACE("detach: timer %d\n", slot.uid);
    {
      Scope scope(Context{Where::kCall});
      slot.timer.reset();
    }
    slot = TimerSlot{};
    return;
  }
  const int uid = slot.uid;
  const int f = slot.factory;
  Context context{Where::kDestroy};
  context.factory = f;
  context.timer = uid;
  if (!slot.orphan) {
    std::vector<int> pending = PendingOf(uid);
    if (g_factories[f].delivery == CancelDelivery::Deferred) {
      for (const int index : pending) {
        TimingAt(index).state = State::kClaimed;
        g_factories[f].deferred.push_back(Claim{index, TimingAt(index).seq});
      }
    } else {
      context.order = std::move(pending);
    }
  }
  std::shared_ptr<ITimer> holder = std::move(slot.timer);
  slot.destroying = true;
  {
    Scope scope(std::move(context));
    holder.reset();
    for (const int index : scope.get().order) CHECK(TimingAt(index).state == State::kFinished);
  }
  // What its handlers started on it meanwhile is dropped without running.
  for (const int index : PendingOf(uid)) {
    TimingAt(index).state = State::kDropped;
    Release(TimingAt(index).object);
  }
  slot = TimerSlot{};
}

TimerId* NeverIssued() {
  switch (g_in.Pick(4)) {
    case 0:
      return nullptr;
    case 1:
      return reinterpret_cast<TimerId*>(~std::uintptr_t{0} - g_in.Byte());
    case 2:
      return reinterpret_cast<TimerId*>((std::uintptr_t{1} << 62) + g_in.Bits(2));
    default:
      return reinterpret_cast<TimerId*>(std::uintptr_t{1} << 63);
  }
}

void StartTiming(TimerSlot& slot) {
  if (slot.uid < 0 || slot.raw == nullptr) return;
  const int f = slot.factory;
  const bool span = slot.duration != nullptr;
  const std::int64_t time =
      span ? LumethFuzz::PickSpan(g_in) : LumethFuzz::PickMoment(g_in, ModelNow(f, slot.line));
  if (g_timings.size() >= kMostTimings) return;
  Timing timing{};
  timing.factory = f;
  timing.timer = slot.uid;
  timing.line = slot.line;
  timing.deadline = span ? SaturatingAdd(g_factories[f].steady, time) : time;
  timing.seq = g_seq++;
  timing.object = NewObject();
  const int index = static_cast<int>(g_timings.size());
  g_timings.push_back(timing);
  TimerId* id = nullptr;
  {
    Scope scope(Context{Where::kCall});
    const LumethFuzz::Token token(g_lives, timing.object);
    std::shared_ptr<ITimer> keep = slot.owned ? slot.timer : nullptr;
    auto expired = [index, token, keep] { OnTiming(index, true); };
    auto cancelled = [index, token, keep] { OnTiming(index, false); };
    keep.reset();
    id = span ? slot.duration->Start(Duration(time), std::move(expired), std::move(cancelled))
              : slot.deadline->Start(At(time), std::move(expired), std::move(cancelled));
  }
  LUMETH_FUZZ_TRACE("start: timing %d on timer %d (factory %d, line %d), deadline %lld\n", index,
                    slot.uid, f, static_cast<int>(slot.line),
                    static_cast<long long>(TimingAt(index).deadline));
  CHECK(id != nullptr);
  CHECK(g_ids.count(id) == 0);  // unique
  g_ids[id] = index;
  TimingAt(index).id = id;
  slot.last = id;
  if (slot.orphan) {
    // Its factory is gone: the callbacks were destroyed unrun.
    CHECK(g_lives[timing.object] == 0);
    TimingAt(index).state = State::kDropped;
    Release(timing.object);
  }
}

TimerId* PickId(const TimerSlot& slot) {
  switch (g_in.Pick(4)) {
    case 0:
      return slot.last;
    case 1:
      return NeverIssued();
    default:
      if (g_timings.empty()) return nullptr;
      return g_timings[g_in.Bits(2) % g_timings.size()].id;
  }
}

void CancelOne(TimerSlot& slot) {
  if (!slot.timer || InCallOn(slot.uid)) return;
  TimerId* id = PickId(slot);
  const auto found = g_ids.find(id);
  const int index = found == g_ids.end() ? -1 : found->second;
  const bool expect = index >= 0 && TimingAt(index).timer == slot.uid &&
                      TimingAt(index).state == State::kPending;
  const int f = slot.factory;
  const bool deferred = !slot.orphan && g_factories[f].delivery == CancelDelivery::Deferred;
  if (expect && deferred) {
    TimingAt(index).state = State::kClaimed;
    g_factories[f].deferred.push_back(Claim{index, TimingAt(index).seq});
  }
  Context context{Where::kCancel};
  context.factory = f;
  context.timer = slot.uid;
  context.expect = expect ? index : -1;
  ITimer* timer = slot.raw;
  bool result = false;
  bool threw = false;
  {
    Scope scope(std::move(context));
    try {
      result = timer->Cancel(id);  // its handler may destroy the timer
    } catch (const HandlerError&) {
      threw = true;
    }
    CHECK(scope.get().seen == (expect && !deferred));
  }
  if (!threw) CHECK(result == expect);
  if (threw) CHECK(expect && !deferred);
  if (expect) CHECK(TimingAt(index).state == (deferred ? State::kClaimed : State::kFinished));
}

void CancelAll(TimerSlot& slot) {
  if (!slot.timer || InCallOn(slot.uid)) return;
  const int f = slot.factory;
  Context context{Where::kCancelAll};
  context.factory = f;
  context.timer = slot.uid;
  if (!slot.orphan) {
    std::vector<int> pending = PendingOf(slot.uid);
    if (g_factories[f].delivery == CancelDelivery::Deferred) {
      for (const int index : pending) {
        TimingAt(index).state = State::kClaimed;
        g_factories[f].deferred.push_back(Claim{index, TimingAt(index).seq});
      }
    } else {
      context.order = std::move(pending);
    }
  }
  ITimer* timer = slot.raw;
  bool threw = false;
  Scope scope(std::move(context));
  try {
    timer->CancelAll();
  } catch (const HandlerError&) {
    threw = true;
  }
  if (!threw) {
    for (const int index : scope.get().order) CHECK(TimingAt(index).state == State::kFinished);
  }
}

// Whether a handler of factory `f` runs further out on the stack.
bool InHandlerOf(int f) {
  for (const Context& context : g_stack) {
    if (context.where == Where::kHandler && context.factory == f) return true;
  }
  return false;
}

// Advance, AdvanceToNext or AdvanceUntilIdle, from the top or from a
// handler (of another factory: from one of its own, and from one of
// another run inside one of its own, it is refused).
void Advance(int f) {
  if (!Alive(f)) return;
  const int kind = g_in.Pick(3);
  const std::int64_t by = kind == 1           ? 0
                          : g_in.Pick(4) == 0 ? LumethFuzz::PickSpan(g_in)
                                              : g_in.Byte();
  ManualTimerFactory* factory = g_factories[f].factory.get();
  const auto call = [factory, kind, by]() -> std::size_t {
    switch (kind) {
      case 0:
        factory->Advance(Duration(by));
        return 0;
      case 1:
        return factory->AdvanceToNext() ? 1 : 0;
      default:
        return factory->AdvanceUntilIdle(Duration(by));
    }
  };
  // AdvanceToNext with nothing it can reach: no cancellation waiting, and
  // no timing due before the end of the range.
  const auto nothing_next = [f] {
    const Due due = NextDue(f);
    return g_factories[f].deferred.empty() &&
           (due.kind == Due::kNone || due.left > Span{kMax} - g_factories[f].steady);
  };
  if (InHandlerOf(f) || by < 0 || (kind == 1 && nothing_next())) {
    // Refused, or nothing to do: changes nothing.
    bool refused = false;
    std::size_t result = 0;
    {
      Scope scope(Context{Where::kCall});
      try {
        result = call();
      } catch (const std::logic_error& error) {
        refused = true;
        const bool invalid = dynamic_cast<const std::invalid_argument*>(&error) != nullptr;
        CHECK(invalid == (!InHandlerOf(f) && by < 0));
      }
    }
    CHECK(refused == (InHandlerOf(f) || by < 0));
    if (!refused) CHECK(result == 0);
    CheckClocks(f);
    return;
  }
  FactorySlot& slot = g_factories[f];
  LUMETH_FUZZ_TRACE("advance %d: factory %d by %lld, steady %lld, wall %lld\n", kind, f,
                    static_cast<long long>(by), static_cast<long long>(slot.steady),
                    static_cast<long long>(slot.wall));
  Context context{Where::kAdvance};
  context.factory = f;
  context.moment = slot.steady;
  context.first_new = g_seq;
  if (kind == 1) {
    const Due due = NextDue(f);
    // Only cancellations to run: where time is.
    context.target = due.kind == Due::kNone || due.left > Span{kMax} - slot.steady
                         ? slot.steady
                         : At(slot.steady, due.left);
  } else {
    context.target = SaturatingAdd(slot.steady, by);
  }
  const std::size_t runs_before = slot.runs;
  std::size_t result = 0;
  int threw = 0;
  Scope scope(std::move(context));
  try {
    result = call();
  } catch (const HandlerError&) {
    threw = 1;
  } catch (const std::runtime_error&) {
    threw = 2;
  }
  if (!Alive(f)) {
    CHECK(threw == 0);
    return;  // a handler destroyed the factory: nothing more ran
  }
  if (threw == 2) ExpectLimit(f, scope.get());
  if (threw != 0) {
    // The clocks stay at the moment of the last handler run.
    CheckClocks(f);
    return;
  }
  CHECK(RunUnseen(f, scope.get()));
  CHECK(slot.deferred.empty());
  if (kind != 2 || ModelPending(f) != 0) {
    const Due due = NextDue(f);
    CHECK(due.kind == Due::kNone || due.left > Span{scope.get().target} - slot.steady);
    MoveTo(f, scope.get().target);
  }
  CheckClocks(f);
  if (kind == 1) CHECK(result == 1);
  if (kind == 2) CHECK(result == slot.runs - runs_before);
}

void SetWallClock(int f) {
  if (!Alive(f)) return;
  const std::int64_t time = LumethFuzz::PickMoment(g_in, g_factories[f].wall);
  {
    Scope scope(Context{Where::kCall});
    g_factories[f].factory->SetWallClock(At(time));
  }
  g_factories[f].wall = time;
  CheckClocks(f);
}

// The clocks' own Set and Advance, which fire nothing.
void MoveClockDirectly(int f) {
  if (!Alive(f)) return;
  FactorySlot& slot = g_factories[f];
  Scope scope(Context{Where::kCall});
  switch (g_in.Pick(3)) {
    case 0: {
      const std::int64_t time = LumethFuzz::PickMoment(g_in, slot.steady);
      bool refused = false;
      try {
        slot.factory->Clock()->Set(At(time));
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      CHECK(refused == (time < slot.steady));  // the steady clock never goes back
      if (!refused) slot.steady = time;
      break;
    }
    default: {
      const bool steady = g_in.Pick(2) == 0;
      std::int64_t& now = steady ? slot.steady : slot.wall;
      const std::int64_t by = LumethFuzz::PickSpan(g_in);
      const auto clock = steady ? slot.factory->Clock() : slot.factory->WallClock();
      int outcome = 0;
      try {
        clock->Advance(Duration(by));
      } catch (const std::invalid_argument&) {
        outcome = 1;
      } catch (const std::overflow_error&) {
        outcome = 2;
      }
      CHECK(outcome == (by < 0 ? 1 : now > kMax - by ? 2 : 0));
      if (outcome == 0) now += by;
      break;
    }
  }
  CheckClocks(f);
}

// A OneShotTimer or RepeatingTimer cancels its pending timing (started at
// `seq`): its handler, which does nothing, runs at once or waits for
// delivery.
void InternalCancel(int f, bool orphan, bool running, std::uint64_t seq) {
  if (orphan || !running) return;
  FactorySlot& slot = g_factories[f];
  if (slot.delivery == CancelDelivery::Deferred) {
    slot.deferred.push_back(Claim{-1, seq});
  } else {
    ++slot.runs;
  }
}

// A OneShotTimer or RepeatingTimer on factory `f`: every other one on the
// factory's SharedTimer (by its uid, so that no input is read), the rest
// with a timer of their own.
bool OnShared() { return (g_uid & 1) != 0; }
template <typename Timer>
std::unique_ptr<Timer> MakeScheduling(int f) {
  FactorySlot& slot = g_factories[f];
  return OnShared() ? std::make_unique<Timer>(*slot.shared)
                    : std::make_unique<Timer>(*slot.factory);
}

// The timing a OneShotTimer or RepeatingTimer had pending is replaced or
// gone: on a timer of its own cancelled in the factory, on a SharedTimer
// taken out of its queue (or queued again: `requeued`), whose timing in
// the factory follows.
template <typename Slot>
void TimingReplaced(Slot& slot, bool pending, bool requeued) {
  if (!slot.shared) {
    InternalCancel(slot.factory, slot.orphan, pending, slot.seq);
    return;
  }
  slot.taken = false;
  (void)requeued;
}

// Destroys a OneShotTimer or RepeatingTimer, from inside its own callback
// too, whose timing was `pending`: it is gone, and the callback released.
template <typename Slot>
void DestroyScheduling(Slot& slot, bool pending) {
  TimingReplaced(slot, pending, false);
  auto holder = std::move(slot.timer);
  {
    Scope scope(Context{Where::kCall});
    holder.reset();
  }
  Release(slot.object);
  const bool shared = slot.shared, orphan = slot.orphan;
  const int f = slot.factory;
  slot = Slot{};
  QueueChanged(shared, orphan, f);
}


void OneShotOp(int i) {
  OneShotSlot& slot = g_oneshots[i];
  const int op = g_in.Pick(7);
  if (!slot.timer) {
    const int f = g_in.Pick(kFactories);
    if (!Alive(f) || slot.uid >= 0) return;  // a destruction in progress
    Scope scope(Context{Where::kCall});
    slot.shared = OnShared();
    slot.timer = MakeScheduling<OneShotTimer>(f);
    slot.uid = g_uid++;
    slot.factory = f;
    slot.orphan = false;
    slot.taken = false;
    return;
  }
  FactorySlot& factory = g_factories[slot.factory];
  LUMETH_FUZZ_TRACE("one-shot %d: op %d (factory %d, steady %lld, deadline %lld)\n", slot.uid,
                    op, slot.factory, static_cast<long long>(factory.steady),
                    static_cast<long long>(slot.deadline));
  switch (op) {
    case 0: {  // Start
      if (slot.orphan) return;
      const std::int64_t delay = LumethFuzz::PickSpan(g_in);
      const int object = NewObject();
      {
        Scope scope(Context{Where::kCall});
        const LumethFuzz::Token token(g_lives, object);
        slot.timer->Start(Duration(delay), [uid = slot.uid, token] { OnFire(uid); });
      }
      TimingReplaced(slot, slot.running, true);
      Release(slot.object);
      slot.object = object;
      slot.running = true;
      slot.has_callback = true;
      slot.delay = delay;
      slot.deadline = SaturatingAdd(factory.steady, delay);
      slot.queued = slot.deadline;
      slot.moved = false;
      slot.seq = g_seq++;
      QueueChanged(slot);
      return;
    }
    case 1:    // Restart
    case 4: {  // Restart with a new delay, kept for the next ones
      if (slot.orphan) return;
      const std::int64_t delay = op == 4 ? LumethFuzz::PickSpan(g_in) : slot.delay;
      {
        Scope scope(Context{Where::kCall});
        if (op == 4) {
          slot.timer->Restart(Duration(delay));
        } else {
          slot.timer->Restart();
        }
      }
      if (!slot.has_callback) return;
      slot.delay = delay;
      const std::int64_t deadline = SaturatingAdd(factory.steady, slot.delay);
      if (slot.running && Movable(slot.deadline) && Movable(deadline) &&
          deadline >= slot.deadline) {
        // Moves the pending timing's deadline: nothing cancelled or started.
        slot.deadline = deadline;
        slot.moved = true;
        return;
      }
      TimingReplaced(slot, slot.running, true);
      slot.running = true;
      slot.deadline = deadline;
      slot.queued = deadline;
      slot.moved = false;
      slot.seq = g_seq++;
      QueueChanged(slot);
      return;
    }
    case 2:  // Stop
    {
      Scope scope(Context{Where::kCall});
      slot.timer->Stop();
    }
      TimingReplaced(slot, slot.running, false);
      Release(slot.object);
      slot.running = false;
      slot.has_callback = false;
      QueueChanged(slot);
      return;
    case 3:  // destroy, from inside its own `fire` too
      DestroyScheduling(slot, slot.running);
      return;
    default: {
      const bool pending = slot.running && !slot.orphan;
      CHECK(slot.timer->IsRunning() == pending);
      CHECK(slot.timer->Deadline().time_since_epoch().count() ==
            (pending ? slot.deadline : kMax));
      // What remains: to the deadline from the model's now, none once due,
      // Duration::max() for none, a saturated deadline and beyond the range.
      std::int64_t remaining = kMax;
      if (pending && slot.deadline != kMax) {
        if (slot.deadline <= factory.steady) {
          remaining = 0;
        } else if (factory.steady >= 0 || slot.deadline <= kMax + factory.steady) {
          remaining = slot.deadline - factory.steady;
        }
      }
      CHECK(slot.timer->Remaining().count() == remaining);
      return;
    }
  }
}

void RepeatingOp(int i, int forced = -1) {
  RepeatingSlot& slot = g_repeatings[i];
  const int op = forced >= 0 ? forced : g_in.Pick(4);
  if (!slot.timer) {
    const int f = g_in.Pick(kFactories);
    if (!Alive(f) || slot.uid >= 0) return;
    Scope scope(Context{Where::kCall});
    slot.shared = OnShared();
    slot.timer = MakeScheduling<RepeatingTimer>(f);
    slot.uid = g_uid++;
    slot.factory = f;
    slot.orphan = false;
    slot.taken = false;
    return;
  }
  FactorySlot& factory = g_factories[slot.factory];
  LUMETH_FUZZ_TRACE(
      "repeating %d: op %d (factory %d, steady %lld, next %lld, period %lld%s%s)\n", slot.uid,
      op, slot.factory, static_cast<long long>(factory.steady),
      static_cast<long long>(slot.next), static_cast<long long>(slot.period),
      slot.fixed_delay ? ", fixed delay" : "", slot.running ? ", running" : "");
  switch (op) {
    case 0: {  // Start
      if (slot.orphan) return;
      const std::int64_t period = g_in.Pick(3) == 0 ? LumethFuzz::PickSpan(g_in) : g_in.Byte();
      // Start(period, tick), or with options: a first delay, a fixed delay.
      const int form = g_in.Pick(3);
      Lumeth::Time::Scheduling::RepeatOptions options;
      options.period = Duration(period);
      if (form != 0 && g_in.Pick(2) == 0) {
        options.first = Duration(g_in.Pick(4) == 0 ? LumethFuzz::PickSpan(g_in) : g_in.Byte());
      }
      if (form == 2) options.mode = Lumeth::Time::Scheduling::Repeat::FixedDelay;
      const int object = NewObject();
      bool refused = false;
      {
        Scope scope(Context{Where::kCall});
        const LumethFuzz::Token token(g_lives, object);
        try {
          if (form == 0) {
            slot.timer->Start(Duration(period),
                              [uid = slot.uid, token] { OnTick(uid, nullptr); });
          } else {
            slot.timer->Start(
                options, [uid = slot.uid, token](const Lumeth::Time::Scheduling::Tick& tick) {
                  OnTick(uid, &tick);
                });
          }
        } catch (const std::invalid_argument&) {
          refused = true;
        }
      }
      CHECK(refused == (period <= 0 || (options.first && *options.first < Duration::zero())));
      Release(object);
      if (refused) return;
      TimingReplaced(slot, Armed(slot), true);
      Release(slot.object);
      g_released[static_cast<std::size_t>(object)] = false;
      slot.object = object;
      slot.running = true;
      slot.period = period;
      slot.fixed_delay = form == 2;
      slot.next = SaturatingAdd(factory.steady, options.first ? options.first->count() : period);
      slot.seq = g_seq++;
      slot.generation = ++g_generations;
      slot.in_tick = false;
      QueueChanged(slot);
      return;
    }
    case 1:  // Stop
    {
      Scope scope(Context{Where::kCall});
      slot.timer->Stop();
    }
      TimingReplaced(slot, Armed(slot), false);
      Release(slot.object);
      slot.running = false;
      slot.generation = ++g_generations;
      slot.in_tick = false;
      QueueChanged(slot);
      return;
    case 2:  // destroy, from inside its own tick too
      DestroyScheduling(slot, Armed(slot));
      return;
    default:
      CHECK(slot.timer->IsRunning() == (slot.running && !slot.orphan));
      return;
  }
}

// Whether a handler may destroy factory `f` now: none of its calls is in
// progress, or the one in progress is an Advance running this very handler.
bool MayDestroyFactory(int f) {
  if (!Alive(f)) return false;
  std::size_t mentions = 0;
  for (const Context& context : g_stack) {
    if (context.factory == f) ++mentions;
  }
  if (mentions == 0) return true;
  if (mentions != 2 || g_stack.size() < 2) return false;
  const Context& handler = g_stack.back();
  const Context& call = g_stack[g_stack.size() - 2];
  return handler.where == Where::kHandler && handler.factory == f &&
         call.where == Where::kAdvance && call.factory == f;
}

// Destroying a factory destroys what is pending on it without running it,
// as destroying an io_context does; its timers stay usable as objects.
void DestroyFactory(int f) {
  if (!Alive(f)) return;
  for (Timing& timing : g_timings) {
    if (timing.factory == f &&
        (timing.state == State::kPending || timing.state == State::kClaimed)) {
      timing.state = State::kDropped;
      Release(timing.object);
    }
  }
  for (TimerSlot& slot : g_timers) {
    if (slot.uid >= 0 && slot.factory == f) slot.orphan = true;
  }
  for (OneShotSlot& slot : g_oneshots) {
    if (slot.timer && slot.factory == f) slot.orphan = true;
  }
  for (RepeatingSlot& slot : g_repeatings) {
    if (slot.timer && slot.factory == f) slot.orphan = true;
  }
  std::unique_ptr<ManualTimerFactory> holder = std::move(g_factories[f].factory);
  Context context{Where::kDestroyFactory};
  context.factory = f;
  Scope scope(std::move(context));
  holder.reset();
  g_factories[f].deferred.clear();
  g_factories[f].shared.reset();
  g_queues[f] = QueueModel{};
}

// The model's count of what the factory has pending.
std::size_t ModelPending(int f) {
  std::size_t pending = 0;
  for (const Timing& timing : g_timings) {
    if (timing.factory == f &&
        (timing.state == State::kPending || timing.state == State::kClaimed)) {
      ++pending;
    }
  }
  for (const Claim& entry : g_factories[f].deferred) {
    if (entry.index < 0) ++pending;
  }
  for (const OneShotSlot& slot : g_oneshots) {
    if (slot.timer && !slot.orphan && !slot.shared && slot.factory == f && slot.running)
      ++pending;
  }
  for (const RepeatingSlot& slot : g_repeatings) {
    if (slot.timer && !slot.orphan && !slot.shared && slot.factory == f && Armed(slot))
      ++pending;
  }
  if (g_queues[f].armed) ++pending;
  return pending;
}

// Between top-level operations: the clocks, what is pending, and that what
// can no longer run has been released.
void Verify() {
  for (int f = 0; f < kFactories; ++f) {
    if (!Alive(f)) continue;
    CheckClocks(f);
    CHECK(g_factories[f].factory->Pending() == ModelPending(f));
  }
  for (const Timing& timing : g_timings) {
    const bool open = timing.state == State::kPending || timing.state == State::kClaimed;
    CHECK(open == (g_lives[timing.object] > 0));
  }
  for (std::size_t object = 0; object < g_lives.size(); ++object) {
    if (g_released[object]) CHECK(g_lives[static_cast<int>(object)] == 0);
  }
  // A timer whose factory is gone can never fire, and says so.
  for (const OneShotSlot& slot : g_oneshots) {
    if (slot.timer) CHECK(slot.timer->IsRunning() == (slot.running && !slot.orphan));
  }
  for (const RepeatingSlot& slot : g_repeatings) {
    if (slot.timer) CHECK(slot.timer->IsRunning() == (slot.running && !slot.orphan));
  }
}

void Act(bool top) {
  if (!top && g_in.Byte() < 96) return;  // most handlers do nothing more
  const int op = g_in.Pick(top ? 14 : 12);
  switch (op) {
    case 0:
      CreateTimer(g_in.Pick(kTimers), g_in.Pick(kFactories));
      return;
    case 1:
      DestroyTimer(g_in.Pick(kTimers));
      return;
    case 2:
    case 3: {
      // A handler starts again on its own timer (being destroyed too).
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
      Advance(g_in.Pick(kFactories));
      return;
    case 7:
      SetWallClock(g_in.Pick(kFactories));
      return;
    case 8:
      OneShotOp(g_in.Pick(kOneShots));
      return;
    case 9:
      RepeatingOp(g_in.Pick(kRepeatings));
      return;
    case 10:
      if (!top) {
        // Destroys its own timer.
        TimerSlot* slot = TimerByUid(g_stack.back().timer);
        if (slot != nullptr) DestroyTimer(static_cast<int>(slot - g_timers));
      } else {
        DestroyTimer(g_in.Pick(kTimers));
      }
      return;
    case 11:
      if (!top) {
        // Throws, except where an exception would leave a destructor.
        const Where call = g_stack[g_stack.size() - 2].where;
        if (call != Where::kDestroy && call != Where::kDestroyFactory) throw HandlerError{};
      }
      return;
    case 12:
      if (top) {
        MoveClockDirectly(g_in.Pick(kFactories));
      } else {
        const int f = g_in.Pick(kFactories);
        if (MayDestroyFactory(f)) DestroyFactory(f);
      }
      return;
    default: {
      const int f = g_in.Pick(kFactories);
      if (Alive(f)) {
        DestroyFactory(f);
      } else {
        CreateFactory(f);
      }
      return;
    }
  }
}

// Ends the input in an order it chooses, then checks that every timing
// finished once or was dropped, and that nothing of any handler is left.
void TearDown() {
  const int order = g_in.Pick(3);
  const auto timers = [] {
    for (int s = 0; s < kTimers; ++s) DestroyTimer(s);
  };
  const auto scheduling = [] {
    for (OneShotSlot& slot : g_oneshots) {
      if (!slot.timer) continue;
      TimingReplaced(slot, slot.running, false);
      slot.timer.reset();
      Release(slot.object);
      const bool shared = slot.shared, orphan = slot.orphan;
      const int f = slot.factory;
      slot = OneShotSlot{};
      QueueChanged(shared, orphan, f);
    }
    for (RepeatingSlot& slot : g_repeatings) {
      if (!slot.timer) continue;
      TimingReplaced(slot, Armed(slot), false);
      slot.timer.reset();
      Release(slot.object);
      const bool shared = slot.shared, orphan = slot.orphan;
      const int f = slot.factory;
      slot = RepeatingSlot{};
      QueueChanged(shared, orphan, f);
    }
  };
  const auto deliver = [] {
    for (int f = 0; f < kFactories; ++f) {
      if (!Alive(f)) continue;
      Context context{Where::kAdvance};
      context.factory = f;
      context.target = g_factories[f].steady;
      context.moment = g_factories[f].steady;
      context.first_new = g_seq;
      Scope scope(std::move(context));
      g_factories[f].factory->Advance(Duration::zero());
      CHECK(RunUnseen(f, scope.get()));
      CHECK(g_factories[f].deferred.empty());
    }
  };
  const auto factories = [] {
    for (int f = 0; f < kFactories; ++f) DestroyFactory(f);
  };
  switch (order) {
    case 0:
      timers();
      scheduling();
      deliver();
      factories();
      break;
    case 1:
      factories();
      scheduling();
      timers();
      break;
    default:
      scheduling();
      factories();
      timers();
      break;
  }
  for (const Timing& timing : g_timings) {
    CHECK(timing.state == State::kFinished || timing.state == State::kDropped);
    CHECK(timing.runs == (timing.state == State::kFinished ? 1 : 0));
  }
  for (std::size_t object = 0; object < g_lives.size(); ++object) {
    CHECK(g_lives[static_cast<int>(object)] == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_in.Reset(data, size);
  g_step = 0;
  g_ticks = 0;
  for (int f = 0; f < kFactories; ++f) CreateFactory(f);
  while (!g_in.Empty()) {
    ++g_step;
    Act(true);
    CHECK(g_stack.empty());
    Verify();
  }
  TearDown();
  g_timings.clear();
  g_ids.clear();
  g_lives.Clear();
  g_released.clear();
  g_seq = 0;
  return 0;
}
