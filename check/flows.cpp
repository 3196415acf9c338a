/*
 * Runs a set of client connections over one event loop and holds what comes back against the echo
 * worked out beforehand. runFlows goes round: it notes progress, lets tend apply the reply bound,
 * set the socket interest and name the next wake time, then dispatches readiness to sendDue and
 * receiveDue. Those two move the Flow state on until done or failure is set, which ends the flow.
 * endUnfinished calls what is left slow or failed, and outcomeOf and the text functions put the
 * result into words. The stall bound is one value for the process, so setStallBound belongs before
 * runFlows.
 */
#include "flows.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "event_loop.h"
#include "pattern.h"

namespace upecho::check {
namespace {

using namespace harness;

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kShownBytes = 8;

Nanos theStallBound = kLongestStallBound;

std::string hexBytes(const char* bytes, std::size_t count) {
  std::string text;
  // Room for a space, two digits and the terminating zero. The cast to unsigned char below
  // matters: a byte 0xe9 in a signed char would otherwise widen to ffffffe9 and be cut off.
  char one[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(one, sizeof one, "%s%02x", i == 0 ? "" : " ", static_cast<unsigned char>(bytes[i]));
    text += one;
  }
  return text;
}

// The offset in sent that may be reached now. With messageEnds {40, 100} it is 40 until the first
// echo is back whole, then 100.
std::size_t sendLimit(const Flow& flow) {
  return flow.messageEnds.empty() ? flow.sent.size() : flow.messageEnds[flow.message];
}

bool finished(const Flow& flow) { return flow.done || !flow.failure.empty(); }

std::string progressText(const Flow& flow) {
  return std::to_string(flow.client.received) + " of " + std::to_string(flow.echo.size()) + " echo bytes back";
}

void fail(Flow& flow, const std::string& why) {
  flow.failure = why;
  closeFlow(flow.client);
}

// Call once received has grown: it closes the running wait into longestWait and starts a new one
// if bytes are still owed. With 100 sent and 60 back the wait restarts at now; with 100 back it
// becomes 0.
void noteProgress(Flow& flow, Nanos now) {
  if (flow.waitingSince > 0) flow.longestWait = std::max(flow.longestWait, now - flow.waitingSince);
  flow.waitingSince = flow.client.received < flow.client.sent ? now : 0;
}

std::string socketFailure(const char* doing, int error, const Flow& flow) {
  if (error == ECONNRESET || error == EPIPE) return "the server reset the connection; " + progressText(flow);
  return std::string(doing) + " failed: " + std::strerror(error) + "; " + progressText(flow);
}

// Sends what is due now: up to the message's end, a piece at a time with its
// pause if the case has them; then our end of stream if the case wants it.
void sendDue(Flow& flow, Nanos now) {
  ClientFlow& client = flow.client;
  while (client.fd >= 0 && client.sent < sendLimit(flow) && now >= flow.nextSendAt) {
    std::size_t length = sendLimit(flow) - static_cast<std::size_t>(client.sent);
    if (flow.sendPiece > 0) length = std::min(length, flow.sendPiece);
    const std::uint64_t before = client.sent;
    const SendEnd end = sendSome(client, flow.sent.data() + client.sent, length, now);
    if (end == SendEnd::kFailed) {
      fail(flow, socketFailure("send", errno, flow));
      return;
    }
    if (client.sent > before) {
      // A wait already running is left alone: if each send restarted it, a steady sender would
      // hide a server that answers nothing.
      if (flow.waitingSince == 0) flow.waitingSince = now;
      // This also ends the loop, as now is then before nextSendAt: at most one piece goes out per
      // pause. Without a pause, pieces follow until the socket is full.
      if (flow.sendPiece > 0 && flow.sendPause > 0) flow.nextSendAt = now + flow.sendPause;
    }
    if (end == SendEnd::kFull) break;
  }
  // Measured against the whole of sent, not sendLimit, so the half close waits for the last
  // message.
  if (client.fd >= 0 && flow.shutWriteAtEnd && client.sent == flow.sent.size()) shutWrite(client);
}

void endOfStream(Flow& flow) {
  if (flow.client.received == flow.echo.size() && flow.client.writeShut) {
    flow.done = true;
    closeFlow(flow.client);
    return;
  }
  fail(flow, "the server ended the connection; " + progressText(flow));
}

// Takes in `count` bytes that came if they are the echo owed; false (the flow
// failed, saying where) if not.
bool takeEchoOf(Flow& flow, const char* bytes, std::size_t count) {
  EchoFault fault;
  if (takeEcho(flow.client, flow.echo.data(), flow.echo.size(), bytes, count, fault)) return true;
  const std::size_t at = static_cast<std::size_t>(flow.client.received);
  const std::size_t extra = static_cast<std::size_t>(fault.unsent);
  // A wrong byte is reported ahead of surplus ones. With 5 bytes in and 3 of them extra, the first
  // 2 are compared, and the surplus shown below starts at bytes + 2.
  if (fault.wrong > 0) {
    fail(flow, differenceText(flow.echo.data() + at, bytes, count - extra, at));
  } else {
    fail(flow, std::to_string(extra) + " bytes more came back than were sent: at byte " +
                   std::to_string(flow.echo.size()) + ", received " +
                   hexBytes(bytes + (count - extra), std::min(kShownBytes, extra)));
  }
  return false;
}

void receiveDue(Flow& flow, char* buffer, Nanos now) {
  if (now < flow.nextReadAt) return;
  const std::size_t piece = flow.readPiece > 0 ? std::min(flow.readPiece, kReadSize) : kReadSize;
  std::size_t count = 0;
  const ReceiveEnd end = receiveSome(flow.client, buffer, piece, count);
  if (end == ReceiveEnd::kNothing) return;
  if (end == ReceiveEnd::kFailed) {
    fail(flow, socketFailure("read", errno, flow));
    return;
  }
  if (end == ReceiveEnd::kEndOfStream) {
    endOfStream(flow);
    return;
  }
  if (!takeEchoOf(flow, buffer, count)) return;
  noteProgress(flow, now);
  if (flow.readPause > 0) flow.nextReadAt = now + flow.readPause;
  // The last message has no successor, so message stops at its index and sendLimit stays within
  // messageEnds.
  if (!flow.messageEnds.empty() && flow.message + 1 < flow.messageEnds.size() &&
      flow.client.received >= flow.messageEnds[flow.message]) {
    ++flow.message;
    flow.nextSendAt = now + flow.sendPause;
    sendDue(flow, now);
  }
  // sendDue may have failed the flow and closed it, hence the look at fd. With shutWriteAtEnd,
  // endOfStream decides when the flow is done.
  if (flow.client.fd >= 0 && flow.client.received == flow.echo.size() && !flow.shutWriteAtEnd) {
    flow.done = true;
    if (!flow.holdOpen) closeFlow(flow.client);
  }
}

// The connect has ended; false if it failed.
bool connected(Flow& flow, Nanos now) {
  const int error = finishConnect(flow.client);
  if (error != 0) {
    fail(flow, std::string("could not connect: ") + std::strerror(error));
    return false;
  }
  flow.nextSendAt = std::max(flow.nextSendAt, now);
  sendDue(flow, now);
  return true;
}

// A direction in its pause is left out, or a ready socket would wake the loop over and over until
// the pause ends. While connecting, writability is the sign that the connect has ended.
unsigned wantsOf(const Flow& flow, Nanos now) {
  if (flow.client.connecting) return kWantWrite;
  unsigned wants = kWantNothing;
  if (flow.client.sent < sendLimit(flow) && now >= flow.nextSendAt) wants |= kWantWrite;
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
  if (!waitFor(loop, flow.client, tag, wantsOf(flow, now))) {
    fail(flow, std::string("cannot wait for the connection: ") + std::strerror(errno));
    return 0;
  }
  Nanos next = 0;
  auto sooner = [&next](Nanos at) { next = next == 0 ? at : std::min(next, at); };
  if (flow.nextReadAt > now) sooner(flow.nextReadAt);
  if (flow.nextSendAt > now && flow.client.sent < sendLimit(flow)) sooner(flow.nextSendAt);
  // One nanosecond past the bound, because the test above is a strict one: waking at exactly the
  // bound would find the flow still within it.
  if (flow.replyBound > 0 && flow.waitingSince > 0) sooner(flow.waitingSince + flow.replyBound + 1);
  return next;
}

void startFlows(std::vector<Flow>& flows, const sockaddr_in& address, Nanos now) {
  for (Flow& flow : flows) {
    if (flow.client.fd >= 0 || finished(flow)) continue;
    if (!openFlow(flow.client, address, flow.receiveBuffer, now)) {
      fail(flow, std::string("could not connect: ") + std::strerror(errno));
    }
  }
}

// Echo bytes back, and connections done, over every flow: they grow while
// the server moves at all.
std::size_t echoedOf(const std::vector<Flow>& flows) {
  std::size_t echoed = 0;
  // The extra one for a done flow makes a server's end of stream count as progress though it
  // brings no bytes: a 100-byte echo goes from 100 to 101.
  for (const Flow& flow : flows) echoed += flow.client.received + (flow.done ? 1 : 0);
  return echoed;
}

// Ends the flows still running: slow if `stopped` is empty (echo was still
// coming), else failed, `stopped` saying how.
void endUnfinished(std::vector<Flow>& flows, Nanos now, const std::string& stopped) {
  for (Flow& flow : flows) {
    if (finished(flow)) continue;
    if (stopped.empty()) {
      flow.slow = true;
      // A reset: the server need not work through what is left before the next case.
      resetFlow(flow.client);
      continue;
    }
    std::string why = flow.client.connecting ? "not connected; " + stopped : stopped + "; " + progressText(flow);
    // noteProgress adds a wait when bytes come, so one that is still running has to be added here.
    if (flow.waitingSince > 0) flow.longestWait = std::max(flow.longestWait, now - flow.waitingSince);
    if (flow.client.received == flow.echo.size() && flow.client.writeShut) {
      why = "every echo byte back, but no end of stream from the server after ours";
    }
    fail(flow, why);
  }
}

}  // namespace

// A 12 s case gives 6 s, a 60 s case the full 10 s.
void setStallBound(Nanos caseTimeout) { theStallBound = std::min(kLongestStallBound, caseTimeout / 2); }

Nanos stallBound() { return theStallBound; }

Flow makeFlow(std::string label, std::string sent, Expect expect) {
  Flow flow;
  flow.label = std::move(label);
  // Copied before sent is moved from below; the order matters.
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

// The tags given to the event loop are indexes into flows, so the vector must keep its size and
// order while this runs.
void runFlows(std::vector<Flow>& flows, const sockaddr_in& address, Nanos deadline) {
  EventLoop loop;
  if (!openEventLoop(loop, "echo_check", 512)) {
    for (Flow& flow : flows) fail(flow, std::string("no event loop: ") + std::strerror(errno));
    return;
  }
  std::vector<char> buffer(kReadSize);
  startFlows(flows, address, monotonicNow());
  const Nanos start = monotonicNow();
  std::size_t connectsMade = 0;  // those that finished here, with a connection
  auto handle = [&flows, &buffer, &connectsMade](std::uint64_t tag, Readiness ready) {
    Flow& flow = flows[static_cast<std::size_t>(tag)];
    const Nanos now = monotonicNow();
    if (finished(flow)) return;
    if (flow.client.connecting) {
      if (connected(flow, now)) ++connectsMade;
      return;
    }
    if (ready.writable) sendDue(flow, now);
    if (flow.client.fd >= 0 && ready.readable) receiveDue(flow, buffer.data(), now);
  };
  std::size_t echoed = echoedOf(flows);
  std::size_t connects = connectsMade;
  Nanos lastProgress = start;
  Nanos lastEcho = 0;  // none yet
  bool stalled = false;
  for (;;) {
    const Nanos now = monotonicNow();
    const std::size_t echoedNow = echoedOf(flows);
    // Echo and connects are kept apart: both hold off a stall, but while lastEcho is 0 an
    // unfinished flow ends as failed, not slow.
    if (echoedNow != echoed) lastEcho = now;
    if (echoedNow != echoed || connectsMade != connects) lastProgress = now;
    echoed = echoedNow;
    connects = connectsMade;
    // Tested after the progress above is noted, so echo taken in by the last dispatch counts
    // before the flows are called stalled.
    if (now - lastProgress > stallBound()) stalled = true;
    if (stalled || now >= deadline) break;
    Nanos wake = std::min(deadline, lastProgress + stallBound() + 1);
    bool anyRunning = false;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      Flow& flow = flows[i];
      if (flow.done && flow.client.fd >= 0) stopWaiting(loop, flow.client);  // held open, and no longer waited for
      if (finished(flow)) continue;
      const Nanos next = tend(loop, flow, i, now);
      if (finished(flow)) continue;
      anyRunning = true;
      if (next > 0) wake = std::min(wake, next);
    }
    if (!anyRunning) break;
    // Waits at least a tenth of a millisecond, so that a wake time just ahead does not make the
    // loop spin.
    if (!dispatchReady(loop, std::max<Nanos>(wake - now, kNanosPerMilli / 10), handle)) break;
  }
  const Nanos end = monotonicNow();
  // Echo still coming at the deadline: slow, not stopped.
  std::string stopped;
  // These reasons reach only flows still unfinished. With a 10 s bound, a last echo 3 s before the
  // end leaves stopped empty and they become slow; one 12 s before, with later connects holding
  // off the stall, makes them fail.
  if (stalled) {
    stopped = "stalled: nothing came back and no connection was made for " + secondsText(stallBound());
  } else if (lastEcho == 0) {
    stopped = "not done by the case's deadline, and no echo came back at all";
  } else if (end - lastEcho > stallBound()) {
    stopped = "not done by the case's deadline, nothing back for its last " + secondsText(end - lastEcho);
  }
  endUnfinished(flows, end, stopped);
  for (Flow& flow : flows) {
    closeFlow(flow.client);
    flow.ranFor = end - start;
  }
  closeEventLoop(loop);
}

// The result points into flows, which must outlive it and not be resized meanwhile.
FlowsOutcome outcomeOf(const std::vector<Flow>& flows) {
  FlowsOutcome outcome;
  for (const Flow& flow : flows) {
    if (!flow.failure.empty() && outcome.failed++ == 0) outcome.firstFailed = &flow;
    if (flow.slow && outcome.slow++ == 0) outcome.firstSlow = &flow;
    outcome.received += flow.client.received;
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
  // At least a millisecond, so that a run time of zero does not divide by zero.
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

// With offset 100, expected ABCD and received ABcD, the result is "at byte 102: expected 43 44,
// received 63 44". If nothing differs, both byte lists come out empty.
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

std::string mibText(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

}  // namespace upecho::check
