// The harness's client side (clock, byte pattern, connecting, event loop), by
// the short names the bench tools' code uses.
#pragma once

#include "clock.h"
#include "connect.h"
#include "event_loop.h"
#include "pattern.h"

namespace upecho::bench {

using harness::kNanosPerMicro;
using harness::kNanosPerMilli;
using harness::kNanosPerSecond;
using harness::monotonicNow;
using harness::Nanos;
using harness::nanosToMillis;
using harness::secondsToNanos;
using harness::threadCpuNow;

using harness::closeAll;
using harness::loopbackAddress;
using harness::OpenedConnection;
using harness::openConnections;
using harness::pendingSocketError;
using harness::startConnect;

using harness::closeEventLoop;
using harness::dispatchReady;
using harness::EventLoop;
using harness::kWantNothing;
using harness::kWantPeerClose;
using harness::kWantRead;
using harness::kWantWrite;
using harness::openEventLoop;
using harness::Readiness;
using harness::rewatch;
using harness::unwatch;
using harness::watch;

using harness::countWrongBytes;
using harness::fillExpectedEcho;
using harness::fillPattern;
using harness::nextRandom;
using harness::randomBetween;
using harness::upperCase;

}  // namespace upecho::bench
