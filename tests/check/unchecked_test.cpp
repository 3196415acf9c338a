// What a grader's script reads when a server could not be checked: status 3
// (apart from 2, a usage error), the message, and with --json a document
// whose `unchecked` tells a busy port from a server that never listened. And
// what a run leaves in $TMPDIR: the output of a run that passed only if asked.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "check_run.h"
#include "checks.h"
#include "net.h"
#include "process.h"

namespace upecho::test {
namespace {

// A listener of the test's own on a free port, as someone else's server.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 8);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~HeldPort() { close(fd); }
};

struct Unchecked {
  std::string name;
  std::vector<std::string> before;   // options, before ADDRESS PORT
  std::vector<std::string> command;  // after --, then ADDRESS PORT; none for the listening form
  bool portHeld;                     // someone else listens on the port
  std::string unchecked;
  std::string reason;                // its start; "PORT" stands for the port
};

void PrintTo(const Unchecked& row, std::ostream* out) { *out << row.name; }

class UncheckedServers : public testing::TestWithParam<Unchecked> {};

TEST_P(UncheckedServers, EndWithThreeAndAJsonDocumentThatSaysWhy) {
  const Unchecked& row = GetParam();
  HeldPort held;
  const uint16_t port = row.portHeld ? held.port : freeLoopbackPort();
  std::vector<std::string> arguments = row.before;
  arguments.insert(arguments.end(), {"--json", "127.0.0.1", std::to_string(port)});
  if (!row.command.empty()) {
    arguments.push_back("--");
    arguments.insert(arguments.end(), row.command.begin(), row.command.end());
    arguments.insert(arguments.end(), {"127.0.0.1", std::to_string(port)});
  }
  Process check(UPECHO_ECHO_CHECK_PATH, arguments);
  EXPECT_EQ(check.waitForExit(milliseconds(60000)), exitedWith(3)) << check.stderrText();
  std::string reason = row.reason;
  for (std::size_t at; (at = reason.find("PORT")) != std::string::npos;) reason.replace(at, 4, std::to_string(port));
  EXPECT_EQ(check.stderrText().rfind("echo_check: " + reason, 0), 0u) << check.stderrText();
  const std::string out = check.stdoutText();
  EXPECT_EQ(out.rfind("{\"target\": \"127.0.0.1:" + std::to_string(port) + "\", \"expect\": \"upper\"", 0), 0u) << out;
  EXPECT_NE(out.find(", \"unchecked\": \"" + row.unchecked + "\", \"reason\": \"" + reason), std::string::npos) << out;
  EXPECT_NE(out.find("\"cases\": [],\n \"strict\": false, \"slow\": 0, \"passed\": 0, \"failed\": 0}\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    , UncheckedServers,
    testing::Values(
        Unchecked{"NothingListening", {}, {}, false, "nothing listening",
                  "nothing accepts connections on 127.0.0.1:PORT: Connection refused"},
        Unchecked{"PortBusy", {}, {"sleep", "60"}, true, "port busy",
                  "something already accepts connections on 127.0.0.1:PORT, so the command could not listen there"},
        Unchecked{"NeverListens", {"--start-wait", "1"}, {"sh", "-c", "exec sleep 60", "sh"}, false, "never listened",
                  "sh -c 'exec sleep 60' sh 127.0.0.1 PORT did not accept connections on 127.0.0.1:PORT within 1 s "
                  "(Connection refused); it wrote nothing"},
        Unchecked{"EndsAtOnce", {}, {"sh", "-c", "exit 3", "sh"}, false, "never listened",
                  "sh -c 'exit 3' sh 127.0.0.1 PORT ended before 127.0.0.1:PORT accepted connections (exited with "
                  "status 3); it wrote nothing"},
        Unchecked{"CannotStart", {}, {"/nonexistent/server"}, false, "cannot start",
                  "cannot start /nonexistent/server: No such file or directory"}),
    caseName<Unchecked>);

// A command that writes a lot and never listens: only the two ends of its
// output are read and shown.
TEST(LongServerOutput, OnlyItsTwoEndsAreShown) {
  CheckRun run = checkStarted({}, {"sh", "-c", "head -c 8000000 /dev/zero | tr '\\0' a; printf END; exit 3", "sh"});
  EXPECT_EQ(run.status, exitedWith(3));
  const std::string said = "(exited with status 3); its standard output said (8000003 bytes; the first 600 and the "
                           "last 200):\n" + std::string(600, 'a') + "\n...\n" + std::string(197, 'a') + "END\n";
  ASSERT_GE(run.err.size(), said.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - said.size()), said);
}

// A server that writes more than the cap: the file keeps the cap, the rest
// is counted.
TEST(StartedOutput, IsCappedAndTheRestCounted) {
  const std::vector<std::string> server = standIn("sound_echo.py");
  CheckRun run = checkStarted({"--only", "echo", "--keep-output"},
                              {"sh", "-c", "head -c 20000000 /dev/zero; exec " + server[0] + " " + server[1] +
                                               " \"$1\" \"$2\"", "sh"});
  EXPECT_EQ(run.status, exitedWith(0)) << run.out << run.err;
  const std::string line = "\nthe server's output: ";
  const std::size_t at = run.out.find(line);
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string path = run.out.substr(at + line.size(), run.out.find(" and ", at) - at - line.size());
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
  EXPECT_EQ(status.st_size, 16 << 20);
  // Beyond the cap: the rest of the zeros, then the server's first line.
  const std::size_t beyond = 20000000 - (16 << 20) + ("serving on 127.0.0.1 " + std::to_string(run.port) + "\n").size();
  EXPECT_NE(run.out.find(" (" + std::to_string(beyond) + " bytes beyond their cap of 16 MiB each counted, not kept)\n", at),
            std::string::npos)
      << run.out;
  Process remove("/bin/rm", {"-rf", path.substr(0, path.rfind('/'))});
  remove.waitForExit();
}

struct Leftover {
  std::string name;
  std::string only;     // the cases run against closes_at_eof.py
  bool keep;            // --keep-output
  bool outputLeft;
};

void PrintTo(const Leftover& row, std::ostream* out) { *out << row.name; }

class Leftovers : public testing::TestWithParam<Leftover> {};

// The output of a run that passed is removed unless --keep-output; that of
// one that failed is kept for reading.
TEST_P(Leftovers, AreKeptOnlyWhenTheyMatter) {
  std::string scratch = testing::TempDir() + "/echo_check_leftovers.XXXXXX";
  ASSERT_NE(mkdtemp(scratch.data()), nullptr);
  const uint16_t port = freeLoopbackPort();
  std::vector<std::string> arguments = {"TMPDIR=" + scratch, UPECHO_ECHO_CHECK_PATH, "--only", GetParam().only};
  if (GetParam().keep) arguments.push_back("--keep-output");
  const std::vector<std::string> server = standIn("closes_at_eof.py");
  arguments.insert(arguments.end(), {"127.0.0.1", std::to_string(port), "--", server[0], server[1], "127.0.0.1",
                                     std::to_string(port)});
  Process check("/usr/bin/env", arguments);
  const std::optional<ExitStatus> status = check.waitForExit(milliseconds(60000));
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(*status == exitedWith(3)) << check.stderrText();
  EXPECT_EQ(entriesOf(scratch).size(), GetParam().outputLeft ? 1u : 0u) << check.stdoutText();
  EXPECT_EQ(check.stdoutText().find("\nthe server's output: ") != std::string::npos, GetParam().outputLeft)
      << check.stdoutText();
  Process remove("/bin/rm", {"-rf", scratch});
  remove.waitForExit();
}

INSTANTIATE_TEST_SUITE_P(, Leftovers,
                         testing::Values(Leftover{"PassedRun", "echo", false, false},
                                         Leftover{"PassedRunAskedToKeep", "echo", true, true},
                                         Leftover{"FailedRun", "echo,halfclose", false, true}),
                         caseName<Leftover>);

}  // namespace
}  // namespace upecho::test
