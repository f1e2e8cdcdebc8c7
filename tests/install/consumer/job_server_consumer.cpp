// A job server without sockets, as a user writes it from the README: each
// connection is a strand that receives jobs (posted handlers), closes after
// an idle timeout, beats a heartbeat, retries a job with backoff, polls a
// queue in a stoppable sleep and races a slow job against a timeout, while
// four threads run the io_context; every callback checks that it runs in
// its connection's strand. Then a nightly job in Europe/Berlin on manual
// time. Built on standalone Asio, and with LUMETH_CONSUMER_BOOST_ASIO on
// Boost.Asio.

#include <Lumeth/Time.h>
#include <Lumeth/Time/Chrono.h>
#include <Lumeth/Time/Format.h>
#include <Lumeth/Time/Scheduling.h>
#include <Lumeth/Time/Testing.h>

#ifdef LUMETH_CONSUMER_BOOST_ASIO
#include <Lumeth/Time/BoostAsio.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#if defined(BOOST_ASIO_HAS_CO_AWAIT)
// Boost 1.74's Asio has no awaitable operators: the timeout cancels the
// slow job's timer.
#define JOB_SERVER_CANCEL_RACE 1
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#endif
namespace net = boost::asio;
namespace lta = Lumeth::Time::BoostAsio;
using TimerFactory = lta::BoostAsioTimerFactory;
using error_code = boost::system::error_code;
#else
#include <Lumeth/Time/Asio.h>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#if defined(ASIO_HAS_CO_AWAIT)
#define JOB_SERVER_OPERATOR_RACE 1
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#endif
namespace net = asio;
namespace lta = Lumeth::Time::Asio;
using TimerFactory = lta::AsioTimerFactory;
using error_code = std::error_code;
#endif

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <coroutine>
#include <exception>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace jobserver {

using namespace std::chrono_literals;
namespace lt = Lumeth::Time;
namespace sch = Lumeth::Time::Scheduling;

// A coroutine that runs at once and is owned by nobody.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

struct Stats {
  std::atomic<int> polls{0};
  std::atomic<int> pollers_stopped{0};
  std::atomic<int> handlers{0};
  std::atomic<int> off_strand{0};
  std::atomic<int> jobs{0};
  std::atomic<int> jobs_refused{0};
  std::atomic<int> beats{0};
  std::atomic<int> idle_closes{0};
  std::atomic<int> retries{0};
  std::atomic<int> retried_ok{0};
  std::atomic<int> races_timed_out{0};
  std::atomic<int> races_won{0};
};

