// Reads the fuzzer's bytes as 64-bit integers, and compares the library's
// results with the reference's.

#ifndef LUMETH_TIME_FUZZ_FUZZ_INPUT_H_
#define LUMETH_TIME_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace LumethFuzz {

// The `index`th little-endian 64-bit word of the input, zero-padded.
inline std::int64_t Word(const std::uint8_t* data, std::size_t size, std::size_t index) {
  std::uint64_t value = 0;
  for (std::size_t byte = 0; byte < 8; ++byte) {
    const std::size_t at = index * 8 + byte;
    if (at < size) value |= std::uint64_t{data[at]} << (8 * byte);
  }
  std::int64_t word = 0;
  std::memcpy(&word, &value, sizeof(word));
  return word;
}

// Aborts, naming the inputs, when the library and the reference differ.
inline void Expect(std::int64_t library, std::int64_t reference, const char* what,
                   std::int64_t a, std::int64_t b = 0) {
  if (library == reference) return;
  std::fprintf(stderr, "%s(%lld, %lld): library %lld, reference %lld\n", what,
               static_cast<long long>(a), static_cast<long long>(b),
               static_cast<long long>(library), static_cast<long long>(reference));
  std::abort();
}

// Aborts, naming the input, when the library's text and the reference's
// differ.
inline void ExpectText(const std::string& library, const std::string& reference,
                       const char* what, std::int64_t a) {
  if (library == reference) return;
  std::fprintf(stderr, "%s(%lld): library \"%s\", reference \"%s\"\n", what,
               static_cast<long long>(a), library.c_str(), reference.c_str());
  std::abort();
}

}  // namespace LumethFuzz

#endif  // LUMETH_TIME_FUZZ_FUZZ_INPUT_H_
