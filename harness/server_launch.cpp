#include "server_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "child_start.h"
#include "loopback_port.h"
#include "proc_watch.h"
#include "readiness.h"

namespace upecho::harness {
namespace {

constexpr char kPortTaken[] = "error in bind socket with ip and port: Address already in use";
// A server without a banner normally ends at once; one that hangs is killed.
constexpr Nanos kEndPatience = 2 * kNanosPerSecond;

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// True if `port` on `address` cannot be bound now because something holds it.
bool portInUse(const std::string& address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (inet_aton(address.c_str(), &where.sin_addr) == 0) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool inUse = bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 && errno == EADDRINUSE;
  close(fd);
  return inUse;
}

// Everything the server wrote to its standard error pipe up to its end.
std::string drainedText(int fd) {
  std::string text;
  char bytes[4096];
  const Nanos deadline = monotonicNow() + kEndPatience;
  // Bounded by the deadline even while bytes keep coming.
  while (monotonicNow() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, millisecondsUntil(deadline)) <= 0) break;
    const ssize_t count = read(fd, bytes, sizeof bytes);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(bytes, static_cast<std::size_t>(count));
  }
  return text;
}

// Waits a little for a server that gave no banner to end; kills it otherwise.
int reapWithoutBanner(pid_t pid) {
  const Nanos deadline = monotonicNow() + kEndPatience;
  int status = 0;
  while (monotonicNow() < deadline) {
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return -1;
    usleep(5000);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string describeWaitStatus(int status) { return status == -1 ? "lost" : describe(exitStatusOf(status)); }

// Its standard input is ours; its standard output a pipe unless asked
// elsewhere, and its standard error too.
bool spawnOn(const std::string& program, const ServerLaunch& how, uint16_t port, LaunchedServer& server,
             std::string& problem) {
  ChildPlan plan;
  plan.argv.push_back(program);
  plan.argv.insert(plan.argv.end(), how.arguments.begin(), how.arguments.end());
  plan.argv.push_back(how.address);
  plan.argv.push_back(std::to_string(port));
  plan.streams[0].to = StreamTo::Inherited;
  if (how.stdoutTo >= 0) plan.streams[1] = {StreamTo::Descriptor, how.stdoutTo};
  if (how.stderrTo >= 0) plan.streams[2] = {StreamTo::Descriptor, how.stderrTo};
  StartedChild child;
  if (!startChildOrNone(plan, child, problem)) return false;
  server.pid = child.pid;
  server.stdoutFd = child.stdoutFd;
  server.stderrFd = child.stderrFd;
  server.port = port;
  return true;
}

constexpr Nanos kListenLook = 20 * kNanosPerMilli;
constexpr Nanos kConnectLook = 100 * kNanosPerMilli;

// Where to connect to reach a server told to listen on `address`.
sockaddr_in reachable(const std::string& address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (inet_aton(address.c_str(), &where.sin_addr) == 0 || where.sin_addr.s_addr == htonl(INADDR_ANY)) {
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  return where;
}

// True once `server` listens on its port (as /proc shows for the process
// itself) or the port accepts connections (a listener started by it), until
// `deadline`; false as soon as it has ended (a zombie, not yet reaped).
bool awaitListening(const LaunchedServer& server, const std::string& address, Nanos deadline) {
  const sockaddr_in where = reachable(address, server.port);
  while (monotonicNow() < deadline) {
    if (listeningDescriptor(server.pid, server.port) >= 0) return true;
    const char state = processState(server.pid);
    if (state == 'Z' || state == '?') return false;
    if (connectOnce(where, kConnectLook) == 0) return true;
    sleepUntil(monotonicNow() + kListenLook);
  }
  return false;
}

std::string seconds(Nanos patience) {
  return std::to_string((patience + kNanosPerSecond - 1) / kNanosPerSecond) + " s";
}

// One try on `port`: the banner, a lost race for the port, or a failure.
PortTry tryLaunch(const std::string& program, const ServerLaunch& how, uint16_t port, LaunchedServer& server,
                  std::string& problem) {
  if (!spawnOn(program, how, port, server, problem)) return PortTry::Failed;
  std::string seen;
  const Nanos deadline = monotonicNow() + how.patience;
  if (how.listeningIsReady ? awaitListening(server, how.address, deadline)
                           : awaitBanner(server.stdoutFd, deadline, seen)) {
    return PortTry::Ready;
  }
  const bool timedOut = monotonicNow() >= deadline;
  const bool stderrPiped = server.stderrFd >= 0;
  const std::string complaint = stderrPiped ? drainedText(server.stderrFd) : std::string();
  const int status = reapWithoutBanner(server.pid);
  server.pid = -1;
  closeIfOpen(server.stdoutFd);
  closeIfOpen(server.stderrFd);
  const bool exitedOne = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1;
  const bool lostRace = stderrPiped ? saysPortTaken(complaint) : portInUse(how.address, port);
  if (exitedOne && lostRace) return PortTry::PortTaken;
  std::string command = program;
  for (const std::string& argument : how.arguments) command += " " + argument;
  command += " " + how.address + " " + std::to_string(port);
  const std::string onPort = "listened on port " + std::to_string(port);
  // Without the listening, what was awaited is the banner alone.
  if (!how.listeningIsReady) {
    problem = command + " gave no banner (";
  } else if (timedOut) {
    problem = command + " had not " + onPort + " after " + seconds(how.patience) + " (";
  } else {
    problem = command + " ended before it " + onPort + " (";
  }
  problem += describeWaitStatus(status) + ")" + (seen.empty() ? "" : "; standard output: " + seen) +
             (complaint.empty() ? "" : "; standard error: " + complaint);
  return PortTry::Failed;
}

}  // namespace

uint16_t startOnFreePort(const std::function<PortTry(uint16_t port)>& tryPort, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const uint16_t port = freeLoopbackPort();
    if (port == 0) return 0;  // errno tells why
    const PortTry outcome = tryPort(port);
    if (outcome == PortTry::Ready) return port;
    if (outcome == PortTry::Failed) return 0;
  }
  return 0;
}

bool saysPortTaken(const std::string& standardError) {
  return standardError.find(kPortTaken) != std::string::npos;
}

bool awaitBanner(int fd, Nanos deadline, std::string& seen) {
  const std::string banner = kServerBanner;
  std::size_t got = 0;
  while (got < banner.size()) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char bytes[sizeof kServerBanner];
    const ssize_t count = read(fd, bytes, banner.size() - got);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) return false;
    seen.append(bytes, static_cast<std::size_t>(count));
    got += static_cast<std::size_t>(count);
    if (seen.compare(seen.size() - got, got, banner, 0, got) != 0) return false;
  }
  return true;
}

bool launchServer(const std::string& program, const ServerLaunch& how, LaunchedServer& server,
                  std::string& problem) {
  server = LaunchedServer{};
  problem.clear();
  if (how.stdoutTo >= 0 && !how.listeningIsReady) {
    problem = "a banner cannot be awaited from " + program + " with its standard output elsewhere";
    return false;
  }
  int tries = 0;
  const uint16_t port = startOnFreePort(
      [&](uint16_t candidate) {
        ++tries;
        return tryLaunch(program, how, candidate, server, problem);
      },
      how.attempts);
  if (port != 0) return true;
  if (!problem.empty()) return false;
  problem = tries < how.attempts ? std::string("no free port on 127.0.0.1: ") + std::strerror(errno)
                                 : "every port tried for " + program + " was taken meanwhile";
  return false;
}

int stopLaunchedServer(LaunchedServer& server) {
  int status = -1;
  if (server.pid > 0) {
    kill(server.pid, SIGKILL);
    while (waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  server.pid = -1;
  closeIfOpen(server.stdoutFd);
  closeIfOpen(server.stderrFd);
  return status;
}

}  // namespace upecho::harness
