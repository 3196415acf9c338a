// echo_soak's end with a server program that starts processes of its own: a
// wrapper whose helper holds the server's output, a daemon, an interrupted
// soak. Every process is stopped, and echo_soak ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "net.h"
#include "process.h"

namespace upecho::test {
namespace {

// A script in a scratch folder: the program that echo_soak starts.
class SoakEnds : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = testing::TempDir() + "/echo_soak_ends.XXXXXX";
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    Process remove("/bin/rm", {"-rf", dir_});
    remove.waitForExit();
  }
  // `body` runs with $@ the server's address and port; $HELPER_PIDS names a
  // file that each helper writes its pid to.
  std::string script(const std::string& body) {
    const std::string path = dir_ + "/server.sh";
    std::ofstream(path) << "#!/bin/sh\npids=" << dir_ << "/pids\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // True once none of the helpers whose pids were noted still runs.
  bool helpersGone() {
    std::ifstream pids(dir_ + "/pids");
    pid_t pid;
    while (pids >> pid) {
      if (kill(pid, 0) == 0) return false;
    }
    return true;
  }
  std::string dir_;
};

TEST_F(SoakEnds, AHelperThatHoldsTheOutputIsStoppedToo) {
  const std::string program =
      script("sleep 600 & echo $! >> \"$pids\"\nexec " + echoEpollPath() + " \"$@\"");
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--server-program", program, "--seconds", "1", "--connections", "10"});
  const std::optional<ExitStatus> status = soak.waitForExit(milliseconds(60000));
  ASSERT_TRUE(status.has_value()) << "echo_soak still runs\n" << soak.stdoutText() << soak.stderrText();
  EXPECT_EQ(status, exitedWith(0)) << soak.stdoutText() << soak.stderrText();
  EXPECT_TRUE(helpersGone());
}

TEST_F(SoakEnds, AnInterruptedSoakStopsEveryProcess) {
  const std::string program = script("setsid sleep 600 </dev/null & echo $! >> \"$pids\"\n" + echoEpollPath() + " \"$@\"");
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--server-program", program, "--seconds", "30", "--connections", "10"});
  ASSERT_TRUE(soak.waitForStdout("echo_soak: 30 s against ")) << soak.stderrText();
  soak.sendSignal(SIGTERM);
  const std::optional<ExitStatus> status = soak.waitForExit(milliseconds(30000));
  ASSERT_TRUE(status.has_value()) << "echo_soak still runs";
  EXPECT_EQ(status, exitedWith(128 + SIGTERM)) << soak.stderrText();
  EXPECT_NE(soak.stderrText().find("echo_soak: interrupted by SIGTERM; the server and every process it started were stopped\n"),
            std::string::npos)
      << soak.stderrText();
  EXPECT_TRUE(helpersGone());
}

}  // namespace
}  // namespace upecho::test
