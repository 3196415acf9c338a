// The cases of clients that come and go: ones that send a long message and
// leave without reading its echo, and thousands of short connections one
// after another.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cases.h"
#include "client_steps.h"
#include "pattern.h"

namespace upecho::check {
namespace {

using harness::kNanosPerMilli;
using harness::kNanosPerSecond;
using harness::monotonicNow;

constexpr int kUnreadClients = 3;
constexpr std::size_t kUnreadFillLimit = 16 * 1024 * 1024;
constexpr Nanos kUnreadQuiet = 200 * kNanosPerMilli;
constexpr int kSmallSendBuffer = 64 * 1024;
constexpr std::size_t kDrainPiece = 64 * 1024;
constexpr Nanos kDrainPause = 1 * kNanosPerMilli;
constexpr Nanos kEndTakenPatience = 500 * kNanosPerMilli;
constexpr Nanos kAfterLeaving = 100 * kNanosPerMilli;
constexpr Nanos kEndPatience = 1 * kNanosPerSecond;
constexpr int kChurnConnections = 10000;
constexpr int kChurnAtOnce = 50;
constexpr long kChurnGrowthBoundBytes = 4 * 1024;
constexpr int kBatchesBetweenLooks = 10;

// True once the server's side has acknowledged our end of stream (or the
// connection is over): it holds everything we sent.
bool endOfStreamTaken(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_FIN_WAIT1;
}

// Reads the echo a little at a time, slowly, until the server has taken our
// end of stream: it stays held up by us meanwhile, with our bytes still
// to echo.
void drainUntilEndTaken(int fd, Nanos deadline) {
  const Nanos until = std::min(deadline, monotonicNow() + kEndTakenPatience);
  std::vector<char> piece(kDrainPiece);
  while (!endOfStreamTaken(fd) && monotonicNow() < until) {
    usleep(static_cast<useconds_t>(kDrainPause / 1000));
    if (read(fd, piece.data(), piece.size()) == 0) return;
  }
}

// One client that sends until the server takes no more and closes without
// reading the echo: the close resets the connection while the server still
// has our bytes to echo. All but the first end their side first and wait
// until the server has that, so that the reset finds it past our end of
// stream, where a send without MSG_NOSIGNAL raises SIGPIPE at once. Empty,
// or what went wrong on our side.
std::string sendAndLeave(const sockaddr_in& address, int client, Nanos deadline) {
  std::string problem;
  const int fd = connectNow(address, deadline, problem);
  if (fd < 0) return problem;
  const bool endFirst = client > 0;
  // Little of ours held back on our side: what the server has not taken
  // yet reaches it soon after it reads again.
  if (endFirst) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallSendBuffer, sizeof kSmallSendBuffer);
  const Filling filling =
      fillUntilStalled(fd, 40 + static_cast<std::uint64_t>(client), deadline, kUnreadFillLimit, kUnreadQuiet);
  if (!filling.problem.empty()) {
    close(fd);
    return filling.problem;
  }
  if (endFirst) {
    shutdown(fd, SHUT_WR);
    drainUntilEndTaken(fd, deadline);
  }
  close(fd);
  return {};
}

std::string leftText(int clients) {
  return std::to_string(clients) + (clients == 1 ? " client" : " clients") +
         " had closed without reading their echo";
}

// How a started server ended, if it has within `patience`, told after the
// clients gone by then; empty while it runs, or with no server of ours.
std::string endAfterClients(const CaseContext& context, Nanos patience, int clientsGone) {
  if (context.server == nullptr || !awaitServerEnd(*context.server, patience)) return {};
  return "the server " + endedText(*context.server) + " after " + leftText(clientsGone);
}

// How the started server's tree grew over `connections`, per connection,
// against the bound; empty while within it.
std::string growthProblem(long grownKib, int connections) {
  const double perConnection = static_cast<double>(grownKib) * 1024.0 / connections;
  if (perConnection <= kChurnGrowthBoundBytes) return {};
  char text[200];
  std::snprintf(text, sizeof text,
                "its resident memory grew by %s over %d connections, %.1f KiB each (bound %ld KiB each over "
                "%d): memory kept per connection",
                mibText(grownKib * 1024.0).c_str(), connections, perConnection / 1024.0, kChurnGrowthBoundBytes / 1024,
                kChurnConnections);
  return text;
}

}  // namespace

