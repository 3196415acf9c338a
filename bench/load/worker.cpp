/*
 * Runs one load thread from adopting its sockets to closing them. A connection has at most one
 * message in flight: startMessage sends it, receiveEcho checks what comes back, and
 * completeMessage records it and asks scheduleNext for the next, which goes out at once or waits
 * in a heap of due times. The main loop sends what is due, moves the phases on and then waits for
 * socket events. When the window ends no new message starts, and the loop runs on until the
 * outstanding echoes are in or the drain deadline passes.
 */
#include "worker.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <queue>

#include "client_flow.h"
#include "clock.h"
#include "event_loop.h"
#include "messages.h"

namespace upecho::bench {
namespace {

using namespace harness;

// Event tags are vector indices; this bit marks an index into `stalled`, so stalled connection 3
// has tag 2^40 + 3. Indices must stay below 2^40.
constexpr std::uint64_t kStalledTag = 1ULL << 40;
constexpr Nanos kLongestWait = 100 * kNanosPerMilli;
constexpr std::size_t kReadSize = 64 * 1024;

struct Connection {
  ClientFlow flow;
  int number = 0;
  MessageBytes bytes;
  std::uint64_t messages = 0;      // messages started so far
  std::size_t shift = 0;           // of the message in flight
  std::uint64_t messageStart = 0;  // where in the stream the message in flight begins
  bool awaiting = false;           // a message is out and its echo incomplete
  Nanos origin = 0;                // its latency counts from here
  Nanos nextDue = 0;               // open loop: the next message's scheduled time
};

std::size_t sentOfMessage(const Connection& connection) {
  return static_cast<std::size_t>(connection.flow.sent - connection.messageStart);
}

// One messageStart serves both directions because a message starts only after the previous echo is
// complete, when the sent and received totals are equal.
std::size_t receivedOfMessage(const Connection& connection) {
  return static_cast<std::size_t>(connection.flow.received - connection.messageStart);
}

using DueEntry = std::pair<Nanos, std::size_t>;

struct Worker {
  Worker(const WorkerPlan& workerPlan, WorkerResult& workerResult) : plan(workerPlan), result(workerResult) {}
  const WorkerPlan& plan;
  WorkerResult& result;
  EventLoop loop;
  std::vector<Connection> connections;
  std::vector<ClientFlow> stalled;
  // Earliest due time on top. A connection that fails keeps its entry here, so whoever pops one
  // must check that the connection is still open.
  std::priority_queue<DueEntry, std::vector<DueEntry>, std::greater<DueEntry>> due;
  std::vector<char> readBuffer = std::vector<char>(kReadSize);
  // Equals the number of connections with `awaiting` set; the drain ends early when it reaches 0,
  // so the two must change together.
  int outstanding = 0;
  bool measuring = false;
  bool draining = false;
  Nanos cpuAtMeasureStart = 0;
};

// Half-open: a time equal to measureEnd is already outside.
bool inWindow(const Worker& worker, Nanos time) {
  return time >= worker.plan.phases.measureStart && time < worker.plan.phases.measureEnd;
}

void fail(Worker& worker, Connection& connection) {
  ++worker.result.errors;
  if (connection.awaiting) --worker.outstanding;
  connection.awaiting = false;
  closeFlow(connection.flow);  // also leaves the epoll set
}

// Reading stays on even while a message is partly sent, since its first bytes may be echoed before
// the last ones are out. The tag is the index, so `connection` must be an element of
// worker.connections.
void setInterest(Worker& worker, Connection& connection, bool wantsWrite) {
  const std::uint64_t tag = static_cast<std::uint64_t>(&connection - worker.connections.data());
  if (!waitFor(worker.loop, connection.flow, tag, kWantRead | (wantsWrite ? kWantWrite : kWantNothing))) {
    fail(worker, connection);
  }
}

// Picks up where the last send stopped: with size 64, shift 3 and 40 bytes already out, it sends
// from offset 43 and asks for 24 bytes.
void sendPending(Worker& worker, Connection& connection, Nanos now) {
  const std::size_t done = sentOfMessage(connection);
  const char* from = connection.bytes.sent.data() + connection.shift + done;
  const SendEnd end = sendSome(connection.flow, from, worker.plan.size - done, now);
  if (end == SendEnd::kFailed) {
    reportError("connection %d: send failed: %s\n", connection.number, std::strerror(errno));
    fail(worker, connection);
    return;
  }
  // Write interest lasts only while the socket is full; a level-triggered loop would otherwise
  // wake constantly for a writable socket with nothing to send.
  setInterest(worker, connection, end == SendEnd::kFull);
}

// The message's latency counts from `origin`; it goes out `now`.
void startMessage(Worker& worker, Connection& connection, Nanos origin, Nanos now) {
  connection.shift = messageShift(connection.messages++);
  connection.messageStart = connection.flow.sent;
  connection.awaiting = true;
  connection.origin = origin;
  ++worker.outstanding;
  if (inWindow(worker, origin)) ++worker.result.messagesSent;
  // Counted from the schedule, not from `now`, so lateness does not shift later messages: origin
  // 1000 and interval 100 give 1100 even if this one goes out at 1250.
  if (worker.plan.interval > 0) connection.nextDue = origin + worker.plan.interval;
  sendPending(worker, connection, now);
}

// Closed loop: the next message at once. Open loop: at its scheduled time, or
// at once if that has passed (its latency still counts from the schedule).
void scheduleNext(Worker& worker, Connection& connection, Nanos now) {
  if (worker.draining) return;
  if (worker.plan.interval == 0) {
    startMessage(worker, connection, now, now);
  } else if (connection.nextDue <= now) {
    startMessage(worker, connection, connection.nextDue, now);
  } else {
    worker.due.emplace(connection.nextDue, static_cast<std::size_t>(&connection - worker.connections.data()));
  }
}

void completeMessage(Worker& worker, Connection& connection, Nanos now) {
  connection.awaiting = false;
  --worker.outstanding;
  // Latency goes by when the message began, round trips by when it ended. One begun in warm-up and
  // finished in the window adds a round trip but no latency sample.
  if (inWindow(worker, connection.origin)) worker.result.latency.record(static_cast<std::uint64_t>(now - connection.origin));
  if (inWindow(worker, now)) ++worker.result.roundTrips;
  worker.result.progress.fetch_add(1, std::memory_order_relaxed);
  scheduleNext(worker, connection, now);
}

void receiveEcho(Worker& worker, Connection& connection) {
  std::size_t length = 0;
  const ReceiveEnd end = receiveSome(connection.flow, worker.readBuffer.data(), kReadSize, length);
  if (end == ReceiveEnd::kNothing) return;
  if (end != ReceiveEnd::kBytes) {
    reportError("connection %d: %s after %zu of %zu echo bytes\n", connection.number,
                end == ReceiveEnd::kEndOfStream ? "closed by the server" : std::strerror(errno),
                receivedOfMessage(connection), worker.plan.size);
    fail(worker, connection);
    return;
  }
  // Checked before the comparison, so that echoMatches is asked only about bytes of the message in
  // flight.
  const std::uint64_t unsent = beyondSent(connection.flow, length);
  if (unsent > 0) {
    reportError("connection %d: %llu bytes came back that were not sent\n", connection.number,
                static_cast<unsigned long long>(unsent));
    fail(worker, connection);
    return;
  }
  if (!echoMatches(connection.bytes, connection.shift, receivedOfMessage(connection), worker.readBuffer.data(),
                   length, connection.number)) {
    fail(worker, connection);
    return;
  }
  // Advanced only after the check, which needs the old total as its offset. The total cannot pass
  // what was sent, so the equality below cannot be overshot.
  connection.flow.received += length;
  if (receivedOfMessage(connection) == worker.plan.size) completeMessage(worker, connection, monotonicNow());
}

// A stalled connection sends until the kernel takes no more, and then sits.
void feedStalled(Worker& worker, std::size_t index, Readiness ready) {
  ClientFlow& flow = worker.stalled[index];
  if (flow.fd < 0) return;
  if (ready.broken) {
    reportError("a connection that never reads was closed by the server\n");
    ++worker.result.errors;
    closeFlow(flow);
    return;
  }
  // What it sends is never looked at again: any bytes will do. It stops when
  // full, or on a failure that the hang-up event reports.
  const Nanos now = monotonicNow();
  while (sendSome(flow, worker.readBuffer.data(), worker.readBuffer.size(), now) == SendEnd::kAllTaken) {
  }
}

// Open loop: messages due in the window that a connection running late never
// got to send. Counted with their age at the end, so a stall cannot hide.
void countUnsentSlots(Worker& worker) {
  if (worker.plan.interval == 0) return;
  const RunPhases& phases = worker.plan.phases;
  for (Connection& connection : worker.connections) {
    if (connection.flow.fd < 0) continue;
    // nextDue is the first message not yet sent. With a window of 1000 to 1300, interval 100 and
    // nextDue 1050, the slots 1050, 1150 and 1250 are recorded with ages 250, 150 and 50.
    for (Nanos slot = connection.nextDue; slot < phases.measureEnd; slot += worker.plan.interval) {
      if (slot < phases.measureStart) continue;
      worker.result.latency.record(static_cast<std::uint64_t>(phases.measureEnd - slot));
      ++worker.result.behindSchedule;
    }
  }
}

// The flags make each change happen once. The checks are separate and in this order so that a
// wake-up late enough to pass both times still takes the CPU start value before subtracting it.
void advancePhase(Worker& worker, Nanos now) {
  if (!worker.measuring && now >= worker.plan.phases.measureStart) {
    worker.measuring = true;
    worker.cpuAtMeasureStart = threadCpuNow();
  }
  if (!worker.draining && now >= worker.plan.phases.measureEnd) {
    worker.draining = true;
    worker.result.cpuNanos = threadCpuNow() - worker.cpuAtMeasureStart;
    countUnsentSlots(worker);
  }
}

// Only messages due in time: a late wake-up at the end must not pass for a
// message the connection was too far behind to send.
void sendDueMessages(Worker& worker, Nanos now) {
  Nanos last = std::min(now, worker.plan.phases.measureEnd - 1);
  while (!worker.draining && !worker.due.empty() && worker.due.top().first <= last) {
    Connection& connection = worker.connections[worker.due.top().second];
    worker.due.pop();
    if (connection.flow.fd >= 0) startMessage(worker, connection, connection.nextDue, now);
  }
}

// Time to the nearest event that needs the loop. It stays positive because sendDueMessages and
// advancePhase have already dealt with everything due at the same `now`.
Nanos timeToWait(const Worker& worker, Nanos now) {
  const RunPhases& phases = worker.plan.phases;
  Nanos until = now + kLongestWait;
  if (!worker.measuring) until = std::min(until, phases.measureStart);
  if (!worker.draining) until = std::min(until, phases.measureEnd);
  if (worker.draining) until = std::min(until, phases.drainDeadline);
  if (!worker.draining && !worker.due.empty()) until = std::min(until, worker.due.top().first);
  return until - now;
}

void registerAll(Worker& worker) {
  for (Connection& connection : worker.connections) setInterest(worker, connection, false);
  // Level-triggered: once full it is not writable again until the server reads.
  for (std::size_t i = 0; i < worker.stalled.size(); ++i) {
    waitFor(worker.loop, worker.stalled[i], kStalledTag | i, kWantWrite | kWantPeerClose);
  }
}

void startAll(Worker& worker) {
  for (std::size_t i = 0; i < worker.connections.size(); ++i) {
    Connection& connection = worker.connections[i];
    if (connection.flow.fd < 0) continue;
    if (worker.plan.interval == 0) {
      // Read afresh for each connection, so that time spent sending to earlier ones is not charged
      // to later ones.
      const Nanos now = monotonicNow();
      startMessage(worker, connection, now, now);
    } else {
      // Uses the number in the whole run, not the index here, so the threads' schedules
      // interleave: with a spacing of 100 us, connection 3 starts 300 us in.
      connection.nextDue = worker.plan.phases.start + connection.number * worker.plan.spacing;
      worker.due.emplace(connection.nextDue, i);
    }
  }
}

void reportMissingEchoes(Worker& worker) {
  for (Connection& connection : worker.connections) {
    if (connection.flow.fd < 0 || !connection.awaiting) continue;
    reportError("connection %d: only %zu of %zu echo bytes came back\n", connection.number,
                receivedOfMessage(connection), worker.plan.size);
    fail(worker, connection);
  }
}

void closeAll(Worker& worker) {
  for (Connection& connection : worker.connections) closeFlow(connection.flow);
  for (ClientFlow& flow : worker.stalled) closeFlow(flow);
  closeEventLoop(worker.loop);
}

void serveEvent(Worker& worker, std::uint64_t tag, Readiness ready) {
  if (tag & kStalledTag) {
    feedStalled(worker, static_cast<std::size_t>(tag & ~kStalledTag), ready);
    return;
  }
  Connection& connection = worker.connections[static_cast<std::size_t>(tag)];
  if (connection.flow.fd >= 0 && ready.writable) sendPending(worker, connection, monotonicNow());
  // The descriptor is tested again because sendPending may just have failed and closed the
  // connection.
  if (connection.flow.fd >= 0 && ready.readable) receiveEcho(worker, connection);
}

}  // namespace

void runWorker(const WorkerPlan& plan, WorkerResult& result) {
  // The default timer slack (50 us) would delay every scheduled send.
  prctl(PR_SET_TIMERSLACK, 1UL);
  Worker worker{plan, result};
  if (!openEventLoop(worker.loop, "echo_load")) {
    ++result.errors;
    return;
  }
  const Nanos adoptedAt = monotonicNow();
  // Sized once, before registration: tags and heap entries refer to connections by their index.
  worker.connections.resize(plan.fds.size());
  for (std::size_t i = 0; i < plan.fds.size(); ++i) {
    adoptFlow(worker.connections[i].flow, plan.fds[i], adoptedAt);
    worker.connections[i].number = plan.numbers[i];
    worker.connections[i].bytes = makeMessageBytes(plan.numbers[i], plan.size);
  }
  worker.stalled.resize(plan.stalledFds.size());
  for (std::size_t i = 0; i < plan.stalledFds.size(); ++i) adoptFlow(worker.stalled[i], plan.stalledFds[i], adoptedAt);
  registerAll(worker);

  while (monotonicNow() < plan.phases.start) usleep(100);
  startAll(worker);
  auto serve = [&worker](std::uint64_t tag, Readiness ready) { serveEvent(worker, tag, ready); };
  for (;;) {
    Nanos now = monotonicNow();
    // Must come before advancePhase: a message due just before measureEnd is still sent on a late
    // wake-up, where draining first would count it as unsent.
    sendDueMessages(worker, now);
    advancePhase(worker, now);
    if (worker.draining && (worker.outstanding == 0 || now >= plan.phases.drainDeadline)) break;
    if (!dispatchReady(worker.loop, timeToWait(worker, now), serve)) {
      ++result.errors;
      break;
    }
  }
  // Comes before closeAll because it looks for connections that are still open and awaiting an
  // echo; each counts as one error.
  reportMissingEchoes(worker);
  closeAll(worker);
}

}  // namespace upecho::bench
