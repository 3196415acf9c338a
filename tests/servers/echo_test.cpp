// The echo itself, its copy on standard output and the announcements, on every server.
#include <signal.h>
#include <sys/socket.h>

#include <ostream>
#include <string>
#include <vector>

#include "bulk_transfer.h"
#include "server_fixture.h"

namespace upecho::test {
namespace {

struct EchoCase {
  std::string name;
  std::string request;
  std::string reply;
};

void PrintTo(const EchoCase& value, std::ostream* out) { *out << value.name; }

std::string allByteValues() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes;
}

// Only a to z change: spelt out here rather than computed the way the servers do.
std::string allByteValuesUpperCased() {
  std::string bytes = allByteValues();
  for (int value = 'a'; value <= 'z'; ++value) {
    bytes[static_cast<std::size_t>(value)] = static_cast<char>(value - 'a' + 'A');
  }
  return bytes;
}

using EchoCaseTest = ServerTestOf<std::tuple<ServerProgram, EchoCase>>;

// The reply comes back byte for byte, and standard output holds exactly the
// banner, the announcement, the copy and its newline, and the close.
TEST_P(EchoCaseTest, RepliesAndCopiesTheRequest) {
  const EchoCase& echo = std::get<1>(GetParam());
  Client client = connectAnnounced();
  uint16_t clientPort = client.port();
  const int serverFd = serverFdOf(client);
  ASSERT_TRUE(sendAll(client.fd(), echo.request));
  EXPECT_EQ(receiveExactly(client.fd(), echo.reply.size()), echo.reply);
  closeAnnounced(client, serverFd);

  EXPECT_EQ(server().stdoutText(), kBanner + peerAnnouncement(clientPort) + echo.reply + "\n" +
                                       closeAnnouncement(serverFd));
  EXPECT_EQ(server().stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(, EchoCaseTest,
    testing::Combine(testing::ValuesIn(allServers()), testing::Values(
        EchoCase{"PlainAscii", "hello", "HELLO"},
        EchoCase{"DigitsBlanksPunctuation", "Hi 2U!", "HI 2U!"},
        EchoCase{"Utf8", "h\xc3\xa9llo", "H\xc3\xa9LLO"},
        EchoCase{"ZeroBytes", std::string("a\0b\0\0c", 6), std::string("A\0B\0\0C", 6)},
        EchoCase{"AllByteValues", allByteValues(), allByteValuesUpperCased()})),
    caseName<ProgramAnd<EchoCase>>);

using EchoTest = ServerTest;

// Sent at once, a long message is read at most 4 KiB at a time, and the
// copy of each read breaks lines every 1024 bytes.
TEST_P(EchoTest, CopiesALongMessageInChunksOfAtMost1024Bytes) {
  const std::string message = patternedText(5000);
  Client client = connectAnnounced();
  const int serverFd = serverFdOf(client);
  ASSERT_TRUE(sendAll(client.fd(), message));
  EXPECT_EQ(receiveExactly(client.fd(), message.size()), upper(message));
  closeAnnounced(client, serverFd);

  std::vector<std::string> chunks = copiedChunks(server().stdoutText());
  EXPECT_GE(chunks.size(), 5u);
  std::string copied;
  for (const std::string& chunk : chunks) {
    EXPECT_GE(chunk.size(), 1u);
    EXPECT_LE(chunk.size(), 1024u);
    copied += chunk;
  }
  EXPECT_EQ(copied, upper(message));
  const std::string output = server().stdoutText();
  EXPECT_EQ(output.rfind(closeAnnouncement(serverFd)), output.size() - closeAnnouncement(serverFd).size())
      << "the copies are not all written before the close is announced";
}

// Each close names the descriptor the server held the connection with (from
// /proc), clients get the lowest free descriptor, and one freed by a close is
// the next one a client gets.
TEST_P(EchoTest, AnnouncesEachPeerAndEachClosedDescriptor) {
  Client first = connectAnnounced();
  Client second = connectAnnounced();
  const int firstFd = serverFdOf(first);
  const int secondFd = serverFdOf(second);
  EXPECT_EQ(firstFd, firstClientFd());
  EXPECT_GT(secondFd, firstFd);
  closeAnnounced(first, firstFd);
  Client third = connectAnnounced();
  EXPECT_EQ(serverFdOf(third), firstFd) << "the freed descriptor was not the next one taken";
  closeAnnounced(second, secondFd);
  closeAnnounced(third, firstFd);

  EXPECT_EQ(server().stdoutText(),
            kBanner + peerAnnouncement(first.port()) + peerAnnouncement(second.port()) +
                closeAnnouncement(firstFd) + peerAnnouncement(third.port()) + closeAnnouncement(secondFd) +
                closeAnnouncement(firstFd));
}

// The copies gathered in a turn are written before anything that turn
// announces: a client's echo and another's close, served in one turn while
// the server was stopped, come out in the order they were served.
TEST_P(EchoTest, WritesATurnsCopiesBeforeItsCloseAnnouncement) {
  Client talker = connectAnnounced();
  Client leaver = connectAnnounced();
  const int leaverFd = serverFdOf(leaver);
  server().sendSignal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return server().state() == 'T'; }));
  ASSERT_TRUE(sendAll(talker.fd(), "said before the close"));
  leaver.close();
  server().sendSignal(SIGCONT);
  EXPECT_EQ(receiveExactly(talker.fd(), 21), "SAID BEFORE THE CLOSE");
  ASSERT_TRUE(server().waitForStdout(closeAnnouncement(leaverFd)));
  const std::string announced = kBanner + peerAnnouncement(talker.port()) + peerAnnouncement(leaver.port());
  if (program().ordersLinesAcrossConnections) {
    EXPECT_EQ(server().stdoutText(), announced + "SAID BEFORE THE CLOSE\n" + closeAnnouncement(leaverFd));
  } else {
    ASSERT_TRUE(server().waitForStdout("SAID BEFORE THE CLOSE\n"));
    const std::string output = server().stdoutText();
    EXPECT_TRUE(output == announced + "SAID BEFORE THE CLOSE\n" + closeAnnouncement(leaverFd) ||
                output == announced + closeAnnouncement(leaverFd) + "SAID BEFORE THE CLOSE\n")
        << output;
  }
}

