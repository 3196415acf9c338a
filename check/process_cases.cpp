// The cases that only a watched process shows: it does not spin while idle,
// keeps no descriptor per connection, and is still there at the end.
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cases.h"
#include "connect.h"
#include "readiness.h"
#include "proc_watch.h"

namespace upecho::check {
namespace {

using harness::kNanosPerMilli;
using harness::kNanosPerSecond;
using harness::monotonicNow;

constexpr int kIdleConnections = 10;
constexpr Nanos kCpuWatch = 2 * kNanosPerSecond;
constexpr double kCpuShareBound = 0.10;
constexpr Nanos kPatience = 5 * kNanosPerSecond;
constexpr int kOwnConnections = 20;
constexpr int kOwnAtOnce = 4;

// Reads a count until it is at most `target`. It is given kPatience after
// the last connection's end, and again each time it falls: a server still
// ending what slow cases before left it comes down steadily; never past `deadline`.
// The last reading.
template <typename Reading>
int awaitFallTo(int target, Nanos deadline, Reading reading) {
  int count = reading();
  int lowest = count;
  Nanos until = monotonicNow() + kPatience;
  while (count > target && monotonicNow() < std::min(until, deadline)) {
    usleep(50 * 1000);
    count = reading();
    if (count < lowest) {
      lowest = count;
      until = monotonicNow() + kPatience;
    }
  }
  return count;
}

// Connections of its own, so that a case stands alone too (--only); a few
// at a time, as what is judged is what they leave, not how many connect at once.
Verdict ownConnections(const CaseContext& context) {
  for (int first = 0; first < kOwnConnections; first += kOwnAtOnce) {
    std::vector<Flow> flows;
    for (int i = first; i < std::min(first + kOwnAtOnce, kOwnConnections); ++i) {
      flows.push_back(makeFlow("connection " + std::to_string(i + 1), "count me " + std::to_string(i), context.expect));
    }
    runFlows(flows, context.address, context.deadline);
    const Verdict exchanged = verdictOf(flows, "");
    if (!exchanged.passed) return exchanged;
  }
  return {true, ""};
}

}  // namespace

Verdict checkIdleCpu(const CaseContext& context) {
  StartedServer& server = *context.server;
  std::vector<harness::OpenedConnection> idle =
      harness::openConnections(context.address, kIdleConnections, kIdleConnections, context.deadline);
  usleep(100 * 1000);  // its accepts done
  const long before = treeCpuTicks(server);
  const Nanos start = monotonicNow();
  usleep(static_cast<useconds_t>(kCpuWatch / 1000));
  const long after = treeCpuTicks(server);
  const Nanos watched = monotonicNow() - start;
  harness::closeAll(idle);
  if (before < 0 || after < 0) return {false, "its CPU time cannot be read from /proc (has it ended?)"};
  const double used = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double share = used / (static_cast<double>(watched) / kNanosPerSecond);
  char text[200];
  std::snprintf(text, sizeof text, "%.2f s of CPU in %s with %d idle connections (%.0f%% of one CPU, bound %.0f%%)",
                used, secondsText(watched).c_str(), kIdleConnections, 100 * share, 100 * kCpuShareBound);
  if (share > kCpuShareBound) return {false, std::string(text) + ": it spins instead of waiting"};
  return {true, text};
}

Verdict checkChildren(const CaseContext& context) {
  StartedServer& server = *context.server;
  const Verdict exchanged = ownConnections(context);
  if (!exchanged.passed) return exchanged;
  const auto atStart = static_cast<std::size_t>(std::max(server.processesAtStart, 1));
  // Each zombie and each child beyond those at the start counts against it.
  awaitFallTo(static_cast<int>(atStart), context.deadline, [&server] {
    return static_cast<int>(zombieProcesses(server).size() + runningProcesses(server).size());
  });
  const std::size_t zombies = zombieProcesses(server).size();
  const std::size_t running = runningProcesses(server).size();
  if (running == 0) return {false, "its processes cannot be read from /proc (has it ended?)"};
  const std::string after = " 5 s after every connection had ended";
  if (zombies > 0) {
    return {false, std::to_string(zombies) + (zombies == 1 ? " zombie" : " zombies") + after +
                       ": child processes that ended and were never waited for (" +
                       std::to_string(kOwnConnections) + " connections made here)"};
  }
  if (running > atStart) {
    return {false, std::to_string(running) + " processes still running" + after + ", " + std::to_string(atStart) +
                       " at the start: " + std::to_string(running - atStart) + " children left behind (" +
                       std::to_string(kOwnConnections) + " connections made here)"};
  }
  return {true, "no zombie, and " + std::to_string(running) + (running == 1 ? " process" : " processes") +
                    " running once every connection had ended, as at the start"};
}

Verdict checkDescriptors(const CaseContext& context) {
  StartedServer& server = *context.server;
  const Verdict exchanged = ownConnections(context);
  if (!exchanged.passed) return exchanged;
  const int count = awaitFallTo(server.descriptorsAtStart, context.deadline,
                                [&server] { return treeDescriptorCount(server); });
  if (count < 0) return {false, "its descriptors cannot be read from /proc (has it ended?)"};
  const std::string atStart = std::to_string(server.descriptorsAtStart);
  if (count > server.descriptorsAtStart) {
    return {false, std::to_string(count) + " descriptors open 5 s after every connection had ended, " + atStart +
                       " at the start: " + std::to_string(count - server.descriptorsAtStart) + " kept (" +
                       std::to_string(kOwnConnections) + " connections made here)"};
  }
  return {true, "back to " + std::to_string(count) + " once every connection had ended (" + atStart +
                    " at the start)"};
}

Verdict checkAlive(const CaseContext& context) {
  StartedServer& server = *context.server;
  if (serverEnded(server)) {
    return {false, endingText(server) + (server.endedDuring.empty() ? "" : " during '" + server.endedDuring + "'")};
  }
  // A live process is not enough: its port must still accept connections.
  if (harness::connectOnce(context.address, kRefusingServerPatience) == ECONNREFUSED) {
    if (awaitServerEnd(server, kRefusingServerPatience)) return {false, endingText(server) + " after it refused connections"};
    return {false, "its process still runs, but it refuses connections"};
  }
  const long now = noteMemory(server);
  return {true, "still running; resident memory " + mibText(server.residentAtStartKib * 1024.0) + " at the start, " +
                    mibText(now * 1024.0) + " at the end, at most " + mibText(server.residentPeakKib * 1024.0) +
                    " seen between cases"};
}

}  // namespace upecho::check
