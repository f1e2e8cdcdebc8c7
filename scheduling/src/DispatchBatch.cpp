// Dispatch targets: the timings of a target's timers that fall due, listed
// in its record and run on its executor by one posted batch.

#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "DispatchRecord.h"
#include "ScheduleState.h"
#include "SharedTimerState.h"

namespace Lumeth {
namespace Time {
namespace Scheduling {

DispatchTarget::DispatchTarget(std::shared_ptr<const void> executor, Post post) {
  if (post == nullptr) {
    throw std::invalid_argument("Lumeth::Time::Scheduling::DispatchTarget: no post function");
  }
  m_record = std::make_shared<DispatchRecord>(std::move(executor), post);
}

DispatchBatch::DispatchBatch(std::shared_ptr<DispatchRecord> record) noexcept
    : m_record(std::move(record)) {}

DispatchBatch::DispatchBatch(DispatchBatch&& other) noexcept
    : m_record(std::move(other.m_record)) {}

DispatchBatch::~DispatchBatch() {
  if (m_record) m_record->DropAll();
}

void DispatchBatch::operator()() {
  const std::shared_ptr<DispatchRecord> record = std::move(m_record);
  if (record) record->Run();
}

void DispatchRecord::Hand(const std::shared_ptr<ScheduleState>& state, BatchLink& link,
                          std::uint64_t generation, TimePoint due) {
  DispatchRecord& record = *link.record;
  std::unique_lock<std::mutex> lock(record.m_mutex);
  ScheduleState* const self = state.get();
  if (link.listed) record.UnlistLocked(link);
  link.generation = generation;
  link.due = due;
  link.handed = record.m_handed++;
  link.listed = true;
  link.prev = record.m_tail;
  link.next = nullptr;
  if (record.m_tail != nullptr) {
    record.m_tail->m_batch->next = self;
  } else {
    record.m_head = self;
  }
  record.m_tail = self;
  if (std::exchange(record.m_posted, true)) return;  // the batch posted runs it
  lock.unlock();
  record.Post();
}

void DispatchRecord::Unlist(BatchLink& link) noexcept {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (link.listed) UnlistLocked(link);
}

void DispatchRecord::UnlistLocked(BatchLink& link) noexcept {
  if (link.prev != nullptr) {
    link.prev->m_batch->next = link.next;
  } else {
    m_head = link.next;
  }
  if (link.next != nullptr) {
    link.next->m_batch->prev = link.prev;
  } else {
    m_tail = link.prev;
  }
  link.prev = nullptr;
  link.next = nullptr;
  link.listed = false;
}

bool DispatchRecord::Take(std::shared_ptr<ScheduleState>& state, std::uint64_t& generation,
                          TimePoint& due, std::uint64_t handed_before) {
  ScheduleState* const first = m_head;
  if (first == nullptr || first->m_batch->handed >= handed_before) return false;
  BatchLink& link = *first->m_batch;
  generation = link.generation;
  due = link.due;
  UnlistLocked(link);
  // A state whose last share is going waits in its destructor for this
  // lock to take itself out: it is passed over.
  state = first->weak_from_this().lock();
  return true;
}

void DispatchRecord::PutBack(Taken& taken) noexcept {
  BatchLink& link = *taken.state->m_batch;
  // Handed over again meanwhile: the newer one stands, where it is.
  if (link.listed) return;
  ScheduleState* const self = taken.state.get();
  link.generation = taken.generation;
  link.due = taken.due;
  link.listed = true;
  link.prev = nullptr;
  link.next = m_head;
  if (m_head != nullptr) {
    m_head->m_batch->prev = self;
  } else {
    m_tail = self;
  }
  m_head = self;
}

void DispatchRecord::Finish(std::unique_lock<std::mutex>& lock) {
  if (m_head == nullptr) {
    m_posted = false;
    return;
  }
  lock.unlock();
  Post();
}

void DispatchRecord::Post() {
  DispatchBatch batch(shared_from_this());
  try {
    post(executor.get(), std::move(batch));
  } catch (...) {
    if (batch.m_record) {
      // Still in hand: nothing was posted.
      batch.m_record.reset();
      RequeueAll();
    }
    throw;
  }
}

void DispatchRecord::RequeueAll() noexcept {
  std::unique_lock<std::mutex> lock(m_mutex);
  std::shared_ptr<ScheduleState> state;
  std::uint64_t generation = 0;
  TimePoint due{};
  while (Take(state, generation, due, kEverything)) {
    if (!state) continue;
    lock.unlock();
    state->RequeueDue(generation, due);
    state->Shared()->ArmOrRetryLater();
    state.reset();
    lock.lock();
  }
  m_posted = false;
}

void DispatchRecord::DropAll() noexcept {
  std::unique_lock<std::mutex> lock(m_mutex);
  std::shared_ptr<ScheduleState> state;
  std::uint64_t generation = 0;
  TimePoint due{};
  while (Take(state, generation, due, kEverything)) {
    if (!state) continue;
    lock.unlock();
    state->DropQueued(generation);
    state.reset();
    lock.lock();
  }
  m_posted = false;
}

void DispatchRecord::Run() {
  // The SharedTimer whose timing the last run may have queued: its wake is
  // seen to once the runs move on to another SharedTimer's timers, and at
  // the end, however the batch ends (a tick that throws queues the next
  // one all the same).
  struct ArmAfter {
    std::shared_ptr<SharedTimerState> queue;
    void Switch(const std::shared_ptr<SharedTimerState>& to) {
      if (queue == to) return;
      if (queue) queue->ArmOrRetryLater();
      queue = to;
    }
    ~ArmAfter() {
      if (queue) queue->ArmOrRetryLater();
    }
  } arm_after;
  std::unique_lock<std::mutex> lock(m_mutex);
  // What was handed over before the batch began: what comes meanwhile
  // (a callback restarting its timer for now, on a loop run by several
  // threads) waits for a batch posted after this one, so that one batch
  // never holds its executor for ever.
  const std::uint64_t handed_before = m_handed;
  // Taken a few at a time, one lock for all: each held, its callback run
  // after the check, with the lock released.
  constexpr std::size_t kChunk = 16;
  Taken taken[kChunk];
  for (;;) {
    std::size_t count = 0;
    while (count < kChunk && Take(taken[count].state, taken[count].generation,
                                  taken[count].due, handed_before)) {
      if (taken[count].state) ++count;
    }
    if (count == 0) break;
    lock.unlock();
    for (std::size_t i = 0; i < count; ++i) {
      ScheduleState& state = *taken[i].state;
      arm_after.Switch(state.m_shared);
      try {
        state.DeliverQueued(taken[i].generation);
      } catch (...) {
        // The rest, in a batch of their own: those taken with it first, as
        // they were; the callback's exception is the one that comes out.
        lock.lock();
        for (std::size_t rest = count; rest-- > i + 1;) PutBack(taken[rest]);
        try {
          Finish(lock);
        } catch (...) {  // queued again in their SharedTimers
        }
        // Released with the lock released: a state let go here takes
        // itself out of the list.
        if (lock.owns_lock()) lock.unlock();
        for (Taken& held : taken) held.state.reset();
        throw;
      }
      taken[i].state.reset();
    }
    lock.lock();
  }
  Finish(lock);
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth
