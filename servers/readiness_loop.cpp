#include "readiness_loop.h"

#include <sys/socket.h>

#include <cerrno>

#include "connection.h"
#include "readiness_machine.h"
#include "server_output.h"
#include "server_start.h"

namespace upecho {
namespace {

// Set once, before the server starts; the way of waiting lives as long as
// the process.
const ReadinessWait* theWait = nullptr;

// A connection the wait will not watch would never be served: it is closed
// as if it had ended, so that its client sees the end.
void closeUnwatched(EchoContext& context, int connectionFd) { closeConnection(context, connectionFd); }

// One connection per turn: the listening socket stays ready while more wait.
// False if the server must end.
bool acceptOne(EchoContext& context) {
  int connectionFd = -1;
  Accepted accepted = acceptConnection(context.listener, connectionFd, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted == Accepted::kConnection && !theWait->watch(connectionFd)) closeUnwatched(context, connectionFd);
  return accepted != Accepted::kFatal;
}

unsigned readinessWanted(Interest interest) { return interest == Interest::kOutput ? kWritable : kReadable; }

void serve(EchoContext& context, const ReadyDescriptor& ready) {
  NextInterest next = serveConnection(context, ready.fd, ready.readiness);
  if (!next.changed) return;
  if (next.interest == Interest::kClosed) {
    theWait->unwatch(ready.fd);
    return;
  }
  if (theWait->changeInterest(ready.fd, readinessWanted(next.interest))) return;
  noteFailure("error in registering a connection");
  closeUnwatched(context, ready.fd);
}

// While there is no descriptor to take a connection with, the listening
// socket is watched for nothing. False (errno set) if the wait refuses the
// change: it would then be the wrong one.
bool watchListener(const EchoContext& context, bool& listenerWatched) {
  if (context.listener.watched == listenerWatched) return true;
  listenerWatched = context.listener.watched;
  return theWait->changeInterest(context.listener.fd, listenerWatched ? kReadable : 0u);
}

bool setUpWait(EchoContext& context) { return theWait->setUp(context.listener.fd); }

int runLoop(EchoContext& context) {
  // Static: 2048 entries would crowd the stack, and they live as long as the
  // process anyway.
  static ReadyDescriptor ready[kMostReady];
  bool listenerWatched = true;
  for (;;) {
    // The turn's end: what it gathered for standard output goes out before
    // the server sleeps.
    flushOutput();
    if (!watchListener(context, listenerWatched)) return endAfterFailedWait(context.listener);
    const int count = theWait->wait(ready, kMostReady);
    if (count < 0) {
      if (errno == EINTR) continue;
      return endAfterFailedWait(context.listener);
    }
    for (int i = 0; i < count; ++i) {
      if (ready[i].fd != context.listener.fd) {
        serve(context, ready[i]);
      } else if (!acceptOne(context)) {
        return -1;
      }
    }
  }
}

}  // namespace

int runReadinessServer(int argc, char* argv[], const ReadinessWait& wait) {
  theWait = &wait;
  return runServer(argc, argv, {setUpWait, runLoop});
}

}  // namespace upecho
