// echo_check: points a table of behaviours at an echo server and gives a
// verdict for each, as a table for people, JSON for graders, JUnit for CI.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cases.h"
#include "check_options.h"
#include "class_mode.h"
#include "class_placeholders.h"
#include "loopback_port.h"
#include "class_run_as.h"
#include "client_steps.h"
#include "descriptor_limit.h"
#include "proc_watch.h"
#include "readiness.h"
#include "report.h"
#include "report_file.h"
#include "ending_signals.h"
#include "interruption.h"
#include "process_tree.h"
#include "standard_streams.h"
#include "started_server.h"
#include "whole_line.h"

namespace {

using namespace upecho::check;
using upecho::harness::kNanosPerSecond;
using upecho::harness::monotonicNow;

constexpr Nanos kGoneLook = 2 * kNanosPerSecond;
constexpr Nanos kSettlePatience = 2 * kNanosPerSecond;
constexpr Nanos kEndPatience = kRefusingServerPatience;

RunInProgress run;

std::string processCount(int count) { return std::to_string(count) + (count == 1 ? " process" : " processes"); }

std::string targetText(const CheckOptions& options) { return options.address + ":" + options.port; }

// True if `address` cannot be bound now because something holds its port
// (a listener, or a connection still closing there).
bool portInUse(sockaddr_in address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool inUse = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  close(fd);
  return inUse;
}

// Starts the command and waits until the address accepts connections; an
// empty string, or what went wrong (the server then stopped) with its kind
// in `unchecked`.
std::string startAndAwait(const CheckOptions& options, const sockaddr_in& address, StartedServer& server,
                          std::string& unchecked) {
  const std::string target = targetText(options);
  if (upecho::harness::connectOnce(address, kNanosPerSecond) == 0) {
    unchecked = "port busy";
    return "something already accepts connections on " + target + ", so the command could not listen there";
  }
  server.command = options.startPrefix;
  server.command.insert(server.command.end(), options.command.begin(), options.command.end());
  std::string problem;
  {
    // Started under the lock that a signal's thread takes before it stops
    // the tree, so that the stop finds this process too.
    std::unique_lock<std::mutex> hold(run.lock);
    awaitEndIfInterrupted(run, hold);
    if (!spawnServer(server, problem)) {
      unchecked = "cannot start";
      return problem;
    }
  }
  // Waited for while any process of its tree runs: its first one may hand
  // the listening on to another and exit.
  const Nanos patience = upecho::harness::secondsToNanos(options.startWaitSeconds);
  const int error = upecho::harness::awaitAccepting(address, monotonicNow() + patience,
                                                    [&server] { return !runningProcesses(server).empty(); });
  const std::string command = commandText(options.command);
  if (error == 0 && !serverEnded(server)) return {};
  stopServer(server);
  if (error == 0) {
    unchecked = "daemonised";
    return "daemonised: " + command + " " + endingText(server) + " and left processes that listen on " + target +
           "; echo_check stopped " + processCount(server.stopped) + " it left";
  }
  const bool busy = portInUse(address);
  unchecked = busy ? "port busy" : "never listened";
  const std::string why =
      (serverEnded(server) && server.stopped == 0
           ? command + " ended before " + target + " accepted connections (" + endingText(server) + ")"
           : command + " did not accept connections on " + target + " within " +
                 upecho::harness::formatted("%g s", options.startWaitSeconds) + " (" + std::strerror(error) + ")") +
      (busy ? "; the port is in use by something else" : "");
  const std::string excerpt = outputExcerpt(server);
  return why + (excerpt.empty() ? "; it wrote nothing" : "; " + excerpt);
}

// The started server at rest, once one exchange is done and the server has
// ended that connection after ours: what it holds then is what it must come
// back to. A count steady for a moment alone is not enough: on a loaded
// machine the server may not have run meanwhile.
void noteAtRest(const sockaddr_in& address, Expect expect, StartedServer& server, Nanos timeout) {
  std::string problem;
  probeEcho(address, expect, monotonicNow() + std::min(timeout, kSettlePatience), problem, kSettlePatience);
  const Nanos deadline = monotonicNow() + kSettlePatience;
  int count = treeDescriptorCount(server);
  while (monotonicNow() < deadline) {
    usleep(50 * 1000);
    const int again = treeDescriptorCount(server);
    if (again == count) break;
    count = again;
  }
  server.descriptorsAtStart = count;
  server.processesAtStart = static_cast<int>(runningProcesses(server).size());
  server.residentAtStartKib = noteMemory(server);
}

// Why the server is no longer there to check; empty if it may be. A started
// server that refuses connections is often on its way out (its listener
// closed first): it is given a while to end, so that how it ended is told.
std::string goneReason(const sockaddr_in& address, StartedServer* server, const std::string& target) {
  if (server != nullptr && serverEnded(*server)) return "server gone: it " + endedText(*server);
  if (upecho::harness::connectOnce(address, kGoneLook) != ECONNREFUSED) return {};
  if (server == nullptr) return "server gone: " + target + " refuses connections";
  if (awaitServerEnd(*server, kEndPatience)) return "server gone: it " + endedText(*server);
  return "server gone: " + target + " refuses connections, though its process still runs after " +
         std::to_string(kEndPatience / kNanosPerSecond) + " s";
}

// After a slow case the server may still be working through what that case
// left it; it is given up to a case's time to answer again before the next,
// and a started server as long again each time its descriptors fall: it is
// ending the connections that case left, one after another.
void awaitCaughtUp(const CaseContext& context) {
  Nanos until = monotonicNow() + context.timeout;
  int lowest = context.server != nullptr ? treeDescriptorCount(*context.server) : -1;
  std::string problem;
  while (monotonicNow() < until && !probeEcho(context.address, context.expect, until, problem)) {
    usleep(100 * 1000);
    if (context.server == nullptr) continue;
    const int count = treeDescriptorCount(*context.server);
    if (count >= 0 && count < lowest) {
      lowest = count;
      until = std::max(until, monotonicNow() + context.timeout);
    }
  }
}

bool selected(const CheckOptions& options, const CheckCase& row) {
  if (options.only.empty()) return true;
  for (const std::string& name : options.only) {
    if (name == row.name) return true;
  }
  return false;
}

// True while standard output takes what is printed; false with errno set once it fails.
bool standardOutputHolds() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

int cannotWrite(const std::string& problem) {
  upecho::harness::writeWhole("echo_check: " + visibleText(problem) + "\n");
  return kCannotWrite;
}

int cannotWriteStandardOutput() {
  return cannotWrite(std::string("cannot write standard output: ") + std::strerror(errno));
}

// Stops the started server's processes and looks whether its port is free then.
void stopAndLook(const sockaddr_in& address, StartedServer& server, RunReport& report) {
  stopServer(server);
  report.watched.assign(server.watched.begin(), server.watched.end());
  report.stopped = server.stopped;
  if (server.output) report.outputBeyondCap = server.output->beyondCap.load();
  report.acceptsAfterStop = upecho::harness::connectOnce(address, kGoneLook) == 0;
}

// The summary or the JSON document, then the JUnit report; the exit status.
int writeReports(const CheckOptions& options, const RunReport& report, bool colour, ReportFile& junit) {
  if (options.json) {
    std::fputs(jsonDocument(report).c_str(), stdout);
  } else {
    printSummary(report, colour);
  }
  if (!standardOutputHolds()) {
    const int error = errno;
    abandonReportFile(junit);
    errno = error;
    return cannotWriteStandardOutput();
  }
  std::string problem;
  if (junit.fd >= 0 && !finishReportFile(junit, junitDocument(report), problem)) return cannotWrite(problem);
  return report.allPassed() ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  // This copy is only the way to a server run as another user.
  if (isRunAsStart(argc, argv)) return runAsAndExec(argv);
  upecho::harness::blockEndingSignals();
  // Closed, standard output would be the next file opened: a report, say.
  const bool outputClosed = fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
  upecho::reopenClosedStandardStreams();
  std::signal(SIGPIPE, SIG_IGN);
  CheckOptions options;
  const int ended = parseCheckOptions(argc, argv, options);
  if (ended >= 0) return ended;
  if (outputClosed) return cannotWrite("cannot write standard output: it was closed at the start");
  if (!options.classFolder.empty()) return gradeClass(options);
  if (options.pickPort) {
    const uint16_t port = upecho::harness::freePortOn(options.endpoint);
    if (port == 0) {
      upecho::harness::writeWhole("echo_check: cannot find a free port on " + options.address + ": " +
                                  std::strerror(errno) + "\n");
      return kCannotCheck;
    }
    options.port = std::to_string(port);
    options.endpoint.sin_port = htons(port);
  }
  options.command = withPlaceholders(options.command, options.address, options.port);
  std::string problem;
  if (!options.runAs.empty() && !runAsPrefix(options.runAs, options.startPrefix, problem)) {
    upecho::harness::writeWhole("echo_check: " + visibleText(problem) + "\n");
    return kCannotCheck;
  }
  // Made ready first, so that a path that cannot be written is told before any case runs.
  ReportFile junit;
  if (!options.junitPath.empty() && !openReportFile(options.junitPath, junit, problem)) return cannotWrite(problem);
  const Nanos start = monotonicNow();
  RunReport report;
  report.target = targetText(options);
  report.expect = options.expect;
  report.strict = options.strict;
  if (!options.command.empty()) report.command = commandText(options.command);
  {
    // Interrupted before any case, the run reports that nothing was checked.
    std::lock_guard<std::mutex> hold(run.lock);
    run.writeReports = [&junit, &options, &report, start](const std::string& reason) {
      upecho::harness::writeWhole("echo_check: " + reason + " before any case ran; the command was stopped\n");
      report.unchecked = "interrupted";
      report.reason = reason;
      report.seconds = static_cast<double>(monotonicNow() - start) / kNanosPerSecond;
      // Its processes were stopped, and so none still ran at the stop.
      if (!report.command.empty()) report.stopped = 0;
      if (options.json) {
        std::fputs(jsonDocument(report).c_str(), stdout);
        std::fflush(stdout);
      }
      std::string failure;
      if (junit.fd >= 0 && !finishReportFile(junit, junitDocument(report), failure)) {
        upecho::harness::writeWhole("echo_check: " + visibleText(failure) + "\n");
      }
    };
  }
  // Said on standard error, and with --json also as a document of its own.
  auto giveUp = [&junit, &options, &report](const std::string& unchecked, const std::string& why) {
    std::unique_lock<std::mutex> hold(run.lock);
    awaitEndIfInterrupted(run, hold);
    // This is the run's report: a signal from now on writes no second one,
    // nor one of what is gone once this returns.
    run.writeReports = nullptr;
    abandonReportFile(junit);
    upecho::harness::writeWhole("echo_check: " + visibleText(why) + "\n");
    if (!options.json) return kCannotCheck;
    report.unchecked = unchecked;
    report.reason = why;
    std::fputs(jsonDocument(report).c_str(), stdout);
    return standardOutputHolds() ? kCannotCheck : cannotWriteStandardOutput();
  };
  CaseContext context;
  context.address = options.endpoint;
  context.expect = options.expect == "same" ? Expect::kSame : Expect::kUpper;
  context.connections = options.connections;
  context.timeout = upecho::harness::secondsToNanos(options.timeoutSeconds);
  setStallBound(context.timeout);

  StartedServer server;
  const bool colour = !options.json && isatty(STDOUT_FILENO);
  // Whatever the command starts stays ours to stop, however it goes on.
  if (!options.command.empty() && !upecho::harness::becomeSubreaper()) {
    return giveUp("cannot start",
                  std::string("cannot become the reaper of the command's processes: ") + std::strerror(errno));
  }
  watchForEndingSignals(run);
  // Raised as far as it goes before the command starts, so that a started
  // server inherits room for the crowd too.
  const rlim_t limit = upecho::harness::raiseDescriptorLimit();
  if (!options.command.empty()) {
    std::string unchecked;
    problem = startAndAwait(options, context.address, server, unchecked);
    std::unique_lock<std::mutex> hold(run.lock);
    awaitEndIfInterrupted(run, hold);
    // What it wrote is kept for reading: the document names where.
    report.stdoutPath = server.stdoutPath;
    report.stderrPath = server.stderrPath;
    if (!problem.empty()) {
      report.watched.assign(server.watched.begin(), server.watched.end());
      report.stopped = server.stopped;
      hold.unlock();
      return giveUp(unchecked, problem);
    }
    context.server = &server;
    report.command = commandText(options.command) + " (pid " + std::to_string(server.pid) + ")";
  } else if (const int error = upecho::harness::connectOnce(context.address, context.timeout); error != 0) {
    return giveUp("nothing listening", "nothing accepts connections on " + report.target + ": " + std::strerror(error));
  }
  // Every way out from here stops the server first.
  auto stopAnd = [&context, &server, &report](int status) {
    if (context.server != nullptr) stopAndLook(context.address, server, report);
    return status;
  };
  const rlim_t wanted = static_cast<rlim_t>(options.connections) + kSpareDescriptors + kHeldIdle;
  if (limit < wanted) {
    return stopAnd(giveUp("descriptor limit", "--connections " + std::to_string(options.connections) + " needs " +
                          std::to_string(wanted) + " descriptors, more than this process may open (ulimit -n)"));
  }
  if (context.server != nullptr) noteAtRest(context.address, context.expect, server, context.timeout);
  HeldIdle heldIdle;
  const auto idle = std::find_if(checkCases().begin(), checkCases().end(),
                                 [](const CheckCase& row) { return row.run == checkIdle; });
  if (selected(options, *idle)) {
    openHeldIdle(context.address, heldIdle, monotonicNow() + context.timeout / 2);
    context.heldIdle = &heldIdle;
  }

  // Nobody reads the table any more: the run ends there, with no report.
  // Called with the lock held.
  auto outputFailed = [&stopAnd, &junit] {
    const int error = errno;
    run.writeReports = nullptr;
    stopAnd(0);
    abandonReportFile(junit);
    errno = error;
    return cannotWriteStandardOutput();
  };
  {
    std::lock_guard<std::mutex> hold(run.lock);
    if (!options.json) printHeading(report, colour);
    if (!standardOutputHolds()) return outputFailed();
    // The processes were stopped already when this is called.
    run.writeReports = [&](const std::string& reason) {
      report.reason = reason;
      // Stopped during its first case, nothing was checked either.
      if (report.results.empty()) report.unchecked = "interrupted";
      report.seconds = static_cast<double>(monotonicNow() - start) / kNanosPerSecond;
      if (context.server != nullptr) {
        report.watched.assign(server.watched.begin(), server.watched.end());
        report.stopped = 0;
      }
      writeReports(options, report, colour, junit);
    };
  }
  std::string gone;
  for (const CheckCase& row : checkCases()) {
    if (!selected(options, row)) continue;
    if (row.startedOnly && context.server == nullptr) {
      std::lock_guard<std::mutex> hold(run.lock);
      report.notRun.push_back(row.name);
      continue;
    }
    const bool first = report.results.empty();
    if (gone.empty() && !first && report.results.back().verdict.slow) awaitCaughtUp(context);
    if (gone.empty() && !first) {
      gone = goneReason(context.address, context.server, report.target);
      // Seen to end only now, it ended of the case before.
      if (context.server != nullptr && server.ended && server.endedDuring.empty()) {
        server.endedDuring = report.results.back().name;
      }
    }
    const Nanos caseStart = monotonicNow();
    context.deadline = caseStart + context.timeout;
    // The last row tells how the server ended, gone or not.
    CaseResult result{row.name, {}, 0};
    result.verdict = gone.empty() || row.run == checkAlive ? row.run(context) : Verdict{false, gone};
    result.seconds = static_cast<double>(monotonicNow() - caseStart) / kNanosPerSecond;
    if (context.server != nullptr) {
      noteMemory(server);
      if (serverEnded(server) && server.endedDuring.empty()) server.endedDuring = row.name;
    }
    std::unique_lock<std::mutex> hold(run.lock);
    awaitEndIfInterrupted(run, hold);
    if (!options.json) printCaseLine(result, colour);
    if (!standardOutputHolds()) return outputFailed();
    report.results.push_back(std::move(result));
  }
  std::unique_lock<std::mutex> hold(run.lock);
  awaitEndIfInterrupted(run, hold);
  run.writeReports = nullptr;
  stopAnd(0);
  // A run that passed needs no output to read, unless asked.
  if (context.server != nullptr && report.allPassed() && !options.keepOutput) {
    removeOutput(server);
    report.outputKept = false;
  }
  report.seconds = static_cast<double>(monotonicNow() - start) / kNanosPerSecond;
  const int status = writeReports(options, report, colour, junit);
  // A signal that came while the reports were written waited for them.
  if (const int signal = signalSoFar(run)) {
    upecho::harness::writeWhole(std::string("echo_check: interrupted by ") + upecho::harness::endingSignalName(signal) +
                                " while the reports were written; they were written whole\n");
    return 128 + signal;
  }
  return status;
}
