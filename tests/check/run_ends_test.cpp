// How echo_check ends when it is interrupted or cannot write: interrupted
// before any case, it still writes its JSON and JUnit reports and stops the
// command; a signal while the final reports are being written waits for
// them and still sets the status; --class with a standard output that fails
// ends with status 4 and its reports written; the class's table lines up
// names that are not ASCII.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "check_run.h"
#include "checks.h"
#include "net.h"
#include "process.h"

namespace upecho::test {
namespace {

using nlohmann::json;

const std::string kServers = UPECHO_CHECK_SERVERS_DIR;
constexpr milliseconds kRunPatience{120000};

// A folder of its own under $TMPDIR, removed at the end.
struct Scratch {
  std::string root;
  Scratch() {
    const char* scratch = std::getenv("TMPDIR");
    root = std::string(scratch != nullptr ? scratch : "/tmp") + "/ends.XXXXXX";
    if (mkdtemp(root.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  }
  ~Scratch() { std::system(("rm -rf '" + root + "'").c_str()); }
  std::string path(const std::string& name) const { return root + "/" + name; }
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

// True while process `pid` exists and is not a zombie.
bool runs(const std::string& pid) {
  const std::string stat = fileText("/proc/" + pid + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A FIFO whose pipe is full, with its reader open here: a writer blocks on
// it until drain() reads it.
struct FullFifo {
  std::string path;
  int reader = -1;
  std::size_t filler = 0;
  explicit FullFifo(const std::string& at) : path(at) {
    if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0 || writer < 0) ADD_FAILURE() << "cannot open the FIFO";
    fcntl(writer, F_SETPIPE_SZ, 4096);
    const std::string block(512, '.');
    for (ssize_t count; (count = write(writer, block.data(), block.size())) > 0;) {
      filler += static_cast<std::size_t>(count);
    }
    close(writer);
  }
  ~FullFifo() {
    if (reader >= 0) close(reader);
  }
  // Everything written after the filler, up to the writer's end.
  std::string drain() {
    fcntl(reader, F_SETFL, 0);
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = read(reader, buffer, sizeof buffer)) != 0;) {
      if (count < 0) {
        if (errno == EINTR) continue;
        ADD_FAILURE() << "reading the FIFO failed";
        break;
      }
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text.substr(std::min(filler, text.size()));
  }
};

// What --class wrote on standard error but the warning it gives when run as root.
std::string classErrors(const Process& check) {
  const std::string warning = "echo_check: warning: the students' servers run as root, as echo_check does "
                              "(--run-as USER runs them as USER)\n";
  const std::string text = check.stderrText();
  return geteuid() == 0 && text.rfind(warning, 0) == 0 ? text.substr(warning.size()) : text;
}

struct Interruption {
  std::string name;
  int signal;
};

void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.name; }

class InterruptedBeforeAnyCase : public testing::TestWithParam<Interruption> {};

// While it waits for a command that never listens: the JSON and the JUnit
// report say nothing was checked and why, and the command is stopped.
TEST_P(InterruptedBeforeAnyCase, WritesBothReportsAndStopsTheCommand) {
  Scratch scratch;
  const std::string mark = scratch.path("pid");
  const std::string junit = scratch.path("report.xml");
  const uint16_t port = freeLoopbackPort();
  Process check(UPECHO_ECHO_CHECK_PATH, {"--json", "--junit", junit, "--start-wait", "60", "127.0.0.1",
                                         std::to_string(port), "--", "sh", "-c",
                                         "echo $$ > " + mark + ".new && mv " + mark + ".new " + mark +
                                             " && exec sleep 60"});
  std::string pid;
  ASSERT_TRUE(eventually([&] { return !(pid = fileText(mark)).empty(); })) << check.stderrText();
  pid.pop_back();
  check.sendSignal(GetParam().signal);
  EXPECT_EQ(check.waitForExit(kRunPatience), exitedWith(128 + GetParam().signal))
      << check.stdoutText() << check.stderrText();
  EXPECT_EQ(check.stderrText(),
            "echo_check: interrupted by " + GetParam().name + " before any case ran; the command was stopped\n");
  const json document = json::parse(check.stdoutText(), nullptr, false);
  ASSERT_TRUE(document.is_object()) << check.stdoutText();
  EXPECT_EQ(document["target"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(document["unchecked"], "interrupted");
  EXPECT_EQ(document["reason"], "interrupted by " + GetParam().name);
  EXPECT_EQ(document["stopped"], 0);
  EXPECT_EQ(document["cases"], json::array());
  EXPECT_EQ(document["passed"], 0);
  EXPECT_EQ(document["failed"], 0);
  const std::string report = fileText(junit);
  EXPECT_NE(report.find("<testsuites name=\"echo_check\" tests=\"0\" failures=\"0\" errors=\"0\" time=\""),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("      <property name=\"unchecked\" value=\"interrupted\"/>\n      <property "
                        "name=\"reason\" value=\"interrupted by " +
                        GetParam().name + "\"/>\n    </properties>\n  </testsuite>\n</testsuites>\n"),
            std::string::npos)
      << report;
  EXPECT_TRUE(eventually([&] { return !runs(pid); })) << "the command still runs";
}

INSTANTIATE_TEST_SUITE_P(, InterruptedBeforeAnyCase,
                         testing::Values(Interruption{"SIGINT", SIGINT}, Interruption{"SIGTERM", SIGTERM},
                                         Interruption{"SIGHUP", SIGHUP}),
                         caseName<Interruption>);

// A server that never answers holds the first case until the signal: no
// verdict came, so the run checked nothing, as before any case.
TEST(InterruptedEnds, DuringTheFirstCaseNothingIsCheckedEither) {
  const uint16_t port = freeLoopbackPort();
  Process check(UPECHO_ECHO_CHECK_PATH, {"--json", "--only", "echo", "--timeout", "60", "127.0.0.1",
                                         std::to_string(port), "--", "python3", kServers + "/never_answers.py",
                                         "127.0.0.1", std::to_string(port)});
  const int probe = connectWithRetry(port);
  ASSERT_GE(probe, 0) << check.stderrText();
  close(probe);
  // Past the look at the server at rest (2 s at most): echo waits for its answer.
  sleep(4);
  check.sendSignal(SIGINT);
  EXPECT_EQ(check.waitForExit(kRunPatience), exitedWith(128 + SIGINT)) << check.stdoutText() << check.stderrText();
  const json document = json::parse(check.stdoutText(), nullptr, false);
  ASSERT_TRUE(document.is_object()) << check.stdoutText();
  EXPECT_EQ(document["unchecked"], "interrupted");
  EXPECT_EQ(document["reason"], "interrupted by SIGINT");
  EXPECT_EQ(document["cases"], json::array());
}

// The JUnit report goes to a FIFO nobody reads yet: the signal comes while
// it is written, and the run still ends with both reports whole and 143.
TEST(InterruptedEnds, ASignalWhileTheReportsAreWrittenWaitsForThemAndSetsTheStatus) {
  Scratch scratch;
  FullFifo junit(scratch.path("report.xml"));
  const uint16_t port = freeLoopbackPort();
  Process check(UPECHO_ECHO_CHECK_PATH, {"--json", "--only", "echo", "--junit", junit.path, "127.0.0.1",
                                         std::to_string(port), "--", "python3", kServers + "/sound_echo.py",
                                         "127.0.0.1", std::to_string(port)});
  // The JSON on standard output is whole: the JUnit report is being written.
  ASSERT_TRUE(check.waitForStdout("\"failed\": 0}\n", kRunPatience)) << check.stdoutText() << check.stderrText();
  usleep(200 * 1000);
  check.sendSignal(SIGTERM);
  usleep(300 * 1000);
  const std::string report = junit.drain();
  EXPECT_EQ(check.waitForExit(kRunPatience), exitedWith(128 + SIGTERM)) << check.stdoutText() << check.stderrText();
  EXPECT_EQ(check.stderrText(),
            "echo_check: interrupted by SIGTERM while the reports were written; they were written whole\n");
  const json document = json::parse(check.stdoutText(), nullptr, false);
  ASSERT_TRUE(document.is_object()) << check.stdoutText();
  EXPECT_FALSE(document.contains("reason")) << check.stdoutText();
  EXPECT_EQ(document["passed"], 1);
  EXPECT_EQ(report.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"echo_check\" tests=\"1\" "
                         "failures=\"0\"",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("<testcase classname=\"echo_check\" name=\"echo\""), std::string::npos) << report;
  const std::string end = "\"/>\n  </testsuite>\n</testsuites>\n";
  EXPECT_TRUE(report.size() > end.size() && report.compare(report.size() - end.size(), end.size(), end) == 0)
      << report;
}

// A class of one or two students, each the sound server.
std::vector<std::string> classOf(const Scratch& scratch, const std::vector<std::string>& names) {
  mkdir(scratch.path("class").c_str(), 0755);
  for (const std::string& name : names) {
    const std::string folder = scratch.path("class/" + name);
    mkdir(folder.c_str(), 0755);
    writeFile(folder + "/command", "python3 " + kServers + "/sound_echo.py {address} {port}\n");
  }
  return {"--class", scratch.path("class"), "--reports", scratch.path("reports"), "--only", "echo", "127.0.0.1"};
}

// summary.csv is a FIFO nobody reads yet: the signal comes after every
// student is done, while the class's reports are written.
TEST(InterruptedEnds, ASignalWhileTheClassReportsAreWrittenSetsTheStatus) {
  Scratch scratch;
  const std::vector<std::string> words = classOf(scratch, {"alice"});
  mkdir(scratch.path("reports").c_str(), 0755);
  FullFifo summary(scratch.path("reports/summary.csv"));
  Process check(UPECHO_ECHO_CHECK_PATH, words);
  ASSERT_TRUE(check.waitForStdout("[1/1] alice: 1 passed", kRunPatience)) << check.stdoutText()
                                                                          << check.stderrText();
  usleep(200 * 1000);
  check.sendSignal(SIGTERM);
  usleep(300 * 1000);
  const std::string csv = summary.drain();
  EXPECT_EQ(check.waitForExit(kRunPatience), exitedWith(128 + SIGTERM)) << check.stdoutText() << check.stderrText();
  EXPECT_EQ(csv, "student,passed,slow,failed,not run,unchecked,echo\r\nalice,1,0,0,0,,pass\r\n");
  EXPECT_NE(check.stdoutText().find("interrupted by SIGTERM: 1 students reported, every server stopped\n"),
            std::string::npos)
      << check.stdoutText();
  EXPECT_NE(fileText(scratch.path("reports/class.html")).find("</html>\n"), std::string::npos);
  EXPECT_EQ(classErrors(check), "");
}

struct FailingOutput {
  std::string name;
  std::string error;  // as strerror says it
};

void PrintTo(const FailingOutput& output, std::ostream* out) { *out << output.name; }

// A descriptor for the child's standard output that fails to take anything.
int failingOutput(const std::string& name) {
  if (name == "dev_full") return open("/dev/full", O_WRONLY | O_CLOEXEC);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  close(ends[0]);
  return ends[1];
}

class ClassOutputFails : public testing::TestWithParam<FailingOutput> {};

// Nobody sees the table: the reports' files are still written, and the
// status tells that standard output failed.
TEST_P(ClassOutputFails, EndsWithStatusFourAndTheReportsWritten) {
  Scratch scratch;
  ProcessOptions options;
  options.stdoutTo = failingOutput(GetParam().name);
  ASSERT_GE(options.stdoutTo, 0);
  Process check(UPECHO_ECHO_CHECK_PATH, classOf(scratch, {"alice"}), options);
  close(options.stdoutTo);
  EXPECT_EQ(check.waitForExit(kRunPatience), exitedWith(4)) << check.stderrText();
  EXPECT_EQ(classErrors(check), "echo_check: cannot write standard output: " + GetParam().error + "\n");
  const json document = json::parse(fileText(scratch.path("reports/alice.json")), nullptr, false);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["passed"], 1);
  EXPECT_EQ(fileText(scratch.path("reports/summary.csv")),
            "student,passed,slow,failed,not run,unchecked,echo\r\nalice,1,0,0,0,,pass\r\n");
  EXPECT_NE(fileText(scratch.path("reports/class.html")).find("</html>\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, ClassOutputFails,
                         testing::Values(FailingOutput{"dev_full", "No space left on device"},
                                         FailingOutput{"closed_pipe", "Broken pipe"}),
                         caseName<FailingOutput>);

// Names of two and three bytes a character are padded by the columns they take.
TEST(ClassSummary, NamesThatAreNotAsciiLineUp) {
  Scratch scratch;
  Process check(UPECHO_ECHO_CHECK_PATH, classOf(scratch, {"zoë", "åsa-öberg"}));
  EXPECT_EQ(check.waitForExit(kRunPatience), exitedWith(0)) << check.stdoutText() << check.stderrText();
  const std::string counts = "     1     0      0       0\n";
  EXPECT_NE(check.stdoutText().find("student    passed  slow failed not run  failed cases\n"
                                    "zoë        " + counts +
                                    "åsa-öberg  " + counts),
            std::string::npos)
      << check.stdoutText();
}

}  // namespace
}  // namespace upecho::test
