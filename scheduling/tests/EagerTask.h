// Test helper: the smallest coroutine type. It starts at once, runs until
// its first suspension, and is destroyed by its owner (or, suspended at its
// end, when the owner lets go). An exception that leaves the coroutine
// ends the program. C++20.

#ifndef LUMETH_TIME_SCHEDULING_TESTS_EAGER_TASK_H_
#define LUMETH_TIME_SCHEDULING_TESTS_EAGER_TASK_H_

#include <coroutine>
#include <exception>
#include <utility>

struct Task {
  struct promise_type {
    Task get_return_object() {
      return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> handle) : m_handle(handle) {}
  // Movable: Clang moves the return object out of get_return_object.
  Task(Task&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (m_handle) m_handle.destroy();
  }
  // Whether the coroutine has run to its end.
  bool done() const { return m_handle.done(); }

 private:
  std::coroutine_handle<promise_type> m_handle;
};

#endif  // LUMETH_TIME_SCHEDULING_TESTS_EAGER_TASK_H_
