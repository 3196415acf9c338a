// Clients by the thousand: all that echo_poll's table holds and more for
// echo_epoll, and echo_poll's refusal of one more than its table holds.
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace upecho::test {
namespace {

const std::string kTooMany = "too many clients\n";

class ManyClientsTest : public ServerTest {
 protected:
  void SetUp() override {
    // The server inherits the raised limit.
    const rlim_t limit = raiseOwnDescriptorLimit();
    if (limit < static_cast<rlim_t>(GetParam().clientsAtOnce) + 64) {
      GTEST_SKIP() << "the descriptor limit " << limit << " is too low for this test";
    }
    ServerTest::SetUp();
  }

  // Connects `count` more clients and waits until the server has announced
  // all of them. The connections come faster than the server takes them;
  // its listen backlog (the kernel's largest) holds those not yet taken.
  void connectMore(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::size_t before = countOf(server().stdoutText(), "received from ");
    for (std::size_t i = 0; i < count; ++i) {
      clients_.emplace_back(port());
      ASSERT_TRUE(clients_.back().connected()) << "client " << clients_.size();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "connecting is stuck at client " << clients_.size();
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    ASSERT_TRUE(eventually([&] { return countOf(server().stdoutText(), "received from ") == before + count; }, left))
        << countOf(server().stdoutText(), "received from ") - before << " of " << count << " announced";
    const std::string output = server().stdoutText();
    for (std::size_t i = clients_.size() - count; i < clients_.size(); ++i) {
      EXPECT_NE(output.find(peerAnnouncement(clients_[i].port())), std::string::npos) << "client " << i;
    }
  }

  // Every client sends first, then every client reads: all are served at once.
  void expectAllServed() {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      ASSERT_TRUE(sendAll(clients_[i].fd(), "client " + std::to_string(i)));
    }
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      std::string reply = upper("client " + std::to_string(i));
      ASSERT_EQ(receiveExactly(clients_[i].fd(), reply.size()), reply) << "client " << i;
    }
  }

  // One client more than the table holds: announced, then turned away and
  // announced closed, with the descriptor after those of the 1023 held.
  void expectTurnedAway(std::size_t refusalsBefore) {
    Client extra(port());
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(server().waitForStdout(peerAnnouncement(extra.port()) + closeAnnouncement(firstClientFd() + 1023)));
    EXPECT_TRUE(eventually([&] { return countOf(server().stderrText(), kTooMany) == refusalsBefore + 1; }));
    EXPECT_TRUE(waitForEndOfStream(extra.fd()));
  }

  std::vector<Client> clients_;
};

TEST_P(ManyClientsTest, ServesThemAllAtOnce) {
  connectMore(static_cast<std::size_t>(GetParam().clientsAtOnce));
  expectAllServed();
  EXPECT_EQ(server().stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(, ManyClientsTest, testing::ValuesIn(allServers()), caseName<ServerProgram>);

using PollTableTest = ManyClientsTest;

TEST_P(PollTableTest, TurnsAwayThe1024thClientAndServesTheOthers) {
  connectMore(1023);
  expectTurnedAway(0);
  expectAllServed();
  EXPECT_EQ(server().stderrText(), kTooMany);
}

// Slots freed by closed connections are taken again before the table is full.
TEST_P(PollTableTest, ReusesFreedSlots) {
  constexpr int kFreed = 10;
  connectMore(1023);
  for (int i = 0; i < kFreed; ++i) closeAnnounced(clients_[static_cast<std::size_t>(i)]);
  clients_.erase(clients_.begin(), clients_.begin() + kFreed);

  connectMore(kFreed);
  expectAllServed();
  EXPECT_EQ(server().stderrText(), "");
  expectTurnedAway(0);
}

INSTANTIATE_TEST_SUITE_P(, PollTableTest, testing::Values(pollServer()), caseName<ServerProgram>);

}  // namespace
}  // namespace upecho::test
