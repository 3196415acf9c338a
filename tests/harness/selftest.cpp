// upecho::harness checked against echo_epoll, shell scripts posing as
// servers, and pipes of the test.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "checks.h"
#include "descriptor_limit.h"
#include "loopback_port.h"
#include "net.h"
#include "proc_watch.h"
#include "selftest_dir.h"
#include "server_launch.h"

namespace upecho::test {
namespace {

using harness::PortTry;

TEST(DescriptorLimit, RaisesToTheHardLimitAndNeverLowers) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // A request below the present soft limit returns that limit unchanged. This check has to come
  // first, because the next call raises the limit for the whole process.
  EXPECT_EQ(harness::raiseDescriptorLimit(1), before.rlim_cur);
  EXPECT_EQ(harness::raiseDescriptorLimit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

TEST(StartOnFreePort, TriesAnotherPortOnlyWhenThePortWasTaken) {
  std::vector<uint16_t> tried;
  const uint16_t ready = harness::startOnFreePort([&](uint16_t port) {
    tried.push_back(port);
    // The list already holds the present try, so tries one and two report a taken port and the
    // third is ready.
    return tried.size() < 3 ? PortTry::PortTaken : PortTry::Ready;
  });
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(ready, tried.back());
  EXPECT_NE(ready, 0);

  int failures = 0;
  // A failure other than a taken port ends the search after one try; 0 stands for no port.
  EXPECT_EQ(harness::startOnFreePort([&](uint16_t) { return ++failures, PortTry::Failed; }), 0);
  EXPECT_EQ(failures, 1);

  int taken = 0;
  // The second argument bounds the tries: four taken ports, then 0.
  EXPECT_EQ(harness::startOnFreePort([&](uint16_t) { return ++taken, PortTry::PortTaken; }, 4), 0);
  EXPECT_EQ(taken, 4);
}

// One row for awaitBanner: the bytes put into the pipe, whether they begin with the banner line,
// and what must have been consumed when it returns.
struct BannerCase {
  std::string name;
  std::string written;
  bool isBanner;
  std::string seen;  // what awaitBanner took from the pipe
};

void PrintTo(const BannerCase& value, std::ostream* out) { *out << value.name; }

class AwaitBanner : public testing::TestWithParam<BannerCase> {};

// Never more than the banner is taken: what follows stays for the caller.
TEST_P(AwaitBanner, TakesTheBannerAndNothingAfterIt) {
  const BannerCase& banner = GetParam();
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // The few bytes fit in the pipe's own buffer, so this write does not wait for a reader.
  ASSERT_EQ(write(ends[1], banner.written.data(), banner.written.size()),
            static_cast<ssize_t>(banner.written.size()));
  // Closing the write end gives the reader an end of stream. The rows "EndsEarly" and "Nothing"
  // depend on it: they contain no newline, so otherwise only the deadline would end the wait.
  close(ends[1]);
  std::string seen;
  // The deadline is a point on the monotonic clock in nanoseconds, not a duration.
  const harness::Nanos deadline = harness::monotonicNow() + kPatience.count() * harness::kNanosPerMilli;
  EXPECT_EQ(harness::awaitBanner(ends[0], deadline, seen), banner.isBanner);
  EXPECT_EQ(seen, banner.seen);
  close(ends[0]);
}

// In "BannerThenMore" reading stops after the newline, leaving "received from" in the pipe. A line
// that is not the banner is still handed back in full, so the caller can report it.
INSTANTIATE_TEST_SUITE_P(, AwaitBanner, testing::Values(
    BannerCase{"Banner", "waiting for client...\n", true, "waiting for client...\n"},
    BannerCase{"BannerThenMore", "waiting for client...\nreceived from", true, "waiting for client...\n"},
    BannerCase{"SomethingElse", "error in bind socket\n", false, "error in bind socket\n"},
    BannerCase{"EndsEarly", "waiting", false, "waiting"},
    BannerCase{"Nothing", "", false, ""}),
    caseName<BannerCase>);

// The write end stays open and silent during the call, so neither data nor an end of stream can
// finish it; only the 50 ms deadline can.
TEST(AwaitBannerDeadline, GivesUpAtTheDeadline) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::string seen;
  EXPECT_FALSE(harness::awaitBanner(ends[0], harness::monotonicNow() + 50 * harness::kNanosPerMilli, seen));
  close(ends[0]);
  close(ends[1]);
}

// A real server: its descriptors, memory and state, and the descriptor of each connection.
class LaunchedEchoServer : public testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    ASSERT_TRUE(harness::launchServer(echoEpollPath(), {}, server_, problem)) << problem;
  }
  // GoogleTest runs this even when the assertion in SetUp failed, so it also meets a server_ that
  // was never launched.
  void TearDown() override { harness::stopLaunchedServer(server_); }

