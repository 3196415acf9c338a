// harness_probe: the harness's launcher and readings as a command, for
// scripts (the benchmark's runner) that must not keep their own ways of
// starting a server, waiting until it listens and reading /proc.
//
//   harness_probe start SECONDS PROGRAM [ARG...]
//   harness_probe watch PID WHILE_PID [SKIP_S WINDOW_S]
//   harness_probe await-descriptors PID COUNT SECONDS [WHILE_PID]
//
// start runs `PROGRAM [ARG...] 127.0.0.1 PORT` on a free port through the
// harness's launcher, as echo_check and echo_soak do (another port if the one
// chosen is taken meanwhile), its standard output on /dev/null and its
// standard error on ours, ready once it listens (within SECONDS); then prints
//   started pid=N port=P
// and stays the parent of the server and of whatever it starts. It ends with
// the server's status (128 + N if a signal N ended it) once the server ends;
// on SIGINT, SIGTERM or SIGHUP it stops the server's whole tree and exits
// with 128 + that signal; status 1 if the server did not get ready (why on
// standard error). watch samples PID's resident memory while process
// WHILE_PID lives and, given a window, PID's CPU time from SKIP_S to
// SKIP_S + WINDOW_S seconds after the start; it then prints one line
//   watch peak_rss_kib=N [cpu_ticks=N window_s=X ticks_per_s=N]
// (the CPU fields once the window has opened: if WHILE_PID ends first, the
// window closes at the last sample taken while it lived). await-descriptors waits
// until PID holds at least COUNT descriptors, for a load run's connections to
// be all accepted (status 0), or gives up after SECONDS or once PID (or
// WHILE_PID, if given) has ended (status 1). Status 2: bad usage.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_start.h"
#include "clock.h"
#include "ending_signals.h"
#include "proc_watch.h"
#include "process_tree.h"
#include "server_launch.h"

namespace {

using upecho::harness::kNanosPerMilli;
using upecho::harness::monotonicNow;
using upecho::harness::Nanos;
using upecho::harness::secondsToNanos;

constexpr Nanos kSampleEvery = 100 * kNanosPerMilli;

const char kUsage[] =
    "usage: harness_probe start SECONDS PROGRAM [ARG...]\n"
    "       harness_probe watch PID WHILE_PID [SKIP_S WINDOW_S]\n"
    "       harness_probe await-descriptors PID COUNT SECONDS [WHILE_PID]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// A whole non-negative number or decimal from `text`; false if it is not one.
bool parseNumber(const char* text, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && value >= 0;
}

bool parseWhole(const char* text, long& value) {
  double number = 0;
  if (!parseNumber(text, number) || number != static_cast<double>(static_cast<long>(number))) return false;
  value = static_cast<long>(number);
  return true;
}

bool hasEnded(pid_t pid) {
  const char state = upecho::harness::processState(pid);
  return state == '?' || state == 'Z' || state == 'X';
}

constexpr Nanos kStopGrace = 2 * upecho::harness::kNanosPerSecond;

// The status a shell gives for a child that ended so.
int shellStatus(int waitStatus) {
  const upecho::harness::ExitStatus status = upecho::harness::exitStatusOf(waitStatus);
  return status.exited ? status.code : 128 + status.signal;
}

int start(int argc, char** argv) {
  double seconds = 0;
  if (argc < 4 || !parseNumber(argv[2], seconds) || seconds <= 0) return usage();
  // Before any thread or child: the signals then reach only the thread that
  // stops the tree, and a server that daemonises stays in our tree.
  upecho::harness::blockEndingSignals();
  upecho::harness::becomeSubreaper();
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) {
    std::fprintf(stderr, "harness_probe: cannot open /dev/null: %s\n", std::strerror(errno));
    return 1;
  }
  upecho::harness::ServerLaunch how;
  how.arguments.assign(argv + 4, argv + argc);
  how.patience = secondsToNanos(seconds);
  how.listeningIsReady = true;  // the peers print no banner
  how.stdoutTo = devNull;
  how.stderrTo = STDERR_FILENO;
  upecho::harness::LaunchedServer server;
  std::string problem;
  if (!upecho::harness::launchServer(argv[3], how, server, problem)) {
    std::fprintf(stderr, "harness_probe: %s\n", problem.c_str());
    return 1;
  }
  close(devNull);
  upecho::harness::stopTreeOnEndingSignal({});
  std::printf("started pid=%d port=%u\n", static_cast<int>(server.pid), server.port);
  std::fflush(stdout);
  int status = 0;
  while (waitpid(server.pid, &status, 0) < 0) {
    // Reaped by the stop of a signal, which then ends this process.
    if (errno != EINTR) pause();
  }
  // What it left running goes with it.
  upecho::harness::stopProcessTree(-1, kStopGrace);
  return shellStatus(status);
}

