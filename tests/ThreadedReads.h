// Runs one reader per thread against one shared object and counts the
// readings that went backwards.

#ifndef LUMETH_TIME_TESTS_THREADED_READS_H_
#define LUMETH_TIME_TESTS_THREADED_READS_H_

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace LumethTest {

// Calls `read` `reads` times on each of `threads` threads, started together,
// and returns how many readings were smaller than the one before on the same
// thread.
template <typename Read>
int CountBackwardReadings(int threads, int reads, Read read) {
  std::atomic<int> backwards{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto last = read();
      for (int i = 0; i < reads; ++i) {
        const auto now = read();
        if (now < last) backwards.fetch_add(1);
        last = now;
      }
    });
  }
  go.store(true);
  for (auto& thread : pool) thread.join();
  return backwards.load();
}

}  // namespace LumethTest

#endif  // LUMETH_TIME_TESTS_THREADED_READS_H_
