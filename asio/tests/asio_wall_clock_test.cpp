// Deadline timers on the library's SystemClock wait for the wall clock
// itself, so that a setting of the clock (or a resume from suspend) that
// makes a deadline due fires it then. Built with the module's sources and a
// wall clock source of its own that the test sets, in place of the
// kernel's (nothing here sets the machine's clock); and once against the
// kernel's timerfd, for the real path.

#include <Lumeth/Time/SystemClock.h>

#include "NetUnderTest.h"
#include "WallClockSource.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Lumeth {
namespace Time {
namespace Asio {
namespace {}  // namespace

constexpr std::int64_t kHour = 3'600'000'000;

namespace {

// A wall clock that only the test moves. Each descriptor is an eventfd,
// made readable when the time reaches what it is armed for and whenever
// the time is set (as a timerfd cancelled by a setting of the clock is).
class FakeWallClock final : public WallClockSource {
 public:
  std::int64_t Now() noexcept override { return m_now.load(); }

  int Open() noexcept override {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (fd >= 0) m_armed[fd] = kUnarmed;
    return fd;
  }

  void Arm(int fd, std::int64_t micros) override {
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_arms;
    m_armed[fd] = micros;
    if (micros <= m_now.load()) Signal(fd);
  }

  void Drain(int fd) noexcept override {
    std::uint64_t count = 0;
    static_cast<void>(read(fd, &count, sizeof count));
  }

  // Sets the clock: every descriptor wakes, and stays armed for nothing
  // until armed again.
  void Set(std::int64_t now) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_now.store(now);
    for (auto& [fd, at] : m_armed) {
      if (at == kUnarmed) continue;
      at = kUnarmed;
      Signal(fd);
    }
  }

  int arms() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_arms;
  }

  // Descriptors closed by their timers are forgotten lazily: a closed
  // number reused by a new Open starts unarmed.
 private:
  static constexpr std::int64_t kUnarmed = INT64_MIN;

  static void Signal(int fd) {
    const std::uint64_t one = 1;
    static_cast<void>(write(fd, &one, sizeof one));
  }

  std::atomic<std::int64_t> m_now{1'767'225'600'000'000};  // 2026-01-01
  std::mutex m_mutex;
  std::map<int, std::int64_t> m_armed;
  int m_arms = 0;
};

}  // namespace

FakeWallClock g_fake;
std::atomic<bool> g_use_fake{true};

// In place of the module's own (ProcessWallClock.cpp): the fake clock, or
// the kernel's for the test that asks for it.
WallClockSource* TheWallClockSource() noexcept {
  if (g_use_fake.load()) return &g_fake;
  return KernelWallClockSource();
}

}  // namespace Asio
}  // namespace Time
}  // namespace Lumeth

