// echo_load: a load generator for the upper-casing echo servers. Connections
// are spread over worker threads, each with its own epoll; every echoed byte is
// checked; latency goes into log-bucket histograms merged at the end.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "burst.h"
#include "clock.h"
#include "connect.h"
#include "descriptor_limit.h"
#include "messages.h"
#include "options.h"
#include "report.h"
#include "worker.h"

namespace {

using namespace upecho::bench;
using namespace upecho::harness;

// Counted afresh for each openConnections call, so slow idle connections do not use up the time of
// the active ones. A burst gets the same span, counted from its common start.
constexpr Nanos kConnectPatience = 30 * kNanosPerSecond;
constexpr Nanos kDrainPatience = 5 * kNanosPerSecond;
constexpr int kConnectWindow = 256;

// Failed connects stay in these lists with a negative fd, so each user of a list has to skip them.
// In burst mode active and stalled stay empty.
struct Opened {
  std::vector<OpenedConnection> idle;
  std::vector<OpenedConnection> active;
  std::vector<OpenedConnection> stalled;
};

// Prints the reason of the first failure only, then a total if there were more: 100 failures give
// two lines, not 100, and leave room under the limit of reportError.
std::uint64_t countFailures(const std::vector<OpenedConnection>& connections, const char* kind) {
  std::uint64_t failures = 0;
  for (const OpenedConnection& connection : connections) {
    if (connection.fd >= 0) continue;
    if (failures++ == 0) reportError("%s connection failed to connect: %s\n", kind, std::strerror(connection.error));
  }
  if (failures > 1) reportError("%llu %s connections failed to connect\n", static_cast<unsigned long long>(failures), kind);
  return failures;
}

bool anyConnected(const std::vector<OpenedConnection>& connections) {
  return std::any_of(connections.begin(), connections.end(),
                     [](const OpenedConnection& connection) { return connection.fd >= 0; });
}

// Failed connects are left out of the mean: 2 ms, 4 ms and one failure give 3 ms. With none
// connected the result is 0 instead of a division by zero.
double meanConnectMs(const std::vector<OpenedConnection>& connections) {
  Nanos total = 0;
  int counted = 0;
  for (const OpenedConnection& connection : connections) {
    if (connection.fd < 0) continue;
    total += connection.connectNanos;
    ++counted;
  }
  return counted > 0 ? nanosToMillis(total) / counted : 0;
}

// Idle connections must still be open and silent at the end.
std::uint64_t countDisturbedIdle(const std::vector<OpenedConnection>& idle) {
  std::vector<pollfd> watched;
  for (const OpenedConnection& connection : idle) {
    // POLLRDHUP reports that the server has closed its side; POLLIN reports bytes that an idle
    // connection should not get.
    if (connection.fd >= 0) watched.push_back({connection.fd, POLLIN | POLLRDHUP, 0});
  }
  // The timeout of 0 makes this a single look at the present state, without waiting. A positive
  // result means at least one entry has revents set, so the report below never tells of zero.
  if (watched.empty() || poll(watched.data(), watched.size(), 0) <= 0) return 0;
  std::uint64_t disturbed = 0;
  for (const pollfd& entry : watched) {
    if (entry.revents != 0) ++disturbed;
  }
  reportError("%llu idle connections were closed by the server or got bytes\n",
              static_cast<unsigned long long>(disturbed));
  return disturbed;
}

// Divides the open sockets among the workers. The list index must stay the connection's number
// even when failed ones are skipped, so it is stored beside the fd.
std::vector<WorkerPlan> planWorkers(const LoadOptions& options, const Opened& opened, int threads,
                                    const RunPhases& phases) {
  std::vector<WorkerPlan> plans(static_cast<std::size_t>(threads));
  for (WorkerPlan& plan : plans) {
    plan.size = options.size;
    plan.phases = phases;
    if (options.rate > 0) {
      // At 1000 messages per second over 100 connections, each connection sends every 100 ms, and
      // messages are 1 ms apart overall.
      plan.interval = secondsToNanos(options.connections / options.rate);
      plan.spacing = secondsToNanos(1 / options.rate);
    }
  }
  for (std::size_t i = 0; i < opened.active.size(); ++i) {
    if (opened.active[i].fd < 0) continue;
    // Dealt out in turn: with 3 workers, connections 0, 3 and 6 go to the first one. This keeps
    // the shares even to within one when all have connected.
    WorkerPlan& plan = plans[i % plans.size()];
    plan.fds.push_back(opened.active[i].fd);
    plan.numbers.push_back(static_cast<int>(i));
  }
  for (const OpenedConnection& connection : opened.stalled) {
    // The first worker takes all of these; workerThreadCount gives at least one thread, so
    // plans[0] exists.
    if (connection.fd >= 0) plans[0].stalledFds.push_back(connection.fd);
  }
  return plans;
}

const char* phaseName(const RunPhases& phases, Nanos now) {
  if (now < phases.measureStart) return "warm-up";
  if (now < phases.measureEnd) return "measuring";
  return "finishing";
}

// Once a second, on a terminal only: where the run is and how fast it goes.
void showProgress(const std::deque<WorkerResult>& results, const std::atomic<int>& running,
                  const RunPhases& phases) {
  std::uint64_t before = 0;
  Nanos lastShown = monotonicNow();
  while (running.load() > 0) {
    // Short sleeps let the loop notice the end of the last worker within about 50 ms, though a
    // line is printed only once a second has passed.
    usleep(50 * 1000);
    Nanos now = monotonicNow();
    if (now - lastShown < kNanosPerSecond) continue;
    std::uint64_t total = 0;
    for (const WorkerResult& result : results) total += result.progress.load(std::memory_order_relaxed);
    // Divides by the time that really passed, since a sleep may overshoot: 20400 round trips in
    // 1.02 s show as 20000 per second.
    double seconds = static_cast<double>(now - lastShown) / kNanosPerSecond;
    std::fprintf(stderr, "\r%-10s %6.1f s  %10.0f round trips/s  ", phaseName(phases, now),
                 static_cast<double>(now - phases.start) / kNanosPerSecond,
                 static_cast<double>(total - before) / seconds);
    before = total;
    lastShown = now;
  }
  // Blanks the progress line, which is 47 characters at its usual widths, so the report starts on
  // an empty line.
  std::fprintf(stderr, "\r%50s\r", "");
}

LoadReport runLoops(const LoadOptions& options, Opened& opened) {
  LoadReport report;
  report.threads = workerThreadCount(options);
  RunPhases phases;
  // Starting 10 ms ahead gives the threads time to come up. With a warm-up of 1 s and a duration
  // of 5 s, measuring runs from 1 s to 6 s after start and draining ends at 11 s.
  phases.start = monotonicNow() + 10 * kNanosPerMilli;
  phases.measureStart = phases.start + secondsToNanos(options.warmupSeconds);
  phases.measureEnd = phases.measureStart + secondsToNanos(options.durationSeconds);
  phases.drainDeadline = phases.measureEnd + kDrainPatience;
  std::vector<WorkerPlan> plans = planWorkers(options, opened, report.threads, phases);

  std::deque<WorkerResult> results(plans.size());
  // Set to the full count before any thread exists, so showProgress cannot see zero while threads
  // are still being created.
  std::atomic<int> running{static_cast<int>(plans.size())};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    // Each thread keeps references into plans and results, so neither may change size before the
    // joins.
    threads.emplace_back([&plans, &results, &running, i] {
      runWorker(plans[i], results[i]);
      --running;
    });
  }
  if (!options.quiet && isatty(STDERR_FILENO)) showProgress(results, running, phases);
  for (std::thread& thread : threads) thread.join();

