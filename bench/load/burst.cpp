#include "burst.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "connect.h"
#include "messages.h"

namespace upecho::bench {
namespace {

struct BurstConnection {
  int fd = -1;
  int number = 0;
  bool connected = false;
  Nanos startedAt = 0;
  std::size_t sent = 0;
  std::size_t received = 0;
  MessageBytes bytes;
};

struct Burst {
  Burst(std::size_t messageSize, BurstResult& burstResult) : size(messageSize), result(burstResult) {}
  std::size_t size;
  BurstResult& result;
  int epollFd = -1;
  std::vector<BurstConnection> connections;
  std::vector<char> readBuffer = std::vector<char>(64 * 1024);
  int open = 0;
};

void finish(Burst& burst, BurstConnection& connection, bool failed) {
  close(connection.fd);
  connection.fd = -1;
  --burst.open;
  if (failed) ++burst.result.errors;
}

void interestIn(Burst& burst, BurstConnection& connection, uint32_t events) {
  epoll_event interest{};
  interest.events = events;
  interest.data.u64 = static_cast<std::uint64_t>(&connection - burst.connections.data());
  epoll_ctl(burst.epollFd, EPOLL_CTL_MOD, connection.fd, &interest);
}

void sendMessage(Burst& burst, BurstConnection& connection) {
  while (connection.sent < burst.size) {
    ssize_t count = send(connection.fd, connection.bytes.sent.data() + connection.sent,
                         burst.size - connection.sent, MSG_NOSIGNAL);
    if (count > 0) {
      connection.sent += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      reportError("burst connection %d: send failed: %s\n", connection.number, std::strerror(errno));
      finish(burst, connection, true);
      return;
    }
  }
  interestIn(burst, connection, EPOLLIN);
}

void becomeConnected(Burst& burst, BurstConnection& connection) {
  int error = pendingSocketError(connection.fd);
  if (error != 0) {
    reportError("burst connection %d: connect failed: %s\n", connection.number, std::strerror(error));
    finish(burst, connection, true);
    return;
  }
  connection.connected = true;
  burst.result.connectNanos += monotonicNow() - connection.startedAt;
  ++burst.result.connected;
  interestIn(burst, connection, EPOLLIN | EPOLLOUT);
  sendMessage(burst, connection);
}

void receiveEcho(Burst& burst, BurstConnection& connection) {
  ssize_t count = read(connection.fd, burst.readBuffer.data(), burst.readBuffer.size());
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (count <= 0) {
    reportError("burst connection %d: %s after %zu of %zu echo bytes\n", connection.number,
                count == 0 ? "closed by the server" : std::strerror(errno), connection.received, burst.size);
    finish(burst, connection, true);
    return;
  }
  std::size_t length = static_cast<std::size_t>(count);
  if (connection.received + length > connection.sent) {
    reportError("burst connection %d: bytes came back that were not sent\n", connection.number);
    finish(burst, connection, true);
    return;
  }
  if (!echoMatches(connection.bytes, 0, connection.received, burst.readBuffer.data(), length,
                   connection.number)) {
    finish(burst, connection, true);
    return;
  }
  connection.received += length;
  if (connection.received < burst.size) return;
  Nanos now = monotonicNow();
  burst.result.latency.record(static_cast<std::uint64_t>(now - connection.startedAt));
  ++burst.result.completed;
  burst.result.lastEcho = now;
  finish(burst, connection, false);
}

void connectAll(Burst& burst, const sockaddr_in& address) {
  burst.result.firstConnect = monotonicNow();
  for (std::size_t i = 0; i < burst.connections.size(); ++i) {
    BurstConnection& connection = burst.connections[i];
    connection.startedAt = monotonicNow();
    bool connectedAtOnce = false;
    connection.fd = startConnect(address, connectedAtOnce);
    if (connection.fd < 0) {
      reportError("burst connection %d: connect failed: %s\n", connection.number, std::strerror(errno));
      ++burst.result.errors;
      continue;
    }
    ++burst.open;
    // Writable once the handshake is done, whether it is already or not.
    epoll_event interest{};
    interest.events = EPOLLOUT;
    interest.data.u64 = i;
    epoll_ctl(burst.epollFd, EPOLL_CTL_ADD, connection.fd, &interest);
  }
}

void serve(Burst& burst, BurstConnection& connection, uint32_t events) {
  if (!connection.connected) {
    becomeConnected(burst, connection);
    return;
  }
  if (events & EPOLLOUT) sendMessage(burst, connection);
  if (connection.fd >= 0 && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) receiveEcho(burst, connection);
}

void failUnfinished(Burst& burst) {
  for (BurstConnection& connection : burst.connections) {
    if (connection.fd < 0) continue;
    reportError("burst connection %d: no whole echo in time (%zu of %zu bytes)\n", connection.number,
                connection.received, burst.size);
    finish(burst, connection, true);
  }
}

}  // namespace

void BurstResult::merge(const BurstResult& other) {
  latency.merge(other.latency);
  completed += other.completed;
  errors += other.errors;
  connectNanos += other.connectNanos;
  connected += other.connected;
  firstConnect = firstConnect == 0 ? other.firstConnect : std::min(firstConnect, other.firstConnect);
  lastEcho = std::max(lastEcho, other.lastEcho);
}

BurstResult runBurst(const sockaddr_in& address, int count, int firstNumber, std::size_t size, Nanos startAt,
                     Nanos deadline) {
  BurstResult result;
  Burst burst{size, result};
  burst.epollFd = epoll_create1(EPOLL_CLOEXEC);
  burst.connections.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    BurstConnection& connection = burst.connections[static_cast<std::size_t>(i)];
    connection.number = firstNumber + i;
    connection.bytes = makeMessageBytes(connection.number, size);
  }
  // Spun, not slept: every thread of the burst must set off at the same moment.
  while (monotonicNow() < startAt) {
  }
  connectAll(burst, address);
  constexpr int kEvents = 512;
  epoll_event events[kEvents];
  while (burst.open > 0) {
    Nanos left = deadline - monotonicNow();
    if (left <= 0) break;
    int timeoutMs = static_cast<int>(std::min<Nanos>(left / kNanosPerMilli + 1, 1000));
    int ready = epoll_wait(burst.epollFd, events, kEvents, timeoutMs);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < ready; ++i) {
      BurstConnection& connection = burst.connections[static_cast<std::size_t>(events[i].data.u64)];
      if (connection.fd >= 0) serve(burst, connection, events[i].events);
    }
  }
  failUnfinished(burst);
  close(burst.epollFd);
  return result;
}

}  // namespace upecho::bench
