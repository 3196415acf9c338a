/*
 * Carries out single client actions on non-blocking sockets, with waitFor doing the waiting
 * between attempts. Deadlines are absolute times on the monotonic clock, so several waits can
 * share one. roundTripsPerSecond and probeEcho run their exchanges inside onNewConnection, which
 * opens and closes the socket; connectNow leaves its socket to the caller, and fillUntilStalled
 * borrows one and leaves it open. Failures come back as text for the verdict.
 */
#include "client_steps.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client_flow.h"
#include "pattern.h"

namespace upecho::check {
namespace {

using harness::ClientFlow;
using harness::kNanosPerMilli;
using harness::monotonicNow;
using harness::ReceiveEnd;
using harness::SendEnd;

constexpr std::size_t kFillPiece = 64 * 1024;
// Also the size of roundTrip's receive buffer, so an echo passed to it must not be longer.
constexpr std::size_t kRoundTripSize = 32;

// Waits for `events` on `fd` until `until`; the revents, 0 on time-out.
short waitFor(int fd, short events, Nanos until) {
  // The time left is worked out anew on each pass, so an interrupted poll does not lengthen the
  // wait. The result can hold POLLERR or POLLHUP unasked; callers treat it as a reason to try the
  // socket again, and that call then tells what happened.
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, harness::millisecondsUntil(until));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 ? entry.revents : 0;
  }
}

// One message out and its echo back, checked; false with `problem` set. The
// flow's counts are the message's.
bool roundTrip(ClientFlow& flow, const std::string& message, const std::string& echo, Nanos deadline,
               std::string& problem) {
  // roundTripsPerSecond sends the same 32 bytes repeatedly on one flow. Without the reset, the
  // second trip would start at offset 32 and have nothing left to send.
  flow.sent = 0;
  flow.received = 0;
  for (;;) {
    const SendEnd end = sendSome(flow, message.data() + flow.sent, message.size() - flow.sent, monotonicNow());
    if (end == SendEnd::kAllTaken) break;
    if (end == SendEnd::kFailed) return problem = std::string("send failed: ") + std::strerror(errno), false;
    if (waitFor(flow.fd, POLLOUT, deadline) == 0) return problem = "send timed out", false;
  }
  char bytes[kRoundTripSize];
  std::size_t received = 0;
  while (received < echo.size()) {
    std::size_t count = 0;
    const ReceiveEnd end = receiveSome(flow, bytes + received, echo.size() - received, count);
    if (end == ReceiveEnd::kBytes) {
      received += count;
    } else if (end == ReceiveEnd::kNothing) {
      // Each wait gets a fresh stall bound, cut off at the deadline, so an echo arriving in pieces
      // is not stalled while pieces keep coming. Whether until lies before the deadline tells
      // which of the two ran out.
      const Nanos until = std::min(deadline, monotonicNow() + stallBound());
      if (waitFor(flow.fd, POLLIN, until) > 0) continue;
      problem = until < deadline ? "stalled: no echo for " + secondsText(stallBound()) : "no echo by the case's deadline";
      return false;
    } else {
      problem = end == ReceiveEnd::kEndOfStream ? "the server ended the connection"
                                                : std::string("read failed: ") + std::strerror(errno);
      return false;
    }
  }
  harness::EchoFault fault;
  if (takeEcho(flow, echo.data(), echo.size(), bytes, received, fault)) return true;
  problem = "wrong echo " + differenceText(echo.data(), bytes, echo.size(), 0);
  return false;
}

// A connection of its own for `trips`, closed again after it.
template <typename Trips>
bool onNewConnection(const sockaddr_in& address, Nanos deadline, std::string& problem, Trips&& trips) {
  // The socket is closed here whether the trips succeed or fail, so trips must not close the flow
  // itself.
  const int fd = connectNow(address, deadline, problem);
  if (fd < 0) return false;
  ClientFlow flow;
  harness::adoptFlow(flow, fd, monotonicNow());
  const bool echoed = trips(flow);
  closeFlow(flow);
  return echoed;
}

}  // namespace

int connectNow(const sockaddr_in& address, Nanos deadline, std::string& problem) {
  ClientFlow flow;
  if (!openFlow(flow, address, 0, monotonicNow())) {
    problem = std::string("could not connect: ") + std::strerror(errno);
    return -1;
  }
  if (!flow.connecting) return flow.fd;
  // A pending connect makes the socket writable when it ends, well or badly; finishConnect then
  // tells which. On success only the descriptor outlives the local flow, and it is the caller's to
  // close.
  const int error = waitFor(flow.fd, POLLOUT, deadline) == 0 ? ETIMEDOUT : finishConnect(flow);
  if (error == 0) return flow.fd;
  closeFlow(flow);
  problem = std::string("could not connect: ") + std::strerror(error);
  return -1;
}

