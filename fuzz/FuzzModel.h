// What the model-based timer fuzz targets share: reading operations from
// the input, choosing moments and spans that reach the ends of the range,
// counting the live copies of a callback, and failing loudly.

#ifndef LUMETH_TIME_FUZZ_FUZZ_MODEL_H_
#define LUMETH_TIME_FUZZ_FUZZ_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace LumethFuzz {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The difference of two readings, exact.
__extension__ using Span = __int128;

// a + b, held at the ends of the range.
inline std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

// a - b, held at the ends of the range.
inline std::int64_t SaturatingSubtract(std::int64_t a, std::int64_t b) {
  if (b < 0 && a > kMax + b) return kMax;
  if (b > 0 && a < kMin + b) return kMin;
  return a - b;
}

// The operations of one input, read a byte at a time; an exhausted input
// reads as zeros, so every choice still has an answer and a handler that
// reads its action from it does nothing.
class Input {
 public:
  void Reset(const std::uint8_t* data, std::size_t size) {
    m_data = data;
    m_size = size;
  }
  bool Empty() const { return m_size == 0; }
  std::uint8_t Byte() {
    if (m_size == 0) return 0;
    --m_size;
    return *m_data++;
  }
  // One of 0 .. n - 1.
  int Pick(int n) { return Byte() % n; }
  // `bytes` little-endian bytes.
  std::uint64_t Bits(int bytes) {
    std::uint64_t value = 0;
    for (int byte = 0; byte < bytes; ++byte) {
      value |= std::uint64_t{Byte()} << (8 * byte);
    }
    return value;
  }
  std::int64_t Signed64() {
    const std::uint64_t bits = Bits(8);
    std::int64_t value = 0;
    static_assert(sizeof(value) == sizeof(bits), "");
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }

 private:
  const std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
};

// A moment near `now` (at it, soon, later, passed) or at the ends of the
// range, or anywhere.
inline std::int64_t PickMoment(Input& in, std::int64_t now) {
  switch (in.Pick(10)) {
    case 0:
      return now;
    case 1:
    case 2:
      return SaturatingAdd(now, in.Byte());
    case 3:
      return SaturatingAdd(now, static_cast<std::int64_t>(in.Bits(2)) * 1'000);
    case 4:
      return SaturatingAdd(now, -static_cast<std::int64_t>(in.Byte()) - 1);
    case 5:
      return kMax;
    case 6:
      return kMin;
    case 7:
      return kMax - in.Byte();
    case 8:
      return kMin + in.Byte();
    default:
      return in.Signed64();
  }
}

// A span: zero, short, longer, negative, or at the ends of the range.
inline std::int64_t PickSpan(Input& in) {
  switch (in.Pick(8)) {
    case 0:
      return 0;
    case 1:
    case 2:
      return in.Byte();
    case 3:
      return static_cast<std::int64_t>(in.Bits(2)) * 1'000;
    case 4:
      return -static_cast<std::int64_t>(in.Byte()) - 1;
    case 5:
      return kMax;
    case 6:
      return kMin;
    default:
      return in.Signed64();
  }
}

// Live copies of callbacks, by object: a callback captures a Token of its
// object, so a count of zero means every copy has been destroyed.
class Lives {
 public:
  int New() {
    m_counts.push_back(0);
    return static_cast<int>(m_counts.size() - 1);
  }
  int& operator[](int object) { return m_counts[static_cast<std::size_t>(object)]; }
  std::size_t size() const { return m_counts.size(); }
  void Clear() { m_counts.clear(); }

 private:
  std::vector<int> m_counts;
};

class Token {
 public:
  Token(Lives& lives, int object) : m_lives(&lives), m_object(object) { ++lives[object]; }
  Token(const Token& other) : m_lives(other.m_lives), m_object(other.m_object) {
    ++(*m_lives)[m_object];
  }
  Token& operator=(const Token&) = delete;
  ~Token() { --(*m_lives)[m_object]; }

 private:
  Lives* m_lives;
  int m_object;
};

// With LUMETH_FUZZ_TRACE set, the targets print each step, to follow an
// input that fails.
inline bool Tracing() {
  static const bool tracing = std::getenv("LUMETH_FUZZ_TRACE") != nullptr;
  return tracing;
}
#define LUMETH_FUZZ_TRACE(...) \
  (LumethFuzz::Tracing() ? static_cast<void>(std::fprintf(stderr, __VA_ARGS__)) : void())

// Ends the run with what failed, where, and at which step of the input.
[[noreturn]] inline void Fail(const char* target, long step, int line, const char* what) {
  std::fprintf(stderr, "%s: step %ld: check at line %d failed: %s\n", target, step, line, what);
  std::abort();
}

}  // namespace LumethFuzz

#endif  // LUMETH_TIME_FUZZ_FUZZ_MODEL_H_
