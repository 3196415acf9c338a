#include "server_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"

namespace upecho::bench {

using namespace harness;
namespace {

constexpr Nanos kStopPatience = 5 * kNanosPerSecond;

// Everything after the banner goes to /dev/null, spliced without a copy where
// the kernel allows; the server would block on a full pipe otherwise. The
// thread owns `outputFd`, a copy of the reading end, and closes it at the end.
void discardOutput(int outputFd) {
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  char bytes[64 * 1024];
  for (;;) {
    ssize_t count = splice(outputFd, nullptr, devNull, nullptr, 1 << 20, SPLICE_F_MOVE);
    if (count < 0 && errno == EINTR) continue;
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
  child.drain = std::thread(discardOutput, drained);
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
  // A chance to end on its own first; the harness's stop is SIGKILL.
  if (!child.ended) kill(child.launched.pid, SIGTERM);
  Nanos deadline = monotonicNow() + kStopPatience;
  while (!child.ended && monotonicNow() < deadline) {
    usleep(10 * 1000);
    reap(child);
  }
  // A reaped pid may already belong to another process: not the harness's to kill.
  if (child.ended) child.launched.pid = -1;
  harness::stopLaunchedServer(child.launched);
  if (child.drain.joinable()) child.drain.join();
}

}  // namespace upecho::bench
