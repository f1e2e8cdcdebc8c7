// Dispatch targets: the timings of a target's timers that fall due, listed
// in its record and run on its executor by one posted batch.

#include <cstddef>
#include <cstdint>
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
  if (link.slot != BatchLink::kUnlisted) record.m_entries[link.slot].state = nullptr;
  link.slot = BatchLink::kUnlisted;
  try {
    record.m_entries.push_back(Entry{state.get(), &link, generation, due});
  } catch (...) {
    // No room for it: due again, for the next wake.
    lock.unlock();
    state->RequeueDue(generation, due);
    throw;
  }
  link.slot = record.m_entries.size() - 1;
  if (std::exchange(record.m_posted, true)) return;  // the batch posted runs it
  lock.unlock();
  record.Post();
}

void DispatchRecord::Unlist(BatchLink& link) noexcept {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (link.slot == BatchLink::kUnlisted) return;
  m_entries[link.slot].state = nullptr;
  link.slot = BatchLink::kUnlisted;
}

bool DispatchRecord::Take(Taken& taken, std::size_t end) noexcept {
  // The states a few turns ahead, fetched meanwhile: the link, the shared
  // count just before it (one allocation with the state) and the state's
  // first lines, a few cache misses each, which would otherwise come one
  // after another. A hint only.
  constexpr std::size_t kAhead = 8;
  while (m_begin < end) {
    const std::size_t index = m_begin++;
    Entry& entry = m_entries[index];
    if (index + kAhead < end) {
      const Entry& ahead = m_entries[index + kAhead];
      const auto link = reinterpret_cast<std::uintptr_t>(ahead.link);
      const auto state = reinterpret_cast<std::uintptr_t>(ahead.state);
      __builtin_prefetch(reinterpret_cast<const void*>(link - 2 * sizeof(void*)));
      __builtin_prefetch(ahead.link);
      __builtin_prefetch(ahead.state);
      __builtin_prefetch(reinterpret_cast<const void*>(state + 64));
    }
    if (entry.state == nullptr) continue;
    ScheduleState* const state = entry.state;
    entry.state = nullptr;
    entry.link->slot = BatchLink::kUnlisted;
    taken.generation = entry.generation;
    taken.due = entry.due;
    taken.index = index;
    // A state whose last share is going waits in its destructor for this
    // lock to take itself out: it is passed over.
    taken.state = state->weak_from_this().lock();
    return true;
  }
  return false;
}

void DispatchRecord::PutBack(Taken* from, Taken* to) noexcept {
  if (from == to) return;
  m_begin = from->index;
  for (Taken* taken = from; taken != to; ++taken) {
    BatchLink& link = *taken->state->m_batch;
    // Handed over again meanwhile: the newer one stands, where it is.
    if (link.slot != BatchLink::kUnlisted) continue;
    m_entries[taken->index].state = taken->state.get();
    link.slot = taken->index;
  }
}

void DispatchRecord::Clear() noexcept {
  m_entries.clear();
  m_begin = 0;
  m_posted = false;
}

void DispatchRecord::Finish(std::unique_lock<std::mutex>& lock) {
  if (m_begin == m_entries.size()) {
    Clear();
    return;
  }
  // What came while the batch ran, to the front (nothing allocated): the
  // next batch starts there.
  m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(m_begin));
  m_begin = 0;
  for (std::size_t index = 0; index < m_entries.size(); ++index) {
    if (m_entries[index].state != nullptr) m_entries[index].link->slot = index;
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
  Taken taken;
  while (Take(taken, m_entries.size())) {
    if (!taken.state) continue;
    lock.unlock();
    taken.state->RequeueDue(taken.generation, taken.due);
    taken.state->Shared()->ArmOrRetryLater();
    taken.state.reset();
    lock.lock();
  }
  Clear();
}

void DispatchRecord::DropAll() noexcept {
  std::unique_lock<std::mutex> lock(m_mutex);
  Taken taken;
  while (Take(taken, m_entries.size())) {
    if (!taken.state) continue;
    lock.unlock();
    {
      const std::lock_guard<std::mutex> state_lock(taken.state->mutex);
      taken.state->DropQueued(taken.generation);
    }
    taken.state.reset();
    lock.lock();
  }
  Clear();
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
  const std::size_t end = m_entries.size();
  // Taken a few at a time, one lock for all: each held, its callback run
  // after the check, with the lock released.
  constexpr std::size_t kChunk = 16;
  Taken taken[kChunk];
  for (;;) {
    std::size_t count = 0;
    while (count < kChunk && Take(taken[count], end)) {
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
        PutBack(taken + i + 1, taken + count);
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
