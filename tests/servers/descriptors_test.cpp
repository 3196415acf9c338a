// The servers when descriptors are short: a low descriptor limit, and
// standard streams that were closed when the server started.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "proc_watch.h"
#include "server_fixture.h"

namespace upecho::test {
namespace {

constexpr rlim_t kFileLimit = 10;
const std::string kTurnedAway = "accept error: Too many open files\n";

struct Limit {
  std::string name;
  ProcessOptions process;
};

void PrintTo(const Limit& value, std::ostream* out) { *out << value.name; }

Limit tenDescriptors() {
  Limit limit{"TenDescriptors", {}};
  limit.process.fileLimit = kFileLimit;
  return limit;
}

// "accept error: Too many open files (2 more in the last 2 seconds)", say.
const std::string kMoreTurnedAway =
    "accept error: Too many open files \\(([0-9]+) more in the last (second|[0-9]+ seconds)\\)\n";

// The refusals counted in `lines`, each of them a count line; -1 if any is not.
long countedRefusals(const std::string& lines) {
  const std::regex countLine(kMoreTurnedAway);
  long total = 0;
  std::size_t at = 0;
  for (std::smatch line; at < lines.size(); at += static_cast<std::size_t>(line.length(0))) {
    if (!std::regex_search(lines.begin() + static_cast<long>(at), lines.end(), line, countLine,
                           std::regex_constants::match_continuous)) {
      return -1;
    }
    total += std::stol(line[1].str());
  }
  return total;
}

// Standard error into a pipe of the test's that the test does not read until
// it has seen the server through; it reads then what the pipe holds.
class UnreadErrors {
 public:
  UnreadErrors() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    // The server's end blocks, as a pipe's does; the test's does not.
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
  }
  ~UnreadErrors() {
    if (readEnd_ >= 0) close(readEnd_);
    if (writeEnd_ >= 0) close(writeEnd_);
  }
  UnreadErrors(const UnreadErrors&) = delete;
  UnreadErrors& operator=(const UnreadErrors&) = delete;
  int writeEnd() const { return writeEnd_; }
  std::string held() const {
    std::string text;
    char bytes[4096];
    ssize_t length = 0;
    while ((length = read(readEnd_, bytes, sizeof bytes)) > 0) text.append(bytes, static_cast<std::size_t>(length));
    return text;
  }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

class LowDescriptorLimitTest : public ServerTestOf<std::tuple<ServerProgram, Limit>> {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.process = std::get<1>(GetParam()).process;
    if (unreadErrorsWanted()) options.process.stderrTo = errors_.writeEnd();
    startServerFor(program(), options);
  }
  // The flood's test alone sends standard error into the pipe.
  static bool unreadErrorsWanted() {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    return name.rfind("ServesOnThroughAConnectFlood", 0) == 0;
  }
  std::string unreadErrors() const { return errors_.held(); }

  // The first refusal said, then a line at most a second with the count.
  static void expectOnlyCountedRefusals(const std::string& errors) {
    ASSERT_EQ(errors.substr(0, kTurnedAway.size()), kTurnedAway) << errors.substr(0, 200);
    EXPECT_GE(countedRefusals(errors.substr(kTurnedAway.size())), 0) << errors.substr(0, 400);
    EXPECT_LT(countOf(errors, "\n"), 60u) << "more lines than seconds the flood lasted";
  }

