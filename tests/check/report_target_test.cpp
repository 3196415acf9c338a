// Where echo_check's reports go, and what it leaves there: a --junit target
// is replaced only by a whole report and never removed or truncated; what is
// not a regular file is refused before any case runs, a device or a FIFO
// written directly; a report that cannot be written ends the run with status
// 4 and says why. Each test works in a scratch folder of its own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "check_run.h"
#include "checks.h"
#include "net.h"
#include "process.h"

namespace upecho::test {
namespace {

const std::string kEarlier = "<testsuites name=\"last week\"/>\n";

// A folder of the test's own under the scratch folder; removed at the end.
class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = testing::TempDir() + "/echo_check_reports.XXXXXX";
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    Process remove("/bin/rm", {"-rf", dir_});
    remove.waitForExit();
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

struct Outcome {
  ExitStatus status;
  std::string out, err;
};

Outcome checkWith(const std::vector<std::string>& arguments, const ProcessOptions& options = {}) {
  Process check(UPECHO_ECHO_CHECK_PATH, arguments, options);
  const std::optional<ExitStatus> status = check.waitForExit(milliseconds(120000));
  EXPECT_TRUE(status.has_value()) << "echo_check still runs";
  return {status.value_or(ExitStatus{}), check.stdoutText(), check.stderrText()};
}

std::vector<std::string> onClosedPort(std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"127.0.0.1", std::to_string(freeLoopbackPort())});
  return arguments;
}

using ReportTargets = Scratch;

