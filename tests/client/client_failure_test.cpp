// How the client ends when it cannot talk to a server: a refused endpoint, no
// server on the port, a server that hangs up. Also what the client expects of
// a reply, shown with a peer that is not one of our servers.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace upecho::test
