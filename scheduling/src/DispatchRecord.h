// A DispatchTarget's state: its executor and post function, and the list of
// its timers whose timings fell due and wait for its batch to run them.

#ifndef LUMETH_TIME_SCHEDULING_SRC_DISPATCH_RECORD_H_
#define LUMETH_TIME_SCHEDULING_SRC_DISPATCH_RECORD_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Scheduling/Dispatch.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "ScheduleState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

class ScheduleState;

// A timer's place in its target's list, in the state of a timer made with
// a target (see Linked): the timing it waits to run (its generation, and the
// wake's reading it fell due by), and its neighbours. Every field but
// `record` is the record's, read and written with its lock held.
struct BatchLink {
  explicit BatchLink(std::shared_ptr<DispatchRecord> to) noexcept : record(std::move(to)) {}

  const std::shared_ptr<DispatchRecord> record;
  ScheduleState* prev = nullptr;
  ScheduleState* next = nullptr;
  std::uint64_t generation = 0;
  TimePoint due{};
  std::uint64_t handed = 0;  // its place among all the record's hand-overs
  bool listed = false;
};

// The list is in the order the timings were handed over (a timing handed
// over again while listed moves to its end, for its newest generation). At
// most one batch is posted at a time (`posted`): it takes the entries
// handed over before it began, one by one, and posts the next batch for
// the rest. A state going away takes itself out (Unlist); the batch passes
// over a state whose last share is going, as a SharedTimer's wake does.
struct DispatchRecord : public std::enable_shared_from_this<DispatchRecord> {
  DispatchRecord(std::shared_ptr<const void> held, DispatchTarget::Post with) noexcept
      : executor(std::move(held)), post(with) {}
  DispatchRecord(const DispatchRecord&) = delete;
  DispatchRecord& operator=(const DispatchRecord&) = delete;

  // A wake hands over the timing of `generation` of `state` (a timer made
  // with this target) that fell due by `due`, posting a batch where none is
  // posted. Where the post fails with the batch still in hand, every timing
  // listed is queued again in its SharedTimer, due at once, and the
  // exception passes out.
  static void Hand(const std::shared_ptr<ScheduleState>& state, BatchLink& link,
                   std::uint64_t generation, TimePoint due);
  // A state going away, out of the list.
  void Unlist(BatchLink& link) noexcept;

  // What a batch does: runs every timing listed, in turn (see
  // DispatchBatch), or, destroyed unrun, drops them.
  void Run();
  void DropAll() noexcept;

  const std::shared_ptr<const void> executor;
  const DispatchTarget::Post post;

 private:
  static constexpr std::uint64_t kEverything = ~std::uint64_t{0};

  // With the lock held: the first listed, if it was handed over before
  // hand-over number `handed_before`, out of the list, with its state held
  // (empty where it is going; then passed over); false where there is
  // none such.
  bool Take(std::shared_ptr<ScheduleState>& state, std::uint64_t& generation, TimePoint& due,
            std::uint64_t handed_before);
  // A timing a batch took, with its state held.
  struct Taken {
    std::shared_ptr<ScheduleState> state;
    std::uint64_t generation = 0;
    TimePoint due{};
  };
  // With the lock held: a timing taken and not run, first in the list
  // again (unless its timer handed over a newer one meanwhile).
  void PutBack(Taken& taken) noexcept;
  // With the lock held, at a batch's end: posts the next batch for what is
  // still listed (see Post), or records that none is posted.
  void Finish(std::unique_lock<std::mutex>& lock);
  // Posts a batch for what is listed. Where the post throws with the batch
  // in hand, what is listed is queued again (RequeueAll) and the exception
  // passes out.
  void Post();
  void UnlistLocked(BatchLink& link) noexcept;
  // Every timing listed queued again in its SharedTimer, due at once: the
  // batch that was to run them could not be posted.
  void RequeueAll() noexcept;

  std::mutex m_mutex;
  ScheduleState* m_head = nullptr;
  ScheduleState* m_tail = nullptr;
  std::uint64_t m_handed = 0;
  bool m_posted = false;
};

// A state of type `S` (a ScheduleState, whose constructor takes the
// Delivery last) with its link in the same block, just before it: a batch
// that takes the timer reads the link, the state's head and its shared
// count from one or two cache lines.
struct LinkHolder {
  explicit LinkHolder(std::shared_ptr<DispatchRecord> to) noexcept : link(std::move(to)) {}
  BatchLink link;
};
template <typename S>
class Linked final : private LinkHolder, public S {
 public:
  template <typename... Args>
  explicit Linked(std::shared_ptr<DispatchRecord> to, Args&&... args)
      : LinkHolder(std::move(to)), S(std::forward<Args>(args)..., Delivery(&link)) {}
};

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_DISPATCH_RECORD_H_
