// Accounting of the program's heap allocations, by a replacement of the
// global operator new and delete (every form) in CountingNew.cpp, which is
// linked into the programs that use it. The library's allocations go
// through the replacement too.
//
// Not for valgrind runs, which replace operator new themselves.

#ifndef LUMETH_TIME_TESTS_COUNTING_NEW_H_
#define LUMETH_TIME_TESTS_COUNTING_NEW_H_

#include <cstdint>

namespace LumethTest {
namespace Allocations {

// Allocations made so far, on every thread.
std::int64_t Count();

// Allocations not yet freed.
std::int64_t Outstanding();

// Makes the `n`th allocation from now fail (1 is the next one): the
// throwing forms throw std::bad_alloc, the nothrow forms return null. 0
// plants nothing and clears a planted failure.
void FailAt(std::int64_t n);

// Whether the failure planted by FailAt has happened.
bool Failed();

}  // namespace Allocations
}  // namespace LumethTest

#endif  // LUMETH_TIME_TESTS_COUNTING_NEW_H_
