// Both servers when whatever read their standard output has gone, as when it
// was piped into a program that has ended: like any program in a pipeline,
// the server ends with SIGPIPE at its next write there, the announcement of
// the next client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server_fixture.h"

extern char** environ;

namespace upecho::test {
namespace {

// A server whose standard output is a pipe that the test holds the reading end of.
struct PipedServer {
  pid_t pid = -1;
  int output = -1;
  uint16_t port = 0;

  PipedServer() = default;
  PipedServer(const PipedServer&) = delete;
  PipedServer& operator=(const PipedServer&) = delete;
  ~PipedServer() { stop(); }

  void stop() {
    if (output >= 0) close(output);
    output = -1;
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }

  // The server's exit status, if it ends within `window`.
  std::optional<ExitStatus> endsWithin(milliseconds window) {
    int raw = 0;
    bool ended = eventually([&] { return pid > 0 && waitpid(pid, &raw, WNOHANG) == pid; }, window);
    if (!ended) return std::nullopt;
    pid = -1;
    return WIFEXITED(raw) ? exitedWith(WEXITSTATUS(raw)) : killedBy(WTERMSIG(raw));
  }
};

std::string readBanner(int fd) {
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (received.size() < kBanner.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    char piece[64];
    ssize_t length = read(fd, piece, kBanner.size() - received.size());
    if (length <= 0) break;
    received.append(piece, static_cast<size_t>(length));
  }
  return received;
}

// Starts the server on a free port, retrying with another port if the one
// chosen was taken meanwhile, and reads its banner.
bool startPiped(const std::string& path, PipedServer& server) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    server.port = freeLoopbackPort();
    std::string portText = std::to_string(server.port);
    std::string address = "127.0.0.1";
    std::vector<char*> argv{const_cast<char*>(path.c_str()), address.data(), portText.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int failed = posix_spawn(&server.pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    server.output = ends[0];
    if (failed != 0) {
      server.pid = -1;
      return false;
    }
    if (readBanner(server.output) == kBanner) return true;
    server.stop();
  }
  return false;
}

using StandardOutputTest = testing::TestWithParam<ServerProgram>;

TEST_P(StandardOutputTest, EndsLikeAPipelineWhenNobodyReadsItAnyMore) {
  PipedServer server;
  ASSERT_TRUE(startPiped(GetParam().path, server)) << "no banner";
  close(server.output);
  server.output = -1;

  Client client(server.port);
  ASSERT_TRUE(client.connected());
  std::optional<ExitStatus> status = server.endsWithin(kPatience);
  ASSERT_TRUE(status.has_value()) << GetParam().name << " still runs";
  EXPECT_EQ(*status, killedBy(SIGPIPE));
}

INSTANTIATE_TEST_SUITE_P(, StandardOutputTest, testing::ValuesIn(bothServers()), programName);

}  // namespace
}  // namespace upecho::test
