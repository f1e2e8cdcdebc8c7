// PostTarget and PostTo on Boost.Asio: the callbacks of timers made on a
// SharedTimer run on a Boost.Asio executor of the caller's choosing, such
// as each connection's strand.
//
//   #include <Lumeth/Time/BoostAsio/Dispatch.h>
//
//   const auto on_strand = Lumeth::Time::BoostAsio::PostTarget(connection_strand);
//   Lumeth::Time::Scheduling::OneShotTimer idle(timeouts, on_strand);
//
// Header-only, on the Boost headers the program is built with; the
// contract is stated at PostTarget and PostTo (in
// Lumeth/Time/AsioCommon/Dispatch.inc, shared with
// <Lumeth/Time/Asio/Dispatch.h>).

#ifndef LUMETH_TIME_BOOST_ASIO_DISPATCH_H_
#define LUMETH_TIME_BOOST_ASIO_DISPATCH_H_

#include <Lumeth/Time/Timer.h>

#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <utility>

// The names the shared declaration is written in (undefined after it).
#include "Lumeth/Time/BoostAsio/Flavour.inc"

#include "Lumeth/Time/AsioCommon/Dispatch.inc"
#include "Lumeth/Time/AsioCommon/EndFlavour.inc"

#endif  // LUMETH_TIME_BOOST_ASIO_DISPATCH_H_
