#include "server_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "clock.h"

extern char** environ;

namespace upecho::bench {
namespace {

constexpr char kBanner[] = "waiting for client...\n";
constexpr Nanos kBannerPatience = 20 * kNanosPerSecond;
constexpr Nanos kStopPatience = 5 * kNanosPerSecond;
constexpr int kPortTries = 5;

// A port nothing listens on at the moment of asking (the kernel's pick).
int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool spawnServer(const std::string& program, int port, ServerChild& child, std::string& problem) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    problem = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // Only its own descriptors count: none inherited from whoever started us.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string portText = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("127.0.0.1"),
                             portText.data(), nullptr};
  int error = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  if (error != 0) {
    close(output[0]);
    problem = "cannot start " + program + ": " + std::strerror(error);
    return false;
  }
  child.port = port;
  child.outputFd = output[0];
  child.ended = false;
  return true;
}

// Reads the server's output until the banner; false if it ends or stays silent.
bool awaitBanner(ServerChild& child) {
  std::string seen;
  Nanos deadline = monotonicNow() + kBannerPatience;
  while (seen.find(kBanner) == std::string::npos) {
    Nanos left = deadline - monotonicNow();
    if (left <= 0) return false;
    pollfd readable{child.outputFd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left / kNanosPerMilli) + 1) < 0 && errno != EINTR) return false;
    char bytes[256];
    ssize_t count = read(child.outputFd, bytes, sizeof bytes);
    if (count == 0) return false;
    if (count > 0) seen.append(bytes, static_cast<std::size_t>(count));
  }
  return true;
}

// Everything after the banner goes to /dev/null, spliced without a copy where
// the kernel allows; the server would block on a full pipe otherwise.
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
}

void reap(ServerChild& child, bool block) {
  if (child.ended) return;
  if (waitpid(child.pid, &child.waitStatus, block ? 0 : WNOHANG) == child.pid) child.ended = true;
}

void closeOutput(ServerChild& child) {
  if (child.drain.joinable()) child.drain.join();
  if (child.outputFd >= 0) close(child.outputFd);
  child.outputFd = -1;
}

}  // namespace

bool startServerChild(const std::string& program, ServerChild& child, std::string& problem) {
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    int port = freeLoopbackPort();
    if (port < 0 || !spawnServer(program, port, child, problem)) return false;
    if (awaitBanner(child)) {
      child.drain = std::thread(discardOutput, child.outputFd);
      return true;
    }
    stopServerChild(child);
    problem = program + " printed no banner on port " + std::to_string(port);
  }
  return false;
}

bool serverRunning(ServerChild& child, std::string& ending) {
  reap(child, false);
  if (!child.ended) return true;
  if (WIFEXITED(child.waitStatus)) {
    ending = "exited with status " + std::to_string(WEXITSTATUS(child.waitStatus));
  } else if (WIFSIGNALED(child.waitStatus)) {
    ending = std::string("killed by ") + strsignal(WTERMSIG(child.waitStatus));
  }
  return false;
}

void stopServerChild(ServerChild& child) {
  reap(child, false);
  if (!child.ended) kill(child.pid, SIGTERM);
  Nanos deadline = monotonicNow() + kStopPatience;
  while (!child.ended && monotonicNow() < deadline) {
    usleep(10 * 1000);
    reap(child, false);
  }
  if (!child.ended) {
    kill(child.pid, SIGKILL);
    reap(child, true);
  }
  closeOutput(child);
}

}  // namespace upecho::bench
