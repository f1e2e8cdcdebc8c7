// The shape of the exported classes: which bases are virtual, which are
// public, that a chronometer is one clock, and that every class can be
// constructed, copied and assigned as its interface promises.

#include <Lumeth/Time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace {

using namespace Lumeth::Time;

// A static_cast from a base to a derived class is ill-formed exactly when
// the base is virtual (or inaccessible, or ambiguous).
template <typename Base, typename Derived, typename = void>
struct CanDowncast : std::false_type {};
template <typename Base, typename Derived>
struct CanDowncast<Base, Derived, decltype(void(static_cast<Derived*>(std::declval<Base*>())))>
    : std::true_type {};

template <typename Base, typename Derived>
constexpr bool kIsPublicVirtualBase =
    std::is_base_of<Base, Derived>::value&& std::is_convertible<Derived*, Base*>::value &&
    !CanDowncast<Base, Derived>::value;

static_assert(kIsPublicVirtualBase<IClock, SteadyClock>, "");
static_assert(kIsPublicVirtualBase<IClock, ISystemClock>, "");
static_assert(kIsPublicVirtualBase<ISystemClock, SystemClock>, "");
static_assert(kIsPublicVirtualBase<IClock, IChronometer>, "");
static_assert(kIsPublicVirtualBase<IChronometer, Chronometer>, "");
// One IClock part: the conversion would be ambiguous with two.
static_assert(kIsPublicVirtualBase<IClock, SystemClock>, "");
static_assert(kIsPublicVirtualBase<IClock, Chronometer>, "");

// A chronometer reuses the steady clock, but is not one to its callers.
static_assert(std::is_base_of<SteadyClock, Chronometer>::value, "");
static_assert(!std::is_convertible<Chronometer*, SteadyClock*>::value, "");

static_assert(std::is_abstract<IClock>::value, "");
static_assert(std::is_abstract<ISystemClock>::value, "");
static_assert(std::is_abstract<IChronometer>::value, "");
static_assert(std::has_virtual_destructor<IClock>::value, "");

static_assert(std::is_nothrow_default_constructible<Chronometer>::value, "");

static_assert(kIsPublicVirtualBase<ITimer, IDeadlineTimer>, "");
static_assert(kIsPublicVirtualBase<ITimer, IDurationTimer>, "");
// Factory joins its two bases publicly, and not virtually.
static_assert(std::is_convertible<Factory*, ClockFactory*>::value &&
                  CanDowncast<ClockFactory, Factory>::value,
              "");
static_assert(std::is_convertible<Factory*, TimerFactory*>::value &&
                  CanDowncast<TimerFactory, Factory>::value,
              "");

static_assert(std::is_abstract<ITimer>::value, "");
static_assert(std::is_abstract<IDeadlineTimer>::value, "");
static_assert(std::is_abstract<IDurationTimer>::value, "");
static_assert(std::is_abstract<TimerFactory>::value, "");
static_assert(std::is_abstract<Factory>::value, "");
static_assert(!std::is_abstract<ClockFactory>::value, "");
static_assert(std::has_virtual_destructor<ClockFactory>::value, "");
static_assert(std::has_virtual_destructor<TimerFactory>::value, "");
static_assert(std::has_virtual_destructor<ITimer>::value, "");

static_assert(
    std::is_same<std::underlying_type<ITimer::FinishReason>::type, std::uint32_t>::value, "");
static_assert(static_cast<std::uint32_t>(ITimer::FinishReason::Expired) == 0, "");
static_assert(static_cast<std::uint32_t>(ITimer::FinishReason::Cancelled) == 1, "");
static_assert(std::is_same<Callback, std::function<void()>>::value, "");
static_assert(std::is_same<FinishHandler, std::function<void(ITimer::FinishReason)>>::value, "");

template <typename T>
constexpr bool kIsFullyCopyable = std::is_default_constructible<T>::value&&
    std::is_copy_constructible<T>::value&& std::is_move_constructible<T>::value&&
        std::is_copy_assignable<T>::value&& std::is_move_assignable<T>::value;
static_assert(kIsFullyCopyable<SteadyClock>, "");
static_assert(kIsFullyCopyable<SystemClock>, "");
static_assert(kIsFullyCopyable<Chronometer>, "");
static_assert(kIsFullyCopyable<ClockFactory>, "");

