// The room inside a timer's core for its one outstanding Asio operation,
// and the allocator that hands it to Asio, so that arming, re-arming and
// waking allocate nothing. Names nothing of Asio: shared by both builds.

#ifndef LUMETH_TIME_ASIO_SRC_OPERATION_MEMORY_H_
#define LUMETH_TIME_ASIO_SRC_OPERATION_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <new>

namespace Lumeth {
namespace Time {
namespace Asio {

// The room for the one Asio operation a timer has outstanding at a time (its
// wait, or the post that stands in for it), so that arming, re-arming and
// waking allocate nothing. It lies right after the timer's core, in the
// core's allocation, sized for what the core's handlers need: a wait of a
// WakeHandler, or a post of one, on the io_context's own executor (and a
// post through a strand), or, where the factory has an executor of its
// own, a wait of a BoundWakeHandler, whose Asio operation also holds a
// copy of that executor. The allocator of each handler refuses, when the
// module is compiled, an operation larger than its room.
#if defined(_WIN32)
// Windows' operations carry an OVERLAPPED (64-bit MinGW: standalone Asio
// 1.22 needs 112 and 160 bytes, Boost 1.74 96 and 144).
constexpr std::size_t kPlainOperationSize = 112;
constexpr std::size_t kBoundOperationSize = 160;
#else
// x86-64 Linux: standalone Asio 1.22 needs 72 and 128 bytes, Boost.Asio
// 1.74 64 and 112; a post, 48 on either.
constexpr std::size_t kPlainOperationSize = 80;
constexpr std::size_t kBoundOperationSize = 128;
#endif
// A timer that waits on the wall clock's descriptor (Linux) has a larger
// room: such a wait needs 88 and 144 bytes on standalone Asio 1.22, 80 and
// 128 on Boost.Asio 1.74.
constexpr std::size_t kPlainWallOperationSize = 96;
constexpr std::size_t kBoundWallOperationSize = 144;
static_assert(kPlainOperationSize % alignof(std::max_align_t) == 0 &&
                  kBoundOperationSize % alignof(std::max_align_t) == 0 &&
                  kPlainWallOperationSize % alignof(std::max_align_t) == 0 &&
                  kBoundWallOperationSize % alignof(std::max_align_t) == 0,
              "what follows the operation's room stays aligned");

class OperationMemory {
 public:
  OperationMemory(void* storage, std::size_t size) noexcept
      : m_storage(storage), m_size(static_cast<std::uint32_t>(size)) {}

  void* Allocate(std::size_t size) {
    if (!m_in_use && size <= m_size) {
      m_in_use = true;
      return m_storage;
    }
    return ::operator new(size);  // never taken: one operation at a time, sized to fit
  }
  void Deallocate(void* pointer) noexcept {
    if (pointer == m_storage) {
      m_in_use = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  void* const m_storage;
  const std::uint32_t m_size;
  bool m_in_use = false;
};

// `kRoom`: the room the handler's core is sure to have.
template <typename T, std::size_t kRoom>
class OperationAllocator {
 public:
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = OperationAllocator<U, kRoom>;
  };
  explicit OperationAllocator(OperationMemory* memory) noexcept : m_memory(memory) {}
  template <typename U>
  OperationAllocator(const OperationAllocator<U, kRoom>& other) noexcept  // NOLINT
      : m_memory(other.memory()) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= kRoom,
                  "an Asio operation does not fit the timer's operation memory");
    static_assert(alignof(T) <= alignof(std::max_align_t), "");
    return static_cast<T*>(m_memory->Allocate(sizeof(T) * n));
  }
  void deallocate(T* pointer, std::size_t) noexcept { m_memory->Deallocate(pointer); }

  OperationMemory* memory() const noexcept { return m_memory; }
  friend bool operator==(const OperationAllocator& a, const OperationAllocator& b) noexcept {
    return a.m_memory == b.m_memory;
  }
  friend bool operator!=(const OperationAllocator& a, const OperationAllocator& b) noexcept {
    return a.m_memory != b.m_memory;
  }

 private:
  OperationMemory* m_memory;
};

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_ASIO_SRC_OPERATION_MEMORY_H_
