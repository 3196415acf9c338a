/*
 * Checks from the outside that a server answers: probeEcho connects, sends one short word,
 * collects the upper-case reply, then shuts its writing side and waits for the server to close as
 * well. Each poll lasts 100 ms at most, so the deadlines are looked at even when nothing arrives.
 */
#include "server_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "clock.h"
#include "connect.h"

namespace upecho::bench {

using namespace harness;

bool probeEcho(const sockaddr_in& address) {
  constexpr Nanos kPatience = 20 * kNanosPerSecond;
  static const char kProbe[] = "probe-1";
  static const char kEcho[] = "PROBE-1";
  bool connected = false;
  int fd = startConnect(address, connected);
  if (fd < 0) return false;
  std::string echo;
  bool sent = false;
  Nanos deadline = monotonicNow() + kPatience;
  while (echo.size() < sizeof kEcho - 1 && monotonicNow() < deadline) {
    pollfd ready{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    if (!sent) {
      sent = send(fd, kProbe, sizeof kProbe - 1, MSG_NOSIGNAL) == sizeof kProbe - 1;
      if (!sent) break;
      continue;
    }
    char bytes[16];
    ssize_t count = read(fd, bytes, sizeof bytes);
    if (count <= 0) break;
    echo.append(bytes, static_cast<std::size_t>(count));
  }
  // Our end of stream, and the server's awaited: a server that closes at end
  // of stream has then let go of its side, and what it holds is its rest.
  if (echo == kEcho && shutdown(fd, SHUT_WR) == 0) {
    constexpr Nanos kEndPatience = 5 * kNanosPerSecond;
    // The wait for the server's end stays inside the 20 s of the whole probe: after 18 s only 2 s
    // are left, not 5.
    deadline = std::min(deadline, monotonicNow() + kEndPatience);
    char bytes[16];
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      const int count = poll(&ready, 1, 100);
      if (count < 0 && errno != EINTR) break;
      if (monotonicNow() >= deadline) break;
      if (count <= 0) continue;
      const ssize_t got = read(fd, bytes, sizeof bytes);
      // Late bytes are read and dropped; they do not change the result.
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  close(fd);
  return echo == kEcho;
}

}  // namespace upecho::bench