Verdict checkCloseUnread(const CaseContext& context) {
  for (int client = 0; client < kUnreadClients; ++client) {
    const std::string problem = sendAndLeave(context.address, client, context.deadline);
    if (!problem.empty()) {
      // A server killed by the clients before, seen to end only now, ended of them.
      const std::string ended = client > 0 ? endAfterClients(context, kEndPatience, client) : "";
      return {false, !ended.empty() ? ended : "client " + std::to_string(client + 1) + ": " + problem};
    }
    usleep(static_cast<useconds_t>(kAfterLeaving / 1000));
    const std::string ended = endAfterClients(context, kAfterLeaving, client + 1);
    if (!ended.empty()) return {false, ended};
  }
  std::vector<Flow> after{makeFlow("a new connection", "after those that left", context.expect)};
  runFlows(after, context.address, std::max(context.deadline, monotonicNow() + 2 * stallBound()));
  const FlowsOutcome outcome = outcomeOf(after);
  if (outcome.failed > 0) {
    const std::string ended = endAfterClients(context, kEndPatience, kUnreadClients);
    if (!ended.empty()) return {false, ended};
    return {false, "the server stopped serving after " + leftText(kUnreadClients) + ": " + failureText(outcome, 1)};
  }
  if (outcome.slow > 0) return {true, "after " + leftText(kUnreadClients) + ", a new connection was " +
                                          slownessText(outcome, 1), true};
  return {true, "after " + leftText(kUnreadClients) + ", a new connection was served"};
}

Verdict checkChurn(const CaseContext& context) {
  StartedServer* server = context.server;
  const long before = server != nullptr ? treeResidentKib(*server) : -1;
  const Nanos start = monotonicNow();
  int served = 0;
  for (int batch = 0; served < kChurnConnections; ++batch) {
    if (monotonicNow() >= context.deadline) {
      return {true, "slow: " + std::to_string(served) + " of " + std::to_string(kChurnConnections) +
                        " connections served one after another by the deadline, " +
                        secondsText(monotonicNow() - start) + "; left: " +
                        std::to_string(kChurnConnections - served) + " connections",
              true};
    }
    std::vector<Flow> flows;
    for (int i = served; i < std::min(served + kChurnAtOnce, kChurnConnections); ++i) {
      flows.push_back(makeFlow("connection " + std::to_string(i + 1), "short-lived " + std::to_string(i + 1),
                               context.expect));
    }
    // A batch begun just before the deadline still has time to show
    // whether the server serves it, and is then told as slow.
    runFlows(flows, context.address, std::max(context.deadline, monotonicNow() + stallBound()));
    const FlowsOutcome outcome = outcomeOf(flows);
    if (outcome.failed > 0) {
      return {false, outcome.firstFailed->label + ": " + outcome.firstFailed->failure + " (" +
                         std::to_string(served) + " served before, " + std::to_string(kChurnAtOnce) +
                         " at a time)"};
    }
    served += static_cast<int>(std::count_if(flows.begin(), flows.end(), [](const Flow& f) { return f.done; }));
    if (outcome.slow > 0) continue;  // told at the top, the deadline being past
    // A server that keeps memory per connection is stopped early, once it
    // has grown by more than the whole run may add.
    if (before >= 0 && batch % kBatchesBetweenLooks == 0) {
      const long grown = treeResidentKib(*server) - before;
      if (grown * 1024 > kChurnGrowthBoundBytes * kChurnConnections) {
        return {false, "every one of " + std::to_string(served) + " connections served, but " +
                           growthProblem(grown, served)};
      }
    }
  }
  const std::string done = std::to_string(kChurnConnections) + " connections one after another, " +
                           std::to_string(kChurnAtOnce) + " at a time, every one served in " +
                           secondsText(monotonicNow() - start);
  if (before < 0) return {true, done};
  // Time for what the last connections left to be given back.
  usleep(200 * 1000);
  const long grown = treeResidentKib(*server) - before;
  const std::string problem = growthProblem(grown, kChurnConnections);
  if (!problem.empty()) return {false, done + ", but " + problem};
  return {true, done + "; resident memory " + (grown >= 0 ? "grew by " : "shrank by ") +
                    mibText(std::labs(grown) * 1024.0)};
}

}  // namespace upecho::check
