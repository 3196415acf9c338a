// The cases of plain echoing: the bytes, a long message, many round trips,
// many connections and many connects at once.
#include <cstring>
#include <string>
#include <vector>

#include "cases.h"
#include "client_steps.h"
#include "connect.h"
#include "descriptor_limit.h"
#include "pattern.h"

namespace upecho::check {
namespace {

constexpr std::size_t kWholeSize = 4 * 1024 * 1024;
constexpr int kRoundTrips = 1000;
constexpr int kManyMessages = 4;
constexpr std::size_t kBurstMessage = 64;
constexpr int kConnectWindow = 256;
constexpr int kSmallReceiveBuffer = 4 * 1024;
constexpr Nanos kFirstReadDelay = 200 * harness::kNanosPerMilli;

std::string allByteValues() {
  std::string bytes(256, '\0');
  for (int value = 0; value < 256; ++value) bytes[static_cast<std::size_t>(value)] = static_cast<char>(value);
  return bytes;
}

// `count` messages of 1 to `largest` bytes from the pattern of `seed`, as one
// flow that sends them one at a time.
Flow messagesFlow(std::string label, std::uint64_t seed, int count, std::size_t largest, Expect expect) {
  std::uint64_t random = seed;
  std::vector<std::size_t> ends;
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    total += static_cast<std::size_t>(harness::randomBetween(random, 1, largest));
    ends.push_back(total);
  }
  Flow flow = makeFlow(std::move(label), patternBytes(seed, total), expect);
  flow.messageEnds = std::move(ends);
  return flow;
}

std::string mib(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

Verdict checkEcho(const CaseContext& context) {
  const std::string greeting = "Hello, echo_check! 0123456789 {}";
  Flow flow = makeFlow("connection 1", greeting + allByteValues(), context.expect);
  flow.messageEnds = {greeting.size(), greeting.size() + 256};
  // The end of stream shows that nothing was added after the last reply.
  flow.shutWriteAtEnd = true;
  std::vector<Flow> flows{std::move(flow)};
  runFlows(flows, context.address, context.deadline);
  return verdictOf(flows, "a short message and the 256 byte values came back as expected, nothing added");
}

Verdict checkWhole(const CaseContext& context) {
  Flow flow = makeFlow("connection 1", patternBytes(14, kWholeSize), context.expect);
  // Little room on our side and the reading a moment late, so that the
  // server's socket fills and its sends come out partial.
  flow.receiveBuffer = kSmallReceiveBuffer;
  flow.nextReadAt = harness::monotonicNow() + kFirstReadDelay;
  std::vector<Flow> flows{std::move(flow)};
  const Nanos start = harness::monotonicNow();
  runFlows(flows, context.address, context.deadline);
  return verdictOf(flows, mib(kWholeSize) + " back whole and in order in " +
                              secondsText(harness::monotonicNow() - start));
}

Verdict checkPingPong(const CaseContext& context) {
  std::vector<Flow> flows{messagesFlow("connection 1", 3, kRoundTrips, 100, context.expect)};
  const Nanos start = harness::monotonicNow();
  runFlows(flows, context.address, context.deadline);
  return verdictOf(flows, std::to_string(kRoundTrips) + " round trips in " +
                              secondsText(harness::monotonicNow() - start) + ", longest " +
                              secondsText(flows[0].longestWait));
}

namespace {

// `count` connections open at once, then `messages` messages on each, their
// exchanges interleaved; `passed` is the detail if all went well.
Verdict manyAtOnce(const CaseContext& context, int count, int messages, const std::string& passed) {
  // Half the time to open them all, the other half for the exchanges.
  const Nanos openBy = harness::monotonicNow() + context.timeout / 2;
  std::vector<harness::OpenedConnection> opened = harness::openConnections(context.address, count, kConnectWindow, openBy);
  const Verdict unopened = openingFailure(opened, "at once");
  if (!unopened.detail.empty()) return unopened;
  std::vector<Flow> flows;
  for (int i = 0; i < count; ++i) {
    Flow flow = messagesFlow("connection " + std::to_string(i + 1), 100 + static_cast<std::uint64_t>(i), messages,
                             200, context.expect);
    harness::adoptFlow(flow.client, opened[static_cast<std::size_t>(i)].fd, harness::monotonicNow());
    // Open until all are done: their exchanges interleave, one client cannot
    // be served to its end before the next.
    flow.holdOpen = true;
    flows.push_back(std::move(flow));
  }
  runFlows(flows, context.address, context.deadline);
  const FlowsOutcome outcome = outcomeOf(flows);
  return verdictOf(flows, passed + "; longest wait " + secondsText(outcome.longestWait));
}

}  // namespace

Verdict checkMany(const CaseContext& context) {
  return manyAtOnce(context, context.connections, kManyMessages,
                    std::to_string(context.connections) + " connections at once, " + std::to_string(kManyMessages) +
                        " messages each, every byte right");
}

Verdict checkCrowd(const CaseContext& context) {
  const rlim_t needed = static_cast<rlim_t>(kCrowd) + kSpareDescriptors;
  const rlim_t limit = harness::raiseDescriptorLimit(needed);
  if (limit < needed) {
    return {false, "skipped: " + std::to_string(kCrowd) + " connections at once need " + std::to_string(needed) +
                      " descriptors here, and this process may open only " + std::to_string(limit) +
                      " (ulimit -Hn); raise the hard limit to run it",
            false, true};
  }
  return manyAtOnce(context, kCrowd, 1, std::to_string(kCrowd) + " connections at once, every one served");
}

Verdict checkBurst(const CaseContext& context) {
  std::vector<Flow> flows;
  for (int i = 0; i < context.connections; ++i) {
    flows.push_back(makeFlow("connection " + std::to_string(i + 1),
                             patternBytes(5000 + static_cast<std::uint64_t>(i), kBurstMessage), context.expect));
  }
  const Nanos start = harness::monotonicNow();
  runFlows(flows, context.address, context.deadline);
  return verdictOf(flows, std::to_string(context.connections) + " connects at once, all served in " +
                              secondsText(harness::monotonicNow() - start));
}

}  // namespace upecho::check
