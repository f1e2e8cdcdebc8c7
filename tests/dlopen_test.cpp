// Loading and unloading the library, with threads coming and going while it
// is loaded, runs nothing of its own and leaves nothing behind: after dlclose
// it is really gone, so it holds no unique symbols or other state that would
// pin it in the process.
//
// This program does not link the library; LUMETH_TIME_LIBRARY names it.

#include <dlfcn.h>

#include <cstdio>
#include <thread>
#include <vector>

int main() {
  // Threads started and ended while the library is loaded.
  {
    void* handle = dlopen(LUMETH_TIME_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
      return 1;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] {});
    for (auto& thread : threads) thread.join();
    dlclose(handle);
  }
  for (int i = 0; i < 200; ++i) {
    void* handle = dlopen(LUMETH_TIME_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
      return 1;
    }
    if (dlclose(handle) != 0) {
      std::fprintf(stderr, "dlclose failed: %s\n", dlerror());
      return 1;
    }
    void* still_loaded = dlopen(LUMETH_TIME_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (still_loaded != nullptr) {
      std::fprintf(stderr, "the library stays loaded after dlclose\n");
      return 1;
    }
  }
  std::puts("loaded and unloaded 200 times");
  return 0;
}
