#include "epoll_wait.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cstdint>

#include "server_output.h"

namespace upecho {
namespace {

constexpr int kSizeHint = 2048;

constexpr ReadinessFlags kEpollReadiness = {EPOLLIN, EPOLLOUT, EPOLLERR | EPOLLHUP};

// Made before the banner; it lives as long as the process.
int epollFd = -1;

uint32_t eventsFor(unsigned interest) {
  uint32_t events = 0;
  if (interest & kReadable) events |= EPOLLIN;
  if (interest & kWritable) events |= EPOLLOUT;
  return events;
}

bool control(int operation, int fd, unsigned interest) {
  epoll_event registration{};
  registration.events = eventsFor(interest);
  registration.data.fd = fd;
  return epoll_ctl(epollFd, operation, fd, &registration) == 0;
}

bool setUp(int listenFd) {
  epollFd = epoll_create(kSizeHint);
  // Without an instance the server still starts; its first wait then fails
  // for want of one, and ends it as any failed wait does.
  if (epollFd < 0) return true;
  if (control(EPOLL_CTL_ADD, listenFd, kReadable)) return true;
  reportFailure("error in registering the listening socket");
  return false;
}

bool watch(int fd) {
  if (control(EPOLL_CTL_ADD, fd, kReadable)) return true;
  noteFailure("error in registering a connection");
  return false;
}

bool changeInterest(int fd, unsigned interest) { return control(EPOLL_CTL_MOD, fd, interest); }

// The close has already taken the connection's only descriptor out of the
// interest set, so this fails with EBADF and changes nothing; it is kept so
// that a trace of the loop shows where each connection leaves it.
void unwatch(int fd) { epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr); }

int wait(ReadyDescriptor* ready, int capacity) {
  // Static: 2048 events would crowd the stack, and they live as long as the
  // process anyway.
  static epoll_event events[kMostReady];
  const int count = epoll_wait(epollFd, events, std::min(capacity, kMostReady), -1);
  for (int i = 0; i < count; ++i) ready[i] = {events[i].data.fd, readinessOf(events[i].events, kEpollReadiness)};
  return count;
}

}  // namespace

const ReadinessWait kEpollWait = {setUp, watch, changeInterest, unwatch, wait};

}  // namespace upecho
