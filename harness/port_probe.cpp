#include "port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "proc_watch.h"

namespace upecho::harness {
namespace {

constexpr std::chrono::milliseconds kRetryEvery{20};

// A zombie has ended as surely as a reaped process: it will never listen.
bool hasEnded(pid_t pid) {
  const char state = processState(pid);
  // '?' is what processState gives when the process's stat line cannot be read.
  return state == '?' || state == 'Z' || state == 'X';
}

}  // namespace

bool acceptsConnections(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int result;
  do {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  // close may change errno, and the caller should see connect's.
  const int error = errno;
  close(fd);
  errno = error;
  return result == 0;
}

bool awaitAcceptingPort(uint16_t port, std::chrono::steady_clock::time_point deadline, pid_t pid) {
  for (;;) {
    // The port is tried before the other checks, so even a deadline already past gets one attempt.
    if (acceptsConnections(port)) return true;
    if (pid > 0 && hasEnded(pid)) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRetryEvery);
  }
}

}  // namespace upecho::harness
