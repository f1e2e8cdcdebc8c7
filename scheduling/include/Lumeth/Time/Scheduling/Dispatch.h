// DispatchHook and DispatchTarget: where the callbacks of a timer made on a
// SharedTimer run, so that each connection's timers call back on that
// connection's strand while thousands of connections share one SharedTimer.

#ifndef LUMETH_TIME_SCHEDULING_DISPATCH_H_
#define LUMETH_TIME_SCHEDULING_DISPATCH_H_

#include <Lumeth/Time/Timer.h>

#include <functional>
#include <memory>

#include "Lumeth/Time/Scheduling/Export.h"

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
// one that posts to an Asio executor, such as a strand. A DispatchTarget
// (below) runs callbacks on an executor too, without the std::function
// allocated per timing and with one post for all its timings due at once.
using DispatchHook = std::function<void(Callback run)>;

struct DispatchRecord;

// One executor's share of the timings that fell due: a job that runs, on
// that executor, each of their callbacks in turn. A DispatchTarget's post
// function receives it and hands it to its executor, which calls it once
// (or destroys it unrun); nothing else makes one.
//
// - Calling it runs the callbacks of the timings handed to its target
//   until then, one after another, in the order they fell due (deadline,
//   then start order), each just after the check that its timing is still
//   its timer's current one: a Stop, Start or Restart made on the executor
//   before that callback began always wins, and a Stop or destructor
//   called elsewhere waits for a callback that has begun. Timings handed
//   over while it runs (from a wake on another thread) are left to the
//   next batch, which it posts as it ends, so that one batch never holds
//   its executor for ever.
// - A callback that throws ends the call with its exception; the callbacks
//   after it are posted again, as the next batch, before the exception
//   passes out (where that post fails, they are queued again in their
//   SharedTimers, due at once, as a failed post's are).
// - Destroyed unrun (its executor's io_context destroyed first), it tells
//   each of its timers that its timing is gone: the timer is no longer
//   running, as when its SharedTimer's loop is gone, and its state is
//   released.
// - Calls after the first do nothing; a moved-from one does nothing.
// - Threads: as any handler, one thread at a time calls, moves or destroys
//   it; its callbacks run on the thread that calls it.
class LUMETH_TIME_SCHEDULING_API DispatchBatch {
 public:
  DispatchBatch(DispatchBatch&& other) noexcept;
  DispatchBatch(const DispatchBatch&) = delete;
  DispatchBatch& operator=(const DispatchBatch&) = delete;
  DispatchBatch& operator=(DispatchBatch&&) = delete;
  ~DispatchBatch();

  // Runs the batch's callbacks (see above); once only.
  void operator()();

 private:
  friend struct DispatchRecord;
  explicit DispatchBatch(std::shared_ptr<DispatchRecord> record) noexcept;

  std::shared_ptr<DispatchRecord> m_record;
};

// An executor that the timers made on a SharedTimer name as where their
// callbacks run, made once per executor (a connection's strand) and copied
// to each of its timers: the timings of one target that fall due together
// are handed to it as one DispatchBatch, in one post, and nothing is
// allocated per timing (unlike a DispatchHook, whose std::function is
// allocated per timing). A timing's hop is an entry in the target's list
// (room kept once grown), written by the wake under the target's lock and
// taken by the batch under it (a few entries per lock), and its share of
// the batch's one post.
//
//   const auto on_strand = Lumeth::Time::Asio::PostTarget(connection_strand);
//   Lumeth::Time::Scheduling::OneShotTimer idle(timeouts, on_strand);
//
// - `post` is called with `executor` and a batch, on the thread of a
//   SharedTimer's wake (or of a batch, for the next one), with no lock of
//   the timers held, at most once per batch: it hands the batch to the
//   executor, to be called once there later (never before `post`
//   returns), or lets it go unrun where the executor can run nothing. It
//   may throw (std::bad_alloc): where it throws with the batch still in
//   hand, the batch's timings stay due (queued again in their SharedTimers,
//   due at once), the exception comes out where the post was made (the
//   wake, or the batch that posts the next), and the next wake hands them
//   over again (after the timings that fell due with them: they lose their
//   place among those).
// - While a batch is posted and not yet run to its end, timings of the
//   target that fall due join it rather than being posted again: at most
//   one batch of a target is posted at a time, so the callbacks of one
//   target never run at once, even on an executor run by several threads,
//   and keep their order. Callbacks of different targets may run at once.
// - Timers of several SharedTimers may share a target.
// - Copies share one target (its identity); the target, its executor and
//   `post`'s state live as long as a copy, a timer made with it, or a
//   posted batch. Thread-safe as a std::shared_ptr. Lumeth::Time::Asio::
//   PostTarget(executor) and BoostAsio::PostTarget(executor) make one.
class LUMETH_TIME_SCHEDULING_API DispatchTarget {
 public:
  // Hands `batch` to the executor that `executor` points to (see above).
  using Post = void (*)(const void* executor, DispatchBatch&& batch);

  // A target that posts with `post` (not null) to what `executor` holds.
  // Allocates its state: std::bad_alloc; std::invalid_argument for a null
  // `post`.
  DispatchTarget(std::shared_ptr<const void> executor, Post post);

 private:
  friend class OneShotTimer;
  friend class RepeatingTimer;

  std::shared_ptr<DispatchRecord> m_record;
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_DISPATCH_H_
