// The client side's one event loop: descriptors registered with what they wait
// for and a tag of the caller's choosing, one wait, and a call per ready
// descriptor. An interrupted wait, an error and a hang-up are dealt with here
// once, so that the tools' handlers only read, write or give up.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include "clock.h"

namespace upecho::harness {

// What a descriptor waits for; any combination, or none (an error or a
// hang-up is reported even then).
constexpr unsigned kWantNothing = 0;
constexpr unsigned kWantRead = 1u << 0;
constexpr unsigned kWantWrite = 1u << 1;
constexpr unsigned kWantPeerClose = 1u << 2;  // the peer's end of stream, without reading

struct Readiness {
  bool readable = false;  // bytes, end of stream or an error: a read tells which
  bool writable = false;  // room to send, or a finished connect: a send or SO_ERROR tells how
  bool broken = false;    // an error, a hang-up or the peer's end of stream
};

struct EventLoop {
  int epollFd = -1;
  const char* owner = "";  // the program, for its error messages
  std::vector<epoll_event> ready;
};

// False, with the reason on standard error, if no epoll instance can be had.
bool openEventLoop(EventLoop& loop, const char* owner, int batch = 512);
void closeEventLoop(EventLoop& loop);

// Register, change and remove a descriptor's interest. A failure is told on
// standard error and returns false with errno kept; closing a descriptor
// removes it too.
bool watch(EventLoop& loop, int fd, std::uint64_t tag, unsigned wants);
bool rewatch(EventLoop& loop, int fd, std::uint64_t tag, unsigned wants);
void unwatch(EventLoop& loop, int fd);

// Waits up to `timeout` (none if 0 or less) and returns how many descriptors
// are ready, 0 if the wait was interrupted, or -1 (told) if waiting failed.
int waitReady(EventLoop& loop, Nanos timeout);

Readiness readinessOf(std::uint32_t events);

// One round of the loop: waits, then calls handle(tag, readiness) for every
// ready descriptor. False once waiting has failed.
template <typename Handler>
bool dispatchReady(EventLoop& loop, Nanos timeout, Handler&& handle) {
  int count = waitReady(loop, timeout);
  if (count < 0) return false;
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = loop.ready[static_cast<std::size_t>(i)];
    handle(event.data.u64, readinessOf(event.events));
  }
  return true;
}

}  // namespace upecho::harness
