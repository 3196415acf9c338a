// echo_soak: holds hundreds of connections on an upper-casing echo server for a
// bounded time, in every way a client may behave, checks every echoed byte, and
// looks at the server's descriptors and memory before and after.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>

#include "clock.h"
#include "connect.h"
#include "descriptor_limit.h"
#include "ending_signals.h"
#include "process_tree.h"
#include "proc_watch.h"
#include "server_child.h"
#include "server_watch.h"
#include "soak_options.h"
#include "soak_run.h"
#include "whole_line.h"

namespace {

using namespace upecho::bench;
using namespace upecho::harness;

// A server at rest closes its side of a connection within milliseconds.
constexpr Nanos kSettlePatience = 5 * kNanosPerSecond;
constexpr long kDefaultRssSlackKib = 1024;

struct ServerState {
  int fds = -1;      // -1: not watched
  long rssKib = -1;
};

ServerState look(pid_t pid) {
  if (pid <= 0) return {};
  return {upecho::harness::openDescriptorCount(pid), upecho::harness::residentKib(pid)};
}

// The banner comes before a server has set up its loop: one whole exchange
// first, which the server ended after us, no connection on its port left for
// it to close, and the count steady, so that "before" shows the server at
// rest. A count steady for a moment alone is not enough: on a loaded machine
// the server may not have run meanwhile. Nor is the one exchange: with
// workers on the port another may not yet have closed a connection made to
// see the server listen.
ServerState lookAtRest(const sockaddr_in& address, pid_t pid) {
  if (!probeEcho(address)) std::printf("  the first probe exchange failed\n");
  const Nanos closedBy = monotonicNow() + kSettlePatience;
  const uint16_t port = ntohs(address.sin_port);
  while (pid > 0 && unclosedConnectionsOnPort(port) > 0 && monotonicNow() < closedBy) usleep(20 * 1000);
  ServerState state = look(pid);
  Nanos deadline = monotonicNow() + kSettlePatience;
  while (pid > 0 && monotonicNow() < deadline) {
    usleep(50 * 1000);
    ServerState again = look(pid);
    if (again.fds == state.fds) break;
    state = again;
  }
  return state;
}

// The server closes its side of the last connections a moment after we do.
ServerState lookOnceSettled(pid_t pid, int fdsBefore) {
  Nanos deadline = monotonicNow() + kSettlePatience;
  while (pid > 0 && upecho::harness::openDescriptorCount(pid) != fdsBefore && monotonicNow() < deadline) usleep(20 * 1000);
  return look(pid);
}

std::uint64_t seedFromClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(now.tv_sec) * 1000003u + static_cast<std::uint64_t>(now.tv_nsec)) ^
         (static_cast<std::uint64_t>(getpid()) << 32);
}

struct Verdict {
  bool pass = true;
  long rssAllowedKib = -1;
};

Verdict judge(const SoakTotals& totals, const ServerState& before, const ServerState& after, bool serverAlive,
              const upecho::bench::SoakOptions& options) {
  Verdict verdict;
  verdict.pass = totals.lost == 0 && totals.corrupted == 0 && totals.failed == 0 && totals.served > 0 && serverAlive;
  if (before.fds >= 0) verdict.pass = verdict.pass && after.fds == before.fds;
  if (before.rssKib >= 0) {
    long slack = options.rssSlackKib >= 0 ? options.rssSlackKib : std::max(kDefaultRssSlackKib, before.rssKib / 4);
    verdict.rssAllowedKib = before.rssKib + slack;
    verdict.pass = verdict.pass && after.rssKib >= 0 && after.rssKib <= verdict.rssAllowedKib;
  }
  return verdict;
}

