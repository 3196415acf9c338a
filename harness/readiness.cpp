/*
 * Tests a port by connecting to it and closing again at once; awaitAccepting repeats that test,
 * with a pause in between, until it succeeds or has to give up.
 */
#include "readiness.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "connect.h"

namespace upecho::harness {
namespace {

constexpr Nanos kRetryPause = 20 * kNanosPerMilli;

}  // namespace

int connectOnce(const sockaddr_in& address, Nanos patience) {
  bool connected = false;
  const int fd = startConnect(address, connected);
  if (fd < 0) return errno;
  const Nanos deadline = monotonicNow() + patience;
  int error = 0;
  while (!connected) {
    pollfd writable{fd, POLLOUT, 0};
    const int ready = poll(&writable, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = errno;
      break;
    }
    if (ready == 0) {
      error = ETIMEDOUT;
      break;
    }
    error = pendingSocketError(fd);
    // Reset once made: something accepted it (and closed it at once).
    if (error == ECONNRESET) error = 0;
    break;
  }
  close(fd);
  return error;
}

int awaitAccepting(const sockaddr_in& address, Nanos deadline, const std::function<bool()>& keepWaiting) {
  for (;;) {
    const Nanos left = deadline - monotonicNow();
    // At least 1 ms, so that a try is made even when the deadline has already passed.
    const int error = connectOnce(address, std::max<Nanos>(left, kNanosPerMilli));
    if (error == 0) return 0;
    // Gives up early if the pause would reach the deadline: with 15 ms left, a sleep of 20 ms
    // leaves no time for another try.
    if (monotonicNow() + kRetryPause >= deadline || !keepWaiting()) return error;
    usleep(static_cast<useconds_t>(kRetryPause / kNanosPerMicro));
  }
}

}  // namespace upecho::harness
