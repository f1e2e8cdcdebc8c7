/*
 * Funnels the replaced operator new forms into Allocate and the operator delete forms into Free,
 * so one set of process-wide atomics sees both sides. Allocate counts the request, lets ShouldFail
 * use up one step of the countdown set by FailAt, and only then asks the C allocator for memory.
 * Nothing on these paths may itself use operator new, since that would re-enter Allocate.
 */
#include "CountingNew.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace LumethTest {
namespace Allocations {
namespace {

// Counts requests, including those that fail; g_outstanding moves only once a block exists.
std::atomic<std::int64_t> g_count{0};
std::atomic<std::int64_t> g_outstanding{0};
// Zero or less means no failure is planted.
std::atomic<std::int64_t> g_countdown{0};
std::atomic<bool> g_failed{false};

// Whether this allocation is the planted failure.
bool ShouldFail() {
  std::int64_t left = g_countdown.load(std::memory_order_relaxed);
  while (left > 0) {
    // A failed exchange reloads `left`, so racing threads each take a different step and just one
    // sees 1. After FailAt(3) the steps are 3 to 2, 2 to 1, then 1 to 0, which fails the third
    // request.
    if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 1) {
        g_failed.store(true, std::memory_order_relaxed);
        return true;
      }
      return false;
    }
  }
  return false;
}

void* Allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  // A planted failure skips the new handler, so no retry can hide it.
  if (ShouldFail()) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would be mistaken for exhaustion below.
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    // kDefault is 0 and lands here, which also keeps it out of the division below.
    if (alignment <= alignof(std::max_align_t)) {
      p = std::malloc(size);
    } else {
      // Rounds up to a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128.
      const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
      p = std::aligned_alloc(alignment, rounded);
    }
    if (p != nullptr) {
      g_outstanding.fetch_add(1, std::memory_order_relaxed);
      return p;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    // The handler may release memory, so the loop tries again.
    handler();
  }
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  g_outstanding.fetch_sub(1, std::memory_order_relaxed);
  // free takes blocks from malloc and aligned_alloc alike, so the delete forms can ignore size and
  // alignment.
  std::free(p);
}

constexpr std::size_t kDefault = 0;

}  // namespace

std::int64_t Count() { return g_count.load(); }
std::int64_t Outstanding() { return g_outstanding.load(); }
void FailAt(std::int64_t n) {
  // Cleared before the countdown is armed; the other order could erase a failure just recorded by
  // another thread.
  g_failed.store(false);
  g_countdown.store(n);
}
bool Failed() { return g_failed.load(); }

}  // namespace Allocations
}  // namespace LumethTest

using LumethTest::Allocations::Allocate;
using LumethTest::Allocations::Free;
using LumethTest::Allocations::kDefault;

void* operator new(std::size_t size) { return Allocate(size, kDefault, false); }
void* operator new[](std::size_t size) { return Allocate(size, kDefault, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kDefault, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kDefault, true);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment), true);
}

void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