void printReport(const SoakTotals& totals, const ServerState& before, const ServerState& after,
                 const Verdict& verdict) {
  auto count = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  std::printf("  connections: %llu opened, %llu served, %llu failed\n", count(totals.sessions),
              count(totals.served), count(totals.failed));
  std::printf("    ending: %llu closed, %llu half-closed, %llu reset; reading: %llu slow, %llu stalled\n",
              count(totals.closes), count(totals.halfCloses), count(totals.resets), count(totals.slowReaders),
              count(totals.stalledReaders));
  if (totals.fills > 0) {
    auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
    std::printf("    stalled readers filled the buffers with %.1f MiB on average, %.1f MiB at most\n",
                mib(totals.bytesFilled / totals.fills), mib(totals.largestFill));
  }
  std::printf("  bytes echoed and checked: %llu; lost %llu, corrupted %llu\n", count(totals.bytesEchoed),
              count(totals.lost), count(totals.corrupted));
  if (before.fds >= 0) {
    std::printf("  server descriptors: %d before, %d after (must be equal)\n", before.fds, after.fds);
    std::printf("  server resident memory: %ld KiB before, %ld KiB after (at most %ld allowed)\n", before.rssKib,
                after.rssKib, verdict.rssAllowedKib);
  } else {
    std::printf("  server descriptors and memory not watched (no --pid)\n");
  }
  std::printf("soak connections=%llu bytes=%llu lost=%llu corrupted=%llu fds_before=%d fds_after=%d "
              "rss_kib_before=%ld rss_kib_after=%ld result=%s\n",
              count(totals.served), count(totals.bytesEchoed), count(totals.lost), count(totals.corrupted),
              before.fds, after.fds, before.rssKib, after.rssKib, verdict.pass ? "pass" : "fail");
  std::fflush(stdout);
}

// Where the time went, so that a run longer than --seconds says why.
struct Timings {
  Nanos start = 0;
  Nanos soakStart = 0;
  Nanos soakEnd = 0;
  Nanos end = 0;
};

void printTimings(const Timings& times, double seconds) {
  auto span = [](Nanos from, Nanos to) { return static_cast<double>(to - from) / kNanosPerSecond; };
  const double soak = span(times.soakStart, times.soakEnd);
  std::printf("  time: %.1f s in all: %.1f s starting and settling before, %.1f s of new sessions, "
              "%.1f s finishing the sessions still open, %.1f s settling and stopping after\n",
              span(times.start, times.end), span(times.start, times.soakStart), std::min(soak, seconds),
              std::max(0.0, soak - seconds), span(times.soakEnd, times.end));
}

}  // namespace

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  SoakOptions options;
  const int ended = parseSoakOptions(argc, argv, options);
  if (ended >= 0) return ended;
  upecho::harness::raiseDescriptorLimit();
  Timings times;
  times.start = monotonicNow();
  std::string problem;

  SoakSettings settings;
  ServerChild child;
  pid_t watched = options.pid;
  int port = options.port;
  if (!options.serverProgram.empty()) {
    // Whatever the program starts is ours to stop, however it goes on, and
    // at once on SIGINT, SIGTERM or SIGHUP.
    upecho::harness::blockEndingSignals();
    upecho::harness::becomeSubreaper();
    upecho::harness::EndingSignalSteps steps;
    steps.afterStop = [](const std::string& name) {
      upecho::harness::writeWhole("echo_soak: interrupted by " + name +
                                  "; the server and every process it started were stopped\n");
    };
    upecho::harness::stopTreeOnEndingSignal(std::move(steps));
    if (!startServerChild(options.serverProgram, child, problem)) {
      upecho::harness::writeWhole("echo_soak: " + problem + "\n");
      return 1;
    }
    watched = child.launched.pid;
    port = child.launched.port;
  }
  loopbackAddress(options.host, port, settings.address, problem);  // checked while parsing
  settings.connections = options.connections;
  settings.duration = secondsToNanos(options.seconds);
  settings.seed = options.seedGiven ? options.seed : seedFromClock();

  std::string target = options.serverProgram.empty() ? "the server" : options.serverProgram;
  std::printf("echo_soak: %.0f s against %s (pid %d) on %s:%d, %d connections at a time, --seed %llu\n",
              options.seconds, target.c_str(), static_cast<int>(watched), options.host.c_str(), port,
              options.connections, static_cast<unsigned long long>(settings.seed));
  std::fflush(stdout);
  ServerState before = lookAtRest(settings.address, watched);
  times.soakStart = monotonicNow();
  SoakTotals totals = runSoak(settings);
  times.soakEnd = monotonicNow();
  std::string ending;
  bool alive = options.serverProgram.empty() ? (watched <= 0 || kill(watched, 0) == 0) : serverRunning(child, ending);
  ServerState after = alive ? lookOnceSettled(watched, before.fds) : ServerState{};
  if (!alive) std::printf("  the server did not survive the soak: %s\n", ending.empty() ? "gone" : ending.c_str());
  if (!options.serverProgram.empty()) stopServerChild(child);
  times.end = monotonicNow();

  Verdict verdict = judge(totals, before, after, alive, options);
  printTimings(times, options.seconds);
  printReport(totals, before, after, verdict);
  return verdict.pass ? 0 : 1;
}
