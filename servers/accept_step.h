// Taking new connections, and what to do when one cannot be taken: a
// passing failure, no descriptor left (the spare), or the end. It takes and
// closes sockets of the listener only, and may not touch a loop or its wait.
#pragma once

#include <netinet/in.h>

namespace upecho {

struct Listener {
  int fd = -1;
  // Held open on /dev/null (or, once it has served, on a copy of standard
  // input), and given up for a moment to take and close a connection when
  // the process has no descriptor left: otherwise that connection would
  // stay pending and keep the listening socket ready.
  int spareFd = -1;
  // False while there is neither a descriptor for a new connection nor a
  // spare to turn it away with: the loop then stops waiting on the listening
  // socket, until a connection ends and frees a descriptor.
  bool watched = true;
};

enum class Accepted {
  kConnection,  // a new connection, set up and announced
  kNone,        // none taken this time; reported if it was a failure; serve on
  kFatal        // reported; the server must end (status 255)
};

// Opens the spare descriptor; false (errno set) if none can be had.
bool openSpareDescriptor(Listener& listener);

// Takes one pending connection, with accept4's `socketFlags`.
Accepted acceptConnection(Listener& listener, int& connectionFd, int socketFlags);

// What acceptConnection does with a connection taken, for a loop that takes
// them another way: TCP_NODELAY, then the announcement of its peer.
void welcomeConnection(int connectionFd, const sockaddr_in& peer);

// What acceptConnection does when accept failed with `error`.
Accepted settleAcceptFailure(Listener& listener, int error);

// A connection has ended and freed a descriptor: get the spare back if it was
// lost, and watch the listening socket again.
void regainListener(Listener& listener);

}  // namespace upecho