  harness::LaunchedServer server_;
};

TEST_F(LaunchedEchoServer, ShowsItsDescriptorsMemoryAndState) {
  const std::vector<harness::OpenDescriptor> open = harness::openDescriptors(server_.pid);
  // Standard input, output and error, and at least one descriptor the server opened itself.
  ASSERT_GE(open.size(), 4u);
  EXPECT_EQ(static_cast<int>(open.size()), harness::openDescriptorCount(server_.pid));
  // The list comes in strictly rising order, without duplicates, which is why index 1 below is
  // descriptor 1.
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_LT(open[i - 1].fd, open[i].fd);
  EXPECT_EQ(open[1].fd, 1);
  // Standard output is the pipe through which the launcher reads the banner. Searching backwards
  // from position 0 tests for a prefix.
  EXPECT_EQ(open[1].target.rfind("pipe:[", 0), 0u) << open[1].target;
  EXPECT_EQ(harness::descriptorTarget(server_.pid, 1), open[1].target);
  // A descriptor that is not open gives an empty target rather than an error.
  EXPECT_EQ(harness::descriptorTarget(server_.pid, 1000), "");
  EXPECT_GT(harness::residentKib(server_.pid), 0);
  EXPECT_TRUE(eventually([&] { return harness::processState(server_.pid) == 'S'; }));
  EXPECT_GE(harness::cpuTicks(server_.pid), 0);
}

