#include "server_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "process_tree.h"

namespace upecho::bench {

using namespace harness;
namespace {

constexpr Nanos kStopPatience = 5 * kNanosPerSecond;

// Everything after the banner goes to /dev/null, spliced without a copy where
// the kernel allows; the server would block on a full pipe otherwise. The
// thread owns `outputFd`, a copy of the reading end, and closes it at the
// end: at end of file, or once `stop` is set (a process that holds the pipe
// must not keep the soak from ending).
void discardOutput(int outputFd, const std::atomic<bool>* stop) {
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  char bytes[64 * 1024];
  while (!stop->load()) {
    pollfd readable{outputFd, POLLIN, 0};
    const int ready = poll(&readable, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t count = splice(outputFd, nullptr, devNull, nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count < 0 && errno == EINVAL) count = read(outputFd, bytes, sizeof bytes);
    if (count <= 0) break;
  }
  close(devNull);
  close(outputFd);
}

void reap(ServerChild& child) {
  if (child.ended || child.launched.pid <= 0) return;
  if (waitpid(child.launched.pid, &child.waitStatus, WNOHANG) == child.launched.pid) child.ended = true;
}

}  // namespace

bool startServerChild(const std::string& program, ServerChild& child, std::string& problem) {
  harness::ServerLaunch how;
  how.stderrTo = STDERR_FILENO;  // the server's complaints reach whoever runs the soak
  how.listeningIsReady = true;   // a banner is not needed
  if (!harness::launchServer(program, how, child.launched, problem)) return false;
  child.ended = false;
  int drained = fcntl(child.launched.stdoutFd, F_DUPFD_CLOEXEC, 0);
  if (drained < 0) {
    problem = std::string("cannot keep the server's output flowing: ") + std::strerror(errno);
    harness::stopLaunchedServer(child.launched);
    return false;
  }
  child.drain = std::thread(discardOutput, drained, &child.stopDraining);
  return true;
}

bool serverRunning(ServerChild& child, std::string& ending) {
  reap(child);
  if (!child.ended) return true;
  if (WIFEXITED(child.waitStatus)) {
    ending = "exited with status " + std::to_string(WEXITSTATUS(child.waitStatus));
  } else if (WIFSIGNALED(child.waitStatus)) {
    ending = std::string("killed by ") + strsignal(WTERMSIG(child.waitStatus));
  }
  return false;
}

void stopServerChild(ServerChild& child) {
  reap(child);
  // Every process of its tree: a wrapper's child or a helper that holds its
  // output would keep the soak from ending.
  const harness::TreeStop stop = harness::stopProcessTree(child.ended ? -1 : child.launched.pid, kStopPatience);
  if (stop.leaderReaped) {
    child.ended = true;
    child.waitStatus = stop.leaderStatus;
  }
  child.stopped = stop.stopped;
  // Reaped, its pid may already belong to another process: not the harness's to kill.
  child.launched.pid = -1;
  harness::stopLaunchedServer(child.launched);
  child.stopDraining = true;
  if (child.drain.joinable()) child.drain.join();
}

}  // namespace upecho::bench
