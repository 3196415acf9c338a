// harness_probe start, run as the benchmark's runner runs it: the server it
// starts through the harness's launcher, the line that names it, and how the
// probe ends with it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "checks.h"
#include "net.h"
#include "proc_watch.h"
#include "process.h"
#include "selftest_dir.h"

namespace upecho::test {
namespace {

// The server a probe reported in its line "started pid=N port=P".
struct Reported {
  pid_t pid = -1;
  uint16_t port = 0;
};

Reported reportedBy(const Process& probe) {
  Reported reported;
  unsigned port = 0;
  int pid = -1;
  if (std::sscanf(probe.stdoutText().c_str(), "started pid=%d port=%u\n", &pid, &port) == 2) {
    reported = {pid, static_cast<uint16_t>(port)};
  }
  return reported;
}

class ProbeStart : public testing::Test {
 protected:
  // `harness_probe start 20 PROGRAM ARGS...`, waited for until it has named its server.
  Reported start(const std::vector<std::string>& command) {
    std::vector<std::string> args{"start", "20"};
    args.insert(args.end(), command.begin(), command.end());
    probe_ = std::make_unique<Process>(UPECHO_HARNESS_PROBE_PATH, args);
    EXPECT_TRUE(probe_->waitForStdout("\n")) << probe_->stderrText();
    return reportedBy(*probe_);
  }

  SelftestDir dir_;
  std::unique_ptr<Process> probe_;
};

// The server is the probe's child, serves on the port named, and writes its
// standard output to /dev/null; a SIGTERM to the probe stops it.
TEST_F(ProbeStart, NamesAServingChildThatItsStopTakesAlong) {
  const Reported server = start({echoEpollPath()});
  ASSERT_GT(server.pid, 0) << probe_->stdoutText();
  EXPECT_EQ(probe_->stdoutText(), "started pid=" + std::to_string(server.pid) + " port=" +
                                      std::to_string(server.port) + "\n");
  EXPECT_EQ(harness::descriptorTarget(server.pid, 1), "/dev/null");
  const int client = connectLoopback(server.port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(sendAll(client, "probe\n"));
  EXPECT_EQ(receiveExactly(client, 6), "PROBE\n");
  probe_->sendSignal(SIGTERM);
  EXPECT_EQ(probe_->waitForExit(), exitedWith(128 + SIGTERM));
  EXPECT_TRUE(waitForEndOfStream(client)) << "the server still runs";
  close(client);
  EXPECT_EQ(probe_->stderrText(), "");
}

// Options come before the address and the port; the server's standard error is the probe's.
TEST_F(ProbeStart, PassesTheOptionsBeforeTheAddressAndPort) {
  const std::string program = dir_.writeScript(
      "with-options", "echo \"$@\" >&2; exec " + echoEpollPath() + " \"$3\" \"$4\"\n");
  const Reported server = start({program, "--first", "second"});
  ASSERT_GT(server.pid, 0) << probe_->stderrText();
  EXPECT_TRUE(probe_->waitForStderr("\n"));
  EXPECT_EQ(probe_->stderrText(), "--first second 127.0.0.1 " + std::to_string(server.port) + "\n");
  probe_->sendSignal(SIGTERM);
  EXPECT_EQ(probe_->waitForExit(), exitedWith(128 + SIGTERM));
}

// A server that ends by itself ends the probe, with the status a shell would give.
TEST_F(ProbeStart, EndsWithItsServer) {
  const Reported server = start({echoEpollPath()});
  ASSERT_GT(server.pid, 0) << probe_->stderrText();
  kill(server.pid, SIGKILL);
  EXPECT_EQ(probe_->waitForExit(), exitedWith(128 + SIGKILL));
}

struct UnstartedCase {
  const char* name;
  const char* script;  // the program's body; empty: a path that cannot be run
  int status;
  const char* saying;  // in the probe's standard error
};

const UnstartedCase kUnstarted[] = {
    {"NeverListens", "echo 'no luck' >&2; exit 4\n", 1, "ended before it listened on port"},
    {"CannotRun", "", 1, "harness_probe: cannot start /nonexistent/server: No such file or directory"},
};

class ProbeUnstarted : public testing::TestWithParam<UnstartedCase> {};

// Nothing is named, and the probe says why.
TEST_P(ProbeUnstarted, SaysWhyAndNamesNoServer) {
  SelftestDir dir;
  const UnstartedCase& row = GetParam();
  const std::string program = row.script[0] ? dir.writeScript("server", row.script) : "/nonexistent/server";
  Process probe(UPECHO_HARNESS_PROBE_PATH, {"start", "20", program});
  EXPECT_EQ(probe.waitForExit(), exitedWith(row.status));
  EXPECT_EQ(probe.stdoutText(), "");
  EXPECT_NE(probe.stderrText().find(row.saying), std::string::npos) << probe.stderrText();
}

INSTANTIATE_TEST_SUITE_P(, ProbeUnstarted, testing::ValuesIn(kUnstarted), caseName<UnstartedCase>);

}  // namespace
}  // namespace upecho::test
