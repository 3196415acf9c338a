// The Process helper, checked with ordinary system programs standing in for ours.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "checks.h"
#include "process.h"
#include "selftest_dir.h"

namespace upecho::test {
namespace {

// Starts real children (a shell, `sleep`, `cat`) through Process and compares how they end, what
// they write and what /proc says of them with exact expectations. A test usually builds the
// arguments with `script()`, acts through the child's input or a signal, then calls
// `waitForExit()` before reading the text, because that call also waits for the drain to finish.
// Children that would sleep for 60 seconds are ended by a signal or by the destructor, so no test
// waits that long. Where a failure is the expected result, `EXPECT_NONFATAL_FAILURE` absorbs it.
const std::string kShell = "/bin/sh";
const std::string kSleep = "/bin/sleep";
const std::string kCat = "/bin/cat";

// Holds only what follows the program path, since Process puts argv[0] in front itself.
std::vector<std::string> script(const std::string& text) { return {"-c", text}; }

ProcessOptions onTerminal() {
  ProcessOptions options;
  options.onTerminal = true;
  return options;
}

struct EndingCase {
  const char* name;
  std::string script;
  ExitStatus expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const EndingCase& ending, std::ostream* out) { *out << ending.name; }

// In the scripts `$$` is the shell's own pid, so the shell signals itself and must be reported as
// killed, not as exited with a code.
const EndingCase kEndings[] = {
    {"ExitStatusZero", "exit 0", exitedWith(0)},
    {"ExitStatusThree", "exit 3", exitedWith(3)},
    {"KilledBySignal", "kill -TERM $$", killedBy(SIGTERM)},
    // The test process ignores SIGPIPE; a child must not inherit that.
    {"SigpipeKillsTheChild", "kill -PIPE $$", killedBy(SIGPIPE)},
};

class ProcessEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(ProcessEnding, IsReportedAsItHappened) {
  Process child(kShell, script(GetParam().script));
  EXPECT_EQ(child.waitForExit(), GetParam().expected);
  // The child is already reaped here, so `running()` must answer from the stored status; a second
  // waitpid would fail and report a lost child.
  EXPECT_FALSE(child.running());
}

INSTANTIATE_TEST_SUITE_P(, ProcessEnding, testing::ValuesIn(kEndings), caseName<EndingCase>);

TEST(ProcessOutput, StandardOutputAndErrorAreKeptApart) {
  Process child(kShell, script("printf 'out\\n'; printf 'err\\n' >&2; printf 'more out'"));
  EXPECT_EQ(child.waitForExit(), exitedWith(0));
  EXPECT_EQ(child.stdoutText(), "out\nmore out");
  EXPECT_EQ(child.stderrText(), "err\n");
}

TEST(ProcessOutput, MoreThanAPipeHoldsArrivesWhole) {
  // Both amounts exceed the 64 KiB a Linux pipe holds by default, so `head` would block for good
  // if the drain thread did not read while the test sits in `waitForExit()`.
  Process child(kShell, script("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"));
  EXPECT_EQ(child.waitForExit(), exitedWith(0));
  EXPECT_EQ(child.stdoutText(), std::string(1000000, '\0'));
  EXPECT_EQ(child.stderrText(), std::string(700000, '\0'));
}

TEST(ProcessOutput, WaitingForTextEndsWhenTheStreamEnds) {
  Process child(kShell, script("echo something else"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.waitForStdout("never written"));
  // Shows that the false came from the end of the stream and not from the deadline running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  EXPECT_TRUE(child.waitForStdout("else\n"));
  // "something else" and its newline make 9 + 1 + 4 + 1 = 15 bytes; a 16th can't come, and the
  // ended stream makes the next wait return false at once.
  EXPECT_TRUE(child.waitForStdoutSize(15));
  EXPECT_FALSE(child.waitForStdoutSize(16));
}

TEST(ProcessOutput, AGrandchildHoldingThePipesDoesNotHoldUpTheExit) {
  // The background sleep inherits both output pipes, so they stay open after the shell exits.
  // `waitForExit()` reaps the shell, waits out kDrainAfterExit and still returns the status 5.
  Process child(kShell, script("sleep 60 & echo $!; exit 5"));
  EXPECT_EQ(child.waitForExit(), exitedWith(5));
  // The shell printed the pid of the sleep with `$!`; it is no child of the test, so no Process
  // would end it.
  kill(std::atoi(child.stdoutText().c_str()), SIGKILL);
}

TEST(ProcessInput, WhatIsWrittenIsRead) {
  Process child(kCat, {});
  child.writeStdin("hello ");
  child.writeStdin("world");
  // `cat` ends only at end of file; without this the wait below would run into its deadline and
  // return nullopt.
  child.closeStdin();
  EXPECT_EQ(child.waitForExit(), exitedWith(0));
  EXPECT_EQ(child.stdoutText(), "hello world");
}

// The child's output must be drained while the input is still being written.
TEST(ProcessInput, MoreThanAPipeHoldsGoesThroughBothWays) {
  std::string input;
  // Makes 588890 bytes, and numbered lines so that a lost or reordered piece shows in the
  // comparison.
  for (int line = 0; line < 100000; ++line) input += std::to_string(line) + "\n";
  Process child(kCat, {});
  child.writeStdin(input);
  child.closeStdin();
  EXPECT_EQ(child.waitForExit(), exitedWith(0));
  EXPECT_EQ(child.stdoutText(), input);
}

TEST(ProcessInput, WritingToAnEndedChildIsHarmless) {
  Process child(kShell, script("exit 0"));
  ASSERT_EQ(child.waitForExit(), exitedWith(0));
  // Nothing reads the pipe any more, so the write gets EPIPE and `writeStdin()` returns quietly;
  // this relies on SIGPIPE being ignored.
  child.writeStdin(std::string(200000, 'x'));
  child.closeStdin();
}

TEST(ProcessWait, GivesUpOnAChildThatRunsOn) {
  Process child(kSleep, {"60"});
  // A timeout must leave the child unreaped, or the `sendSignal()` below would do nothing.
  EXPECT_EQ(child.waitForExit(milliseconds{100}), std::nullopt);
  EXPECT_TRUE(child.running());
  child.sendSignal(SIGKILL);
  EXPECT_EQ(child.waitForExit(), killedBy(SIGKILL));
  EXPECT_FALSE(child.running());
}

TEST(ProcessWait, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid = 0;
  {
    Process child(kSleep, {"60"});
    pid = child.pid();
  }
  // Signal 0 only asks whether the pid exists. A zombie would still be found, so ESRCH proves that
  // the child was reaped as well as killed.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessStart, AProgramThatCannotRunFailsTheTestAndEndsWith127) {
  // Passes only if the block produces exactly one failure with this text, so a wrong exit status
  // inside it would add a second one and be noticed too.
  EXPECT_NONFATAL_FAILURE(
      {
        Process missing("/nonexistent/program", {});
        EXPECT_EQ(missing.waitForExit(), exitedWith(127));
      },
      "cannot run /nonexistent/program: No such file or directory");
}

class ClosedStream : public testing::TestWithParam<int> {};

TEST_P(ClosedStream, IsClosedWhenTheChildStarts) {
  const int closed = GetParam();
  // The report must travel on a stream that is open: stdout when 2 is closed, otherwise stderr.
  const int report = closed == 2 ? 1 : 2;
  ProcessOptions options;
  options.closedStreams = {closed};
  // Redirecting the report would open the stream being looked at: collect first, then print.
  Process child(kShell, script("r=; for fd in 0 1 2; do if [ -e /proc/$$/fd/$fd ]; then r=\"$r$fd open \"; "
                               "else r=\"$r$fd closed \"; fi; done; printf '%s %s\\n' $r >&" + std::to_string(report)),
                options);
  EXPECT_EQ(child.waitForExit(), exitedWith(0));
  // The unquoted `$r` splits into six words and printf reuses its format for each pair, which
  // gives one line per stream: for closed == 1, "0 open", "1 closed", "2 open".
  std::string expected;
  for (int stream = 0; stream < 3; ++stream) {
    expected += std::to_string(stream) + (stream == closed ? " closed\n" : " open\n");
  }
  EXPECT_EQ(report == 1 ? child.stdoutText() : child.stderrText(), expected);
}

INSTANTIATE_TEST_SUITE_P(, ClosedStream, testing::Values(0, 1, 2));

// The test's own descriptor takes the output; the Process collects none of it.
TEST(ProcessOutput, StdoutToSendsTheOutputToTheTestsDescriptor) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ProcessOptions options;
  options.stdoutTo = ends[1];
  Process child(kShell, script("echo out; echo err >&2"), options);
  // Must come before the reads: with this copy still open, the second read would block instead of
  // returning 0.
  close(ends[1]);
  EXPECT_EQ(child.waitForExit(), exitedWith(0));
  char bytes[16] = {};
  EXPECT_EQ(read(ends[0], bytes, sizeof bytes), 4);
  EXPECT_STREQ(bytes, "out\n");
  EXPECT_EQ(read(ends[0], bytes, sizeof bytes), 0) << "the test's writing end is its own to close";
  close(ends[0]);
  EXPECT_EQ(child.stdoutText(), "");
  EXPECT_EQ(child.stderrText(), "err\n");
}

TEST(ProcessOutput, StdoutToDoesNotGoWithATerminal) {
  ProcessOptions options = onTerminal();
  options.stdoutTo = STDERR_FILENO;
  // The options are refused before any child is started, so nothing is written to the descriptor.
  EXPECT_NONFATAL_FAILURE(Process child(kShell, script("exit 0"), options), "stdoutTo goes with neither");
}

// A moved Process takes the child along; the one assigned to ends its own first.
TEST(ProcessMove, TheChildGoesWithTheObject) {
  Process first(kSleep, {"60"});
  const pid_t pid = first.pid();
  // Only the pointer to Impl moves; the object the drain thread works on keeps its address.
  Process moved(std::move(first));
  EXPECT_EQ(moved.pid(), pid);
  EXPECT_TRUE(moved.running());

  Process replaced(kSleep, {"60"});
  const pid_t replacedPid = replaced.pid();
  replaced = std::move(moved);
  EXPECT_EQ(replaced.pid(), pid);
  EXPECT_EQ(kill(replacedPid, 0), -1) << "the replaced child still runs";
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessLimits, FileLimitSetsSoftAndHardLimitOfTheChildAlone) {
  ProcessOptions options;
  options.fileLimit = 64;
  Process child(kShell, script("ulimit -n; ulimit -H -n"), options);
  EXPECT_EQ(child.waitForExit(), exitedWith(0));
  EXPECT_EQ(child.stdoutText(), "64\n64\n");
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_GT(own.rlim_cur, 64u);
}

// A descriptor of the test without close-on-exec, and the pipes of another
// child, must not reach the child.
TEST(ProcessDescriptors, ChildHasOnlyItsStandardStreams) {
  // Left without O_CLOEXEC on purpose, so that it would be inherited if the start did not close
  // it.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Process other(kSleep, {"60"});
  Process child(kSleep, {"60"});
  ProcessOptions withoutOutput;
  withoutOutput.closedStreams = {1};
  Process quiet(kSleep, {"60"}, withoutOutput);
  close(leaky);
  // Polled because the count can differ briefly while the new program loads.
  EXPECT_TRUE(eventually([&] { return child.openDescriptors() == 3; })) << child.openDescriptors();
  EXPECT_TRUE(eventually([&] { return quiet.openDescriptors() == 2; })) << quiet.openDescriptors();
}

TEST(ProcessState, FollowsStopAndContinueEvenWithParenthesesInTheName) {
  const SelftestDir dir;
  // /proc/PID/stat puts the name in parentheses, here "(a) (b)", so a parser that stops at the
  // first ")" would read the wrong state letter.
  const std::string oddName = dir.path() + "/a) (b";
  ASSERT_EQ(symlink(kSleep.c_str(), oddName.c_str()), 0);
  Process child(oddName, {"60"});
  EXPECT_TRUE(eventually([&] { return child.state() == 'S'; })) << child.state();
  child.sendSignal(SIGSTOP);
  EXPECT_TRUE(eventually([&] { return child.state() == 'T'; })) << child.state();
  child.sendSignal(SIGCONT);
  EXPECT_TRUE(eventually([&] { return child.state() == 'S'; })) << child.state();
  child.sendSignal(SIGKILL);
  // `state()` does not reap, so the zombie stays visible; calling `running()` here could reap it
  // and give '?'.
  EXPECT_TRUE(eventually([&] { return child.state() == 'Z'; })) << child.state();
  EXPECT_EQ(child.waitForExit(), killedBy(SIGKILL));
  EXPECT_EQ(child.state(), '?');
}

TEST(ProcessState, CpuTicksGrowWhileTheChildComputes) {
  Process child(kShell, script("while :; do :; done"));
  EXPECT_TRUE(eventually([&] { return child.cpuTicks() > 0; })) << child.cpuTicks();
}

TEST(ProcessState, ResidentMemoryUntilReaped) {
  Process child(kSleep, {"60"});
  EXPECT_TRUE(eventually([&] { return child.residentKib() > 0; })) << child.residentKib();
  child.sendSignal(SIGKILL);
  EXPECT_EQ(child.waitForExit(), killedBy(SIGKILL));
  EXPECT_EQ(child.residentKib(), -1);
  EXPECT_EQ(child.openDescriptors(), -1);
}

TEST(ProcessOnTerminal, AllStreamsAreTheControllingTerminal) {
  Process child(kShell, script("test -t 0 && test -t 1 && test -t 2 && echo tty >&2 && echo ctty >/dev/tty"),
                onTerminal());
  EXPECT_EQ(child.waitForExit(), exitedWith(0));
  // The terminal turns each "\n" into "\r\n", and text sent to stderr arrives here because all
  // three streams are one terminal.
  EXPECT_EQ(child.stdoutText(), "tty\r\nctty\r\n");
  EXPECT_EQ(child.stderrText(), "");
}

TEST(ProcessOnTerminal, TypedLinesAreEchoedAndCtrlDEndsTheInput) {
  Process child(kCat, {}, onTerminal());
  child.writeStdin("abc\n");
  // The first "abc" is the terminal's echo, the second is what `cat` wrote. The typed newline also
  // leaves the terminal at the start of a line, where the end-of-file character takes effect.
  EXPECT_TRUE(child.waitForStdout("abc\r\nabc\r\n"));
  child.closeStdin();
  EXPECT_EQ(child.waitForExit(), exitedWith(0));
  EXPECT_EQ(child.stdoutText(), "abc\r\nabc\r\n");
}

TEST(ProcessOnTerminal, OutputWrittenJustBeforeTheEndIsKept) {
  Process child(kShell, script("head -c 300000 /dev/zero"), onTerminal());
  EXPECT_EQ(child.waitForExit(), exitedWith(0));
  // At 65536 bytes per read this takes at least five reads, so the drain must go on after the
  // child has ended until the terminal reports its end.
  EXPECT_EQ(child.stdoutText(), std::string(300000, '\0'));
}

TEST(ProcessOnTerminal, CtrlCInterrupts) {
  Process child(kSleep, {"60"}, onTerminal());
  child.writeStdin("\x03");
  EXPECT_EQ(child.waitForExit(), killedBy(SIGINT));
}

}  // namespace
}  // namespace upecho::test
