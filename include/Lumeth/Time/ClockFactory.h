// ClockFactory: new clocks and chronometers under shared ownership.

#ifndef LUMETH_TIME_CLOCK_FACTORY_H_
#define LUMETH_TIME_CLOCK_FACTORY_H_

#include <memory>

#include "Lumeth/Time/Chronometer.h"
#include "Lumeth/Time/Clock.h"
#include "Lumeth/Time/Export.h"
#include "Lumeth/Time/SystemClock.h"

namespace Lumeth {
namespace Time {

// New steady clocks, wall clocks and chronometers, one allocation each.
//
// Every call hands out a new object, as a std::shared_ptr to its interface.
//
// Each creation makes exactly one allocation, holding the object and its
// reference counts together (std::make_shared). The returned pointer is the
// object's only owner (use count 1), carries no custom deleter, and converts
// to a pointer to any other interface of the object under the same
// ownership. When memory runs out, the creation throws std::bad_alloc and
// nothing stays allocated. Nothing else can fail.
//
// The factory has no state and keeps no record of what it made: created
// objects outlive it, every factory behaves the same, and any number of
// threads may create from one factory at once. The creation operations are
// virtual so that a derived factory can replace a kind of object; Factory's
// deadline-timer operations call them through virtual dispatch.
class LUMETH_TIME_API ClockFactory {
 public:
  ClockFactory() = default;
  ClockFactory(const ClockFactory&) = default;
  ClockFactory& operator=(const ClockFactory&) = default;
  virtual ~ClockFactory();

  // A new SteadyClock, as its IClock.
  virtual std::shared_ptr<IClock> CreateSteadyClock();

  // A new SystemClock, as its ISystemClock.
  virtual std::shared_ptr<ISystemClock> CreateSystemClock();

  // A new Chronometer, started during this call, as its IChronometer.
  virtual std::shared_ptr<IChronometer> CreateChronometer();
};

}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_CLOCK_FACTORY_H_