 private:
  UnreadErrors errors_;
};

// At the limit a new connection is taken and closed at once, without the
// server spinning on the listening socket; once a descriptor is free again,
// the next client is served.
TEST_P(LowDescriptorLimitTest, TurnsClientsAwayWithoutSpinningAndServesAgainLater) {
  // Every descriptor the server has left, whatever it opened at start-up.
  const int open = server().openDescriptors();
  ASSERT_GT(open, 0) << "cannot read the server's descriptors from /proc";
  std::vector<Client> held;
  for (int fd = open; fd < static_cast<int>(kFileLimit); ++fd) {
    held.push_back(connectAnnounced());
    EXPECT_TRUE(echoes(held.back(), "held " + std::to_string(fd)));
  }
  ASSERT_FALSE(held.empty()) << "the server has no descriptor left for a client at start";

  constexpr std::size_t kTurnedAwayClients = 3;
  constexpr auto kWindow = std::chrono::seconds(2);
  auto windowEnd = std::chrono::steady_clock::now() + kWindow;
  long ticksBefore = server().cpuTicks();
  for (std::size_t count = 1; count <= kTurnedAwayClients; ++count) {
    Client turnedAway(port());
    ASSERT_TRUE(turnedAway.connected());
    ASSERT_TRUE(waitForEndOfStream(turnedAway.fd())) << "the connection was neither served nor closed";
  }
  std::this_thread::sleep_until(windowEnd);
  // A spinning server would burn the whole window; this bound is generous.
  EXPECT_LE(server().cpuTicks() - ticksBefore, 50);

  for (const Client& client : held) EXPECT_TRUE(echoes(client, "still held"));

  const int freedFd = serverFdOf(held.front());
  closeAnnounced(held.front(), freedFd);
  Client later = connectAnnounced();
  EXPECT_EQ(serverFdOf(later), freedFd) << "the later client did not get the freed descriptor";
  EXPECT_TRUE(echoes(later, "served again"));
  closeAnnounced(later, freedFd);
  // The first refusal is said at once, the ones after it counted while the
  // cause lasts, at most a line a second; a connection taken again says the
  // rest. On a busy machine the three may span more than one second.
  const std::string errors = server().stderrText();
  ASSERT_EQ(errors.substr(0, kTurnedAway.size()), kTurnedAway) << errors;
  const std::string countLines = errors.substr(kTurnedAway.size());
  ASSERT_FALSE(countLines.empty()) << errors;
  const long counted = countedRefusals(countLines);
  if (program().refusesAClientMoreThanOnce) {
    EXPECT_GE(counted, 2) << errors;
  } else {
    EXPECT_EQ(counted, 2) << errors;
  }
}

// Standard error a pipe that nobody reads, and a flood of connections at the
// descriptor limit: were every refusal written, the pipe would fill and the
// server would wait on it for ever.
TEST_P(LowDescriptorLimitTest, ServesOnThroughAConnectFloodWhileNobodyReadsItsErrors) {
  Client held = connectAnnounced();
  const int open = server().openDescriptors();
  ASSERT_GT(open, 0) << "cannot read the server's descriptors from /proc";
  std::vector<Client> filling;
  for (int fd = open; fd < static_cast<int>(kFileLimit); ++fd) filling.push_back(connectAnnounced());

  // More refusals than the pipe's 64 KiB would hold, one line each.
  constexpr int kFlood = 4000;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < kFlood / 4; ++i) {
      Client turnedAway(port());
      ASSERT_TRUE(turnedAway.connected()) << "connection " << i << " of round " << round;
    }
    ASSERT_TRUE(echoes(held, "round " + std::to_string(round) + " of the flood"));
  }
  EXPECT_TRUE(echoes(held, "after the flood"));
  expectOnlyCountedRefusals(unreadErrors());
}

INSTANTIATE_TEST_SUITE_P(, LowDescriptorLimitTest,
    testing::Combine(testing::ValuesIn(allServers()), testing::Values(tenDescriptors())),
    caseName<ProgramAnd<Limit>>);

struct ClosedStream {
  std::string name;
  int fd;
  ProcessOptions process;
};

ClosedStream closedStream(const std::string& name, int fd) {
  ClosedStream stream{name, fd, {}};
  stream.process.closedStreams = {fd};
  return stream;
}

void PrintTo(const ClosedStream& value, std::ostream* out) { *out << value.name; }

// With standard output closed there is no banner to wait for: startServer
// takes the server as ready once it holds a connection.
using ClosedStreamTest = ServerTestOf<std::tuple<ServerProgram, ClosedStream>>;

// The closed stream is reopened on /dev/null, so no client socket can take
// its number and receive what the server writes there.
TEST_P(ClosedStreamTest, IsReopenedSoThatNoClientReceivesTheServersOutput) {
  const ClosedStream& stream = std::get<1>(GetParam());
  EXPECT_EQ(harness::descriptorTarget(server().pid(), stream.fd), "/dev/null");

  Client watcher(port());
  Client talker(port());
  ASSERT_TRUE(watcher.connected() && talker.connected());
  EXPECT_TRUE(echoes(talker, "talker speaks"));
  EXPECT_EQ(receiveFor(watcher.fd(), milliseconds(200)), "") << "the watcher got what the server wrote";
  EXPECT_TRUE(echoes(watcher, "watcher speaks"));
  EXPECT_EQ(receiveFor(talker.fd(), milliseconds(200)), "") << "the talker got what the server wrote";

  if (stream.fd != 1) {
    // Standard output works as usual: the close names the watcher's descriptor, above the standard streams.
    const int watcherFd = serverFdOf(watcher);
    EXPECT_GT(watcherFd, 2);
    watcher.close();
    EXPECT_TRUE(server().waitForStdout(closeAnnouncement(watcherFd)));
  }
  if (stream.fd != 2) {
    EXPECT_EQ(server().stderrText(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(, ClosedStreamTest,
    testing::Combine(testing::ValuesIn(allServers()), testing::Values(
        closedStream("StandardInput", 0),
        closedStream("StandardOutput", 1),
        closedStream("StandardError", 2))),
    caseName<ProgramAnd<ClosedStream>>);

}  // namespace
}  // namespace upecho::test
