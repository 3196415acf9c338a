// The client's standard streams as a shell may hand them over: closed, or
// leading somewhere that takes nothing. Its socket must never stand in for a
// missing stream, and output that is lost must not pass for a good session.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks.h"
#include "client_session.h"
#include "net.h"

namespace upecho::test {
namespace {

struct ClosedStreamCase {
  const char* name;
  int closedStream;
  std::string input;
  // Lines the peer reads and, if `peerAnswers`, answers upper-cased; without
  // answers it ends its side after them. Then it records what else arrives.
  std::vector<std::string> lines;
  bool peerAnswers;
  std::string expectedOut;  // after the banner; empty with standard output closed
  std::string expectedErr;
  ExitStatus expectedStatus;
  std::string expectedAtPeer;  // every byte the client sent
};

void PrintTo(const ClosedStreamCase& closed, std::ostream* out) { *out << closed.name; }

const ClosedStreamCase kClosedStreams[] = {
    // Read from its own socket, the client would wait for the peer forever.
    {"InputClosedIsAnEmptyInput", 0, "", {}, true, kEndOfInput, "", exitedWith(0), ""},
    // Written to its own socket, the dialogue would reach the peer as messages.
    {"OutputClosedSendsOnlyTheLines", 1, "hello\nworld\n", {"hello", "world"}, true, "", "",
     exitedWith(0), "helloworld"},
    // Written to its own socket, the error would reach the peer.
    {"ErrorClosedKeepsTheErrorFromThePeer", 2, "hello\n", {"hello"}, false,
     kPrompt + "sended the message.\n", "", exitedWith(1), "hello"},
};

void answerThenRecord(int connection, const ClosedStreamCase& closed, std::string& atPeer) {
  for (const std::string& line : closed.lines) {
    const std::string received = receiveExactly(connection, line.size());
    atPeer += received;
    if (closed.peerAnswers && !sendAll(connection, upper(received))) return;
  }
  if (!closed.peerAnswers) shutdown(connection, SHUT_WR);
  atPeer += receiveUntilEnd(connection);
}

class ClientWithAClosedStream : public testing::TestWithParam<ClosedStreamCase> {};

TEST_P(ClientWithAClosedStream, NeverUsesItsSocketInItsPlace) {
  const ClosedStreamCase& closed = GetParam();
  std::string atPeer;
  ClientRun run;
  std::string port;
  {
    ScriptedPeer peer([&](int connection) { answerThenRecord(connection, closed, atPeer); });
    port = std::to_string(peer.port());
    ProcessOptions options;
    options.closedStreams = {closed.closedStream};
    run = runClient(endpointArgs(peer.port()), closed.input, options);
  }  // the peer has recorded everything
  const std::string expectedOut =
      closed.closedStream == 1 ? "" : banner("127.0.0.1", port) + closed.expectedOut;
  EXPECT_EQ(run.out, expectedOut);
  EXPECT_EQ(run.err, closed.expectedErr);
  EXPECT_EQ(run.status, closed.expectedStatus) << describe(run.status);
  EXPECT_EQ(atPeer, closed.expectedAtPeer);
}

INSTANTIATE_TEST_SUITE_P(, ClientWithAClosedStream, testing::ValuesIn(kClosedStreams), caseName<ClosedStreamCase>);

// The shell sends standard output to a device that refuses every write, the
// way a full disk would.
TEST(ClientOutputLost, ToAFullDeviceEndsWithAnErrorAndStatusOne) {
  const Server server = startServer(echoEpollPath());
  ASSERT_NE(server.process, nullptr);
  Process client("/bin/sh",
                 {"-c", "exec \"$0\" \"$@\" >/dev/full", clientPath(), "127.0.0.1",
                  std::to_string(server.port)});
  client.writeStdin("hello\nworld\n");
  client.closeStdin();
  const std::optional<ExitStatus> status = client.waitForExit();
  ASSERT_TRUE(status) << client.stderrText();
  EXPECT_EQ(*status, exitedWith(1)) << describe(*status);
  EXPECT_EQ(client.stderrText(), "[error] error in writing the output");
}

// Like any filter whose reader has had enough (`client ... | head -n 3`):
// ended by the signal, which no shell takes for success, with no message.
TEST(ClientOutputLost, ToAPipeNobodyReadsEndsBySigpipe) {
  const Server server = startServer(echoEpollPath());
  ASSERT_NE(server.process, nullptr);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  ProcessOptions options;
  options.stdoutTo = ends[1];
  Process client(clientPath(), endpointArgs(server.port), options);
  close(ends[1]);
  client.writeStdin("hello\n");
  client.closeStdin();
  const std::optional<ExitStatus> status = client.waitForExit();
  ASSERT_TRUE(status) << client.stderrText();
  EXPECT_EQ(*status, killedBy(SIGPIPE)) << describe(*status);
  EXPECT_EQ(client.stderrText(), "");
}

}  // namespace
}  // namespace upecho::test
