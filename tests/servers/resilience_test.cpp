// What a single client or a signal must not do to any server: hold up the
// others by not reading, kill it with a reset, or end it by stopping it.
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "bulk_transfer.h"
#include "server_fixture.h"

namespace upecho::test {
namespace {

// More than the buffers of both ends hold: a client that sends and never
// reads stalls long before this, leaving the server holding a reply it cannot
// send. A client stops sending at the stall.
constexpr std::size_t kFloodLimit = 64 * 1024 * 1024;
// No progress for this long counts as stalled.
constexpr milliseconds kStall{300};

using ResilienceTest = ServerTest;

TEST_P(ResilienceTest, ServesOthersWhileAClientDoesNotRead) {
  std::string flood = patternedText(kFloodLimit);
  Client slow = connectAnnounced();
  std::size_t sent = sendUntilStalled(slow.fd(), flood, kStall);
  ASSERT_LT(sent, flood.size()) << "the server took everything without being read from";
  flood.resize(sent);

  {
    Client quick = connectAnnounced();
    EXPECT_TRUE(echoes(quick, "0123456789"));
  }

  Transfer echo = sendAndReceive(slow.fd(), flood, sent);
  EXPECT_EQ(echo.received.size(), flood.size());
  EXPECT_TRUE(echo.received == upper(flood)) << "the slow client's echo is not what it sent";
  closeAnnounced(slow);

  // The copy on standard output is whole too, in chunks of at most 1024 bytes.
  std::string copied;
  for (const std::string& chunk : copiedChunks(server().stdoutText())) {
    if (chunk == "0123456789") continue;
    EXPECT_LE(chunk.size(), 1024u);
    copied += chunk;
  }
  EXPECT_TRUE(copied == upper(flood)) << "the copy of the slow client's echo differs";
  EXPECT_EQ(server().stderrText(), "");
}

// The peer resets while the server still has a reply for it that it cannot send.
TEST_P(ResilienceTest, SurvivesAResetWhileAReplyIsPending) {
  const std::string flood = patternedText(kFloodLimit);
  Client victim = connectAnnounced();
  ASSERT_LT(sendUntilStalled(victim.fd(), flood, kStall), flood.size());
  std::string announcement = closeAnnouncement(serverFdOf(victim));
  victim.reset();
  EXPECT_TRUE(server().waitForStdout(announcement));

  Client next = connectAnnounced();
  EXPECT_TRUE(echoes(next, "still here"));
  EXPECT_EQ(server().stderrText(), "");
}

// Once the client's end of stream has reached the server, a reset makes the
// server's next send fail with EPIPE, which would raise SIGPIPE.
TEST_P(ResilienceTest, SurvivesAResetAfterItsEndOfStream) {
  const std::string flood = patternedText(kFloodLimit);
  // Whether the server still has echo to send when the end of stream gets
  // through depends on timing: a large receive buffer may take it all at
  // once. A try in which it had none is made again.
  bool resetWithEchoLeft = false;
  for (int attempt = 0; attempt < 5 && !resetWithEchoLeft; ++attempt) {
    Client victim = connectAnnounced();
    const std::string announcement = closeAnnouncement(serverFdOf(victim));
    std::size_t closesBefore = countOf(server().stdoutText(), announcement);
    std::size_t sent = sendUntilStalled(victim.fd(), flood, kStall);
    ASSERT_LT(sent, flood.size());
    ASSERT_EQ(shutdown(victim.fd(), SHUT_WR), 0);
    // Just enough of the echo for the rest and the end of stream to get through.
    std::size_t taken = receiveUntil(victim.fd(), [&] { return endOfStreamAcknowledged(victim.fd()); });
    resetWithEchoLeft = endOfStreamAcknowledged(victim.fd()) && taken < sent;
    if (resetWithEchoLeft) {
      victim.reset();
    } else {
      victim.close();
    }
    ASSERT_TRUE(eventually([&] { return countOf(server().stdoutText(), announcement) > closesBefore; }));
  }
  ASSERT_TRUE(resetWithEchoLeft) << "the server never had echo left when the end of stream got through";

  Client next = connectAnnounced();
  EXPECT_TRUE(echoes(next, "still here"));
  EXPECT_EQ(server().stderrText(), "");
}

// Clients that go away, by reset or by closing without reading, at whatever
// point the server has reached in echoing what they sent.
TEST_P(ResilienceTest, SurvivesClientsLeavingInTheMiddleOfAnEcho) {
  constexpr int kClients = 20;
  const std::string burst = patternedText(256 * 1024);
  for (int i = 0; i < kClients; ++i) {
    Client client(port());
    ASSERT_TRUE(client.connected());
    sendUntilStalled(client.fd(), burst, milliseconds(0));
    if (i % 2 == 0) {
      client.reset();
    } else {
      client.close();
    }
  }
  EXPECT_TRUE(eventually([&] { return countOf(server().stdoutText(), "closed connected\n") == kClients; }))
      << countOf(server().stdoutText(), "closed connected\n") << " closes announced";
  Client next = connectAnnounced();
  EXPECT_TRUE(echoes(next, "after the resets"));
}

bool stopped(Process& process) { return process.state() == 'T'; }

// Each continue may interrupt the server's wait; it must go back to waiting.
TEST_P(ResilienceTest, ServesOnAfterBeingStoppedAndContinued) {
  Client client = connectAnnounced();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    server().sendSignal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return stopped(server()); }));
    const std::string request = "sent while stopped " + std::to_string(round);
    ASSERT_TRUE(sendAll(client.fd(), request));
    EXPECT_EQ(receiveFor(client.fd(), milliseconds(100)), "");

    server().sendSignal(SIGCONT);
    ASSERT_TRUE(eventually([&] { return !stopped(server()); }));
    EXPECT_EQ(receiveExactly(client.fd(), request.size()), upper(request));
  }
  Client other = connectAnnounced();
  EXPECT_TRUE(echoes(other, "after the stops"));
  EXPECT_EQ(server().stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(, ResilienceTest, testing::ValuesIn(allServers()), caseName<ServerProgram>);

}  // namespace
}  // namespace upecho::test