TEST_F(LaunchedEchoServer, FindsTheDescriptorOfEachConnection) {
  // Whatever it opens after the banner is open once it sleeps waiting for clients.
  ASSERT_TRUE(eventually([&] { return harness::processState(server_.pid) == 'S'; }));
  // Must be read before any client connects. The kernel hands out the lowest free number, so the
  // first accepted connection gets this one and the second the next: with 0 to 4 open, 5 and then
  // 6.
  const int lowest = harness::lowestFreeDescriptor(server_.pid);
  ASSERT_GT(lowest, 2);
  const int first = connectLoopback(server_.port);
  const int second = connectLoopback(server_.port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  int firstFd = -1;
  int secondFd = -1;
  // A connect succeeds once the kernel has queued the connection, possibly before the server
  // accepts it, so the lookup is repeated until both descriptors exist.
  EXPECT_TRUE(eventually([&] {
    firstFd = harness::connectionDescriptor(server_.pid, server_.port, localPort(first));
    secondFd = harness::connectionDescriptor(server_.pid, server_.port, localPort(second));
    return firstFd >= 0 && secondFd >= 0;
  }));
  EXPECT_EQ(firstFd, lowest);
  EXPECT_EQ(secondFd, lowest + 1);
  EXPECT_EQ(harness::descriptorTarget(server_.pid, firstFd).rfind("socket:[", 0), 0u);
  // No client connected from the server's own port, so no connection matches and the answer is -1.
  EXPECT_EQ(harness::connectionDescriptor(server_.pid, server_.port, server_.port), -1);
  close(first);
  close(second);
}

// Shell scripts posing as servers: `program ADDRESS PORT`.
class PosingLaunch : public testing::Test {
 protected:
  std::string writeScript(const std::string& name, const std::string& body) const {
    return dir_.writeScript(name, body);
  }

  SelftestDir dir_;
  harness::LaunchedServer server_;
  std::string problem_;
};

TEST_F(PosingLaunch, AnotherPortAfterALostRaceAndTheAddressAsked) {
  // The marker file beside the script outlives the first run. That run reports a taken address and
  // exits; the second finds the marker, prints its arguments, gives the banner and stays alive.
  const std::string program = writeScript(
      "taken-once", "if [ ! -e \"$0.tried\" ]; then : >\"$0.tried\"; "
                    "echo 'error in bind socket with ip and port: Address already in use' >&2; exit 1; fi\n"
                    "echo \"$1 $2\" >&2; echo 'waiting for client...'; echo after; exec sleep 60\n");
  harness::ServerLaunch how;
  how.address = "0.0.0.0";
  ASSERT_TRUE(harness::launchServer(program, how, server_, problem_)) << problem_;
  const std::string expected = "0.0.0.0 " + std::to_string(server_.port) + "\n";
  char bytes[64] = {};
  // The arguments were written before the banner, so they are already in the pipe. Only the second
  // run's text is there; the lost try's error message is not passed on.
  EXPECT_EQ(read(server_.stderrFd, bytes, sizeof bytes), static_cast<ssize_t>(expected.size()));
  EXPECT_EQ(std::string(bytes), expected);
  char more[16] = {};
  // What followed the banner is left in the pipe for the caller: "after" and its newline, 6 bytes.
  EXPECT_EQ(read(server_.stdoutFd, more, sizeof more), 6);
  EXPECT_STREQ(more, "after\n");
  // The script became sleep through exec and kept its pid, so the kill hits the process that was
  // launched, and its wait status is returned.
  const int status = harness::stopLaunchedServer(server_);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(server_.pid, -1);
  EXPECT_EQ(server_.stdoutFd, -1);
}

TEST_F(PosingLaunch, AFailureSaysHowTheServerEnded) {
  const std::string program = writeScript("broken", "echo 'error in creating socket: No luck' >&2; exit 1\n");
  // This error does not speak of an address in use, so it is reported at once with the exit status
  // and the standard error text.
  EXPECT_FALSE(harness::launchServer(program, {}, server_, problem_));
  EXPECT_NE(problem_.find("gave no banner (exited with status 1); standard error: error in creating socket: No luck"),
            std::string::npos)
      << problem_;
  EXPECT_EQ(server_.pid, -1);
}

TEST_F(PosingLaunch, GivesUpWhenEveryPortIsTaken) {
  const std::string program =
      writeScript("always-taken", "echo 'error in bind socket with ip and port: Address already in use' >&2; exit 1\n");
  harness::ServerLaunch how;
  // Each run loses the race, so the launcher stops after three ports and gives a message of its
  // own instead of the server's.
  how.attempts = 3;
  EXPECT_FALSE(harness::launchServer(program, how, server_, problem_));
  EXPECT_EQ(problem_, "every port tried for " + program + " was taken meanwhile");
}

TEST_F(PosingLaunch, StandardErrorNotOnAPipeStillTellsALostRace) {
  // Holds the port it is given, as a rival would, and exits as a server that lost the bind does.
  const std::string program = writeScript(
      "rival", "if [ ! -e \"$0.tried\" ]; then : >\"$0.tried\"; exit 1; fi\necho 'waiting for client...'; "
               "exec sleep 60\n");
  harness::ServerLaunch how;
  // The server's error text goes to this descriptor and cannot be read back, so the message
  // expected below has only the exit status. A second run of the script would give the banner, so
  // a failed launch also shows that no retry took place. The descriptor stays the test's to close.
  how.stderrTo = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(how.stderrTo, 0);
  // Nothing holds the port after the first try: not a lost race but a failure.
  EXPECT_FALSE(harness::launchServer(program, how, server_, problem_));
  EXPECT_NE(problem_.find("gave no banner (exited with status 1)"), std::string::npos) << problem_;
  close(how.stderrTo);
}

}  // namespace
}  // namespace upecho::test