// The coarse clocks have the shapes of the precise ones: one IClock each,
// the chronometer's clock base not public, and no precise clock among
// their bases (a timer module may treat SteadyClock apart).
static_assert(kIsPublicVirtualBase<IClock, CoarseSteadyClock>, "");
static_assert(kIsPublicVirtualBase<ISystemClock, CoarseSystemClock>, "");
static_assert(kIsPublicVirtualBase<IChronometer, CoarseChronometer>, "");
static_assert(kIsPublicVirtualBase<IClock, CoarseChronometer>, "");
static_assert(std::is_base_of<CoarseSteadyClock, CoarseChronometer>::value &&
                  !std::is_convertible<CoarseChronometer*, CoarseSteadyClock*>::value,
              "");
static_assert(!std::is_base_of<SteadyClock, CoarseSteadyClock>::value &&
                  !std::is_base_of<SystemClock, CoarseSystemClock>::value &&
                  !std::is_base_of<SteadyClock, CoarseChronometer>::value,
              "");
static_assert(std::is_nothrow_default_constructible<CoarseChronometer>::value, "");
static_assert(kIsFullyCopyable<CoarseSteadyClock>, "");
static_assert(kIsFullyCopyable<CoarseSystemClock>, "");
static_assert(kIsFullyCopyable<CoarseChronometer>, "");
static_assert(kIsFullyCopyable<CoarseClockFactory>, "");
static_assert(std::is_convertible<CoarseClockFactory*, ClockFactory*>::value, "");
static_assert(std::is_copy_assignable<IClock>::value, "");
static_assert(std::is_copy_assignable<ISystemClock>::value, "");
static_assert(std::is_copy_assignable<IChronometer>::value, "");
static_assert(std::is_copy_assignable<ITimer>::value, "");
static_assert(std::is_copy_assignable<IDeadlineTimer>::value, "");
static_assert(std::is_copy_assignable<IDurationTimer>::value, "");
static_assert(std::is_copy_assignable<TimerFactory>::value, "");
static_assert(std::is_copy_assignable<Factory>::value, "");

TEST(TimeTypesTest, AcceptNegativeCounts) {
  const TimePoint before_epoch(std::chrono::seconds(-1));
  EXPECT_EQ(before_epoch.time_since_epoch().count(), -1'000'000);
  EXPECT_EQ((TimePoint() - before_epoch), Duration(1'000'000));
  static_assert(Duration::max().count() == INT64_MAX, "");
  static_assert(Duration::min().count() == INT64_MIN, "");
  static_assert(std::is_same<Duration::period, std::micro>::value, "");
}

TEST(IClockTest, OneClockWhicheverInterfaceItIsReachedThrough) {
  Chronometer chronometer;
  const IChronometer& as_chronometer = chronometer;
  const IClock& as_clock = chronometer;
  EXPECT_EQ(&static_cast<const IClock&>(as_chronometer), &as_clock);
  // Both paths reach the steady clock's Now, not the elapsed time.
  const SteadyClock steady;
  const TimePoint before = steady.Now();
  const TimePoint through_interface = as_clock.Now();
  const TimePoint through_class = chronometer.Now();
  EXPECT_LE(before, through_interface);
  EXPECT_LE(through_interface, through_class);
  EXPECT_LE(through_class, steady.Now());
}

TEST(IClockTest, CopiesAndAssignmentsBehaveAsTheOriginal) {
  SteadyClock steady;
  SteadyClock steady_copy(steady);
  SteadyClock steady_moved(std::move(steady));
  steady_copy = steady_moved;
  steady_moved = std::move(steady_copy);
  // Every object reads the one time line, the moved-from one included.
  const TimePoint a = steady.Now();
  const TimePoint b = steady_copy.Now();
  const TimePoint c = steady_moved.Now();
  EXPECT_LE(a, b);
  EXPECT_LE(b, c);

  SystemClock wall;
  SystemClock wall_copy(wall);
  wall_copy = std::move(wall);
  EXPECT_EQ(wall.ToTimeT(TimePoint(Duration(1'500'000))), 1);
  EXPECT_EQ(wall_copy.FromTimeT(2), TimePoint(Duration(2'000'000)));

  // Assigning through the interfaces is allowed and changes nothing.
  IClock& as_clock = steady_copy;
  as_clock = steady_moved;
  ISystemClock& as_wall = wall_copy;
  as_wall = wall;
  EXPECT_LE(c, as_clock.Now());
}

}  // namespace
