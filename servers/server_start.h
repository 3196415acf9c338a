// The start-up every server shares: from the command line to a listening
// socket and its spare descriptor, ending with the banner.
#pragma once

#include "accept_step.h"

namespace upecho {

// Checks the command line, makes the IPv4 TCP socket, binds and listens,
// reserves the spare descriptor, and prints the banner. Returns false once a
// failure has been reported on standard error (the caller then exits with
// status 1).
bool startListening(int argc, char* argv[], Listener& listener);

}  // namespace upecho
