/*
 * Carries one client connection through connecting, sending, reading and closing, with all its
 * state in the ClientFlow the caller passes. The sent and received counters double as stream
 * offsets: sending advances the first, and a check that finds the echo right advances the second.
 * So bytes from receiveSome must go through a check before the next read, or later bytes are
 * compared at the wrong offset.
 */
#include "client_flow.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connect.h"
#include "pattern.h"

namespace upecho::harness {

bool openFlow(ClientFlow& flow, const sockaddr_in& address, int receiveBuffer, Nanos now) {
  flow = ClientFlow{};
  bool connected = false;
  flow.fd = startConnect(address, receiveBuffer, connected);
  if (flow.fd < 0) return false;
  flow.connecting = !connected;
  flow.lastSentAt = now;
  return true;
}

void adoptFlow(ClientFlow& flow, int fd, Nanos now) {
  flow = ClientFlow{};
  flow.fd = fd;
  flow.lastSentAt = now;
}

// Clears connecting even when the connect failed. Reading the pending error also clears it in the
// kernel, so the result must be kept: a second call would return 0.
int finishConnect(ClientFlow& flow) {
  flow.connecting = false;
  return pendingSocketError(flow.fd);
}

bool waitFor(EventLoop& loop, ClientFlow& flow, std::uint64_t tag, unsigned wants) {
  if (flow.interest == wants) return true;
  // A first registration and a change are different calls to the loop. The new interest is
  // recorded only on success, so a failed call is tried again next time.
  const bool changed = flow.interest == kNotWatched ? watch(loop, flow.fd, tag, wants)
                                                    : rewatch(loop, flow.fd, tag, wants);
  if (changed) flow.interest = wants;
  return changed;
}

void stopWaiting(EventLoop& loop, ClientFlow& flow) {
  if (flow.interest == kNotWatched) return;
  unwatch(loop, flow.fd);
  flow.interest = kNotWatched;
}

SendEnd sendSome(ClientFlow& flow, const char* bytes, std::size_t length, Nanos now) {
  while (length > 0) {
    const ssize_t count = send(flow.fd, bytes, length, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    // Part of the bytes may have gone out before this; flow.sent tells the caller where to resume.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendEnd::kFull;
    if (count < 0) return SendEnd::kFailed;
    flow.sent += static_cast<std::uint64_t>(count);
    flow.lastSentAt = now;
    bytes += count;
    length -= static_cast<std::size_t>(count);
  }
  return SendEnd::kAllTaken;
}

SendEnd sendPattern(ClientFlow& flow, std::uint64_t seed, std::uint64_t limit, char* buffer,
                    std::size_t bufferSize, Nanos now) {
  while (flow.sent < limit) {
    // With a limit of 10000 and a 4096-byte buffer the pieces are 4096, 4096 and 1808 bytes. After
    // kFull the untaken tail is simply made again from flow.sent.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, limit - flow.sent));
    fillPattern(seed, flow.sent, buffer, length);
    const SendEnd end = sendSome(flow, buffer, length, now);
    if (end != SendEnd::kAllTaken) return end;
  }
  return SendEnd::kAllTaken;
}

bool sendingQuiet(const ClientFlow& flow, Nanos now, Nanos quiet) {
  return !flow.connecting && flow.sent > 0 && now - flow.lastSentAt >= quiet;
}

// The capacity must be above 0, since a read of no bytes returns 0 and would pass for the end of
// the stream.
ReceiveEnd receiveSome(ClientFlow& flow, char* buffer, std::size_t capacity, std::size_t& count) {
  count = 0;
  const ssize_t result = read(flow.fd, buffer, capacity);
  if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReceiveEnd::kNothing;
  if (result < 0) return ReceiveEnd::kFailed;
  if (result == 0) return ReceiveEnd::kEndOfStream;
  count = static_cast<std::size_t>(result);
  return ReceiveEnd::kBytes;
}

// With 100 sent, 90 received and 15 more arriving, the end is 105, so 5 are unsent.
std::uint64_t beyondSent(const ClientFlow& flow, std::size_t count) {
  const std::uint64_t end = flow.received + count;
  return end > flow.sent ? end - flow.sent : 0;
}

bool takePatternEcho(ClientFlow& flow, std::uint64_t seed, const char* bytes, std::size_t count, EchoFault& fault) {
  fault = EchoFault{};
  fault.unsent = beyondSent(flow, count);
  if (fault.unsent > 0) return false;
  fault.wrong = countWrongBytes(seed, flow.received, bytes, count, fault.firstWrong);
  if (fault.wrong > 0) return false;
  flow.received += count;
  return true;
}

bool takeEcho(ClientFlow& flow, const char* owed, std::size_t owedLength, const char* bytes, std::size_t count,
              EchoFault& fault) {
  fault = EchoFault{};
  // The min keeps the subtraction from wrapping below zero. With 10 bytes owed, 8 received and 5
  // arriving, left and compared are 2, and the other 3 count as unsent.
  const std::size_t left = owedLength - static_cast<std::size_t>(std::min<std::uint64_t>(flow.received, owedLength));
  const std::size_t compared = std::min(count, left);
  const char* expected = owed + (owedLength - left);
  if (std::memcmp(expected, bytes, compared) != 0) {
    for (std::size_t i = 0; i < compared; ++i) {
      if (expected[i] == bytes[i]) continue;
      if (fault.wrong++ == 0) fault.firstWrong = i;
    }
  }
  fault.unsent = count - compared;
  if (fault.wrong > 0 || fault.unsent > 0) return false;
  flow.received += count;
  return true;
}

void shutWrite(ClientFlow& flow) {
  if (flow.writeShut) return;
  shutdown(flow.fd, SHUT_WR);
  flow.writeShut = true;
}

void resetFlow(ClientFlow& flow) {
  if (flow.fd < 0) return;
  const linger abortive{1, 0};
  setsockopt(flow.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  closeFlow(flow);
}

// The counters survive the close, and fd at -1 makes a second call harmless.
void closeFlow(ClientFlow& flow) {
  if (flow.fd >= 0) close(flow.fd);
  flow.fd = -1;
  flow.interest = kNotWatched;
}

}  // namespace upecho::harness
