// The one loop of echo_poll and echo_epoll, written once over the way of
// waiting each passes in (readiness_wait.h): accepting, serving, parking a
// connection whose peer has not taken its reply, watching the listening
// socket, and the turn's output. A received chunk goes down from here to the
// readiness machine and the steps below it; nothing below calls back up. It
// may not touch a way of waiting's state, nor a socket but through the steps.
#pragma once

#include "readiness_wait.h"

namespace upecho {

// The whole life of a readiness server that waits with `wait`: start-up,
// the wait's set-up, the banner, then the loop. Returns the exit status.
int runReadinessServer(int argc, char* argv[], const ReadinessWait& wait);

}  // namespace upecho
