// Everything a started command starts is echo_check's to stop: a daemon, a
// child in a session of its own, a leader that left its process group, and
// all of them when echo_check is interrupted. Afterwards the port is free.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_run.h"
#include "checks.h"
#include "net.h"
#include "proc_watch.h"
#include "process.h"

namespace upecho::test {
namespace {

// True once nothing accepts connections on the port any more.
bool portFreed(uint16_t port) {
  return eventually([port] {
    const int fd = connectLoopback(port);
    if (fd >= 0) close(fd);
    return fd < 0;
  }, milliseconds(5000));
}

std::string serverPath(const std::string& name) { return standIn(name)[1]; }

// The command exits 0 at once, leaving the server it started in the background.
TEST(StartedProcesses, ADaemonIsStoppedAndSaidSo) {
  CheckRun run = checkStarted({}, {"sh", "-c", "setsid python3 " + serverPath("sound_echo.py") +
                                                   " \"$1\" \"$2\" >/dev/null 2>&1 </dev/null & exit 0",
                                   "sh"});
  EXPECT_EQ(run.status, exitedWith(3)) << run.err;
  EXPECT_NE(run.err.find(" exited with status 0 and left processes that listen on 127.0.0.1:" +
                         std::to_string(run.port) + "; echo_check stopped 1 process it left\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.rfind("echo_check: daemonised: sh -c ", 0), 0u) << run.err;
  EXPECT_TRUE(portFreed(run.port));
}

// A child in a session of its own serves beside its parent: both are
// watched, both stopped.
TEST(StartedProcesses, AChildInASessionOfItsOwnIsStoppedToo) {
  CheckRun run = checkStarted({"--json", "--only", "echo,alive"}, standIn("forks_after_listen.py"));
  EXPECT_EQ(run.status, exitedWith(0)) << run.out << run.err;
  EXPECT_NE(run.out.find("], \"stopped\": 2, \"cases\": ["), std::string::npos) << run.out;
  EXPECT_TRUE(portFreed(run.port));
}

// A signal to the group it was started in reaches nobody: the stop still
// reaches it, and echo_check ends.
TEST(StartedProcesses, ALeaderThatLeftItsGroupIsStopped) {
  CheckRun run = checkStarted({"--json", "--only", "echo,alive"}, standIn("leaves_its_group.py"));
  EXPECT_EQ(run.status, exitedWith(0)) << run.out << run.err;
  EXPECT_NE(run.out.find("], \"stopped\": 1, \"cases\": ["), std::string::npos) << run.out;
  EXPECT_TRUE(portFreed(run.port));
}

// A shell script that starts a spinning server without exec: the script
// sleeps, the server spins, and the tree is what is judged.
TEST(StartedProcesses, AWrapperScriptHidesNoSpinning) {
  CheckRun run = checkStarted({"--json", "--only", "idlecpu"},
                              {"sh", "-c", "python3 " + serverPath("spins.py") + " \"$1\" \"$2\"", "sh"});
  EXPECT_EQ(run.status, exitedWith(1)) << run.out << run.err;
  EXPECT_NE(run.out.find("% of one CPU, bound 10%): it spins instead of waiting\""), std::string::npos) << run.out;
}

struct Interruption {
  std::string name;
  int signal;
};

void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.name; }

class InterruptedRuns : public testing::TestWithParam<Interruption> {};

constexpr int kSlowSenderConnections = 4;

// Interrupted during a case, echo_check stops the server and its child,
// writes what was done and ends with 128 + the signal.
TEST_P(InterruptedRuns, StopEveryProcessAndReportWhatWasDone) {
  const uint16_t port = freeLoopbackPort();
  std::vector<std::string> command = standIn("forks_after_listen.py");
  Process check(UPECHO_ECHO_CHECK_PATH, {"--json", "--only", "echo,slowsender,alive", "127.0.0.1",
                                         std::to_string(port), "--", command[0], command[1], "127.0.0.1",
                                         std::to_string(port)});
  // slowsender's connections, open at once for 2 s and more: echo is done.
  const auto slowSenderUnderWay = [port] { return harness::unclosedConnectionsOnPort(port) >= kSlowSenderConnections; };
  ASSERT_TRUE(eventually(slowSenderUnderWay, milliseconds{30000})) << check.stderrText();
  check.sendSignal(GetParam().signal);
  EXPECT_EQ(check.waitForExit(), exitedWith(128 + GetParam().signal)) << check.stdoutText() << check.stderrText();
  const std::string out = check.stdoutText();
  EXPECT_NE(out.find(verdictOpening("echo", true)), std::string::npos) << out;
  EXPECT_NE(out.find(", \"reason\": \"interrupted by " + GetParam().name + "\", \"cases\": ["), std::string::npos)
      << out;
  EXPECT_TRUE(portFreed(port));
}

INSTANTIATE_TEST_SUITE_P(, InterruptedRuns,
                         testing::Values(Interruption{"SIGINT", SIGINT}, Interruption{"SIGTERM", SIGTERM},
                                         Interruption{"SIGHUP", SIGHUP}),
                         caseName<Interruption>);

}  // namespace
}  // namespace upecho::test
