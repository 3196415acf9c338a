/*
 * Keeps a fixed set of slots busy with echo sessions on one event loop. Each pass of runSoak calls
 * tendSlots, which refills free slots, ends hung sessions and sets what each socket waits for;
 * dispatchReady then hands ready sockets to serve, which sends patterned bytes or checks the echo.
 * A slot is free while its flow.fd is negative, and sessions end through endSession, either
 * directly as served or by way of failSession. After the soak time no session is opened, and the
 * open ones get kFinishPatience to finish.
 */
#include "soak_run.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client_flow.h"
#include "clock.h"
#include "connect.h"
#include "event_loop.h"
#include "session_plan.h"
#include "whole_line.h"

namespace upecho::bench {
namespace {

using namespace harness;

constexpr Nanos kNoProgressLimit = 20 * kNanosPerSecond;
constexpr Nanos kFinishPatience = 30 * kNanosPerSecond;  // for sessions still open when the time is up
constexpr Nanos kConnectRetryPause = 10 * kNanosPerMilli;
constexpr Nanos kLongestWait = 100 * kNanosPerMilli;
constexpr int kFailuresTold = 10;
// A stalled reader's filling is done once the server has taken nothing for this long.
constexpr Nanos kFillQuiet = 300 * kNanosPerMilli;
// As readsFrom it lies beyond every clock reading, so a filling session asks for no read events
// and does not shorten the wait in tendSlots.
constexpr Nanos kNever = INT64_MAX;

struct Slot {
  ClientFlow flow;
  SessionPlan plan;
  bool filling = false;     // a stalled reader sending until the server stops reading
  std::size_t message = 0;  // one at a time: the message whose echo is awaited
  Nanos readsFrom = 0;      // a slow or stalled reader reads nothing before this
  Nanos lastProgress = 0;
  Nanos retryAt = 0;        // after a failed connect
};

struct Soak {
  explicit Soak(const SoakSettings& soakSettings) : settings(soakSettings), random(soakSettings.seed) {}
  const SoakSettings& settings;
  SoakTotals totals;
  std::uint64_t random;
  EventLoop loop;
  std::vector<Slot> slots;
  std::vector<char> buffer = std::vector<char>(kLargestMessage);
  Nanos stopOpening = 0;
  Nanos giveUp = 0;
  int failuresTold = 0;
};

// Stream offset up to which the session may send now. One at a time with messageEnds {100, 350},
// it is 100 until 100 echo bytes are in, when acceptEcho moves message on and it becomes 350; a
// pipelined session gets 350 from the start.
std::uint64_t sendLimit(const Slot& slot) {
  return slot.plan.pipelined ? slot.plan.total() : slot.plan.messageEnds[slot.message];
}

void endSession(Soak& soak, Slot& slot, bool served) {
  closeFlow(slot.flow);
  ++(served ? soak.totals.served : soak.totals.failed);
}

void failSession(Soak& soak, Slot& slot, std::uint64_t lost, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void failSession(Soak& soak, Slot& slot, std::uint64_t lost, const char* format, ...) {
  soak.totals.lost += lost;
  if (soak.failuresTold++ < kFailuresTold) {
    va_list arguments;
    va_start(arguments, format);
    // One write per message: the server started here shares the stream.
    harness::writeWhole("echo_soak: " + harness::formattedList(format, arguments) +
                        harness::formatted(" [%s; %llu sent, %llu echoed]\n", describe(slot.plan).c_str(),
                                           static_cast<unsigned long long>(slot.flow.sent),
                                           static_cast<unsigned long long>(slot.flow.received)));
    va_end(arguments);
  }
  // Comes last, because the text above still reads the flow that this closes.
  endSession(soak, slot, false);
}

// Only bytes already sent can be lost: 1000 sent and 600 echoed make 400, however much the plan
// still held.
std::uint64_t unanswered(const Slot& slot) { return slot.flow.sent - slot.flow.received; }

// Once enough of the echo is in, drop the connection with a reset: what was
// still on its way is given up, not lost.
void resetIfDue(Soak& soak, Slot& slot) {
  // A filling session is exempt, because its resetAfter is not known until endFilling works it
  // out.
  if (slot.flow.fd < 0 || slot.plan.ending != Ending::kReset || slot.filling) return;
  // resetAfter may be 0, which zero received bytes already satisfy; the test of sent keeps the
  // reset from coming before any byte has gone out.
  if (slot.flow.sent == 0 || slot.flow.received < slot.plan.resetAfter) return;
  resetFlow(slot.flow);
  endSession(soak, slot, true);
}

void sendSome(Soak& soak, Slot& slot, Nanos now) {
  const std::uint64_t sentBefore = slot.flow.sent;
  const SendEnd end = sendPattern(slot.flow, slot.plan.seed, sendLimit(slot), soak.buffer.data(), soak.buffer.size(), now);
  if (slot.flow.sent > sentBefore) slot.lastProgress = now;
  if (end == SendEnd::kFailed) {
    failSession(soak, slot, unanswered(slot), "send failed: %s", std::strerror(errno));
    return;
  }
  if (end == SendEnd::kFull) return;
  // While filling, reaching total() only means that kFillLimit was hit; finishFilling shuts the
  // writing side later, once the real total is fixed.
  if (slot.plan.ending == Ending::kHalfClose && slot.flow.sent == slot.plan.total() && !slot.filling) {
    shutWrite(slot.flow);
  }
  resetIfDue(soak, slot);
}

// An end of stream is right only for a half-closed session whose whole echo is in. Sessions that
// close or reset are meant to end from our side first, so for them it is a failure.
void endOfStream(Soak& soak, Slot& slot) {
  if (slot.flow.writeShut && slot.flow.received == slot.plan.total()) {
    endSession(soak, slot, true);
    return;
  }
  failSession(soak, slot, unanswered(slot), "the server closed the connection before the whole echo");
}

// Checks what came and moves the session on; false if it ended in failure.
bool acceptEcho(Soak& soak, Slot& slot, std::size_t length) {
  EchoFault fault;
  if (takePatternEcho(slot.flow, slot.plan.seed, soak.buffer.data(), length, fault)) {
    soak.totals.bytesEchoed += length;
  } else if (fault.unsent > 0) {
    soak.totals.corrupted += fault.unsent;
    failSession(soak, slot, 0, "%llu bytes came back that were never sent", static_cast<unsigned long long>(fault.unsent));
    return false;
  } else {
    soak.totals.corrupted += fault.wrong;
    failSession(soak, slot, 0, "%zu wrong bytes in the echo, the first at offset %llu", fault.wrong,
                static_cast<unsigned long long>(slot.flow.received + fault.firstWrong));
    return false;
  }
  // A pipelined echo may pass several message ends in one read, hence the loop. It stops at the
  // last index, which keeps sendLimit within messageEnds.
  while (slot.message + 1 < slot.plan.messageEnds.size() && slot.flow.received >= slot.plan.messageEnds[slot.message]) {
    ++slot.message;
  }
  return true;
}

void receiveSome(Soak& soak, Slot& slot, Nanos now) {
  std::size_t piece = slot.plan.reading == Reading::kSlow ? slot.plan.slowPiece : soak.buffer.size();
  std::size_t count = 0;
  const ReceiveEnd end = receiveSome(slot.flow, soak.buffer.data(), piece, count);
  if (end == ReceiveEnd::kNothing) return;
  if (end == ReceiveEnd::kFailed) {
    failSession(soak, slot, unanswered(slot), "read failed: %s", std::strerror(errno));
    return;
  }
  if (end == ReceiveEnd::kEndOfStream) {
    endOfStream(soak, slot);
    return;
  }
  if (!acceptEcho(soak, slot, count)) return;
  slot.lastProgress = now;
  if (slot.plan.reading == Reading::kSlow) slot.readsFrom = now + slot.plan.slowPause;
  if (slot.plan.ending == Ending::kClose && slot.flow.received == slot.plan.total()) {
    endSession(soak, slot, true);
    return;
  }
  resetIfDue(soak, slot);
}

void countPlan(SoakTotals& totals, const SessionPlan& plan) {
  ++totals.sessions;
  if (plan.ending == Ending::kClose) ++totals.closes;
  if (plan.ending == Ending::kHalfClose) ++totals.halfCloses;
  if (plan.ending == Ending::kReset) ++totals.resets;
  if (plan.reading == Reading::kSlow) ++totals.slowReaders;
  if (plan.reading == Reading::kStalled) ++totals.stalledReaders;
}

// Each stalled reader holds some megabytes in the buffers it fills; so many
// of them at a time, and no more.
bool mayStall(const Soak& soak) {
  const auto stalled = std::count_if(soak.slots.begin(), soak.slots.end(), [](const Slot& slot) {
    return slot.flow.fd >= 0 && slot.plan.reading == Reading::kStalled;
  });
  // With 300 connections 18 may stall at once; with 10 the quotient is 0 and two still may.
  return stalled < std::max(2, soak.settings.connections / 16);
}

void openSession(Soak& soak, Slot& slot, Nanos now) {
  const bool stallAllowed = mayStall(soak);
  slot = Slot{};
  slot.plan = drawSession(soak.random, stallAllowed);
  slot.lastProgress = now;
  countPlan(soak.totals, slot.plan);
  if (!openFlow(slot.flow, soak.settings.address, 0, now)) {
    slot.retryAt = now + kConnectRetryPause;
    failSession(soak, slot, 0, "connect failed: %s", std::strerror(errno));
    return;
  }
  if (slot.plan.reading == Reading::kStalled) {
    slot.filling = true;
    slot.readsFrom = kNever;
  }
}

// The server has stopped reading (or never did, up to kFillLimit): every
// byte sent must now come back, after a while of not reading.
void finishFilling(SoakTotals& totals, Slot& slot, Nanos now) {
  slot.filling = false;
  ++totals.fills;
  totals.bytesFilled += slot.flow.sent;
  totals.largestFill = std::max(totals.largestFill, slot.flow.sent);
  // Makes sent the plan's total, so sendLimit allows nothing more and the echo is complete when
  // exactly these bytes are back. With 5000000 sent and resetPermille 250, resetAfter becomes
  // 1250000.
  endFilling(slot.plan, slot.flow.sent);
  // drawSession stalls for at most 1 s, far below kNoProgressLimit, so the pause is not taken for
  // a hung session.
  slot.readsFrom = now + slot.plan.stallFor;
  // sendSome will not get to do this: with everything sent, updateInterest asks for no more write
  // events.
  if (slot.plan.ending == Ending::kHalfClose) shutWrite(slot.flow);
}

void connected(Soak& soak, Slot& slot, Nanos now) {
  const int error = finishConnect(slot.flow);
  if (error != 0) {
    slot.retryAt = now + kConnectRetryPause;
    failSession(soak, slot, 0, "connect failed: %s", std::strerror(error));
    return;
  }
  sendSome(soak, slot, now);
}

// Turns the session's state into the events to wait for. A session awaiting the echo of its
// message has sent all that sendLimit allows and asks for no write events; a paused reader asks
// for no read events, which leaves the server's replies in the buffers.
void updateInterest(Soak& soak, Slot& slot, Nanos now) {
  unsigned wanted = kWantNothing;
  if (slot.flow.connecting) {
    wanted = kWantWrite;
  } else {
    if (slot.flow.sent < sendLimit(slot)) wanted |= kWantWrite;
    if (now >= slot.readsFrom) wanted |= kWantRead;
  }
  // The tag is the slot's index, which the handler in runSoak turns back into the slot.
  const std::uint64_t tag = static_cast<std::uint64_t>(&slot - soak.slots.data());
  if (!waitFor(soak.loop, slot.flow, tag, wanted)) {
    failSession(soak, slot, unanswered(slot), "the connection cannot be waited for");
  }
}

void serve(Soak& soak, Slot& slot, Readiness ready, Nanos now) {
  if (slot.flow.fd < 0) return;
  if (slot.flow.connecting) {
    connected(soak, slot, now);
    return;
  }
  // This may end the session, hence the second look at fd before reading.
  if (ready.writable) sendSome(soak, slot, now);
  // An error or hang-up is read even from a paused reader: the read tells which.
  if (slot.flow.fd >= 0 && ready.readable) receiveSome(soak, slot, now);
}

// Opens sessions in free slots, ends hung ones, and says how long to wait;
// false once the soak is over and every connection is closed.
bool tendSlots(Soak& soak, Nanos now, Nanos& wakeAt) {
  bool anyOpen = false;
  wakeAt = now + kLongestWait;
  for (Slot& slot : soak.slots) {
    if (slot.flow.fd < 0 && now < soak.stopOpening && now >= slot.retryAt) openSession(soak, slot, now);
    if (slot.flow.fd < 0) continue;
    if (now - slot.lastProgress > kNoProgressLimit) {
      failSession(soak, slot, unanswered(slot), "no progress for %lld s", static_cast<long long>(kNoProgressLimit / kNanosPerSecond));
      continue;
    }
    if (now >= soak.giveUp) {
      failSession(soak, slot, unanswered(slot), "still not done %lld s after the soak time", static_cast<long long>(kFinishPatience / kNanosPerSecond));
      continue;
    }
    if (slot.filling && sendingQuiet(slot.flow, now, kFillQuiet)) finishFilling(soak.totals, slot, now);
    // Silence raises no event, so the wait has to end when the 300 ms may be up.
    if (slot.filling) wakeAt = std::min(wakeAt, slot.flow.lastSentAt + kFillQuiet);
    updateInterest(soak, slot, now);
    if (slot.readsFrom > now) wakeAt = std::min(wakeAt, slot.readsFrom);
    anyOpen = true;
  }
  // Goes on with no slot open while the soak time runs: after failed connects all slots may be
  // waiting to retry.
  return anyOpen || now < soak.stopOpening;
}

}  // namespace

SoakTotals runSoak(const SoakSettings& settings) {
  Soak soak(settings);
  if (!openEventLoop(soak.loop, "echo_soak")) {
    // Counted as a failure so that a soak that never ran cannot pass.
    ++soak.totals.failed;
    return soak.totals;
  }
  soak.slots.resize(static_cast<std::size_t>(settings.connections));
  Nanos start = monotonicNow();
  soak.stopOpening = start + settings.duration;
  soak.giveUp = soak.stopOpening + kFinishPatience;
  auto handle = [&soak](std::uint64_t tag, Readiness ready) {
    serve(soak, soak.slots[static_cast<std::size_t>(tag)], ready, monotonicNow());
  };
  Nanos wakeAt = 0;
  while (tendSlots(soak, monotonicNow(), wakeAt)) {
    if (!dispatchReady(soak.loop, wakeAt - monotonicNow(), handle)) break;
  }
  // Finds open flows only when dispatchReady broke the loop off; when tendSlots ends it, none is
  // left.
  for (Slot& slot : soak.slots) {
    if (slot.flow.fd >= 0) failSession(soak, slot, unanswered(slot), "abandoned");
  }
  closeEventLoop(soak.loop);
  return soak.totals;
}

}  // namespace upecho::bench
