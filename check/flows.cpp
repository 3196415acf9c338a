#include "flows.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "connect.h"
#include "event_loop.h"
#include "pattern.h"

namespace upecho::check {
namespace {

using namespace harness;

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kShownBytes = 8;
constexpr unsigned kHeld = ~0u - 1;  // interest of a done flow held open

Nanos theStallBound = kLongestStallBound;

std::string hexBytes(const char* bytes, std::size_t count) {
  std::string text;
  char one[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(one, sizeof one, "%s%02x", i == 0 ? "" : " ", static_cast<unsigned char>(bytes[i]));
    text += one;
  }
  return text;
}

std::size_t sendLimit(const Flow& flow) {
  return flow.messageEnds.empty() ? flow.sent.size() : flow.messageEnds[flow.message];
}

bool finished(const Flow& flow) { return flow.done || !flow.failure.empty(); }

std::string progressText(const Flow& flow) {
  return std::to_string(flow.received) + " of " + std::to_string(flow.echo.size()) + " echo bytes back";
}

void closeFlow(Flow& flow) {
  if (flow.fd >= 0) close(flow.fd);  // also leaves the epoll set
  flow.fd = -1;
}

void fail(Flow& flow, const std::string& why) {
  flow.failure = why;
  closeFlow(flow);
}

void noteProgress(Flow& flow, Nanos now) {
  if (flow.waitingSince > 0) flow.longestWait = std::max(flow.longestWait, now - flow.waitingSince);
  flow.waitingSince = flow.received < flow.sentCount ? now : 0;
}

std::string socketFailure(const char* doing, int error, const Flow& flow) {
  if (error == ECONNRESET || error == EPIPE) return "the server reset the connection; " + progressText(flow);
  return std::string(doing) + " failed: " + std::strerror(error) + "; " + progressText(flow);
}

void shutWriteIfDue(Flow& flow) {
  if (!flow.shutWriteAtEnd || flow.writeShut || flow.sentCount < flow.sent.size()) return;
  shutdown(flow.fd, SHUT_WR);
  flow.writeShut = true;
}

void sendSome(Flow& flow, Nanos now) {
  while (flow.fd >= 0 && flow.sentCount < sendLimit(flow) && now >= flow.nextSendAt) {
    std::size_t length = sendLimit(flow) - flow.sentCount;
    if (flow.sendPiece > 0) length = std::min(length, flow.sendPiece);
    const ssize_t count = send(flow.fd, flow.sent.data() + flow.sentCount, length, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (count < 0) {
      fail(flow, socketFailure("send", errno, flow));
      return;
    }
    if (flow.waitingSince == 0) flow.waitingSince = now;
    flow.sentCount += static_cast<std::size_t>(count);
    if (flow.sendPiece > 0 && flow.sendPause > 0) flow.nextSendAt = now + flow.sendPause;
  }
  if (flow.fd >= 0) shutWriteIfDue(flow);
}

void endOfStream(Flow& flow) {
  if (flow.received == flow.echo.size() && flow.writeShut) {
    flow.done = true;
    closeFlow(flow);
    return;
  }
  fail(flow, "the server ended the connection; " + progressText(flow));
}

// Checks `count` bytes that came; false (the flow failed) if they are wrong.
bool checkEcho(Flow& flow, const char* bytes, std::size_t count) {
  const std::size_t owed = flow.echo.size() - flow.received;
  const std::size_t compared = std::min(count, owed);
  const char* expected = flow.echo.data() + flow.received;
  if (std::memcmp(expected, bytes, compared) != 0) {
    fail(flow, differenceText(expected, bytes, compared, flow.received));
    return false;
  }
  if (count > owed) {
    fail(flow, std::to_string(count - owed) + " bytes more came back than were sent: at byte " +
                   std::to_string(flow.echo.size()) + ", received " +
                   hexBytes(bytes + owed, std::min(kShownBytes, count - owed)));
    return false;
  }
  return true;
}

void receiveSome(Flow& flow, char* buffer, Nanos now) {
  if (now < flow.nextReadAt) return;
  const std::size_t piece = flow.readPiece > 0 ? std::min(flow.readPiece, kReadSize) : kReadSize;
  const ssize_t count = read(flow.fd, buffer, piece);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (count < 0) {
    fail(flow, socketFailure("read", errno, flow));
    return;
  }
  if (count == 0) {
    endOfStream(flow);
    return;
  }
  if (!checkEcho(flow, buffer, static_cast<std::size_t>(count))) return;
  flow.received += static_cast<std::size_t>(count);
  noteProgress(flow, now);
  if (flow.readPause > 0) flow.nextReadAt = now + flow.readPause;
  if (!flow.messageEnds.empty() && flow.message + 1 < flow.messageEnds.size() &&
      flow.received >= flow.messageEnds[flow.message]) {
    ++flow.message;
    flow.nextSendAt = now + flow.sendPause;
    sendSome(flow, now);
  }
  if (flow.fd >= 0 && flow.received == flow.echo.size() && !flow.shutWriteAtEnd) {
    flow.done = true;
    if (!flow.holdOpen) closeFlow(flow);
  }
}

void finishConnect(Flow& flow, Nanos now) {
  const int error = pendingSocketError(flow.fd);
  if (error != 0) {
    fail(flow, std::string("could not connect: ") + std::strerror(error));
    return;
  }
  flow.connecting = false;
  flow.nextSendAt = std::max(flow.nextSendAt, now);
  sendSome(flow, now);
}

unsigned wantsOf(const Flow& flow, Nanos now) {
  if (flow.connecting) return kWantWrite;
  unsigned wants = kWantNothing;
  if (flow.sentCount < sendLimit(flow) && now >= flow.nextSendAt) wants |= kWantWrite;
  if (now >= flow.nextReadAt) wants |= kWantRead;
  return wants;
}

// Brings the flow's interest up to date and says when it next needs a look.
Nanos tend(EventLoop& loop, Flow& flow, std::uint64_t tag, Nanos now) {
  if (flow.replyBound > 0 && flow.waitingSince > 0 && now - flow.waitingSince > flow.replyBound) {
    fail(flow, "waited " + secondsText(now - flow.waitingSince) + " for its echo (bound " +
                   secondsText(flow.replyBound) + "); " + progressText(flow));
    return 0;
  }
  const unsigned wants = wantsOf(flow, now);
  if (wants != flow.interest) {
    const bool changed = flow.interest == ~0u ? watch(loop, flow.fd, tag, wants) : rewatch(loop, flow.fd, tag, wants);
    if (!changed) {
      fail(flow, std::string("cannot wait for the connection: ") + std::strerror(errno));
      return 0;
    }
    flow.interest = wants;
  }
  Nanos next = 0;
  auto sooner = [&next](Nanos at) { next = next == 0 ? at : std::min(next, at); };
  if (flow.nextReadAt > now) sooner(flow.nextReadAt);
  if (flow.nextSendAt > now && flow.sentCount < sendLimit(flow)) sooner(flow.nextSendAt);
  if (flow.replyBound > 0 && flow.waitingSince > 0) sooner(flow.waitingSince + flow.replyBound + 1);
  return next;
}

void startFlows(std::vector<Flow>& flows, const sockaddr_in& address) {
  for (Flow& flow : flows) {
    if (flow.fd >= 0 || finished(flow)) continue;
    bool connected = false;
    flow.fd = startConnect(address, flow.receiveBuffer, connected);
    if (flow.fd < 0) {
      fail(flow, std::string("could not connect: ") + std::strerror(errno));
      continue;
    }
    flow.connecting = !connected;
  }
}

// Echo bytes back, and connections made or done, over every flow: they grow
// while the server moves at all.
std::size_t echoedOf(const std::vector<Flow>& flows) {
  std::size_t echoed = 0;
  for (const Flow& flow : flows) echoed += flow.received + (flow.done ? 1 : 0);
  return echoed;
}

std::size_t connectedOf(const std::vector<Flow>& flows) {
  return static_cast<std::size_t>(
      std::count_if(flows.begin(), flows.end(), [](const Flow& flow) { return !flow.connecting; }));
}

// Ends the flows still running: slow if `stopped` is empty (echo was still
// coming), else failed, `stopped` saying how.
void endUnfinished(std::vector<Flow>& flows, Nanos now, const std::string& stopped) {
  for (Flow& flow : flows) {
    if (finished(flow)) continue;
    if (stopped.empty()) {
      flow.slow = true;
      // A reset: the server need not work through what is left before the next case.
      linger abort{1, 0};
      if (flow.fd >= 0) setsockopt(flow.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      closeFlow(flow);
      continue;
    }
    std::string why = flow.connecting ? "not connected; " + stopped : stopped + "; " + progressText(flow);
    if (flow.waitingSince > 0) flow.longestWait = std::max(flow.longestWait, now - flow.waitingSince);
    if (flow.received == flow.echo.size() && flow.writeShut) {
      why = "every echo byte back, but no end of stream from the server after ours";
    }
    fail(flow, why);
  }
}

}  // namespace

void setStallBound(Nanos caseTimeout) { theStallBound = std::min(kLongestStallBound, caseTimeout / 2); }

Nanos stallBound() { return theStallBound; }

Flow makeFlow(std::string label, std::string sent, Expect expect) {
  Flow flow;
  flow.label = std::move(label);
  flow.echo = sent;
  if (expect == Expect::kUpper) upperCase(flow.echo.data(), flow.echo.size());
  flow.sent = std::move(sent);
  return flow;
}

std::string patternBytes(std::uint64_t seed, std::size_t length) {
  std::string bytes(length, '\0');
  fillPattern(seed, 0, bytes.data(), length);
  return bytes;
}

void runFlows(std::vector<Flow>& flows, const sockaddr_in& address, Nanos deadline) {
  EventLoop loop;
  if (!openEventLoop(loop, "echo_check", 512)) {
    for (Flow& flow : flows) fail(flow, std::string("no event loop: ") + std::strerror(errno));
    return;
  }
  std::vector<char> buffer(kReadSize);
  startFlows(flows, address);
  auto handle = [&flows, &buffer](std::uint64_t tag, Readiness ready) {
    Flow& flow = flows[static_cast<std::size_t>(tag)];
    const Nanos now = monotonicNow();
    if (finished(flow)) return;
    if (flow.connecting) {
      finishConnect(flow, now);
      return;
    }
    if (ready.writable) sendSome(flow, now);
    if (flow.fd >= 0 && ready.readable) receiveSome(flow, buffer.data(), now);
  };
  const Nanos start = monotonicNow();
  std::size_t echoed = echoedOf(flows);
  std::size_t connected = connectedOf(flows);
  Nanos lastProgress = start;
  Nanos lastEcho = 0;  // none yet
  bool stalled = false;
  for (;;) {
    const Nanos now = monotonicNow();
    const std::size_t echoedNow = echoedOf(flows);
    const std::size_t connectedNow = connectedOf(flows);
    if (echoedNow != echoed) lastEcho = now;
    if (echoedNow != echoed || connectedNow != connected) lastProgress = now;
    echoed = echoedNow;
    connected = connectedNow;
    if (now - lastProgress > stallBound()) stalled = true;
    if (stalled || now >= deadline) break;
    Nanos wake = std::min(deadline, lastProgress + stallBound() + 1);
    bool anyRunning = false;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      Flow& flow = flows[i];
      if (flow.done && flow.fd >= 0 && flow.interest != kHeld) {
        unwatch(loop, flow.fd);  // held open, and no longer waited for
        flow.interest = kHeld;
      }
      if (finished(flow)) continue;
      const Nanos next = tend(loop, flow, i, now);
      if (finished(flow)) continue;
      anyRunning = true;
      if (next > 0) wake = std::min(wake, next);
    }
    if (!anyRunning) break;
    if (!dispatchReady(loop, std::max<Nanos>(wake - now, kNanosPerMilli / 10), handle)) break;
  }
  const Nanos end = monotonicNow();
  // Echo still coming at the deadline: slow, not stopped.
  std::string stopped;
  if (stalled) {
    stopped = "stalled: nothing came back and no connection was made for " + secondsText(stallBound());
  } else if (lastEcho == 0) {
    stopped = "not done by the case's deadline, and no echo came back at all";
  } else if (end - lastEcho > stallBound()) {
    stopped = "not done by the case's deadline, nothing back for its last " + secondsText(end - lastEcho);
  }
  endUnfinished(flows, end, stopped);
  for (Flow& flow : flows) {
    closeFlow(flow);
    flow.ranFor = end - start;
  }
  closeEventLoop(loop);
}

FlowsOutcome outcomeOf(const std::vector<Flow>& flows) {
  FlowsOutcome outcome;
  for (const Flow& flow : flows) {
    if (!flow.failure.empty() && outcome.failed++ == 0) outcome.firstFailed = &flow;
    if (flow.slow && outcome.slow++ == 0) outcome.firstSlow = &flow;
    outcome.received += flow.received;
    outcome.owed += flow.echo.size();
    outcome.ranFor = std::max(outcome.ranFor, flow.ranFor);
    if (outcome.longestWaiter == nullptr || flow.longestWait > outcome.longestWait) {
      outcome.longestWait = flow.longestWait;
      outcome.longestWaiter = &flow;
    }
  }
  return outcome;
}

std::string failureText(const FlowsOutcome& outcome, std::size_t flowCount) {
  if (outcome.firstFailed == nullptr) return {};
  std::string text = outcome.firstFailed->label + ": " + outcome.firstFailed->failure;
  if (outcome.failed > 1) {
    text += " (" + std::to_string(outcome.failed) + " of " + std::to_string(flowCount) + " connections failed)";
  }
  return text;
}

std::string slownessText(const FlowsOutcome& outcome, std::size_t flowCount) {
  const double seconds = std::max(static_cast<double>(outcome.ranFor) / kNanosPerSecond, 0.001);
  char rate[160];
  std::snprintf(rate, sizeof rate, "%zu of %zu echo bytes back in %s (%.0f bytes/s), still coming at the deadline",
                outcome.received, outcome.owed, secondsText(outcome.ranFor).c_str(),
                static_cast<double>(outcome.received) / seconds);
  std::string text = std::string("slow: ") + rate + "; left: " + std::to_string(outcome.owed - outcome.received) +
                     " bytes";
  if (outcome.firstSlow != nullptr) {
    text += " on " + std::to_string(outcome.slow) + " of " + std::to_string(flowCount) + " connections (" +
            outcome.firstSlow->label + ": " + progressText(*outcome.firstSlow) + ")";
  }
  return text;
}

std::string differenceText(const char* expected, const char* received, std::size_t length, std::size_t offset) {
  std::size_t at = 0;
  while (at < length && expected[at] == received[at]) ++at;
  const std::size_t shown = std::min(kShownBytes, length - at);
  return "at byte " + std::to_string(offset + at) + ": expected " + hexBytes(expected + at, shown) + ", received " +
         hexBytes(received + at, shown);
}

std::string secondsText(Nanos nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(nanos) / kNanosPerSecond);
  return text;
}

}  // namespace upecho::check
