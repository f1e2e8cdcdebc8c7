// Test helper: an io_context run by a number of threads for the life of the
// object, kept running with a work guard until destruction.

#ifndef LUMETH_TIME_SCHEDULING_TESTS_LOOP_THREADS_H_
#define LUMETH_TIME_SCHEDULING_TESTS_LOOP_THREADS_H_

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>
#include <vector>

class LoopThreads {
 public:
  explicit LoopThreads(int count) : m_work(asio::make_work_guard(m_context)) {
    for (int i = 0; i < count; ++i) m_threads.emplace_back([this] { m_context.run(); });
  }
  ~LoopThreads() {
    m_work.reset();
    for (auto& thread : m_threads) thread.join();
  }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;
  asio::io_context& context() { return m_context; }

 private:
  asio::io_context m_context;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::vector<std::thread> m_threads;
};

#endif  // LUMETH_TIME_SCHEDULING_TESTS_LOOP_THREADS_H_