namespace {

using namespace Lumeth::Time;
using namespace std::chrono_literals;
using Lumeth::Time::Asio::g_fake;
using Lumeth::Time::Asio::kHour;

TimePoint At(std::int64_t micros) { return TimePoint(Duration(micros)); }

// The timings of a test that finished, and why.
struct Fired {
  std::vector<ITimer::FinishReason> reasons;
  TimerId* Start(IDeadlineTimer& timer, std::int64_t at) {
    return timer.Start(
        At(at), [this] { reasons.push_back(ITimer::FinishReason::Expired); },
        [this] { reasons.push_back(ITimer::FinishReason::Cancelled); });
  }
};

class AsioWallClockTest : public ::testing::Test {
 protected:
  net::io_context context;
  TimerFactoryUnderTest factory{context};
  std::shared_ptr<IDeadlineTimer> timer =
      factory.CreateDeadlineTimer(std::make_shared<SystemClock>());
  const std::int64_t start = g_fake.Now();
};

// The timing an hour ahead is due once the clock is set past it, and fires
// then; setting it back again later changes nothing.
TEST_F(AsioWallClockTest, ASettingOfTheClockThatMakesADeadlineDueFiresIt) {
  Fired fired;
  fired.Start(*timer, start + kHour);
  context.poll();
  EXPECT_TRUE(fired.reasons.empty());
  g_fake.Set(start + 2 * kHour);
  context.run_one_for(std::chrono::seconds(30));
  ASSERT_EQ(fired.reasons.size(), 1u);
  EXPECT_EQ(fired.reasons[0], ITimer::FinishReason::Expired);
  g_fake.Set(start);
  context.poll();
  EXPECT_EQ(fired.reasons.size(), 1u);
}

// A setting that leaves the deadline ahead wakes the timer, which fires
// nothing and waits again (armed anew, as a cancelled timerfd must be),
// for a deadline it now fires when the clock reaches it; one set back
// fires nothing early.
TEST_F(AsioWallClockTest, ASettingThatLeavesTheDeadlineAheadRearms) {
  Fired fired;
  fired.Start(*timer, start + kHour);
  context.poll();
  const int arms = g_fake.arms();
  const struct {
    std::int64_t set_to;
  } kSettings[] = {{start + kHour / 2}, {start - kHour}, {start + kHour - 1}};
  for (const auto& setting : kSettings) {
    SCOPED_TRACE(setting.set_to - start);
    g_fake.Set(setting.set_to);
    context.poll();
    EXPECT_TRUE(fired.reasons.empty());
  }
  EXPECT_EQ(g_fake.arms(), arms + 3);
  g_fake.Set(start + kHour);
  context.run_one_for(std::chrono::seconds(30));
  EXPECT_EQ(fired.reasons.size(), 1u);
}

// Deadlines that one setting makes due fire in deadline order; those still
// ahead stay, and cancelling works as on the steady wait.
TEST_F(AsioWallClockTest, OneSettingFiresWhatItMadeDueInOrder) {
  std::vector<int> order;
  const auto start_at = [&](int hours) {
    return timer->Start(
        At(start + hours * kHour), [&order, hours] { order.push_back(hours); }, nullptr);
  };
  start_at(3);
  start_at(1);
  TimerId* cancelled = start_at(2);
  start_at(2);
  start_at(9);
  EXPECT_TRUE(timer->Cancel(cancelled));
  g_fake.Set(start + 5 * kHour);
  while (order.size() < 3 && context.run_one_for(std::chrono::seconds(30)) > 0) {
  }
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Starts and cancels from several threads while the loop runs on two and
// the clock is set now and then: every timing finishes exactly once,
// those cancelled in time as cancelled, and none before its deadline.
TEST(AsioWallClockStressTest, StartsCancelsAndSettingsFromManyThreads) {
  net::io_context context;
  auto work = net::make_work_guard(context);
  TimerFactoryUnderTest factory(context);
  auto timer = factory.CreateDeadlineTimer(std::make_shared<SystemClock>());
  constexpr int kStarters = 3;
  constexpr int kPerStarter = 2'000;
  std::vector<std::atomic<int>> finished(kStarters * kPerStarter);
  std::atomic<int> early{0};
  std::vector<std::thread> loop;
  for (int t = 0; t < 2; ++t) loop.emplace_back([&] { context.run(); });
  const std::int64_t start = g_fake.Now();
  std::atomic<bool> starting{true};
  std::thread setter([&] {
    std::int64_t now = start;
    while (starting.load()) {
      now += kHour / 50;
      g_fake.Set(now);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int i = 0; i < kPerStarter; ++i) {
        const std::int64_t at = start + (i * 7919 % 200) * kHour / 100;
        std::atomic<int>& count = finished[static_cast<std::size_t>(s * kPerStarter + i)];
        TimerId* id = timer->Start(
            At(at),
            [&count, &early, at] {
          if (g_fake.Now() < at) early.fetch_add(1);
          count.fetch_add(1);
            },
            [&count] { count.fetch_add(1); });
        if (i % 2 == 0) timer->Cancel(id);
      }
    });
  }
  for (std::thread& thread : starters) thread.join();
  starting = false;
  setter.join();
  g_fake.Set(start + 10 * kHour);  // past every deadline
  const auto all_finished = [&] {
    for (const std::atomic<int>& count : finished) {
      if (count.load() == 0) return false;
    }
    return true;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!all_finished() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  work.reset();
  timer.reset();
  for (std::thread& thread : loop) thread.join();
  for (const std::atomic<int>& count : finished) ASSERT_EQ(count.load(), 1);
  EXPECT_EQ(early.load(), 0);
}

// The descriptor goes with the io_context, in either order of teardown,
// and a timer held past it refuses nothing it should not.
TEST(AsioWallClockTeardownTest, TimerAndContextEndInEitherOrder) {
  for (const bool timer_first : {true, false}) {
    SCOPED_TRACE(timer_first);
    auto context = std::make_unique<net::io_context>();
    TimerFactoryUnderTest factory(*context);
    auto timer = factory.CreateDeadlineTimer(std::make_shared<SystemClock>());
    auto witness = std::make_shared<int>(0);  // held by the pending handler
    const std::weak_ptr<int> watched = witness;
    timer->Start(
        At(g_fake.Now() + kHour), [witness] {}, nullptr);
    witness.reset();
    context->poll();
    if (timer_first) {
      timer.reset();
      context->run();
      context.reset();
    } else {
      context.reset();
      EXPECT_FALSE(timer->Cancel(nullptr));
      timer.reset();
    }
    EXPECT_TRUE(watched.expired());
  }
}

// The kernel's source: a deadline a little ahead fires, no earlier than
// the wall clock reaches it.
TEST(AsioWallClockKernelTest, ADeadlineOnTheRealWallClockFires) {
  Lumeth::Time::Asio::g_use_fake = false;
  net::io_context context;
  TimerFactoryUnderTest factory(context);
  const auto clock = std::make_shared<SystemClock>();
  auto timer = factory.CreateDeadlineTimer(clock);
  const TimePoint deadline = clock->Now() + std::chrono::milliseconds(20);
  TimePoint fired_at{};
  timer->Start(
      deadline, [&] { fired_at = clock->Now(); }, nullptr);
  context.run();
  EXPECT_GE(fired_at, deadline);
  Lumeth::Time::Asio::g_use_fake = true;
}

// The ends of the range arm the kernel's timer too: the earliest time
// fires at once, the latest waits until cancelled.
TEST(AsioWallClockKernelTest, TheEndsOfTheRangeArm) {
  Lumeth::Time::Asio::g_use_fake = false;
  net::io_context context;
  TimerFactoryUnderTest factory(context);
  auto timer = factory.CreateDeadlineTimer(std::make_shared<SystemClock>());
  std::vector<int> finished;
  timer->Start(
      TimePoint::max(), [&] { finished.push_back(1); }, [&] { finished.push_back(-1); });
  timer->Start(
      TimePoint::min(), [&] { finished.push_back(2); }, nullptr);
  context.run_one();
  EXPECT_EQ(finished, (std::vector<int>{2}));
  timer->CancelAll();
  context.run();
  EXPECT_EQ(finished, (std::vector<int>{2, -1}));
  Lumeth::Time::Asio::g_use_fake = true;
}

}  // namespace
