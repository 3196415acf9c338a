// The start-up both servers share: from the command line to a listening socket.
#pragma once

namespace upecho {

// Checks the command line, makes the IPv4 TCP socket, binds and listens, and
// prints the banner. Returns the listening descriptor, or -1 once the failure
// has been reported on standard error (the caller then exits with status 1).
int startListening(int argc, char* argv[]);

}  // namespace upecho
