/*
 * Runs one thread's share of a burst on a single event loop. connectAll starts the connections and
 * asks for writability; each report then goes through serve, which finishes the connect, sends the
 * message and compares the echo as it arrives. Burst holds what the steps share, above all the
 * count of open connections, which ends the loop at zero. Each connection that was opened leaves
 * through finish, either with its whole echo or as an error.
 */
#include "burst.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "client_flow.h"
#include "clock.h"
#include "event_loop.h"
#include "messages.h"

namespace upecho::bench {

using namespace harness;
namespace {

struct BurstConnection {
  ClientFlow flow;
  int number = 0;
  Nanos startedAt = 0;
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

// Must run once per opened connection, as it takes one off open. Callers report first, because
// closing could overwrite the errno they print.
void finish(Burst& burst, BurstConnection& connection, bool failed) {
  closeFlow(connection.flow);
  --burst.open;
  if (failed) ++burst.result.errors;
}

// The tag is the connection's index in the vector, which runBurst turns back into a reference, so
// the vector must not be resized once connecting has begun. A failure here closes the connection,
// so callers that go on must look at fd again.
void interestIn(Burst& burst, BurstConnection& connection, unsigned wants) {
  const std::uint64_t tag = static_cast<std::uint64_t>(&connection - burst.connections.data());
  if (!waitFor(burst.loop, connection.flow, tag, wants)) finish(burst, connection, true);
}

// Continues from flow.sent, so a message the socket takes only in part is resumed at the next
// writable report. Once all is taken, write interest is dropped; otherwise an idle writable socket
// would keep waking the loop.
void sendMessage(Burst& burst, BurstConnection& connection, Nanos now) {
  const std::size_t done = static_cast<std::size_t>(connection.flow.sent);
  const SendEnd end = sendSome(connection.flow, connection.bytes.sent.data() + done, burst.size - done, now);
  if (end == SendEnd::kFailed) {
    reportError("burst connection %d: send failed: %s\n", connection.number, std::strerror(errno));
    finish(burst, connection, true);
    return;
  }
  if (end == SendEnd::kAllTaken) interestIn(burst, connection, kWantRead);
}

void becomeConnected(Burst& burst, BurstConnection& connection) {
  const int error = finishConnect(connection.flow);
  if (error != 0) {
    reportError("burst connection %d: connect failed: %s\n", connection.number, std::strerror(error));
    finish(burst, connection, true);
    return;
  }
  const Nanos now = monotonicNow();
  burst.result.connectNanos += now - connection.startedAt;
  ++burst.result.connected;
  // Write interest is set before the first send, so that a partial send already has its next
  // wake-up arranged.
  interestIn(burst, connection, kWantRead | kWantWrite);
  if (connection.flow.fd >= 0) sendMessage(burst, connection, now);
}

// Handles one read of at most 64 KiB per call, compared at the offset received so far. A
// 100000-byte echo may come as 65536 bytes checked at offset 0 and 34464 checked at offset 65536.
void receiveEcho(Burst& burst, BurstConnection& connection) {
  std::size_t length = 0;
  const ReceiveEnd end = receiveSome(connection.flow, burst.readBuffer.data(), burst.readBuffer.size(), length);
  if (end == ReceiveEnd::kNothing) return;
  const std::size_t received = static_cast<std::size_t>(connection.flow.received);
  if (end != ReceiveEnd::kBytes) {
    reportError("burst connection %d: %s after %zu of %zu echo bytes\n", connection.number,
                end == ReceiveEnd::kEndOfStream ? "closed by the server" : std::strerror(errno), received,
                burst.size);
    finish(burst, connection, true);
    return;
  }
  // Checked before the comparison, so that echoMatches is only asked about bytes that were really
  // sent.
  if (beyondSent(connection.flow, length) > 0) {
    reportError("burst connection %d: bytes came back that were not sent\n", connection.number);
    finish(burst, connection, true);
    return;
  }
  if (!echoMatches(connection.bytes, 0, received, burst.readBuffer.data(), length, connection.number)) {
    finish(burst, connection, true);
    return;
  }
  connection.flow.received += length;
  if (connection.flow.received < burst.size) return;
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
    if (!openFlow(connection.flow, address, 0, connection.startedAt)) {
      reportError("burst connection %d: connect failed: %s\n", connection.number, std::strerror(errno));
      // Counted here and not through finish, which would take one off open that was never added.
      ++burst.result.errors;
      continue;
    }
    ++burst.open;
    // Writable once the handshake is done, whether it is already or not: the
    // first writable report finishes the connect either way.
    connection.flow.connecting = true;
    interestIn(burst, connection, kWantWrite);
  }
}

void serve(Burst& burst, BurstConnection& connection, Readiness ready) {
  // A connection that has been finished has nothing left to serve.
  if (connection.flow.fd < 0) return;
  if (connection.flow.connecting) {
    becomeConnected(burst, connection);
    return;
  }
  if (ready.writable) sendMessage(burst, connection, monotonicNow());
  if (connection.flow.fd >= 0 && ready.readable) receiveEcho(burst, connection);
}

void failUnfinished(Burst& burst) {
  for (BurstConnection& connection : burst.connections) {
    if (connection.flow.fd < 0) continue;
    reportError("burst connection %d: no whole echo in time (%zu of %zu bytes)\n", connection.number,
                static_cast<std::size_t>(connection.flow.received), burst.size);
    finish(burst, connection, true);
  }
}

}  // namespace

// Connect time and connection count are summed separately, so the mean taken after merging weighs
// connections equally, not threads. A lastEcho of 0 loses to any real time.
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
  // Sizes the vector and fills the messages before the start time, so that preparing them does not
  // count in the latencies.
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
    // Waits for what is left until the deadline but at most a second: 2.5 s left gives 1 s, 0.3 s
    // left gives 0.3 s.
    if (left <= 0 || !dispatchReady(burst.loop, std::min(left, kNanosPerSecond), handle)) break;
  }
  failUnfinished(burst);
  closeEventLoop(burst.loop);
  return result;
}

}  // namespace upecho::bench
