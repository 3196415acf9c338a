// Both servers when descriptors are short: a low descriptor limit, and
// standard streams that were closed when the server started.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace upecho::test {
namespace {

constexpr rlim_t kFileLimit = 10;
const std::string kTurnedAway = "accept error: Too many open files\n";

class LowDescriptorLimitTest : public ServerTest {
 protected:
  ProcessOptions serverOptions() const override {
    ProcessOptions options;
    options.fileLimit = kFileLimit;
    return options;
  }
};

// At the limit a new connection is taken and closed at once, without the
// server spinning on the listening socket; once a descriptor is free again,
// the next client is served.
TEST_P(LowDescriptorLimitTest, TurnsClientsAwayWithoutSpinningAndServesAgainLater) {
  std::vector<Client> held;
  for (int fd = firstClientFd(); fd < static_cast<int>(kFileLimit); ++fd) {
    held.push_back(connectAnnounced());
    EXPECT_TRUE(echoes(held.back(), "held " + std::to_string(fd)));
  }

  constexpr size_t kTurnedAwayClients = 3;
  constexpr auto kWindow = std::chrono::seconds(2);
  auto windowEnd = std::chrono::steady_clock::now() + kWindow;
  long ticksBefore = server().cpuTicks();
  for (size_t count = 1; count <= kTurnedAwayClients; ++count) {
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

  closeAnnounced(held.front(), firstClientFd());
  Client later = connectAnnounced();
  EXPECT_TRUE(echoes(later, "served again"));
  closeAnnounced(later, firstClientFd());
  EXPECT_EQ(countOf(server().stderrText(), kTurnedAway), kTurnedAwayClients);
}

INSTANTIATE_TEST_SUITE_P(, LowDescriptorLimitTest, testing::ValuesIn(bothServers()), programName);

struct ClosedStream {
  std::string name;
  int fd;
};

void PrintTo(const ClosedStream& value, std::ostream* out) { *out << value.name; }

std::string openedFile(pid_t pid, int fd) {
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[256] = {};
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string("(nothing)") : std::string(target, static_cast<size_t>(length));
}

// With standard output closed there is no banner to wait for: the server is
// ready once it takes connections.
class ClosedStreamTest : public testing::TestWithParam<std::tuple<ServerProgram, ClosedStream>> {
 protected:
  void SetUp() override {
    const auto& [program, stream] = GetParam();
    ProcessOptions options;
    options.closedStreams = {stream.fd};
    // Another test may take the free port first: try a few.
    for (int attempt = 0; attempt < 5 && probe_ < 0; ++attempt) {
      port_ = freeLoopbackPort();
      process_ = std::make_unique<Process>(program.path,
                                           std::vector<std::string>{"127.0.0.1", std::to_string(port_)}, options);
      eventually([&] { return (probe_ = connectLoopback(port_)) >= 0 || !process_->running(); });
    }
    ASSERT_GE(probe_, 0) << "the server takes no connection; standard error: " << process_->stderrText();
  }

  void TearDown() override {
    if (probe_ >= 0) close(probe_);
    if (process_ != nullptr) {
      EXPECT_TRUE(process_->running()) << process_->stderrText();
    }
  }

  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
  int probe_ = -1;  // the first connection, made to learn that the server is up
};

// The closed stream is reopened on /dev/null, so no client socket can take
// its number and receive what the server writes there.
TEST_P(ClosedStreamTest, IsReopenedSoThatNoClientReceivesTheServersOutput) {
  const auto& [program, stream] = GetParam();
  EXPECT_EQ(openedFile(process_->pid(), stream.fd), "/dev/null");

  Client watcher(port_);
  Client talker(port_);
  ASSERT_TRUE(watcher.connected() && talker.connected());
  EXPECT_TRUE(echoes(talker, "talker speaks"));
  EXPECT_EQ(receiveFor(watcher.fd(), milliseconds(200)), "") << "the watcher got what the server wrote";
  EXPECT_TRUE(echoes(watcher, "watcher speaks"));
  EXPECT_EQ(receiveFor(talker.fd(), milliseconds(200)), "") << "the talker got what the server wrote";

  if (stream.fd != 1) {
    // The probe is the first client: it has the usual first client's descriptor.
    close(probe_);
    probe_ = -1;
    EXPECT_TRUE(process_->waitForStdout(closeAnnouncement(program.firstClientFd)));
  }
  if (stream.fd != 2) {
    EXPECT_EQ(process_->stderrText(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(, ClosedStreamTest,
    testing::Combine(testing::ValuesIn(bothServers()), testing::Values(
        ClosedStream{"StandardInput", 0},
        ClosedStream{"StandardOutput", 1},
        ClosedStream{"StandardError", 2})),
    programAndCaseName<ClosedStream>);

}  // namespace
}  // namespace upecho::test
