// The start-up every server shares: from the command line to a listening
// socket and its spare descriptor. The banner follows once the server's own
// set-up has worked too.
#pragma once

#include "accept_step.h"

namespace upecho {

// Checks the command line, makes the IPv4 TCP socket, binds and listens,
// and reserves the spare descriptor. Returns false once a
// failure has been reported on standard error (the caller then exits with
// status 1).
bool startListening(int argc, char* argv[], Listener& listener);

}  // namespace upecho
