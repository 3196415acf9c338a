#include "accept_step.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server_output.h"

namespace upecho {
namespace {

// Transient errors: they concern only the one connection being taken, or
// go away by themselves; the next connection may well be taken.
bool isTransientAcceptError(int error) {
  switch (error) {
    case ECONNABORTED: case EINTR: case EAGAIN: case EPROTO: case EPERM:
    case ENOBUFS: case ENOMEM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// With no descriptor left the pending connection cannot be taken, and the
// listening socket stays ready: without this the loop would spin on it.
// The connection's descriptor then becomes the spare, the connection closed
// by the same dup2: a descriptor freed by a close, even for a moment, could
// be taken by another thread of the process (echo_uring's workers share
// their descriptors) before the spare is had back.
// If the spare cannot be had back, stop watching the listening socket.
void turnAwayForWantOfDescriptors(Listener& listener) {
  if (listener.spareFd >= 0) {
    close(listener.spareFd);
    listener.spareFd = -1;
    int connectionFd = accept(listener.fd, nullptr, nullptr);
    if (connectionFd >= 0 && dup2(STDIN_FILENO, connectionFd) == connectionFd) {
      listener.spareFd = connectionFd;
      return;
    }
    if (connectionFd >= 0) close(connectionFd);
    if (openSpareDescriptor(listener)) return;
  }
  listener.watched = false;
}

// A message longer than one read comes back in several sends; with Nagle's
// algorithm each after the first would wait for the peer's delayed
// acknowledgement, some 40 ms.
// Without the option replies are only slower, so a failure is not reported.
void sendChunksAtOnce(int connectionFd) {
  int on = 1;
  setsockopt(connectionFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

bool openSpareDescriptor(Listener& listener) {
  listener.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return listener.spareFd >= 0;
}

Accepted acceptConnection(Listener& listener, int& connectionFd, int socketFlags) {
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  connectionFd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, socketFlags);
  if (connectionFd < 0) return settleAcceptFailure(listener, errno);
  welcomeConnection(connectionFd, peer);
  return Accepted::kConnection;
}

void welcomeConnection(int connectionFd, const sockaddr_in& peer) {
  // A connection taken: whatever kept accept failing has passed.
  noteRepeatsSoFar();
  sendChunksAtOnce(connectionFd);
  announcePeer(peer);
}

// A flood of connections at the descriptor limit fails every accept the
// same way: the lines are coalesced, so that they neither hold up the loop
// on a slow standard error nor fill a disk.
Accepted settleAcceptFailure(Listener& listener, int error) {
  errno = error;
  if (error == EMFILE || error == ENFILE) {
    noteRepeatedFailure("accept error");
    turnAwayForWantOfDescriptors(listener);
    return Accepted::kNone;
  }
  if (isTransientAcceptError(error)) {
    noteRepeatedFailure("accept error");
    return Accepted::kNone;
  }
  reportFailure("accept error");
  return Accepted::kFatal;
}

void regainListener(Listener& listener) {
  if (listener.watched) return;
  // Should even this fail, the next connection that cannot be taken stops
  // the watching again: there is no spinning either way.
  if (listener.spareFd < 0) openSpareDescriptor(listener);
  listener.watched = true;
}

}  // namespace upecho
