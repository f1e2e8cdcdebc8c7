// A DispatchTarget's state: its executor and post function, and the list of
// its timers whose timings fell due and wait for its batch to run them.

#ifndef LUMETH_TIME_SCHEDULING_SRC_DISPATCH_RECORD_H_
#define LUMETH_TIME_SCHEDULING_SRC_DISPATCH_RECORD_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Scheduling/Dispatch.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ScheduleState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

class ScheduleState;

// A timer's place in its target's list, in the state of a timer made with
// a target (see Linked): the index of its entry there, while it has one.
// `slot` is the record's, read and written with its lock held.
struct BatchLink {
  static constexpr std::size_t kUnlisted = ~std::size_t{0};

  explicit BatchLink(std::shared_ptr<DispatchRecord> to) noexcept : record(std::move(to)) {}

  const std::shared_ptr<DispatchRecord> record;
  std::size_t slot = kUnlisted;
};

// The list is an array of entries in the order the timings were handed
// over (a timing handed over again while listed leaves a hole where it was
// and goes to the end, for its newest generation; a state going away
// leaves a hole too). It keeps its room once grown, so that handing over
// allocates nothing once a batch's worth has been listed, and a batch
// reads it in order, fetching the states ahead of their turn. At most one
// batch is posted at a time (`posted`): it takes the entries listed before
// it began, and posts the next batch for the rest.
struct DispatchRecord : public std::enable_shared_from_this<DispatchRecord> {
  DispatchRecord(std::shared_ptr<const void> held, DispatchTarget::Post with) noexcept
      : executor(std::move(held)), post(with) {}
  DispatchRecord(const DispatchRecord&) = delete;
  DispatchRecord& operator=(const DispatchRecord&) = delete;

  // A wake hands over the timing of `generation` of `state` (a timer made
  // with this target, `link` its place) that fell due by `due`, posting a
  // batch where none is posted. Where the post fails with the batch still
  // in hand (or the list cannot grow), every timing listed is queued again
  // in its SharedTimer, due at once, and the exception passes out.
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
  struct Entry {
    ScheduleState* state;  // null: a hole
    BatchLink* link;
    std::uint64_t generation;
    TimePoint due;
  };
  // A timing a batch took, with its state held.
  struct Taken {
    std::shared_ptr<ScheduleState> state;
    std::uint64_t generation = 0;
    TimePoint due{};
    std::size_t index = 0;
  };

  // With the lock held: the first entry before `end`, out of the list, with
  // its state held (empty where it is going; then passed over); false
  // where none is left before `end`.
  bool Take(Taken& taken, std::size_t end) noexcept;
  // With the lock held: timings taken from `from` on and not run, listed
  // again where they were (unless their timers handed over newer ones
  // meanwhile).
  void PutBack(Taken* from, Taken* to) noexcept;
  // With the lock held, at a batch's end: posts the next batch for what is
  // still listed (see Post), or records that none is posted.
  void Finish(std::unique_lock<std::mutex>& lock);
  // Posts a batch for what is listed. Where the post throws with the batch
  // in hand, what is listed is queued again (RequeueAll) and the exception
  // passes out.
  void Post();
  // Every timing listed queued again in its SharedTimer, due at once: the
  // batch that was to run them could not be posted.
  void RequeueAll() noexcept;
  // With the lock held, nothing left to take: the list emptied, its room
  // kept.
  void Clear() noexcept;

  std::mutex m_mutex;
  std::vector<Entry> m_entries;
  std::size_t m_begin = 0;  // the first not taken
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
