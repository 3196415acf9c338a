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

struct EchoContext;

// The whole life of a server that needs nothing set up but its listener:
// start-up, the banner, then `runLoop` until it fails. Returns the exit status.
int runServer(int argc, char* argv[], int (*runLoop)(EchoContext& context));

// Reports a failed wait (errno as the wait left it) and releases the
// listening socket; returns the status the server then ends with.
int endAfterFailedWait(const Listener& listener);

}  // namespace upecho
