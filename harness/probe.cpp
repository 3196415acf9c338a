// harness_probe: the harness's readings as a command, for scripts (the
// benchmark's runner) that start servers themselves and must not keep their
// own copies of the free port, the readiness probe and the /proc readings.
//
//   harness_probe free-port
//   harness_probe await-port PORT SECONDS [PID]
//   harness_probe watch PID WHILE_PID [SKIP_S WINDOW_S]
//   harness_probe await-descriptors PID COUNT SECONDS [WHILE_PID]
//
// free-port prints a free loopback port. await-port waits until 127.0.0.1:PORT
// accepts connections (status 0), or gives up after SECONDS or once process
// PID has ended (status 1). watch samples PID's resident memory while process
// WHILE_PID lives and, given a window, PID's CPU time from SKIP_S to
// SKIP_S + WINDOW_S seconds after the start; it then prints one line
//   watch peak_rss_kib=N [cpu_ticks=N window_s=X ticks_per_s=N]
// (the CPU fields once the window has opened: if WHILE_PID ends first, the
// window closes at the last sample taken while it lived). await-descriptors waits
// until PID holds at least COUNT descriptors, for a load run's connections to
// be all accepted (status 0), or gives up after SECONDS or once PID (or
// WHILE_PID, if given) has ended (status 1). Status 2: bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "loopback_port.h"
#include "proc_watch.h"
#include "readiness.h"

namespace {

using upecho::harness::kNanosPerMilli;
using upecho::harness::monotonicNow;
using upecho::harness::Nanos;
using upecho::harness::secondsToNanos;

constexpr Nanos kSampleEvery = 100 * kNanosPerMilli;

const char kUsage[] =
    "usage: harness_probe free-port\n"
    "       harness_probe await-port PORT SECONDS [PID]\n"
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

int freePort() {
  const uint16_t port = upecho::harness::freeLoopbackPort();
  if (port == 0) {
    std::fprintf(stderr, "harness_probe: no free loopback port: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("%u\n", port);
  return 0;
}

int awaitPort(int argc, char** argv) {
  long port = 0, pid = -1;
  double seconds = 0;
  if (argc < 4 || argc > 5 || !parseWhole(argv[2], port) || port < 1 || port > 65535 ||
      !parseNumber(argv[3], seconds) || (argc == 5 && !parseWhole(argv[4], pid))) {
    return usage();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const Nanos deadline = monotonicNow() + secondsToNanos(seconds);
  const auto alive = [pid] { return pid < 0 || !hasEnded(static_cast<pid_t>(pid)); };
  return upecho::harness::awaitAccepting(address, deadline, alive) == 0 ? 0 : 1;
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
  if (command == "free-port" && argc == 2) return freePort();
  if (command == "await-port") return awaitPort(argc, argv);
  if (command == "watch") return watch(argc, argv);
  if (command == "await-descriptors") return awaitDescriptors(argc, argv);
  return usage();
}
