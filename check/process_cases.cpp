// The cases that only a watched process shows: it does not spin while idle,
// keeps no descriptor per connection, and is still there at the end.
#include <unistd.h>

#include <cerrno>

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
constexpr Nanos kDescriptorPatience = 5 * kNanosPerSecond;
constexpr int kOwnConnections = 20;

std::string mib(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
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

Verdict checkDescriptors(const CaseContext& context) {
  StartedServer& server = *context.server;
  // Connections of its own, so that the case stands alone too (--only).
  std::vector<Flow> flows;
  for (int i = 0; i < kOwnConnections; ++i) {
    flows.push_back(makeFlow("connection " + std::to_string(i + 1), "count me " + std::to_string(i), context.expect));
  }
  runFlows(flows, context.address, context.deadline);
  const Verdict exchanged = verdictOf(flows, "");
  if (!exchanged.passed) return exchanged;
  const Nanos deadline = monotonicNow() + kDescriptorPatience;
  int count = treeDescriptorCount(server);
  while (count > server.descriptorsAtStart && monotonicNow() < deadline) {
    usleep(50 * 1000);
    count = treeDescriptorCount(server);
  }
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
  return {true, "still running; resident memory " + mib(server.residentAtStartKib) + " at the start, " + mib(now) +
                    " at the end, at most " + mib(server.residentPeakKib) + " seen between cases"};
}

}  // namespace upecho::check