void Log(const char* what, lt::Duration d) {
  static const lt::SystemClock wall;
  std::printf("%s %s %s\n", lt::FormatUtc(wall.Now()).c_str(), what,
              lt::FormatDuration(d).c_str());
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(net::io_context& context, Stats& stats, lt::Duration idle)
      : m_strand(net::make_strand(context)),
        m_timers(m_strand),
        m_stats(stats),
        m_idle_delay(idle),
        m_idle(m_timers),
        m_heartbeat(m_timers),
        m_retry(m_timers),
        m_race_factory(m_strand) {}

  ~Connection() {
    // Members are destroyed in reverse order; stop explicitly for clarity.
    m_retry.Stop();
    m_heartbeat.Stop();
    m_idle.Stop();
  }

  void Open() {
    auto self = shared_from_this();
    net::post(m_strand, [this, self] {
      Check();
      m_idle.Start(m_idle_delay, [this] {
        Check();
        m_open = false;
        ++m_stats.idle_closes;
        m_stop_polling.request_stop();
      });
      m_heartbeat.Start(sch::RepeatOptions{5ms, 0ms, sch::Repeat::FixedRate},
                        [this](const sch::Tick& tick) {
        Check();
        ++m_stats.beats;
        if (++m_beats == 3) m_heartbeat.Stop();
        (void)tick;
      });
      StartRetryingJob();
      PollQueue(m_stop_polling.get_token());
#if defined(JOB_SERVER_OPERATOR_RACE) || defined(JOB_SERVER_CANCEL_RACE)
      net::co_spawn(m_strand, Race(shared_from_this()), net::detached);
#else
      RaceWithCallbacks();
#endif
    });
  }

  // A job arrives: runs on the strand, restarts the idle timeout.
  void Submit(int n) {
    auto self = shared_from_this();
    net::post(m_strand, [this, self, n] {
      Check();
      if (!m_open) {  // the idle timeout won the race to this job
        ++m_stats.jobs_refused;
        return;
      }
      m_sum += n;
      ++m_stats.jobs;
      m_idle.Restart();
    });
  }

  bool open() const { return m_open; }

 private:
  void Check() {
    ++m_stats.handlers;
    if (!m_strand.running_in_this_thread()) ++m_stats.off_strand;
  }

  void StartRetryingJob() {
    ++m_stats.retries;
    if (m_attempt == 3) {  // the fourth try works
      ++m_stats.retried_ok;
      return;
    }
    const lt::Duration delay = m_backoff.Delay(m_attempt++, m_random());
    if (m_attempt == 1) Log("retry in", delay);
    m_retry.Start(delay, [this] {
      Check();
      StartRetryingJob();
    });
  }

  // Looks at a queue every 2 ms until the connection closes.
  Detached PollQueue(std::stop_token stop) {
    for (;;) {
      const auto reason = co_await sch::SleepFor(*m_poll_timer, 2ms, stop);
      Check();
      if (reason != lt::ITimer::FinishReason::Expired) break;
      ++m_stats.polls;
    }
    ++m_stats.pollers_stopped;
  }

  // The slow job's timer cancelled by the timeout's, the outcome on the
  // strand: the race where Asio has no coroutines (Clang with libstdc++).
  void RaceWithCallbacks() {
    const std::shared_ptr<lt::IDurationTimer> work = m_race_factory.CreateDurationTimer();
    const auto timeout = m_race_factory.CreateDurationTimer();
    timeout->Start(3ms, [work] { work->CancelAll(); }, {});
    auto self = shared_from_this();
    lta::AsyncWait(*work, 1h,
                   net::bind_executor(m_strand, [self, work, timeout](const error_code& ec) {
                     self->Check();
                     if (ec == net::error::operation_aborted)
                       ++self->m_stats.races_timed_out;
                     else
                       ++self->m_stats.races_won;
                   }));
  }

#if defined(JOB_SERVER_OPERATOR_RACE)
  static net::awaitable<void> SlowJob(lt::IDurationTimer& timer) {
    co_await lta::AsyncWait(timer, 1h, net::use_awaitable);
  }
#endif

#if defined(JOB_SERVER_OPERATOR_RACE) || defined(JOB_SERVER_CANCEL_RACE)
  static net::awaitable<void> Race(std::shared_ptr<Connection> self) {
    const auto work = self->m_race_factory.CreateDurationTimer();
    const auto timeout = self->m_race_factory.CreateDurationTimer();
    self->Check();
#if defined(JOB_SERVER_CANCEL_RACE)
    // Boost 1.74's Asio has no awaitable operators nor cancellation slots:
    // the timeout cancels the work's timer.
    const std::shared_ptr<lt::IDurationTimer> work_shared = work;
    timeout->Start(3ms, [work_shared] { work_shared->CancelAll(); }, {});
    error_code ec;
    co_await lta::AsyncWait(*work, 1h, net::redirect_error(net::use_awaitable, ec));
    self->Check();
    if (ec == net::error::operation_aborted)
      ++self->m_stats.races_timed_out;
    else
      ++self->m_stats.races_won;
#else
    using namespace net::experimental::awaitable_operators;
    const auto winner =
        co_await (SlowJob(*work) || lta::AsyncWait(*timeout, 3ms, net::use_awaitable));
    self->Check();
    if (winner.index() == 1)
      ++self->m_stats.races_timed_out;
    else
      ++self->m_stats.races_won;
#endif
  }
#endif

  net::strand<net::io_context::executor_type> m_strand;
  TimerFactory m_timers;
  Stats& m_stats;
  lt::Duration m_idle_delay;
  bool m_open = true;
  long m_sum = 0;
  unsigned m_attempt = 0;
  int m_beats = 0;
  const sch::Backoff m_backoff{1ms, 10ms, 2.0, sch::Jitter::Equal};
  std::mt19937_64 m_random{42};
  std::shared_ptr<lt::IDurationTimer> m_poll_timer = m_timers.CreateDurationTimer();
  std::stop_source m_stop_polling;
  sch::OneShotTimer m_idle;
  sch::RepeatingTimer m_heartbeat;
  sch::OneShotTimer m_retry;
  TimerFactory m_race_factory;
};

