// What the readiness loop (readiness_loop.h) asks of a way of waiting, and
// all it asks: watch a descriptor, change what it is watched for, stop
// watching it, and wait and hand back what is ready. poll's fixed table
// (poll_wait.cpp) and epoll's instance (epoll_wait.cpp) are the two. A way
// of waiting keeps its state to itself and knows nothing of connections,
// replies or output, save the one line that says it refused a connection.
#pragma once

namespace upecho {

// What a descriptor is watched for, and what a wait found it ready for.
// Error and hang-up are handed back like readiness: the accept, read or send
// that follows finds out what happened.
enum Readiness : unsigned {
  kReadable = 1u << 0,
  kWritable = 1u << 1,
  kErrorOrHangUp = 1u << 2,
};

// What a way of waiting calls readable, writable, and error or hang-up.
struct ReadinessFlags {
  unsigned readable;
  unsigned writable;
  unsigned errorOrHangUp;
};

// Turns the flags a wait returned into Readiness bits.
inline unsigned readinessOf(unsigned returned, const ReadinessFlags& flags) {
  unsigned readiness = 0;
  if (returned & flags.readable) readiness |= kReadable;
  if (returned & flags.writable) readiness |= kWritable;
  if (returned & flags.errorOrHangUp) readiness |= kErrorOrHangUp;
  return readiness;
}

struct ReadyDescriptor {
  int fd;
  unsigned readiness;  // Readiness bits
};

// The most descriptors one wait hands back.
constexpr int kMostReady = 2048;

struct ReadinessWait {
  // Before the banner: makes what the wait needs and watches the listening
  // socket for input. False once a failure is reported (status 1).
  bool (*setUp)(int listenFd);
  // Watches a new connection for input. False once the refusal has been
  // reported on standard error: the loop then closes the connection.
  bool (*watch)(int fd);
  // Watches `fd` for `interest` (Readiness bits; none to wait for nothing)
  // from the next wait on. False (errno set) if refused.
  bool (*changeInterest)(int fd, unsigned interest);
  // Forgets a connection the loop has closed.
  void (*unwatch)(int fd);
  // Waits, without a time-out, until something is ready, and hands back at
  // most `capacity` descriptors: the listening socket among them, if it is.
  // Returns the count, or -1 (errno set) if waiting failed.
  int (*wait)(ReadyDescriptor* ready, int capacity);
};

}  // namespace upecho