  std::uint64_t sent = 0;
  for (const WorkerResult& result : results) {
    report.latency.merge(result.latency);
    report.roundTrips += result.roundTrips;
    report.errors += result.errors;
    report.behindSchedule += result.behindSchedule;
    sent += result.messagesSent;
    double share = static_cast<double>(result.cpuNanos) / static_cast<double>(phases.measureEnd - phases.measureStart);
    // The highest share is kept, not the mean, which would hide one overloaded thread among idle
    // ones. For example, 4.6 s of CPU time in 5 s measured gives 0.92.
    report.busiestThreadShare = std::max(report.busiestThreadShare, share);
  }
  report.mode = options.rate > 0 ? "open" : "closed";
  report.durationSeconds = options.durationSeconds;
  report.warmupSeconds = options.warmupSeconds;
  report.targetRate = options.rate;
  if (options.rate > 0) report.achievedRate = static_cast<double>(sent) / options.durationSeconds;
  return report;
}

// The burst's connections are shared among the threads, which start together,
// so that the connects are not queued behind one another in one thread.
LoadReport runBurstMode(const LoadOptions& options, const sockaddr_in& address) {
  LoadOptions shares = options;
  // workerThreadCount caps the threads at connections, so the copy puts the burst size there; with
  // the default of 1 connection a burst of 1000 would get a single thread.
  shares.connections = options.burst;
  int threadCount = workerThreadCount(shares);
  std::vector<BurstResult> results(static_cast<std::size_t>(threadCount));
  std::vector<std::thread> threads;
  Nanos startAt = monotonicNow() + 10 * kNanosPerMilli;
  int first = 0;
  for (int i = 0; i < threadCount; ++i) {
    // The remainder goes to the first threads: 10 connections on 4 threads give 3, 3, 2 and 2,
    // with first at 0, 3, 6 and 8.
    int count = options.burst / threadCount + (i < options.burst % threadCount ? 1 : 0);
    // The values i, count and first are copied because the loop changes them before the thread may
    // have read them. Each thread writes only its own element of results.
    threads.emplace_back([&, i, count, first] {
      results[static_cast<std::size_t>(i)] =
          runBurst(address, count, first, options.size, startAt, startAt + kConnectPatience);
    });
    first += count;
  }
  for (std::thread& thread : threads) thread.join();
  BurstResult burst;
  for (const BurstResult& result : results) burst.merge(result);

  LoadReport report;
  report.threads = threadCount;
  report.mode = "burst";
  report.roundTrips = burst.completed;
  report.latency = burst.latency;
  report.errors = burst.errors;
  // With no echo at all lastEcho is 0 and the difference would mean nothing, so burstMs keeps its
  // default.
  if (burst.lastEcho > 0) report.burstMs = nanosToMillis(burst.lastEcho - burst.firstConnect);
  report.connected = burst.connected;
  if (burst.connected > 0) report.connectMs = nanosToMillis(burst.connectNanos) / static_cast<double>(burst.connected);
  return report;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Writing to a connection the server has closed must come back as an error to count, not end the
  // process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  LoadOptions options;
  const int ended = parseLoadOptions(argc, argv, options);
  // A negative result means go on; anything else is the exit status.
  if (ended >= 0) return ended;
  sockaddr_in address{};
  std::string problem;
  loopbackAddress(options.host, options.port, address, problem);  // checked while parsing
  upecho::harness::raiseDescriptorLimit();

  Opened opened;
  opened.idle = openConnections(address, options.idle, kConnectWindow, monotonicNow() + kConnectPatience);
  bool burst = options.burst > 0;
  if (!burst) {
    opened.active = openConnections(address, options.connections, kConnectWindow, monotonicNow() + kConnectPatience);
    opened.stalled = openConnections(address, options.stall, kConnectWindow, monotonicNow() + kConnectPatience);
    if (!anyConnected(opened.idle) && !anyConnected(opened.active) && !anyConnected(opened.stalled)) {
      std::fprintf(stderr, "echo_load: cannot connect to %s:%d: %s\n", options.host.c_str(), options.port,
                   std::strerror(opened.active.front().error));
      return 2;
    }
  }
  std::uint64_t connectFailures = countFailures(opened.idle, "idle") + countFailures(opened.active, "active") +
                                  countFailures(opened.stalled, "never-reading");

  LoadReport report = burst ? runBurstMode(options, address) : runLoops(options, opened);
  // A burst connects only while it runs, so this check has to come after it. If an idle connection
  // is up, the server was reachable and the failures are reported as errors instead.
  if (burst && report.connected == 0 && !anyConnected(opened.idle)) {
    std::fprintf(stderr, "echo_load: cannot connect to %s:%d\n", options.host.c_str(), options.port);
    return 2;
  }
  // Looks at the idle connections while they are still open, so it must stay before closeAll.
  report.errors += connectFailures + countDisturbedIdle(opened.idle);
  if (!burst) {
    report.connectMs = meanConnectMs(opened.active);
    // Without this, a server that accepts but never answers could end with no error and status 0.
    if (report.roundTrips == 0) {
      reportError("no echo completed in the measured time\n");
      ++report.errors;
    }
  }
  report.connections = burst ? options.burst : options.connections;
  report.idle = options.idle;
  report.stall = burst ? 0 : options.stall;
  report.size = options.size;
  closeAll(opened.idle);  // the workers have closed the others
  if (!options.quiet) printHumanReport(report);
  printResultLine(report);
  return report.errors > 0 ? 1 : 0;
}
