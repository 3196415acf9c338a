#include "burst.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "clock.h"
#include "connect.h"
#include "event_loop.h"
#include "messages.h"

namespace upecho::bench {

using namespace harness;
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
  EventLoop loop;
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

void interestIn(Burst& burst, BurstConnection& connection, unsigned wants) {
  rewatch(burst.loop, connection.fd, static_cast<std::uint64_t>(&connection - burst.connections.data()), wants);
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
  interestIn(burst, connection, kWantRead);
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
  interestIn(burst, connection, kWantRead | kWantWrite);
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
    watch(burst.loop, connection.fd, i, kWantWrite);
  }
}

void serve(Burst& burst, BurstConnection& connection, Readiness ready) {
  if (connection.fd < 0) return;
  if (!connection.connected) {
    becomeConnected(burst, connection);
    return;
  }
  if (ready.writable) sendMessage(burst, connection);
  if (connection.fd >= 0 && ready.readable) receiveEcho(burst, connection);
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
  if (!openEventLoop(burst.loop, "echo_load")) {
    result.errors += static_cast<std::uint64_t>(count);
    return result;
  }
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
  auto handle = [&burst](std::uint64_t tag, Readiness ready) {
    serve(burst, burst.connections[static_cast<std::size_t>(tag)], ready);
  };
  while (burst.open > 0) {
    Nanos left = deadline - monotonicNow();
    if (left <= 0 || !dispatchReady(burst.loop, std::min(left, kNanosPerSecond), handle)) break;
  }
  failUnfinished(burst);
  closeEventLoop(burst.loop);
  return result;
}

}  // namespace upecho::bench
