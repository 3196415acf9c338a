// The start-up both servers share: from the command line to a listening socket.
#pragma once

namespace upecho {

// A client's socket must never land on descriptor 0, 1 or 2: it would receive
// every other client's copy. Reopens any of them found closed on /dev/null.
void reopenClosedStandardStreams();

// Checks the command line, makes the IPv4 TCP socket, binds and listens, and
// prints the banner. Returns the listening descriptor, or -1 once the failure
// has been reported on standard error (the caller then exits with status 1).
int startListening(int argc, char* argv[]);

}  // namespace upecho
