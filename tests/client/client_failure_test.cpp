// How the client ends when it cannot talk to a server: a refused endpoint, no
// server on the port, a server that hangs up. Also what the client expects of
// a reply, shown with a peer that is not one of our servers.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "client_session.h"
#include "net.h"

namespace upecho::test {
namespace {

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::string expectedErr;
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }

const std::string kBadAddress = "\": expected an IPv4 address such as 127.0.0.1";
const std::string kBadPort = "\": expected a number from 1 to 65535";

// Refused before any socket is made, so no server is needed.
const RefusalCase kRefusals[] = {
    {"HostName", {"localhost", "8000"}, "", "[error] invalid address \"localhost" + kBadAddress},
    {"AddressWithTrailingText", {"127.0.0.1x", "8000"}, "",
     "[error] invalid address \"127.0.0.1x" + kBadAddress},
    {"PortWithTrailingLetters", {"127.0.0.1", "8000x"}, "",
     "[error] invalid port \"8000x" + kBadPort},
    {"PortZero", {"127.0.0.1", "0"}, "", "[error] invalid port \"0" + kBadPort},
    {"PortAboveRange", {"127.0.0.1", "65536"}, "", "[error] invalid port \"65536" + kBadPort},
    {"NegativePort", {"127.0.0.1", "-1"}, "", "[error] invalid port \"-1" + kBadPort},
    {"TypedPortIsAName", {}, "127.0.0.1 http\n",
     kAskForEndpoint + "[error] invalid port \"http" + kBadPort},
    {"InputEndsBeforeThePort", {}, "127.0.0.1",
     kAskForEndpoint + "[error] invalid port \"" + kBadPort},
    {"InputEndsBeforeTheAddress", {"127.0.0.1"}, "",
     kAskForEndpoint + "[error] invalid address \"" + kBadAddress},
};

class ClientEndpointRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ClientEndpointRefusal, NamesTheBadTextAndEndsWithStatusOne) {
  const ClientRun run = runClient(GetParam().args, GetParam().input);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, GetParam().expectedErr);
  EXPECT_EQ(run.status, exitedWith(1)) << describe(run.status);
}

INSTANTIATE_TEST_SUITE_P(, ClientEndpointRefusal, testing::ValuesIn(kRefusals), caseName<RefusalCase>);

TEST(ClientConnect, NoServerOnThePort) {
  const ClientRun run = runClient({"127.0.0.1", std::to_string(freeLoopbackPort())}, "");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "[error] error in connect()");
  EXPECT_EQ(run.status, exitedWith(1)) << describe(run.status);
}

// Answers like our servers, but each reply in two sends with a pause between,
// so the client's first receive gets only the first half.
void upperCaseInTwoParts(int connection, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string reply = upper(receiveExactly(connection, line.size()));
    const std::size_t half = reply.size() / 2;
    if (!sendAll(connection, reply.substr(0, half))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!sendAll(connection, reply.substr(half))) return;
  }
}

TEST(ClientReply, WaitsForAReplyThatComesInParts) {
  const std::vector<std::string> lines = {"hello", "Hi 2U!"};
  ScriptedPeer peer([&lines](int connection) { upperCaseInTwoParts(connection, lines); });
  const ClientRun run = runClient(endpointArgs(peer.port()), "hello\nHi 2U!\n");
  EXPECT_EQ(run.out, banner("127.0.0.1", std::to_string(peer.port())) + exchange("HELLO") +
                         exchange("HI 2U!") + kEndOfInput);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, exitedWith(0)) << describe(run.status);
}

TEST(ClientReply, ServerClosesTheConnectionInsteadOfAnswering) {
  // Reads the line before closing: unread data would turn the close into a reset.
  ScriptedPeer peer([](int connection) { receiveExactly(connection, 5); });
  const ClientRun run = runClient(endpointArgs(peer.port()), "hello\nabc\n");
  EXPECT_EQ(run.out, banner("127.0.0.1", std::to_string(peer.port())) + kPrompt +
                         "sended the message.\n");
  EXPECT_EQ(run.err, "[error] server closed the connection");
  EXPECT_EQ(run.status, exitedWith(1)) << describe(run.status);
}

struct CutReplyCase {
  const char* name;
  bool peerResets;  // instead of closing
  std::string expectedErr;
};

void PrintTo(const CutReplyCase& cut, std::ostream* out) { *out << cut.name; }

const CutReplyCase kCutReplies[] = {
    {"ServerCloses", false, "[error] server closed the connection"},
    {"ServerResets", true, "[error] erro in recv()"},
};

