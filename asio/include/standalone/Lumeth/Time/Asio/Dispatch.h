// PostTarget and PostTo: the callbacks of timers made on a SharedTimer run
// on an Asio executor of the caller's choosing, such as each connection's
// strand.
//
//   #include <Lumeth/Time/Asio/Dispatch.h>
//
//   const auto on_strand = Lumeth::Time::Asio::PostTarget(connection_strand);
//   Lumeth::Time::Scheduling::OneShotTimer idle(timeouts, on_strand);
//
// Header-only, on the standalone Asio headers the program is built with;
// the contract is stated at PostTarget and PostTo (in
// Lumeth/Time/AsioCommon/Dispatch.inc, which
// <Lumeth/Time/BoostAsio/Dispatch.h> shares). They make a
// Lumeth::Time::Scheduling::DispatchTarget and DispatchHook; the scheduling
// module is not needed to include this header.

#ifndef LUMETH_TIME_ASIO_DISPATCH_H_
#define LUMETH_TIME_ASIO_DISPATCH_H_

#include <Lumeth/Time/Timer.h>

#include <asio/post.hpp>

#include <functional>
#include <memory>
#include <utility>

// The names the shared declaration is written in (undefined after it).
#include "Lumeth/Time/Asio/Flavour.inc"

#include "Lumeth/Time/AsioCommon/Dispatch.inc"
#include "Lumeth/Time/AsioCommon/EndFlavour.inc"

#endif  // LUMETH_TIME_ASIO_DISPATCH_H_
