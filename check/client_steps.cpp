#include "client_steps.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pattern.h"

namespace upecho::check {
namespace {

using harness::kNanosPerMilli;
using harness::monotonicNow;

constexpr std::size_t kFillLimit = 64 * 1024 * 1024;
constexpr Nanos kStallQuiet = 500 * kNanosPerMilli;
constexpr std::size_t kFillPiece = 64 * 1024;
constexpr std::size_t kRoundTripSize = 32;

int millisecondsUntil(Nanos at) {
  const Nanos left = std::max<Nanos>(0, at - monotonicNow());
  return static_cast<int>(std::min<Nanos>((left + kNanosPerMilli - 1) / kNanosPerMilli, 3600 * 1000));
}

// Waits for `events` on `fd` until `until`; the revents, 0 on time-out.
short waitFor(int fd, short events, Nanos until) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, millisecondsUntil(until));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 ? entry.revents : 0;
  }
}

// One message out and its echo back, checked; false with `problem` set.
bool roundTrip(int fd, const std::string& message, const std::string& echo, Nanos deadline, std::string& problem) {
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t count = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (waitFor(fd, POLLOUT, deadline) == 0) return problem = "send timed out", false;
    } else {
      return problem = std::string("send failed: ") + std::strerror(errno), false;
    }
  }
  char bytes[kRoundTripSize];
  std::size_t received = 0;
  while (received < echo.size()) {
    const ssize_t count = read(fd, bytes + received, echo.size() - received);
    if (count > 0) {
      received += static_cast<std::size_t>(count);
    } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
      const Nanos until = std::min(deadline, monotonicNow() + stallBound());
      if (waitFor(fd, POLLIN, until) > 0) continue;
      problem = until < deadline ? "stalled: no echo for " + secondsText(stallBound()) : "no echo by the case's deadline";
      return false;
    } else {
      problem = count == 0 ? "the server ended the connection" : std::string("read failed: ") + std::strerror(errno);
      return false;
    }
  }
  if (std::memcmp(bytes, echo.data(), echo.size()) == 0) return true;
  problem = "wrong echo " + differenceText(echo.data(), bytes, echo.size(), 0);
  return false;
}

}  // namespace

int connectNow(const sockaddr_in& address, Nanos deadline, std::string& problem) {
  bool connected = false;
  const int fd = harness::startConnect(address, connected);
  if (fd < 0) {
    problem = std::string("could not connect: ") + std::strerror(errno);
    return -1;
  }
  if (connected) return fd;
  const int error = waitFor(fd, POLLOUT, deadline) == 0 ? ETIMEDOUT : harness::pendingSocketError(fd);
  if (error == 0) return fd;
  close(fd);
  problem = std::string("could not connect: ") + std::strerror(error);
  return -1;
}

Filling fillUntilStalled(int fd, std::uint64_t seed, Nanos deadline) {
  Filling filling;
  std::string piece(kFillPiece, '\0');
  while (filling.sent < kFillLimit) {
    const Nanos quietUntil = std::min(deadline, monotonicNow() + kStallQuiet);
    const short ready = waitFor(fd, POLLOUT, quietUntil);
    if (ready == 0) {
      filling.stalled = true;
      return filling;
    }
    const std::size_t length = std::min(kFillPiece, kFillLimit - filling.sent);
    harness::fillPattern(seed, filling.sent, piece.data(), length);
    const ssize_t count = send(fd, piece.data(), length, MSG_NOSIGNAL);
    if (count > 0) {
      filling.sent += static_cast<std::size_t>(count);
    } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
      filling.problem = std::string("send failed after ") + std::to_string(filling.sent) +
                        " bytes: " + std::strerror(errno);
      return filling;
    }
  }
  return filling;
}

void resetConnection(int fd) {
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

double roundTripsPerSecond(const sockaddr_in& address, Expect expect, Nanos duration, Nanos deadline,
                           std::string& problem) {
  const int fd = connectNow(address, deadline, problem);
  if (fd < 0) return 0;
  const Flow bytes = makeFlow("", patternBytes(31, kRoundTripSize), expect);
  const Nanos start = monotonicNow();
  const Nanos end = std::min(deadline, start + duration);
  long trips = 0;
  while (monotonicNow() < end) {
    if (!roundTrip(fd, bytes.sent, bytes.echo, deadline, problem)) {
      close(fd);
      return 0;
    }
    ++trips;
  }
  close(fd);
  const double seconds = static_cast<double>(monotonicNow() - start) / harness::kNanosPerSecond;
  if (trips == 0) problem = "no round trip in " + secondsText(duration);
  return static_cast<double>(trips) / seconds;
}

bool probeEcho(const sockaddr_in& address, Expect expect, Nanos deadline, std::string& problem) {
  const int fd = connectNow(address, deadline, problem);
  if (fd < 0) return false;
  const Flow bytes = makeFlow("", patternBytes(37, kRoundTripSize), expect);
  const bool echoed = roundTrip(fd, bytes.sent, bytes.echo, deadline, problem);
  close(fd);
  return echoed;
}

Verdict openingFailure(std::vector<harness::OpenedConnection>& opened, const std::string& when) {
  std::size_t connected = 0;
  const harness::OpenedConnection* first = nullptr;
  std::size_t firstNumber = 0;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (opened[i].fd >= 0) {
      ++connected;
    } else if (first == nullptr) {
      first = &opened[i];
      firstNumber = i + 1;
    }
  }
  if (first == nullptr) return {true, ""};
  const std::string why = std::strerror(first->error);
  harness::closeAll(opened);
  return {false, "only " + std::to_string(connected) + " of " + std::to_string(opened.size()) +
                     " connections could be opened " + when + ": connection " + std::to_string(firstNumber) +
                     ": could not connect: " + why};
}

int countDisturbed(const std::vector<harness::OpenedConnection>& connections) {
  std::vector<pollfd> watched;
  for (const harness::OpenedConnection& connection : connections) {
    if (connection.fd >= 0) watched.push_back({connection.fd, POLLIN | POLLRDHUP, 0});
  }
  if (watched.empty() || poll(watched.data(), watched.size(), 0) <= 0) return 0;
  return static_cast<int>(std::count_if(watched.begin(), watched.end(), [](const pollfd& e) { return e.revents != 0; }));
}

}  // namespace upecho::check
