/*
 * Opens non-blocking IPv4 connections, singly or as a batch under a window and a deadline. A batch
 * runs on one event loop in the calling thread: startNext begins a handshake and registers it with
 * its index as the tag, and finish settles it when the loop reports it, which frees a place in the
 * window. Whatever is unsettled when the loop ends is failed with ETIMEDOUT.
 */
#include "connect.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "event_loop.h"

namespace upecho::harness {

bool ipv4Address(const std::string& host, int port, sockaddr_in& address, std::string& problem) {
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only numeric addresses and looks no names up, so this one name is translated
  // here.
  const char* text = host == "localhost" ? "127.0.0.1" : host.c_str();
  if (inet_pton(AF_INET, text, &address.sin_addr) != 1) {
    problem = "not an IPv4 address: " + host;
    return false;
  }
  return true;
}

bool loopbackAddress(const std::string& host, int port, sockaddr_in& address, std::string& problem) {
  if (!ipv4Address(host, port, address, problem)) return false;
  if ((ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    problem = "only loopback addresses (127.0.0.0/8) may be loaded: " + host;
    return false;
  }
  return true;
}

int startConnect(const sockaddr_in& address, bool& connected) { return startConnect(address, 0, connected); }

int startConnect(const sockaddr_in& address, int receiveBuffer, bool& connected) {
  connected = false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The window scale is agreed in the handshake, so a size set after connect could not influence
  // it.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (result == 0) {
    connected = true;
    return fd;
  }
  if (errno == EINPROGRESS) return fd;
  // close may overwrite errno, which the caller needs for the connect's failure.
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

int pendingSocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

namespace {

// One index names the same connection in results, startedAt and pending, and is its tag in the
// loop. Indexes from next upward have not been started; inFlight equals the number of true entries
// in pending.
struct Opening {
  const sockaddr_in& address;
  std::vector<OpenedConnection>& results;
  std::vector<Nanos> startedAt;
  std::vector<bool> pending;  // handshake in flight
  EventLoop loop;
  int next = 0;
  int inFlight = 0;
};

// The error comes by value, so a caller can pass errno and the close here cannot change it.
void fail(OpenedConnection& connection, int error) {
  if (connection.fd >= 0) close(connection.fd);
  connection.fd = -1;
  connection.error = error;
}

void startNext(Opening& opening) {
  int index = opening.next++;
  OpenedConnection& connection = opening.results[static_cast<std::size_t>(index)];
  opening.startedAt[static_cast<std::size_t>(index)] = monotonicNow();
  bool connected = false;
  connection.fd = startConnect(opening.address, connected);
  if (connection.fd < 0) {
    fail(connection, errno);
    return;
  }
  // A connect that completes at once never enters the loop or takes a place in the window.
  if (connected) {
    connection.connectNanos = monotonicNow() - opening.startedAt[static_cast<std::size_t>(index)];
    return;
  }
  if (!watch(opening.loop, connection.fd, static_cast<std::uint64_t>(index), kWantWrite)) {
    fail(connection, errno);
    return;
  }
  opening.pending[static_cast<std::size_t>(index)] = true;
  ++opening.inFlight;
}

void finish(Opening& opening, std::size_t index) {
  OpenedConnection& connection = opening.results[index];
  // Must come before fail, which may close the descriptor and set it to -1.
  unwatch(opening.loop, connection.fd);
  opening.pending[index] = false;
  --opening.inFlight;
  int error = pendingSocketError(connection.fd);
  if (error != 0) {
    fail(connection, error);
    return;
  }
  connection.connectNanos = monotonicNow() - opening.startedAt[index];
}

// Finds nothing to do after a batch that ran to its end. Otherwise the first loop fails handshakes
// still in flight, the second those never started.
void timeOutTheRest(Opening& opening) {
  for (std::size_t index = 0; index < opening.pending.size(); ++index) {
    if (opening.pending[index]) fail(opening.results[index], ETIMEDOUT);
  }
  for (int index = opening.next; index < static_cast<int>(opening.results.size()); ++index) {
    fail(opening.results[static_cast<std::size_t>(index)], ETIMEDOUT);
  }
}

}  // namespace

std::vector<OpenedConnection> openConnections(const sockaddr_in& address, int count, int window,
                                              Nanos deadline) {
  std::vector<OpenedConnection> results(static_cast<std::size_t>(count));
  Opening opening{address, results, std::vector<Nanos>(results.size()), std::vector<bool>(results.size(), false), {}};
  if (!openEventLoop(opening.loop, "opening connections", 256)) {
    for (OpenedConnection& connection : results) connection.error = errno;
    return results;
  }
  auto finished = [&opening](std::uint64_t tag, Readiness) { finish(opening, static_cast<std::size_t>(tag)); };
  // With a count of 5 and a window of 2, connections 0 and 1 start, and 2 starts once either is
  // settled. The window must be at least 1, or nothing would start and the loop would idle until
  // the deadline.
  while (opening.next < count || opening.inFlight > 0) {
    while (opening.next < count && opening.inFlight < window) startNext(opening);
    Nanos left = deadline - monotonicNow();
    // One wait lasts a second at most, then the time left is worked out afresh.
    if (left <= 0 || !dispatchReady(opening.loop, std::min(left, kNanosPerSecond), finished)) break;
  }
  timeOutTheRest(opening);
  closeEventLoop(opening.loop);
  return results;
}

void closeAll(std::vector<OpenedConnection>& connections) {
  for (OpenedConnection& connection : connections) {
    if (connection.fd >= 0) close(connection.fd);
    connection.fd = -1;
  }
}

}  // namespace upecho::harness