Filling fillUntilStalled(int fd, std::uint64_t seed, Nanos deadline, std::size_t limit, Nanos quiet) {
  Filling filling;
  ClientFlow flow;
  harness::adoptFlow(flow, fd, monotonicNow());
  std::vector<char> piece(kFillPiece);
  while (flow.sent < limit) {
    // The quiet window starts again on each pass, so a server that takes bytes slowly keeps the
    // filling going. The deadline can cut the last window short.
    const Nanos quietUntil = std::min(deadline, monotonicNow() + quiet);
    if (waitFor(fd, POLLOUT, quietUntil) == 0) {
      filling.stalled = true;
      break;
    }
    if (sendPattern(flow, seed, limit, piece.data(), piece.size(), monotonicNow()) == SendEnd::kFailed) {
      filling.problem = "send failed after " + std::to_string(flow.sent) + " bytes: " + std::strerror(errno);
      break;
    }
  }
  filling.sent = static_cast<std::size_t>(flow.sent);
  return filling;
}

void resetConnection(int fd) {
  ClientFlow flow;
  harness::adoptFlow(flow, fd, monotonicNow());
  resetFlow(flow);
}

double roundTripsPerSecond(const sockaddr_in& address, Expect expect, Nanos duration, Nanos deadline,
                           std::string& problem) {
  const Flow bytes = makeFlow("", patternBytes(31, kRoundTripSize), expect);
  Nanos start = 0;
  long trips = 0;
  const bool echoed = onNewConnection(address, deadline, problem, [&](ClientFlow& flow) {
    // Timed from here, after the connection is up, so connecting does not lower the rate. A trip
    // begun before the end may finish after it; the clock is read again afterwards, so its time
    // counts too: 5000 trips in 0.5 s give 10000.
    start = monotonicNow();
    const Nanos end = std::min(deadline, start + duration);
    while (monotonicNow() < end) {
      if (!roundTrip(flow, bytes.sent, bytes.echo, deadline, problem)) return false;
      ++trips;
    }
    return true;
  });
  if (!echoed) return 0;
  const double seconds = static_cast<double>(monotonicNow() - start) / harness::kNanosPerSecond;
  if (trips == 0) problem = "no round trip in " + secondsText(duration);
  return static_cast<double>(trips) / seconds;
}

namespace {

// Our end of stream, then the server's awaited until `until`, even from a
// server that sends on without end.
void awaitServersEnd(ClientFlow& flow, Nanos until) {
  shutWrite(flow);
  char bytes[kRoundTripSize];
  // The clock bounds the loop, not just the wait: a server that keeps sending leaves the socket
  // readable, and waitFor would never time out.
  while (monotonicNow() < until) {
    std::size_t count = 0;
    const ReceiveEnd end = receiveSome(flow, bytes, sizeof bytes, count);
    if (end == ReceiveEnd::kEndOfStream || end == ReceiveEnd::kFailed) return;
    if (end == ReceiveEnd::kNothing && waitFor(flow.fd, POLLIN, until) == 0) return;
  }
}

}  // namespace

bool probeEcho(const sockaddr_in& address, Expect expect, Nanos deadline, std::string& problem,
               Nanos endPatience) {
  const Flow bytes = makeFlow("", patternBytes(37, kRoundTripSize), expect);
  return onNewConnection(address, deadline, problem, [&](ClientFlow& flow) {
    if (!roundTrip(flow, bytes.sent, bytes.echo, deadline, problem)) return false;
    // The outcome of this wait is not reported: the echo was right, so the probe passes even if
    // the server never ends its side.
    if (endPatience > 0) awaitServersEnd(flow, monotonicNow() + endPatience);
    return true;
  });
}

// For descriptors 5, -1 and 7 it counts two connected and names connection 2, numbered from one.
// An empty list passes.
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
  // Copied before closeAll, which is handed the list that first points into.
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
  // A time-out of 0 looks without waiting. Nothing is read, so bytes found now remain and count
  // again at the next look. POLLRDHUP shows a server that ended only its sending side, and errors
  // or hang-ups count as well.
  if (watched.empty() || poll(watched.data(), watched.size(), 0) <= 0) return 0;
  return static_cast<int>(std::count_if(watched.begin(), watched.end(), [](const pollfd& e) { return e.revents != 0; }));
}

}  // namespace upecho::check
