/*
 * Opens, drives and closes loopback TCP sockets under deadlines, and starts server programs on
 * free ports. Sending, receiving and an interrupted connect share one poll-based wait, which turns
 * a deadline into a timeout and survives signals. startServer has tryServerOn make one attempt for
 * each candidate port: it starts the process, waits for the banner or, where that can't be seen,
 * for a connection the server holds, and sorts the result into ready, port taken or failed. A
 * failed attempt is reported where it is found, while a lost port is not, so that a race with
 * another process doesn't fail the test by itself.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "checks.h"
#include "descriptor_limit.h"
#include "loopback_port.h"
#include "proc_watch.h"
#include "server_launch.h"

namespace upecho::test {
namespace {

using Clock = std::chrono::steady_clock;


// Takes the port in host byte order, as the rest of these helpers pass it, and converts it here.
sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Milliseconds left until `deadline` for poll, rounded up so that a wait
// never ends just before it; 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline) {
  // With 0.3 ms left this gives 1; rounding down would give 0 and make poll return at once, before
  // the deadline.
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make poll wait without end, so a deadline 5 ms ago becomes 0. The
  // upper bound, 86,400,000 ms, keeps the cast within int.
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 24 * 3600 * 1000));
}

// Waits for `events` on `fd` until `deadline`; false on timeout or failure.
bool waitUntilReady(int fd, short events, Clock::time_point deadline) {
  // After a signal the time left is computed again, so repeated interruptions don't stretch the
  // wait past the deadline.
  for (;;) {
    pollfd ready{fd, events, 0};
    const int count = poll(&ready, 1, millisecondsUntil(deadline));
    // An error or hang-up also counts as ready, whatever `events` asked for; the caller learns
    // which from its next call on the socket.
    if (count > 0) return true;
    if (count == 0 || errno != EINTR) return false;
  }
}

// A connect interrupted by a signal goes on in the background: wait for its outcome.
bool finishInterruptedConnect(int fd) {
  if (!waitUntilReady(fd, POLLOUT, Clock::now() + kPatience)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // Writable means only that the connect has ended, well or badly; SO_ERROR holds its outcome, 0
  // for success.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  // The outcome goes into errno because connectLoopback reports a failure from there.
  errno = error;
  return error == 0;
}

// Reads what arrives until `deadline`, end of stream or error, at most `limit` bytes.
// Returns the result of the last recv: 0 at end of stream, -1 on error, 1 otherwise.
int receiveUntil(int fd, Clock::time_point deadline, std::size_t limit, std::string* received) {
  char buffer[65536];
  std::size_t count = 0;
  while (count < limit) {
    // A timeout gives the same 1 as a reached limit; callers that care tell them apart by the
    // number of bytes received.
    if (!waitUntilReady(fd, POLLIN, deadline)) return 1;
    // Asking for no more than is still wanted leaves later bytes in the socket for the next call:
    // with a limit of 5 and 3 received, at most 2 are read.
    const ssize_t length = recv(fd, buffer, std::min(sizeof buffer, limit - count), 0);
    if (length == 0) return 0;
    if (length < 0) {
      // Readiness may be gone by the time recv runs on a non-blocking descriptor; going back to
      // poll keeps the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    count += static_cast<std::size_t>(length);
    if (received != nullptr) received->append(buffer, static_cast<std::size_t>(length));
  }
  return 1;
}

// Needs both the message and exit status 1. A server that is still running has an empty status,
// which compares unequal, so it never counts as having lost its port.
bool wasPortTaken(const Process& process, const std::optional<ExitStatus>& status) {
  // On a terminal standard error arrives with standard output.
  const bool said = harness::saysPortTaken(process.stderrText()) || harness::saysPortTaken(process.stdoutText());
  return said && status == exitedWith(1);
}

// With stdoutTo set, the banner can be read only through bannerFrom; otherwise it is visible, on a
// pipe or a terminal, unless stream 1 is closed.
bool bannerVisible(const ServerOptions& options) {
  const std::vector<int>& closed = options.process.closedStreams;
  const bool stdoutClosed = std::find(closed.begin(), closed.end(), 1) != closed.end();
  if (options.process.stdoutTo >= 0) return options.bannerFrom >= 0;
  return !stdoutClosed;
}

// The pipe variant takes an absolute deadline in nanoseconds, hence the conversion from
// milliseconds. A terminal turns the server's LF into CR LF, so the text to wait for differs
// there.
bool sawBanner(const Process& process, const ServerOptions& options) {
  if (options.process.stdoutTo >= 0) {
    std::string seen;
    return harness::awaitBanner(options.bannerFrom, harness::monotonicNow() + kPatience.count() * harness::kNanosPerMilli, seen);
  }
  return process.waitForStdout(options.process.onTerminal ? "waiting for client...\r\n" : harness::kServerBanner);
}

// Ready once the server itself holds a connection to `port`: a refused
// connect means not yet listening, and a connection taken by whoever else
// listens on the port (when the server lost the race for it) is not the server's.
bool tookAConnection(const Process& process, uint16_t port) {
  const auto deadline = Clock::now() + kPatience;
  // A server that has ended can't take a connection any more, so its state cuts the wait short.
  while (Clock::now() < deadline && process.state() != 'Z' && process.state() != '?') {
    const int probe = connectLoopback(port);
    if (probe < 0) {
      std::this_thread::sleep_for(milliseconds{10});
      continue;
    }
    // The probe's own port tells this connection from others to the same server port.
    const uint16_t probePort = localPort(probe);
    // A dead server also ends this wait, so `held` alone doesn't mean success; the state is
    // checked again below.
    const bool held = eventually([&] {
      return harness::connectionDescriptor(process.pid(), port, probePort) >= 0 || process.state() == 'Z';
    }, milliseconds{2000});
    close(probe);
    if (held && process.state() != 'Z') return true;
  }
  return false;
}

harness::PortTry tryServerOn(const std::string& program, const ServerOptions& options, uint16_t port,
                             Server& server) {
  std::vector<std::string> args = options.arguments;
  args.push_back(options.address);
  args.push_back(std::to_string(port));
  std::string run = program;
  if (!options.launcher.empty()) {
    run = options.launcher.front();
    std::vector<std::string> launched(options.launcher.begin() + 1, options.launcher.end());
    launched.push_back(program);
    args.insert(args.begin(), launched.begin(), launched.end());
  }
  auto process = std::make_unique<Process>(run, args, options.process);
  const bool ready = bannerVisible(options) ? sawBanner(*process, options) : tookAConnection(*process, port);
  // Only a ready process is handed to the caller; otherwise the local pointer destroys it on
  // return, before the next port is tried.
  if (ready) {
    server = Server{std::move(process), port};
    return harness::PortTry::Ready;
  }
  // Not ready, the server has normally ended already; one that hangs is not waited for again.
  const std::optional<ExitStatus> status = process->waitForExit(milliseconds{2000});
  // Tested before the failure is reported, since a taken port is an expected outcome that must not
  // fail the test.
  if (wasPortTaken(*process, status)) return harness::PortTry::PortTaken;
  ADD_FAILURE() << program << " did not get ready on " << options.address << ":" << port << " ("
                << (status ? describe(*status) : "still running") << ")\nstandard output: "
                << process->stdoutText() << "\nstandard error: " << process->stderrText();
  return harness::PortTry::Failed;
}

}  // namespace

uint16_t freeLoopbackPort() {
  const uint16_t port = harness::freeLoopbackPort();
  if (port == 0) ADD_FAILURE() << "cannot bind to a free port on 127.0.0.1: " << std::strerror(errno);
  return port;
}

int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = loopbackAddress(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno == EINTR && finishInterruptedConnect(fd)) return fd;
  // close may change errno, and connectWithRetry decides by it whether to try again.
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

int connectWithRetry(uint16_t port, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int fd = connectLoopback(port);
    // The deadline is checked after an attempt, so even a zero timeout gets one try. Errors other
    // than a refusal return at once, and errno still describes the last attempt.
    if (fd >= 0 || errno != ECONNREFUSED || Clock::now() >= deadline) return fd;
    std::this_thread::sleep_for(milliseconds{10});
  }
}

// Returns 0, which no connected socket has as its port, if the address can't be read.
uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_DONTWAIT keeps send from blocking without a deadline on these blocking sockets; a full
    // buffer shows as EAGAIN and the wait moves to poll.
    const ssize_t length = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (length >= 0) {
      sent += static_cast<std::size_t>(length);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The patience starts afresh at each wait: it limits how long the peer may stall, not how
      // long the whole transfer takes.
      if (!waitUntilReady(fd, POLLOUT, Clock::now() + kPatience)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::string receiveExactly(int fd, std::size_t count, milliseconds timeout) {
  std::string received;
  receiveUntil(fd, Clock::now() + timeout, count, &received);
  return received;
}

// Having no byte limit, this lasts the whole `timeout` unless the stream ends or fails first.
std::string receiveFor(int fd, milliseconds timeout) {
  std::string received;
  receiveUntil(fd, Clock::now() + timeout, std::string::npos, &received);
  return received;
}

bool waitForEndOfStream(int fd, milliseconds timeout) {
  return receiveUntil(fd, Clock::now() + timeout, std::string::npos, nullptr) == 0;
}

void resetConnection(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and reset the
  // connection.
  const linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd);
}

Server startServer(const std::string& program, const ServerOptions& options) {
  Server server;
  bool failed = false;
  const uint16_t port = harness::startOnFreePort([&](uint16_t candidate) {
    const harness::PortTry outcome = tryServerOn(program, options, candidate, server);
    failed = outcome == harness::PortTry::Failed;
    return outcome;
  });
  // Port 0 can also follow a failed attempt, which tryServerOn has already reported; `failed`
  // keeps it from being reported twice.
  if (port == 0 && !failed) ADD_FAILURE() << "every port tried for " << program << " was taken meanwhile";
  return server;
}

Server startServer(const std::string& program, const ProcessOptions& options) {
  ServerOptions serverOptions;
  serverOptions.process = options;
  return startServer(program, serverOptions);
}

std::string upper(std::string text) {
  for (char& byte : text) {
    // Compares plain byte values instead of using toupper, so the locale has no say and bytes
    // outside a–z, NUL included, pass unchanged.
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
  }
  return text;
}

rlim_t raiseOwnDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ADD_FAILURE() << "cannot read the descriptor limit: " << std::strerror(errno);
    return 0;
  }
  const rlim_t inForce = harness::raiseDescriptorLimit();
  // The hard limit read beforehand is the yardstick: anything lower in force means the raise fell
  // short.
  if (inForce < limit.rlim_max) {
    ADD_FAILURE() << "cannot raise the descriptor limit to " << limit.rlim_max << ": " << std::strerror(errno);
  }
  return inForce;
}

std::string echoPollPath() { return UPECHO_ECHO_POLL_PATH; }
std::string echoEpollPath() { return UPECHO_ECHO_EPOLL_PATH; }
std::string echoUringPath() { return UPECHO_ECHO_URING_PATH; }
std::string clientPath() { return UPECHO_CLIENT_PATH; }

}  // namespace upecho::test
