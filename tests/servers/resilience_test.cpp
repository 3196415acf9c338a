// What a single client or a signal must not do to any server: hold up the
// others by not reading, have a reply garbled by reading it slowly, kill it
// with a reset, or end it by stopping it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "borrowed_listener.h"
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

// The smallest send buffer the kernel grants, a few KiB, for the server's
// connections, and a receive buffer as small for the client's: the rest of a
// reply then goes out a little at a time.
constexpr int kSmallestBuffer = 1;
// The server's segments small too, so that the client's small window always
// takes a whole one: a window narrower than a segment would leave the server
// to probe it on a timer, hundreds of milliseconds at a time.
constexpr int kSmallSegment = 88;

// Connects with the smallest receive buffer, set before the connection is
// made so that the window the client offers is small from the start.
int connectWithSmallReceiveBuffer(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallestBuffer, sizeof kSmallestBuffer) < 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `data` until it stalls, then takes the echo `piece` bytes at a time,
// sending the rest of `data` as the server takes it; returns what came back,
// once all of it has or nothing has for kPatience.
std::string takeEchoInPieces(int fd, const std::string& data, std::size_t piece) {
  std::size_t sent = sendUntilStalled(fd, data, milliseconds(300));
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    if (ready.revents & POLLOUT) {
      ssize_t result = send(fd, data.data() + sent, std::min(piece, data.size() - sent), MSG_NOSIGNAL);
      if (result > 0) sent += static_cast<std::size_t>(result);
    }
    if (!(ready.revents & (POLLIN | POLLERR | POLLHUP))) continue;
    char bytes[4096];
    ssize_t result = recv(fd, bytes, std::min(piece, sizeof bytes), 0);
    if (result <= 0 && !(result < 0 && (errno == EAGAIN || errno == EINTR))) break;
    if (result <= 0) continue;
    received.append(bytes, static_cast<std::size_t>(result));
    deadline = std::chrono::steady_clock::now() + kPatience;
  }
  return received;
}

// Where two texts first differ, for a failure message about long ones.
std::string firstDifference(const std::string& got, const std::string& expected) {
  auto [gotAt, expectedAt] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  const std::size_t offset = static_cast<std::size_t>(gotAt - got.begin());
  if (gotAt == got.end() && expectedAt == expected.end()) return "none";
  return "byte " + std::to_string(offset) + " of " + std::to_string(expected.size()) + ": got " +
         std::to_string(got.size()) + " bytes, \"" + got.substr(offset, 16) + "\" where \"" +
         expected.substr(offset, 16) + "\" was due";
}

// A peer that reads its echo a little at a time while the server's send
// buffer is at its smallest: the rest of a reply the peer could not take at
// once goes out in several sends, each of which must start where the last
// one stopped.
TEST_P(ResilienceTest, SendsTheRestOfAReplyInPiecesToAPeerThatReadsThemSlowly) {
  // Connections the server accepts from now on take the listener's send
  // buffer and segment size.
  const int listener = borrowListener(server().pid(), port());
  ASSERT_GE(listener, 0) << "cannot reach the server's listening socket: " << std::strerror(errno);
  const bool shrunk =
      setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &kSmallestBuffer, sizeof kSmallestBuffer) == 0 &&
      setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &kSmallSegment, sizeof kSmallSegment) == 0;
  close(listener);
  ASSERT_TRUE(shrunk) << std::strerror(errno);

  const int fd = connectWithSmallReceiveBuffer(port());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string data = patternedText(512 * 1024);
  const std::string echo = takeEchoInPieces(fd, data, 300);
  close(fd);
  EXPECT_TRUE(echo == upper(data)) << "first difference at " << firstDifference(echo, upper(data));
  EXPECT_EQ(server().stderrText(), "");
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