// Peers that reset before the server takes them are announced with their
// own address and port all the same, then closed.
TEST_P(EchoTest, AnnouncesPeersThatResetBeforeBeingTaken) {
  server().sendSignal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return server().state() == 'T'; }));
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    Client client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(sendAll(client.fd(), "gone before taken"));
    ports.push_back(client.port());
    client.reset();
  }
  server().sendSignal(SIGCONT);
  EXPECT_TRUE(eventually([&] { return countOf(server().stdoutText(), "closed connected\n") == ports.size(); }))
      << server().stdoutText();
  for (uint16_t peerPort : ports) {
    EXPECT_EQ(countOf(server().stdoutText(), peerAnnouncement(peerPort)), 1u) << server().stdoutText();
  }
  Client next = connectAnnounced();
  EXPECT_TRUE(echoes(next, "after the resets"));
}

// Interleaved requests from many clients: each gets only its own replies, in order.
TEST_P(EchoTest, KeepsTheRepliesOfInterleavedClientsApart) {
  constexpr int kClients = 50;
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(port());
    ASSERT_TRUE(clients.back().connected());
  }
  std::vector<std::string> sent(kClients);
  for (const std::string part : {"first part of ", "second part of ", "the end of "}) {
    for (int i = 0; i < kClients; ++i) {
      std::string piece = part + std::string("client ") + std::to_string(i) + "; ";
      ASSERT_TRUE(sendAll(clients[static_cast<std::size_t>(i)].fd(), piece));
      sent[static_cast<std::size_t>(i)] += piece;
    }
  }
  for (int i = 0; i < kClients; ++i) {
    const Client& client = clients[static_cast<std::size_t>(i)];
    EXPECT_EQ(receiveExactly(client.fd(), sent[static_cast<std::size_t>(i)].size()),
              upper(sent[static_cast<std::size_t>(i)]));
    // Nothing else was waiting in between: the next reply is this one's.
    EXPECT_TRUE(echoes(client, "last word"));
  }
}

// After a half close the client still gets everything back, then end of stream.
TEST_P(EchoTest, EchoesAllToAClientThatHasStoppedSending) {
  const std::string message = patternedText(100 * 1024, true);
  Client client = connectAnnounced();
  const int serverFd = serverFdOf(client);
  Transfer transfer = sendAndReceive(client.fd(), message, 0, true);
  EXPECT_EQ(transfer.received.size(), message.size());
  EXPECT_TRUE(transfer.received == upper(message)) << "the echo differs from the message";
  EXPECT_TRUE(transfer.endOfStream);
  EXPECT_TRUE(server().waitForStdout(closeAnnouncement(serverFd)));
}

INSTANTIATE_TEST_SUITE_P(, EchoTest, testing::ValuesIn(allServers()), caseName<ServerProgram>);

}  // namespace
}  // namespace upecho::test
