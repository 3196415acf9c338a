/*
 * Keeps an epoll instance behind a few calls: a descriptor goes in with a tag and kWant bits,
 * waitReady fills loop.ready with what came back, and readinessOf turns each event mask into three
 * flags. openEventLoop must come first, since it makes the instance and sizes loop.ready, which
 * caps how many events one wait can return. Registrations are level-triggered, so input left
 * unread is reported again at the next wait.
 */
#include "event_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "whole_line.h"

namespace upecho::harness {
namespace {

std::uint32_t epollEvents(unsigned wants) {
  std::uint32_t events = 0;
  if (wants & kWantRead) events |= EPOLLIN;
  if (wants & kWantWrite) events |= EPOLLOUT;
  if (wants & kWantPeerClose) events |= EPOLLRDHUP;
  return events;
}

bool change(EventLoop& loop, int operation, int fd, std::uint64_t tag, unsigned wants) {
  epoll_event interest{};
  interest.events = epollEvents(wants);
  // A modify replaces the tag along with the events, so rewatch must be given the tag again.
  interest.data.u64 = tag;
  if (epoll_ctl(loop.epollFd, operation, fd, &interest) == 0) return true;
  const int error = errno;  // the caller may tell it again
  writeWhole(formatted("%s: epoll_ctl(%s) on descriptor %d failed: %s\n", loop.owner,
                       operation == EPOLL_CTL_ADD ? "add" : "modify", fd, std::strerror(error)));
  errno = error;
  return false;
}

}  // namespace

bool openEventLoop(EventLoop& loop, const char* owner, int batch) {
  loop.owner = owner;
  loop.epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (loop.epollFd < 0) {
    writeWhole(formatted("%s: epoll_create1 failed: %s\n", owner, std::strerror(errno)));
    return false;
  }
  // batch must be above zero: epoll refuses a wait with room for no events.
  loop.ready.resize(static_cast<std::size_t>(batch));
  return true;
}

void closeEventLoop(EventLoop& loop) {
  if (loop.epollFd >= 0) close(loop.epollFd);
  loop.epollFd = -1;
}

bool watch(EventLoop& loop, int fd, std::uint64_t tag, unsigned wants) {
  return change(loop, EPOLL_CTL_ADD, fd, tag, wants);
}

bool rewatch(EventLoop& loop, int fd, std::uint64_t tag, unsigned wants) {
  return change(loop, EPOLL_CTL_MOD, fd, tag, wants);
}

void unwatch(EventLoop& loop, int fd) { epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, fd, nullptr); }

int waitReady(EventLoop& loop, Nanos timeout) {
  if (timeout < 0) timeout = 0;
  // The kernel wants whole seconds and a remainder below one second, neither negative, hence the
  // clamp above.
  timespec wait{static_cast<time_t>(timeout / kNanosPerSecond), static_cast<long>(timeout % kNanosPerSecond)};
  int count = epoll_pwait2(loop.epollFd, loop.ready.data(), static_cast<int>(loop.ready.size()), &wait, nullptr);
  if (count >= 0) return count;
  if (errno == EINTR) return 0;
  writeWhole(formatted("%s: epoll_pwait2 failed: %s\n", loop.owner, std::strerror(errno)));
  return -1;
}

Readiness readinessOf(std::uint32_t events) {
  Readiness readiness;
  // EPOLLRDHUP alone gives broken and readable but not writable, so the handler's read meets the
  // end of stream.
  readiness.broken = (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
  readiness.readable = (events & EPOLLIN) != 0 || readiness.broken;
  readiness.writable = (events & (EPOLLOUT | EPOLLERR)) != 0;
  return readiness;
}

}  // namespace upecho::harness
