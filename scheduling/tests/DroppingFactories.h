// Test helper: factories whose timer module drops every pending timing
// without finishing it when the test says so, and every timing started
// after: a ManualTimerFactory destroyed, and an AsioTimerFactory whose
// io_context is destroyed.

#ifndef LUMETH_TIME_SCHEDULING_TESTS_DROPPING_FACTORIES_H_
#define LUMETH_TIME_SCHEDULING_TESTS_DROPPING_FACTORIES_H_

#include <Lumeth/Time/Factory.h>
#include <Lumeth/Time/Testing.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#if defined(LUMETH_TIME_TEST_ASIO)
#include <Lumeth/Time/Asio.h>

#include <asio/io_context.hpp>
#endif

// Runs body(factory, drop) on each such factory.
inline void ForEachDroppingFactory(
    const std::function<void(Lumeth::Time::Factory&, const std::function<void()>&)>& body) {
  {
    SCOPED_TRACE("ManualTimerFactory destroyed");
    auto factory = std::make_unique<Lumeth::Time::Testing::ManualTimerFactory>();
    body(*factory, [&] { factory.reset(); });
  }
#if defined(LUMETH_TIME_TEST_ASIO)
  {
    SCOPED_TRACE("io_context destroyed");
    auto context = std::make_unique<asio::io_context>();
    auto factory = std::make_unique<Lumeth::Time::Asio::AsioTimerFactory>(*context);
    body(*factory, [&] {
      factory.reset();
      context.reset();
    });
  }
#endif
}

#endif  // LUMETH_TIME_SCHEDULING_TESTS_DROPPING_FACTORIES_H_
