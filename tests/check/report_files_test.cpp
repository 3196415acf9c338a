// echo_check's reports as a grader's scripts read them: strict decoders take
// the JSON and the JUnit of a server whose command line holds any bytes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "check_run.h"
#include "process.h"

namespace upecho::test {
namespace {

const std::string kAwkward = "a\"b\\c\td\ne\x1b[2J\xff\xc2\x9b <&>'";
// As the report shows it: quoted for a shell, then visible.
const std::string kAwkwardShown = "'a\"b\\c\td\ne\\x1b[2J\\xff\\xc2\\x9b <&>'\\'''";

// Decodes the JSON from strict UTF-8 with Python's strict JSON, parses the
// XML, and writes the command of each, a zero byte between.
constexpr char kDecode[] =
    "import json, sys, xml.etree.ElementTree as tree\n"
    "document = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8', 'strict'))\n"
    "value = tree.parse(sys.argv[2]).find('.//property[@name=\"command\"]').get('value')\n"
    "sys.stdout.buffer.write(document['command'].encode() + b'\\0' + value.encode())\n";

TEST(StrictDecoders, TakeTheReportsOfACommandLineOfAnyBytes) {
  const std::string base = testing::TempDir() + "/echo_check_awkward_" + std::to_string(getpid());
  const std::vector<std::string> server = standIn("sound_echo.py");
  CheckRun run = checkStarted({"--json", "--junit", base + ".xml", "--only", "echo"},
                              {"sh", "-c", "exec " + server[0] + " " + server[1] + " \"$1\" \"$2\"", kAwkward});
  ASSERT_EQ(run.status, exitedWith(0)) << run.out << run.err;
  std::ofstream(base + ".json", std::ios::binary) << run.out;
  Process decode("/usr/bin/env", {"python3", "-c", kDecode, base + ".json", base + ".xml"});
  EXPECT_EQ(decode.waitForExit(), exitedWith(0)) << decode.stderrText();
  const std::string commands = decode.stdoutText();
  const std::size_t zero = commands.find('\0');
  ASSERT_NE(zero, std::string::npos) << commands;
  EXPECT_EQ(commands.substr(0, zero), commands.substr(zero + 1));
  EXPECT_NE(commands.find("' " + kAwkwardShown + " 127.0.0.1 " + std::to_string(run.port) + " (pid "),
            std::string::npos)
      << commands;
  unlink((base + ".json").c_str());
  unlink((base + ".xml").c_str());
}

// What came from outside reaches the terminal as the servers show peer bytes
// there: a path that clears the screen, a C1 control in the server's output.
TEST(TerminalText, ShowsWhatCameFromOutsideVisibly) {
  CheckRun started = checkStarted({"--only", "echo"}, {"sh", "-c", "exec " + standIn("sound_echo.py")[0] + " " +
                                                                         standIn("sound_echo.py")[1] + " \"$1\" \"$2\"",
                                                       kAwkward});
  EXPECT_EQ(started.status, exitedWith(0)) << started.out << started.err;
  EXPECT_NE(started.out.find("' " + kAwkwardShown + " 127.0.0.1 " + std::to_string(started.port) + " (pid "),
            std::string::npos)
      << started.out;
  CheckRun missing = checkStarted({}, {"/nonexistent/\x1b]0;owned\x07\x9b"});
  EXPECT_EQ(missing.status, exitedWith(3));
  EXPECT_EQ(missing.err, "echo_check: cannot start /nonexistent/\\x1b]0;owned\\x07\\x9b: No such file or directory\n");
  CheckRun complains = checkStarted({}, {"sh", "-c", "printf 'C1 \\302\\233 lone \\233 \\033[2J\\n' >&2; exit 3"});
  EXPECT_EQ(complains.status, exitedWith(3));
  EXPECT_NE(complains.err.find("(exited with status 3); its standard error said:\nC1 \\xc2\\x9b lone \\x9b \\x1b[2J\n"),
            std::string::npos)
      << complains.err;
}

}  // namespace
}  // namespace upecho::test