class ClientReplyCutShort : public testing::TestWithParam<CutReplyCase> {};

// The half reply stands on a line of its own, so the error (and the shell
// prompt after it) does not run on after the server's bytes.
TEST_P(ClientReplyCutShort, EndsThePartialReplyLineBeforeTheError) {
  const bool resets = GetParam().peerResets;
  ScriptedPeer peer([resets](int connection) {
    receiveExactly(connection, 4);
    if (!sendAll(connection, "AB")) return;
    // Time for the client to take the two bytes before the connection ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The closing of the connection after this then sends a reset.
    const linger abortive{1, 0};
    if (resets) setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  });
  const ClientRun run = runClient(endpointArgs(peer.port()), "abcd\n");
  EXPECT_EQ(run.out, banner("127.0.0.1", std::to_string(peer.port())) + kPrompt +
                         "sended the message.\nreceived a message from server.--->:AB\n");
  EXPECT_EQ(run.err, GetParam().expectedErr);
  EXPECT_EQ(run.status, exitedWith(1)) << describe(run.status);
}

INSTANTIATE_TEST_SUITE_P(, ClientReplyCutShort, testing::ValuesIn(kCutReplies), caseName<CutReplyCase>);

// Bytes the server sent before it reset the connection are shown even when
// the client learns of the reset only as its line fails to go out.
struct ResetBeforeTheLineCase {
  const char* name;
  std::string waiting;  // what the server sent before its reset
  std::string shown;    // what of it the client prints: at most the line's length
};

void PrintTo(const ResetBeforeTheLineCase& reset, std::ostream* out) { *out << reset.name; }

const ResetBeforeTheLineCase kResetsBeforeTheLine[] = {
    {"PartOfTheReply", "HEL", "HEL"},
    {"TheWholeReply", "HELLO", "HELLO"},
    {"MoreThanTheLine", "HELLO, AND MORE", "HELLO"},
};

bool allSentBytesTaken(int connection) {
  int unacknowledged = -1;
  return ioctl(connection, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

// Whether the system still holds a connection from 127.0.0.1:`from` to
// 127.0.0.1:`to`. A connection that took a reset is closed at once and leaves
// the table.
bool connectionListed(uint16_t from, uint16_t to) {
  char row[32];
  std::snprintf(row, sizeof row, "0100007F:%04X 0100007F:%04X", from, to);
  std::ifstream table("/proc/net/tcp");
  std::stringstream text;
  text << table.rdbuf();
  return text.str().find(row) != std::string::npos;
}

uint16_t remotePort(int connection) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getpeername(connection, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

class ClientSendAfterReset : public testing::TestWithParam<ResetBeforeTheLineCase> {};

TEST_P(ClientSendAfterReset, ShowsTheBytesThatHadArrivedThenTheSendError) {
  const std::string waiting = GetParam().waiting;
  uint16_t clientPort = 0;
  std::optional<ScriptedPeer> peer;
  peer.emplace([&](int connection) {
    clientPort = remotePort(connection);
    if (!sendAll(connection, waiting)) return;
    // The bytes must be in the client's hands before the reset, or the reset
    // throws them away on our side.
    EXPECT_TRUE(eventually([connection] { return allSentBytesTaken(connection); }));
    const linger abortive{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  });
  const uint16_t serverPort = peer->port();
  Process client(clientPath(), endpointArgs(serverPort));
  peer.reset();  // the connection is reset once the peer's thread is done
  ASSERT_NE(clientPort, 0);
  ASSERT_TRUE(eventually([&] { return !connectionListed(clientPort, serverPort); }))
      << "the client's side never saw the reset";
  // Only now the line, so that its send is what meets the reset.
  client.writeStdin("hello\n");
  client.closeStdin();
  const std::optional<ExitStatus> status = client.waitForExit();
  ASSERT_TRUE(status) << "the client did not end; its output so far: " << client.stdoutText();
  EXPECT_EQ(client.stdoutText(), banner("127.0.0.1", std::to_string(serverPort)) + kPrompt +
                                     "received a message from server.--->:" + GetParam().shown +
                                     "\n");
  EXPECT_EQ(client.stderrText(), "[error] error in send()");
  EXPECT_EQ(*status, exitedWith(1)) << describe(*status);
}

INSTANTIATE_TEST_SUITE_P(, ClientSendAfterReset, testing::ValuesIn(kResetsBeforeTheLine),
                         caseName<ResetBeforeTheLineCase>);

}  // namespace
}  // namespace upecho::test