// Nothing to check: the report of last week stays as it was, whatever names it.
TEST_F(ReportTargets, AreLeftAsTheyWereWhenNothingCanBeChecked) {
  std::ofstream(at("grades.xml")) << kEarlier;
  ASSERT_EQ(symlink("/proc/self/fd/1", at("stdout").c_str()), 0);
  for (const std::string name : {"grades.xml", "stdout"}) {
    const Outcome run = checkWith(onClosedPort({"--junit", at(name)}));
    EXPECT_EQ(run.status, exitedWith(3)) << name << ": " << run.err;
    EXPECT_NE(run.err.find(": Connection refused\n"), std::string::npos) << run.err;
  }
  EXPECT_EQ(fileText(at("grades.xml")), kEarlier);
  struct stat link {};
  EXPECT_EQ(lstat(at("stdout").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(entriesOf(dir_), (std::set<std::string>{"grades.xml", "stdout"}));
}

// Until the run is over the target keeps what it had; a run that is killed
// leaves it so.
TEST_F(ReportTargets, KeepWhatTheyHadUntilTheReportIsWhole) {
  Server server = startServer(echoEpollPath());
  ASSERT_TRUE(server.process);
  std::ofstream(at("grades.xml")) << kEarlier;
  Process check(UPECHO_ECHO_CHECK_PATH,
                {"--junit", at("grades.xml"), "--only", "echo,slowsender", "127.0.0.1", std::to_string(server.port)});
  ASSERT_TRUE(check.waitForStdout("  PASS  echo ")) << check.stdoutText() << check.stderrText();
  EXPECT_EQ(fileText(at("grades.xml")), kEarlier);
  check.sendSignal(SIGKILL);
  check.waitForExit();
  EXPECT_EQ(fileText(at("grades.xml")), kEarlier);
  const Outcome whole =
      checkWith({"--junit", at("grades.xml"), "--only", "echo", "127.0.0.1", std::to_string(server.port)});
  EXPECT_EQ(whole.status, exitedWith(0)) << whole.err;
  EXPECT_EQ(fileText(at("grades.xml")).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"echo_check\" "
                                             "tests=\"1\" failures=\"0\"",
                                             0),
            0u);
}

struct RefusedTarget {
  std::string name;
  std::string make;     // shell words that make it in the folder $1 as $1/target
  std::string problem;  // after "cannot write DIR/target: "
};

void PrintTo(const RefusedTarget& target, std::ostream* out) { *out << target.name; }

class RefusedTargets : public Scratch, public testing::WithParamInterface<RefusedTarget> {};

TEST_P(RefusedTargets, EndWithFourBeforeAnyCase) {
  Process make("/bin/sh", {"-c", GetParam().make, "sh", dir_});
  ASSERT_EQ(make.waitForExit(), exitedWith(0)) << make.stderrText();
  const std::set<std::string> before = entriesOf(dir_);
  const Outcome run = checkWith(onClosedPort({"--junit", at("target")}));
  EXPECT_EQ(run.status, exitedWith(4));
  EXPECT_EQ(run.err, "echo_check: cannot write " + at("target") + ": " + GetParam().problem + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(entriesOf(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(
    , RefusedTargets,
    testing::Values(RefusedTarget{"Directory", "mkdir \"$1/target\"", "it is a directory"},
                    RefusedTarget{"FifoThatNothingReads", "mkfifo \"$1/target\"", "it is a FIFO that nothing reads"},
                    RefusedTarget{"LinkToNothing", "ln -s \"$1/nowhere\" \"$1/target\"",
                                  "it is a symbolic link to nothing"}),
    caseName<RefusedTarget>);

// A FIFO that something reads gets the report, and stays a FIFO.
TEST_F(ReportTargets, AFifoThatIsReadGetsTheReport) {
  Server server = startServer(echoEpollPath());
  ASSERT_TRUE(server.process);
  ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
  const int reader = open(at("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const Outcome run = checkWith({"--junit", at("pipe"), "--only", "echo", "127.0.0.1", std::to_string(server.port)});
  EXPECT_EQ(run.status, exitedWith(0)) << run.err;
  char bytes[4096];
  const ssize_t count = read(reader, bytes, sizeof bytes);
  close(reader);
  ASSERT_GT(count, 0);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(count)).rfind("<?xml version=\"1.0\"", 0), 0u);
  EXPECT_NE(std::string(bytes, static_cast<std::size_t>(count)).find("</testsuites>\n"), std::string::npos);
  struct stat status {};
  EXPECT_EQ(lstat(at("pipe").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// A device (here a /dev/null made in a mount namespace of its own, so that
// the machine's own is never at stake) stays where it is, run or no run.
TEST_F(ReportTargets, ADeviceIsNeverRemoved) {
  const std::string script =
      "mount -t tmpfs scratch \"$1\" && mknod \"$1/null\" c 1 3 || exit 99\n"
      "\"$2\" --junit \"$1/null\" 127.0.0.1 \"$3\" 2>/dev/null; echo \"ended $?\"\n"
      "[ -c \"$1/null\" ] && echo 'still a device'\n"
      "exit 0\n";
  Process inside("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script, "sh", dir_, UPECHO_ECHO_CHECK_PATH,
                                      std::to_string(freeLoopbackPort())});
  const std::optional<ExitStatus> status = inside.waitForExit();
  if (!(status == exitedWith(0))) GTEST_SKIP() << "no mount namespace here: " << inside.stderrText();
  EXPECT_EQ(inside.stdoutText(), "ended 3\nstill a device\n");
}

struct OutputFailure {
  std::string name;
  std::string message;  // after "echo_check: cannot write standard output: "
};

void PrintTo(const OutputFailure& failure, std::ostream* out) { *out << failure.name; }

class OutputFailures : public Scratch, public testing::WithParamInterface<OutputFailure> {};

// The table or the JSON could not be written: status 4 and why, and the
// --junit target as it was.
TEST_P(OutputFailures, EndWithFourAndSayWhy) {
  Server server = startServer(echoEpollPath());
  ASSERT_TRUE(server.process);
  std::ofstream(at("grades.xml")) << kEarlier;
  ProcessOptions options;
  int ends[2] = {-1, -1};
  if (GetParam().name == "Full") {
    ends[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else if (GetParam().name == "BrokenPipe") {
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
  } else {
    options.closedStreams = {1};
  }
  options.stdoutTo = ends[1];
  const Outcome run = checkWith({"--json", "--junit", at("grades.xml"), "--only", "echo,whole", "127.0.0.1",
                                 std::to_string(server.port)},
                                options);
  if (ends[1] >= 0) close(ends[1]);
  EXPECT_EQ(run.status, exitedWith(4));
  EXPECT_EQ(run.err, "echo_check: cannot write standard output: " + GetParam().message + "\n");
  EXPECT_EQ(fileText(at("grades.xml")), kEarlier);
  EXPECT_EQ(entriesOf(dir_), (std::set<std::string>{"grades.xml"}));
}

INSTANTIATE_TEST_SUITE_P(, OutputFailures,
                         testing::Values(OutputFailure{"Full", "No space left on device"},
                                         OutputFailure{"BrokenPipe", "Broken pipe"},
                                         OutputFailure{"Closed", "it was closed at the start"}),
                         caseName<OutputFailure>);

TEST(OnlyOption, EmptyIsAUsageError) {
  const Outcome run = checkWith({"--only", "", "127.0.0.1", "80"});
  EXPECT_EQ(run.status, exitedWith(2));
  EXPECT_EQ(run.err.rfind("echo_check: --only: no case named '' (--list shows them)\nusage: ", 0), 0u) << run.err;
}

// A connection reset as soon as it is made was still accepted: the server
// is there, and fails the case, every time.
TEST(ResettingServer, AcceptsConnections) {
  const uint16_t port = freeLoopbackPort();
  const std::vector<std::string> command = standIn("resets_at_once.py");
  Process server("/usr/bin/env", {command[0], command[1], "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(server.waitForStdout("serving on")) << server.stderrText();
  for (int run = 0; run < 10; ++run) {
    CheckRun check = checkListening(port, {"--json", "--only", "echo"});
    ASSERT_EQ(check.status, exitedWith(1)) << "run " << run << ": " << check.err;
  }
}

// A command that cannot start leaves nothing in $TMPDIR.
TEST_F(ReportTargets, ACommandThatCannotStartLeavesNoFolder) {
  Process check("/usr/bin/env",
                {"TMPDIR=" + dir_, UPECHO_ECHO_CHECK_PATH, "127.0.0.1", "9", "--", "/nonexistent/server"});
  EXPECT_EQ(check.waitForExit(), exitedWith(3));
  EXPECT_EQ(check.stderrText(), "echo_check: cannot start /nonexistent/server: No such file or directory\n");
  EXPECT_EQ(entriesOf(dir_), std::set<std::string>{});
}

}  // namespace
}  // namespace upecho::test
