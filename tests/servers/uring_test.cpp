// What only echo_uring has to get right, in each of its modes: a failed send
// whose linked receive the kernel still holds, and receive buffers shared by
// all connections running out. Its refusals to start are in startup_test.cpp.
#include <signal.h>

#include <string>
#include <vector>

#include "bulk_transfer.h"
#include "server_fixture.h"

namespace upecho::test {
namespace {

using UringTest = ServerTest;

// Each victim's reply fails to go out because the victim has reset; the
// server must close it and keep no descriptor for it, although the receive
// linked behind the failed send completes only as cancelled.
TEST_P(UringTest, FailedSendsLeaveNoDescriptorBehind) {
  Client probe = connectAnnounced();
  const int descriptorsWithOneClient = server().openDescriptors();
  constexpr int kVictims = 50;
  for (int round = 0; round < kVictims; ++round) {
    Client victim = connectAnnounced();
    const std::string announcement = closeAnnouncement(serverFdOf(victim));
    // The reset reaches the server with the request, before it replies.
    ASSERT_TRUE(sendAll(victim.fd(), "doomed request"));
    victim.reset();
    ASSERT_TRUE(server().waitForStdout(announcement));
  }
  EXPECT_TRUE(echoes(probe, "still served"));
  EXPECT_TRUE(eventually([&] { return server().openDescriptors() == descriptorsWithOneClient; }))
      << server().openDescriptors() << " descriptors open, " << descriptorsWithOneClient << " before";
  EXPECT_EQ(server().stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(, UringTest, testing::ValuesIn(uringServers()), caseName<ServerProgram>);

// Builds of echo_uring with eight receive buffers, in each mode.
const ServerProgram kFewBuffers[] = {
    {"echo_uring_few_buffers", UPECHO_ECHO_URING_FEW_BUFFERS_PATH},
    {"echo_uring_few_buffers_coop", UPECHO_ECHO_URING_FEW_BUFFERS_COOP_PATH},
    {"echo_uring_few_buffers_plain", UPECHO_ECHO_URING_FEW_BUFFERS_PLAIN_PATH},
};

using UringBuffersTest = testing::TestWithParam<ServerProgram>;

// More clients send while the server is stopped than it has buffers, so that
// when it goes on, its receives find the buffers all in use: every byte
// still comes back, in order, to its own client.
TEST_P(UringBuffersTest, ServesEveryByteWhenTheReceiveBuffersRunOut) {
  const Server server = startServer(GetParam().path);
  ASSERT_TRUE(server.process);
  constexpr int kClients = 200;
  constexpr int kRounds = 3;
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(server.port);
    ASSERT_TRUE(clients.back().connected()) << "client " << i;
  }
  for (int round = 0; round < kRounds; ++round) {
    server.process->sendSignal(SIGSTOP);
    std::vector<std::string> sent;
    for (int i = 0; i < kClients; ++i) {
      // Its own bytes for every client and round, so a reply sent to the
      // wrong client or in the wrong order shows.
      sent.push_back("client " + std::to_string(i) + " round " + std::to_string(round) + ": " +
                     patternedText(4000));
      ASSERT_TRUE(sendAll(clients[i].fd(), sent.back()));
    }
    server.process->sendSignal(SIGCONT);
    for (int i = 0; i < kClients; ++i) {
      ASSERT_EQ(receiveExactly(clients[i].fd(), sent[i].size()), upper(sent[i])) << "client " << i;
    }
  }
  EXPECT_TRUE(server.process->running());
  EXPECT_EQ(server.process->stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(, UringBuffersTest, testing::ValuesIn(kFewBuffers), caseName<ServerProgram>);

}  // namespace
}  // namespace upecho::test
