// echo_poll's way of waiting (readiness_wait.h): a fixed table of 2048 poll
// slots, the listening socket in slot 0, each new connection in the lowest
// free slot, and a refusal of the connection that would take slot 1024, so
// that at most 1023 are served at once. It may not touch a connection beyond
// its descriptor number.
#pragma once

#include "readiness_wait.h"

namespace upecho {

extern const ReadinessWait kPollWait;

}  // namespace upecho
