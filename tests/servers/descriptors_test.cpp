// The servers when descriptors are short: a low descriptor limit, and
// standard streams that were closed when the server started.
#include <unistd.h>

#include <chrono>
#include <ostream>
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

using LowDescriptorLimitTest = ServerTestOf<std::tuple<ServerProgram, Limit>>;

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
    ASSERT_TRUE(eventually([&] { return countOf(server().stderrText(), kTurnedAway) >= count; }));
  }
  std::this_thread::sleep_until(windowEnd);
  // A spinning server would burn the whole window; this bound is generous.
  EXPECT_LE(server().cpuTicks() - ticksBefore, 50);

  // Counted rather than compared: a server that failed here may have written it a million times.
  EXPECT_EQ(countOf(server().stderrText(), kTurnedAway), kTurnedAwayClients);
  EXPECT_EQ(server().stderrText().size(), kTurnedAwayClients * kTurnedAway.size()) << "more than the refusals";
  for (const Client& client : held) EXPECT_TRUE(echoes(client, "still held"));

  const int freedFd = serverFdOf(held.front());
  closeAnnounced(held.front(), freedFd);
  Client later = connectAnnounced();
  EXPECT_EQ(serverFdOf(later), freedFd) << "the later client did not get the freed descriptor";
  EXPECT_TRUE(echoes(later, "served again"));
  closeAnnounced(later, freedFd);
  EXPECT_EQ(countOf(server().stderrText(), kTurnedAway), kTurnedAwayClients);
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
