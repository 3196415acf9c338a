#include "server_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  close(fd);
  return echo == kEcho;
}

}  // namespace upecho::bench
