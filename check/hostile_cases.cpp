// The cases of clients that make a server's life hard: one that never reads,
// one that sends a byte at a time, resets, a half close, and idle crowds.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cases.h"
#include "client_steps.h"
#include "connect.h"
#include "pattern.h"

namespace upecho::check {
namespace {

using harness::kNanosPerMilli;
using harness::kNanosPerSecond;
using harness::monotonicNow;

constexpr Nanos kReplyBound = 2 * kNanosPerSecond;
constexpr int kOthersBesideNonReader = 10;
constexpr int kOthersBesideSlowSender = 3;
// The slow sender's 22 bytes need 21 of these pauses, about 2.1 s; the others' 10 messages need 9
// pauses of 200 ms, about 1.8 s, so the two overlap for most of the case.
constexpr Nanos kSlowBytePause = 100 * kNanosPerMilli;
constexpr Nanos kOthersPause = 200 * kNanosPerMilli;
constexpr std::size_t kHalfCloseSize = 4 * 1024 * 1024;
// At most 16 KiB per read makes at least 256 reads of the 4 MiB, and 2 ms after each spreads them
// over half a second or more.
constexpr std::size_t kSlowReadPiece = 16 * 1024;
constexpr Nanos kSlowReadPause = 2 * kNanosPerMilli;
constexpr int kSmallReceiveBuffer = 32 * 1024;
constexpr Nanos kIdleMeasure = 1 * kNanosPerSecond;
// idleVerdict writes this bound out in its message, so change both together.
constexpr double kIdleRatioBound = 0.01;
// Shared by the filling and by the later check of its echo: with two different seeds, a correct
// echo would be taken for a wrong one.
constexpr std::uint64_t kFillSeed = 7;
constexpr long kHeldGrowthBoundKib = 32 * 1024;

std::vector<Flow> others(const std::string& name, int count, int messages, Nanos pause, Expect expect) {
  std::vector<Flow> flows;
  for (int i = 0; i < count; ++i) {
    std::uint64_t random = 900 + static_cast<std::uint64_t>(i);
    std::vector<std::size_t> ends;
    std::size_t total = 0;
    for (int m = 0; m < messages; ++m) {
      total += static_cast<std::size_t>(harness::randomBetween(random, 1, 100));
      // Ends are running offsets, not lengths, as sendLimit reads them: messages of 30 and 70
      // bytes give 30 and 100.
      ends.push_back(total);
    }
    Flow flow = makeFlow(name + " " + std::to_string(i + 1), patternBytes(random, total), expect);
    flow.messageEnds = std::move(ends);
    flow.sendPause = pause;
    flow.replyBound = kReplyBound;
    flows.push_back(std::move(flow));
  }
  return flows;
}

// The deadline of a step that follows a filling, which may have taken most
// of the case's time from a slow server: however late it starts, the step
// has twice the stall bound, time to show whether the server still serves
// and for a stall to be told from a deadline.
Nanos atLeastAStallAway(Nanos deadline) { return std::max(deadline, monotonicNow() + 2 * stallBound()); }

// The connections held idle since the start, once they have been quiet for
// long enough: none closed by the server, none sent anything.
Verdict judgeHeldIdle(HeldIdle& held, const std::string& before) {
  const Verdict unopened = openingFailure(held.connections, "at the start to hold idle");
  if (!unopened.detail.empty()) return unopened;
  const Nanos until = held.since + kHeldIdleFor;
  // Leaves as soon as one is disturbed. If the cases before took longer than kHeldIdleFor, the
  // time is already past and nothing is waited for.
  while (monotonicNow() < until && countDisturbed(held.connections) == 0) {
    harness::sleepUntil(std::min(until, monotonicNow() + 100 * kNanosPerMilli));
  }
  const int disturbed = countDisturbed(held.connections);
  const std::string quiet = secondsText(monotonicNow() - held.since);
  const std::string count = std::to_string(held.connections.size());
  if (disturbed > 0) {
    return {false, std::to_string(disturbed) + " of the " + count + " connections held idle from the start were "
                       "closed by the server or sent bytes (seen " + quiet + " after they were opened): idle "
                       "clients dropped"};
  }
  return {true, before + "; " + count + " held idle from the start, untouched for " + quiet};
}

std::string filledText(const Filling& filling) {
  return filling.stalled ? "filled the buffers at " + mibText(filling.sent)
                         : "was never stopped (the server took " + mibText(filling.sent) + ")";
}

}  // namespace

// Fills one connection without reading from it, serves others beside it, looks at the server's
// memory, then reads the first connection's echo to the end. Until adoptFlow takes it, the
// descriptor belongs to this function, so each return between connecting and that call has to
// close it.
Verdict checkNonReader(const CaseContext& context) {
  std::string problem;
  const int stalled = connectNow(context.address, context.deadline, problem);
  if (stalled < 0) return {false, "the non-reader " + problem};
  // Taken before the filling, as the baseline for the growth; -1 here means there is no server
  // process to look at.
  const long residentBefore = context.server != nullptr ? treeResidentKib(*context.server) : -1;
  const Filling filling = fillUntilStalled(stalled, kFillSeed, context.deadline);
  if (!filling.problem.empty()) {
    close(stalled);
    return {false, "the non-reader: " + filling.problem};
  }
  std::vector<Flow> served = others("other connection", kOthersBesideNonReader, 3, 0, context.expect);
  runFlows(served, context.address, atLeastAStallAway(context.deadline));
  const FlowsOutcome outcome = outcomeOf(served);
  // Still held, what it took is in the server's memory if anywhere.
  const long grown = residentBefore >= 0 ? treeResidentKib(*context.server) - residentBefore : 0;
  // Judged before the others' results, so growth is reported even when they failed as well. A
  // growth of 40960 KiB is over the bound of 32768 KiB and fails.
  if (grown > kHeldGrowthBoundKib) {
    close(stalled);
    return {false, "the non-reader " + filledText(filling) + ", and the server's resident memory grew by " +
                       mibText(grown * 1024.0) + " while it held them (bound " + mibText(kHeldGrowthBoundKib * 1024.0) +
                       "): it buffers without limit for a client that does not read"};
  }
  if (outcome.failed > 0) {
    close(stalled);
    return {false, "while one connection did not read (" + mibText(filling.sent) + " sent): " +
                       failureText(outcome, served.size())};
  }
  if (outcome.slow > 0) {
    close(stalled);
    return {true, "while one connection did not read (" + mibText(filling.sent) + " sent), the others were " +
                      slownessText(outcome, served.size()), true};
  }
  // The same seed and the same length rebuild the bytes that fillUntilStalled sent, and with them
  // the echo owed.
  Flow back = makeFlow("the non-reader", patternBytes(kFillSeed, filling.sent), context.expect);
  harness::adoptFlow(back.client, stalled, monotonicNow());
  // Marks the bytes as already sent, so runFlows has nothing to send and just reads. Left at 0, it
  // would send the whole filling a second time.
  back.client.sent = filling.sent;
  // sendDue starts this clock when it sends, which it does not do here; the wait is started by
  // hand so that longestWait covers the first bytes.
  back.waitingSince = monotonicNow();
  std::vector<Flow> reader{std::move(back)};
  runFlows(reader, context.address, atLeastAStallAway(context.deadline));
  std::string filled = filledText(filling);
  if (residentBefore >= 0) {
    // Resident memory can shrink meanwhile, so a negative growth is shown as 0. It is counted in
    // KiB and mibText takes bytes, hence the 1024.
    filled += "; the server's memory grew by " + mibText(std::max(0L, grown) * 1024.0) +
              " meanwhile";
  } else if (!filling.stalled) {
    filled += "; its memory cannot be seen without -- COMMAND";
  }
  return verdictOf(reader, "the non-reader " + filled + "; " + std::to_string(served.size()) +
                               " others served meanwhile, longest wait " + secondsText(outcome.longestWait) +
                               "; then every byte came back");
}

Verdict checkSlowSender(const CaseContext& context) {
  std::vector<Flow> flows = others("other connection", kOthersBesideSlowSender, 10, kOthersPause, context.expect);
  Flow slow = makeFlow("the slow sender", "slow: a byte at a time", context.expect);
  slow.sendPiece = 1;
  slow.sendPause = kSlowBytePause;
  slow.replyBound = kReplyBound;
  const std::size_t size = slow.sent.size();
  // In front, so that outcomeOf names it first if several connections fail.
  flows.insert(flows.begin(), std::move(slow));
  const Nanos start = monotonicNow();
  runFlows(flows, context.address, context.deadline);
  const FlowsOutcome outcome = outcomeOf(flows);
  return verdictOf(flows, std::to_string(size) + " bytes a byte at a time came back in " +
                              secondsText(monotonicNow() - start) + "; " + std::to_string(flows.size() - 1) +
                              " others served meanwhile, longest wait " + secondsText(outcome.longestWait));
}

// Resets two connections, one after filling it with bytes whose echo is left unread and one that
// has sent nothing, then asks for a full echo on a third.
Verdict checkReset(const CaseContext& context) {
  std::string problem;
  const int owed = connectNow(context.address, context.deadline, problem);
  if (owed < 0) return {false, "the first connection " + problem};
  // Connected before either reset, so that a server ended by the first is
  // told the same way however soon it ends.
  const int silent = connectNow(context.address, context.deadline, problem);
  if (silent < 0) {
    close(owed);
    return {false, "the second connection " + problem};
  }
  const Filling filling = fillUntilStalled(owed, kFillSeed, context.deadline);
  resetConnection(owed);
  resetConnection(silent);
  // Time for the server to meet both resets before the next connection.
  usleep(200 * 1000);
  std::vector<Flow> after{makeFlow("a new connection", "after the resets", context.expect)};
  runFlows(after, context.address, atLeastAStallAway(context.deadline));
  const FlowsOutcome outcome = outcomeOf(after);
  if (outcome.failed > 0) return {false, "after the resets, " + failureText(outcome, 1)};
  if (outcome.slow > 0) return {true, "after the resets, a new connection was " + slownessText(outcome, 1), true};
  return {true, "after a reset with " + mibText(filling.sent) +
                    " unanswered and one before any byte, a new connection was served"};
}

Verdict checkHalfClose(const CaseContext& context) {
  Flow flow = makeFlow("connection 1", patternBytes(9, kHalfCloseSize), context.expect);
  flow.readPiece = kSlowReadPiece;
  flow.readPause = kSlowReadPause;
  // Little room on our side: echo still owed when our end of stream reaches the server.
  flow.receiveBuffer = kSmallReceiveBuffer;
  // With this set, the flow is done only when the server's end of stream follows the full echo; an
  // end that comes early, with echo missing, fails it.
  flow.shutWriteAtEnd = true;
  std::vector<Flow> flows{std::move(flow)};
  runFlows(flows, context.address, context.deadline);
  return verdictOf(flows, mibText(kHalfCloseSize) +
                              " back in full after our end of stream, then the server's end of stream");
}

namespace {

Verdict idleVerdict(const CaseContext& context) {
  std::string problem;
  const double alone = roundTripsPerSecond(context.address, context.expect, kIdleMeasure, context.deadline, problem);
  // This also keeps the division for ratio away from zero.
  if (alone <= 0) return {false, "with none idle: " + problem};
  // The crowd may take half of the case's timeout to open, counted from now and not from the start
  // of the case.
  std::vector<harness::OpenedConnection> idle =
      harness::openConnections(context.address, context.connections, 256, monotonicNow() + context.timeout / 2);
  const Verdict unopened = openingFailure(idle, "to sit idle");
  if (!unopened.detail.empty()) return unopened;
  const double crowded = roundTripsPerSecond(context.address, context.expect, kIdleMeasure, context.deadline, problem);
  // Counted while the connections are still open; after closeAll there would be nothing left to
  // look at.
  const int disturbed = countDisturbed(idle);
  harness::closeAll(idle);
  const std::string held = std::to_string(context.connections) + " idle";
  if (crowded <= 0) return {false, "with " + held + " held open: " + problem};
  if (disturbed > 0) {
    return {false, std::to_string(disturbed) + " of the " + held + " connections were closed by the server or sent bytes"};
  }
  const double ratio = crowded / alone;
  char figures[160];
  std::snprintf(figures, sizeof figures, "%.0f round trips/s with %s held open, %.0f with none: %.2f of it", crowded,
                held.c_str(), alone, ratio);
  // With 20000 round trips alone, 150 beside the crowd is a ratio of 0.0075 and fails, while 15000
  // is 0.75 and passes.
  if (ratio < kIdleRatioBound) return {false, std::string(figures) + " (bound 0.01)"};
  // The long-held connections are judged last, so the wait for their quiet time happens only if
  // the rest went well.
  if (context.heldIdle == nullptr) return {true, figures};
  return judgeHeldIdle(*context.heldIdle, figures);
}

}  // namespace

// A wrapper around idleVerdict, so that its several returns all lead to the closing below.
Verdict checkIdle(const CaseContext& context) {
  const Verdict verdict = idleVerdict(context);
  // However it ended, the held ones go, so that the cases after count none of them.
  if (context.heldIdle != nullptr) harness::closeAll(context.heldIdle->connections);
  return verdict;
}

void openHeldIdle(const sockaddr_in& address, HeldIdle& held, Nanos deadline) {
  held.connections = harness::openConnections(address, kHeldIdle, kHeldIdle, deadline);
  // Taken once the opening has ended, so the quiet time does not include it.
  held.since = monotonicNow();
}

}  // namespace upecho::check
