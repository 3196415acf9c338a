#include "loopback_port.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace upecho::harness {
namespace {

// Below it ports are the well-known and the registered ones services use.
constexpr unsigned kLowestPick = 10000;
// Linux's ephemeral range begins here unless the machine says otherwise.
constexpr unsigned kEphemeralDefault = 32768;

std::mutex reservationsLock;
std::map<uint16_t, int> reservations;  // port -> the descriptor that holds it

// The lowest port the kernel gives to a connection's local end.
unsigned ephemeralLow() {
  FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
  if (range == nullptr) return kEphemeralDefault;
  unsigned low = kEphemeralDefault;
  if (std::fscanf(range, "%u", &low) != 1) low = kEphemeralDefault;
  std::fclose(range);
  return low;
}

// A name only one process can bind at a time, the kernel's to let go when
// its holder ends: an abstract Unix socket named after the port. The
// descriptor, or -1.
int reserve(uint16_t port) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  const int length = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "upecho-port-%u", port);
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&name), size) == 0) return fd;
  close(fd);
  return -1;
}

// True if nothing holds `port` of `address` now; errno tells why not.
bool bindable(sockaddr_in address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  address.sin_port = htons(port);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int error = errno;
  close(fd);
  errno = error;
  return bound;
}

// Where this process begins its search, so that processes picking at once
// mostly try different ports first.
unsigned startingOffset(unsigned span) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned>(getpid() * 7919u + static_cast<unsigned>(now.tv_nsec)) % span;
}

}  // namespace

uint16_t freePortOn(sockaddr_in address) {
  const unsigned high = ephemeralLow();
  if (high <= kLowestPick + 1) {
    errno = EADDRNOTAVAIL;
    return 0;
  }
  const unsigned span = high - kLowestPick;
  const unsigned start = startingOffset(span);
  std::lock_guard<std::mutex> hold(reservationsLock);
  int error = EADDRINUSE;
  for (unsigned step = 0; step < span; ++step) {
    const auto port = static_cast<uint16_t>(kLowestPick + (start + step) % span);
    if (reservations.count(port) != 0) continue;
    const int held = reserve(port);
    if (held < 0) continue;
    if (bindable(address, port)) {
      reservations[port] = held;
      return port;
    }
    const bool taken = errno == EADDRINUSE;
    if (!taken) error = errno;
    close(held);
    if (!taken) break;  // not a port's fault: the address or the machine
  }
  errno = error;
  return 0;
}

uint16_t freeLoopbackPort() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return freePortOn(address);
}

void letPortGo(uint16_t port) {
  std::lock_guard<std::mutex> hold(reservationsLock);
  const auto found = reservations.find(port);
  if (found == reservations.end()) return;
  close(found->second);
  reservations.erase(found);
}

}  // namespace upecho::harness
