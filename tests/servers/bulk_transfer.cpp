/*
 * Drives one client socket through non-blocking sends and receives, so a single thread can fill
 * the connection or keep both directions moving. The sending and receiving loops first switch the
 * descriptor to non-blocking mode, and it stays so afterwards. Each then alternates between moving
 * what the kernel takes or holds now and waiting in poll. Failures are not reported separately: a
 * loop just stops, and the caller judges by the byte count or text returned.
 */
#include "bulk_transfer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace upecho::test {
namespace {

using Clock = std::chrono::steady_clock;

void makeNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Clamped at zero because poll takes a negative timeout as a wait without end.
int remainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Sends what the socket takes now; false if the connection has failed.
bool sendSome(int fd, const std::string& data, std::size_t& sent) {
  while (sent < data.size()) {
    ssize_t result = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
    } else if (result < 0 && errno == EINTR) {
      continue;
    } else {
      // A full send buffer counts as success: `sent` keeps the partial progress and the caller
      // polls before going on.
      return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

// Receives what has arrived; false at end of stream or on failure.
bool receiveSome(int fd, std::string& received, bool& endOfStream) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t result = recv(fd, buffer, sizeof buffer, 0);
    if (result > 0) {
      received.append(buffer, static_cast<std::size_t>(result));
    } else if (result == 0) {
      endOfStream = true;
      return false;
    } else if (errno == EINTR) {
      continue;
    } else {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
}

}  // namespace

std::string patternedText(std::size_t count, bool withNewlines) {
  static const std::string pattern = "the quick brown fox jumps over the lazy dog ";
  std::string text;
  text.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The step of 7 shares no factor with the 44-character pattern, so each run of 44 uses every
    // character once; i / 44 shifts the next run by one. Index 0 gives 't', index 44 gives (308 +
    // 1) % 44 = 1, 'h'. Newlines fall at 96, 193 and so on.
    text += (withNewlines && i % 97 == 96) ? '\n' : pattern[(i * 7 + i / pattern.size()) % pattern.size()];
  }
  return text;
}

std::size_t sendUntilStalled(int fd, const std::string& data, milliseconds quiet) {
  makeNonBlocking(fd);
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (!sendSome(fd, data, sent)) break;
    if (sent == data.size()) break;
    pollfd writable{fd, POLLOUT, 0};
    int ready = poll(&writable, 1, static_cast<int>(quiet.count()));
    // The quiet period starts afresh whenever the socket has become writable again.
    if (ready == 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  return sent;
}

bool endOfStreamAcknowledged(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  // The state moves on once the peer closes too, and the answer is then false again.
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_FIN_WAIT2;
}

std::size_t receiveUntil(int fd, const std::function<bool()>& done) {
  makeNonBlocking(fd);
  std::size_t received = 0;
  auto deadline = Clock::now() + kPatience;
  while (!done() && Clock::now() < deadline) {
    char piece[4096];
    ssize_t result = recv(fd, piece, sizeof piece, 0);
    if (result > 0) {
      received += static_cast<std::size_t>(result);
    } else if (result == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      break;
    } else {
      pollfd readable{fd, POLLIN, 0};
      // Waits a millisecond at most, so `done` is checked again even when nothing arrives.
      poll(&readable, 1, 1);
    }
  }
  return received;
}

Transfer sendAndReceive(int fd, const std::string& data, std::size_t from, bool halfClose) {
  makeNonBlocking(fd);
  Transfer transfer;
  std::size_t sent = from;
  bool shutDown = false;
  auto deadline = Clock::now() + kPatience;
  for (;;) {
    std::size_t progress = sent + transfer.received.size();
    if (sent < data.size() && !sendSome(fd, data, sent)) break;
    if (halfClose && !shutDown && sent == data.size()) {
      shutdown(fd, SHUT_WR);
      shutDown = true;
    }
    if (!receiveSome(fd, transfer.received, transfer.endOfStream)) break;
    // With a half close only end of stream or a failure ends the exchange here, which lets
    // `endOfStream` be set.
    if (transfer.received.size() >= data.size() && !halfClose) break;
    if (sent + transfer.received.size() != progress) deadline = Clock::now() + kPatience;

    // Asking for POLLOUT with nothing left to send would make poll return at once and the loop
    // spin.
    pollfd ready{fd, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
    int left = remainingMilliseconds(deadline);
    if (left == 0) break;
    if (poll(&ready, 1, left) < 0 && errno != EINTR) break;
  }
  return transfer;
}

}  // namespace upecho::test
