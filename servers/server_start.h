// The start every server shares, one path for all three: the command line,
// the listening socket and its spare descriptor, the server's own set-up
// (its epoll instance, its io_uring ring), the banner, then its loop. It
// knows a loop only by the two calls it is handed.
#pragma once

#include "accept_step.h"

namespace upecho {

// Checks the command line, makes the IPv4 TCP socket, binds and listens,
// and reserves the spare descriptor. Returns false once a
// failure has been reported on standard error (the caller then exits with
// status 1). With `sharingThePort`, the socket is bound with SO_REUSEPORT,
// so that others bound so in the same way share its port and the kernel
// spreads new connections over them.
bool startListening(int argc, char* argv[], Listener& listener, bool sharingThePort = false);

struct EchoContext;

// How a server waits.
struct ServerLoop {
  // What the loop needs before it can serve, made after the listener and
  // before the banner; null if nothing. Returns false once a failure has
  // been reported on standard error (the server then exits with status 1).
  bool (*setUp)(EchoContext& context);
  // Serves until it fails; returns the exit status.
  int (*run)(EchoContext& context);
};

// The whole life of a server: start-up, `loop`'s set-up, the banner, then
// the loop. Returns the exit status.
int runServer(int argc, char* argv[], const ServerLoop& loop);

// Reports a failed wait (errno as the wait left it) and releases the
// listening socket; returns the status the server then ends with.
int endAfterFailedWait(const Listener& listener);

}  // namespace upecho