// A nightly job at 02:30 in Berlin, on manual time whose steady and wall
// clocks start apart; true when it ran at the right instants.
bool NightlyJobInBerlin() {
#if LUMETH_TIME_SCHEDULING_HAS_CALENDAR
  using lt::Testing::ManualTimerFactory;
  const lt::SystemClock utc;
  // Steady time from 1000 s, wall time from Friday 2026-03-27 12:00 UTC;
  // Berlin moves its clocks from 02:00 to 03:00 on Sunday.
  ManualTimerFactory factory(lt::TimePoint(1000s), utc.FromTimeT(1'774'612'800),
                             lt::Testing::CancelDelivery::Immediate);
  const auto wall = factory.CreateSystemClock();
  sch::DailySchedule nightly;
  nightly.hour = 2;
  nightly.minute = 30;
  nightly.zone = "Europe/Berlin";
  sch::CalendarTimer job(factory);
  std::vector<std::string> runs;
  job.Start(nightly, [&] { runs.push_back(lt::FormatUtc(wall->Now())); });
  const bool next = lt::FormatUtc(job.Next()) == "2026-03-28T01:30:00.000000Z";
  const bool stepped = factory.AdvanceToNext() && runs.size() == 1 &&
                       factory.Clock()->Now() == lt::TimePoint(1000s + 13h + 30min);
  factory.AdvanceUntilIdle(48h);
  const bool dst = runs == std::vector<std::string>{"2026-03-28T01:30:00.000000Z",
                                                    "2026-03-29T01:00:00.000000Z",
                                                    "2026-03-30T00:30:00.000000Z"};
  // The wall clock set forward over three days: one run, no replay.
  factory.SetWallClock(wall->Now() + 72h);
  factory.Advance(0s);
  const bool jumped = runs.size() == 4;
  std::printf("nightly runs: %s %s %s\n", runs[0].c_str(), runs[1].c_str(), runs[2].c_str());
  return next && stepped && dst && jumped;
#else
  return true;
#endif
}

}  // namespace jobserver

int main() {
  using namespace jobserver;
  const int threads_n = 4;
  net::io_context context;
  Stats stats;
  std::vector<std::shared_ptr<Connection>> connections;
  for (int i = 0; i < 8; ++i) {
    connections.push_back(std::make_shared<Connection>(context, stats, 30ms));
    connections.back()->Open();
  }
  for (int j = 0; j < 50; ++j)
    for (auto& c : connections) c->Submit(j);
  std::vector<std::thread> threads;
  for (int i = 0; i < threads_n; ++i) threads.emplace_back([&] { context.run(); });
  for (auto& t : threads) t.join();
  std::printf("polls %d pollers stopped %d\n", stats.polls.load(), stats.pollers_stopped.load());
  std::printf(
      "handlers %d off_strand %d jobs %d beats %d idle %d retries %d ok %d timeouts %d won %d\n",
      stats.handlers.load(), stats.off_strand.load(), stats.jobs.load(), stats.beats.load(),
      stats.idle_closes.load(), stats.retries.load(), stats.retried_ok.load(),
      stats.races_timed_out.load(), stats.races_won.load());
  const bool ok = stats.off_strand == 0 && stats.jobs + stats.jobs_refused == 400 &&
                  stats.idle_closes == 8 && stats.retried_ok == 8 && stats.retries == 32 &&
                  stats.races_timed_out == 8 && stats.beats == 24 && stats.pollers_stopped == 8;
  const bool nightly = NightlyJobInBerlin();
  return ok && nightly ? 0 : 1;
}
