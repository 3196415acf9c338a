// echo_epoll: waits on an epoll instance, with no connection limit of its own.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "connection.h"
#include "server_output.h"
#include "server_start.h"

namespace {

using upecho::Accepted;
using upecho::EchoContext;
using upecho::Interest;

constexpr int kSizeHint = 2048;
constexpr int kMaxEvents = 2048;

// Registers, changes or drops the interest of `fd` in the instance.
void registerInterest(int epollFd, int operation, int fd, uint32_t events) {
  epoll_event registration{};
  registration.events = events;
  registration.data.fd = fd;
  epoll_ctl(epollFd, operation, fd, &registration);
}

uint32_t epollEventsFor(Interest interest) { return interest == Interest::kOutput ? EPOLLOUT : EPOLLIN; }

constexpr upecho::ReadinessFlags kEpollReadiness = {EPOLLIN, EPOLLOUT, EPOLLERR | EPOLLHUP};

void serveConnection(EchoContext& context, int epollFd, const epoll_event& event) {
  const int connectionFd = event.data.fd;
  const unsigned readiness = upecho::readinessOf(event.events, kEpollReadiness);
  upecho::NextInterest next = upecho::serveConnection(context, connectionFd, readiness);
  if (!next.changed) return;
  if (next.interest == Interest::kClosed) {
    // The close has already taken the connection's only descriptor out of
    // the interest set, so this fails with EBADF and changes nothing; it is
    // kept so that a trace of the loop shows where each connection leaves it.
    epoll_ctl(epollFd, EPOLL_CTL_DEL, connectionFd, nullptr);
    return;
  }
  registerInterest(epollFd, EPOLL_CTL_MOD, connectionFd, epollEventsFor(next.interest));
}

void acceptConnection(EchoContext& context, int epollFd, bool& fatal) {
  int connectionFd = -1;
  Accepted accepted = upecho::acceptConnection(context.listener, connectionFd, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted == Accepted::kFatal) fatal = true;
  if (accepted == Accepted::kConnection) registerInterest(epollFd, EPOLL_CTL_ADD, connectionFd, EPOLLIN);
}

// While there is no descriptor to take a connection with, the listening
// socket stays registered but asks for nothing.
void watchListener(const EchoContext& context, int epollFd, bool& listenerWatched) {
  if (context.listener.watched == listenerWatched) return;
  listenerWatched = context.listener.watched;
  registerInterest(epollFd, EPOLL_CTL_MOD, context.listener.fd, listenerWatched ? EPOLLIN : 0u);
}

int runEpollLoop(EchoContext& context) {
  // Static: 2048 events would crowd the stack, and they live as long as the
  // process anyway.
  static epoll_event events[kMaxEvents];
  const int listenFd = context.listener.fd;
  // Failures here are found by the first wait, which then fails for want of an instance.
  const int epollFd = epoll_create(kSizeHint);
  registerInterest(epollFd, EPOLL_CTL_ADD, listenFd, EPOLLIN);
  bool listenerWatched = true;

  for (;;) {
    upecho::flushCopies();
    watchListener(context, epollFd, listenerWatched);
    int count = epoll_wait(epollFd, events, kMaxEvents, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return upecho::endAfterFailedWait(context.listener);
    }
    for (int i = 0; i < count; ++i) {
      if (events[i].data.fd != listenFd) {
        serveConnection(context, epollFd, events[i]);
        continue;
      }
      bool fatal = false;
      acceptConnection(context, epollFd, fatal);
      if (fatal) return -1;
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) { return upecho::runServer(argc, argv, runEpollLoop); }
