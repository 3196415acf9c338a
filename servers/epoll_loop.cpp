// echo_epoll: waits on an epoll instance, with no connection limit of its own.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "epoll_watch.h"
#include "readiness_machine.h"
#include "server_output.h"
#include "server_start.h"

namespace {

using upecho::Accepted;
using upecho::EchoContext;
using upecho::Interest;

constexpr int kSizeHint = 2048;
constexpr int kMaxEvents = 2048;

// Made before the banner; it lives as long as the process.
int epollFd = -1;

// Changes what the instance waits for on `fd`; false (errno set) if it refuses.
bool changeInterest(int fd, uint32_t events) {
  epoll_event registration{};
  registration.events = events;
  registration.data.fd = fd;
  return epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &registration) == 0;
}

// A connection the instance will not wait for would never be served: it is
// closed as if it had ended, so that its client sees the end.
void dropUnwatched(EchoContext& context, int connectionFd) {
  upecho::reportFailure("error in registering a connection");
  upecho::closeConnection(context, connectionFd);
}

uint32_t epollEventsFor(Interest interest) { return interest == Interest::kOutput ? EPOLLOUT : EPOLLIN; }

constexpr upecho::ReadinessFlags kEpollReadiness = {EPOLLIN, EPOLLOUT, EPOLLERR | EPOLLHUP};

void serveConnection(EchoContext& context, const epoll_event& event) {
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
  if (!changeInterest(connectionFd, epollEventsFor(next.interest))) dropUnwatched(context, connectionFd);
}

void acceptConnection(EchoContext& context, bool& fatal) {
  int connectionFd = -1;
  Accepted accepted = upecho::acceptConnection(context.listener, connectionFd, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted == Accepted::kFatal) fatal = true;
  if (accepted != Accepted::kConnection) return;
  if (!upecho::watchConnection(epollFd, connectionFd)) dropUnwatched(context, connectionFd);
}

// While there is no descriptor to take a connection with, the listening
// socket stays registered but asks for nothing. False (errno set) if the
// instance refuses the change: the wait would then be the wrong one.
bool watchListener(const EchoContext& context, bool& listenerWatched) {
  if (context.listener.watched == listenerWatched) return true;
  listenerWatched = context.listener.watched;
  return changeInterest(context.listener.fd, listenerWatched ? EPOLLIN : 0u);
}

bool setUpEpoll(EchoContext& context) {
  epollFd = epoll_create(kSizeHint);
  // Without an instance the server still starts; its first wait then fails
  // for want of one, and ends it as any failed wait does.
  if (epollFd < 0) return true;
  epoll_event registration{};
  registration.events = EPOLLIN;
  registration.data.fd = context.listener.fd;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, context.listener.fd, &registration) == 0) return true;
  upecho::reportFailure("error in registering the listening socket");
  return false;
}

int runEpollLoop(EchoContext& context) {
  // Static: 2048 events would crowd the stack, and they live as long as the
  // process anyway.
  static epoll_event events[kMaxEvents];
  const int listenFd = context.listener.fd;
  bool listenerWatched = true;

  for (;;) {
    upecho::flushCopies();
    if (!watchListener(context, listenerWatched)) return upecho::endAfterFailedWait(context.listener);
    int count = epoll_wait(epollFd, events, kMaxEvents, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return upecho::endAfterFailedWait(context.listener);
    }
    for (int i = 0; i < count; ++i) {
      if (events[i].data.fd != listenFd) {
        serveConnection(context, events[i]);
        continue;
      }
      bool fatal = false;
      acceptConnection(context, fatal);
      if (fatal) return -1;
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) { return upecho::runServer(argc, argv, {setUpEpoll, runEpollLoop}); }