constexpr Nanos kCountEvery = 20 * kNanosPerMilli;

int awaitDescriptors(int argc, char** argv) {
  long pid = 0, count = 0, whilePid = -1;
  double seconds = 0;
  if ((argc != 5 && argc != 6) || !parseWhole(argv[2], pid) || pid < 1 || !parseWhole(argv[3], count) ||
      !parseNumber(argv[4], seconds) || (argc == 6 && (!parseWhole(argv[5], whilePid) || whilePid < 1))) {
    return usage();
  }
  const Nanos deadline = monotonicNow() + secondsToNanos(seconds);
  while (!hasEnded(static_cast<pid_t>(pid)) && (whilePid < 0 || !hasEnded(static_cast<pid_t>(whilePid))) &&
         monotonicNow() < deadline) {
    if (upecho::harness::openDescriptorCount(static_cast<pid_t>(pid)) >= count) return 0;
    upecho::harness::sleepUntil(monotonicNow() + kCountEvery);
  }
  return 1;
}

struct CpuWindow {
  bool wanted = false;
  Nanos opens = 0, closes = 0;
  long ticksAtOpen = -1, ticksAtClose = -1;
  Nanos openedAt = 0, closedAt = 0;
  long ticksLastSeen = -1;  // while open: the last sample, for a window the load run cuts short
  Nanos lastSeenAt = 0;
};

// Reads the ticks at each end of the window once its time has come.
void advanceWindow(pid_t pid, CpuWindow& window, Nanos now) {
  if (!window.wanted) return;
  if (window.ticksAtOpen < 0 && now >= window.opens) {
    window.ticksAtOpen = upecho::harness::cpuTicks(pid);
    window.openedAt = monotonicNow();
  } else if (window.ticksAtOpen >= 0 && window.ticksAtClose < 0 && now >= window.closes) {
    window.ticksAtClose = upecho::harness::cpuTicks(pid);
    window.closedAt = monotonicNow();
  } else if (window.ticksAtOpen >= 0 && window.ticksAtClose < 0) {
    window.ticksLastSeen = upecho::harness::cpuTicks(pid);
    window.lastSeenAt = monotonicNow();
  }
}

// A window the load run ended early closes at its last sample.
void closeCutShort(CpuWindow& window) {
  if (window.ticksAtOpen >= 0 && window.ticksAtClose < 0 && window.ticksLastSeen >= window.ticksAtOpen) {
    window.ticksAtClose = window.ticksLastSeen;
    window.closedAt = window.lastSeenAt;
  }
}

// Sleeps a sample's length, or less if an end of the window comes sooner.
void sleepUntilNext(const CpuWindow& window, Nanos now) {
  Nanos next = now + kSampleEvery;
  if (window.wanted && window.ticksAtOpen < 0) next = std::min(next, window.opens);
  if (window.wanted && window.ticksAtOpen >= 0 && window.ticksAtClose < 0) next = std::min(next, window.closes);
  upecho::harness::sleepUntil(next);
}

int watch(int argc, char** argv) {
  long pid = 0, whilePid = 0;
  double skip = 0, length = 0;
  if ((argc != 4 && argc != 6) || !parseWhole(argv[2], pid) || pid < 1 || !parseWhole(argv[3], whilePid) ||
      whilePid < 1 || (argc == 6 && (!parseNumber(argv[4], skip) || !parseNumber(argv[5], length)))) {
    return usage();
  }
  const Nanos start = monotonicNow();
  CpuWindow window;
  window.wanted = argc == 6;
  window.opens = start + secondsToNanos(skip);
  window.closes = window.opens + secondsToNanos(length);
  long peakKib = 0;
  while (!hasEnded(static_cast<pid_t>(whilePid)) && !hasEnded(static_cast<pid_t>(pid))) {
    const Nanos now = monotonicNow();
    peakKib = std::max(peakKib, upecho::harness::residentKib(static_cast<pid_t>(pid)));
    advanceWindow(static_cast<pid_t>(pid), window, now);
    sleepUntilNext(window, now);
  }
  closeCutShort(window);
  std::printf("watch peak_rss_kib=%ld", peakKib);
  if (window.ticksAtOpen >= 0 && window.ticksAtClose >= window.ticksAtOpen) {
    std::printf(" cpu_ticks=%ld window_s=%.6f ticks_per_s=%ld", window.ticksAtClose - window.ticksAtOpen,
                upecho::harness::nanosToSeconds(window.closedAt - window.openedAt), sysconf(_SC_CLK_TCK));
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "start") return start(argc, argv);
  if (command == "watch") return watch(argc, argv);
  if (command == "await-descriptors") return awaitDescriptors(argc, argv);
  return usage();
}
