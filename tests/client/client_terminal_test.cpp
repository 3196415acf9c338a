// The client at a terminal, as a person uses it: every prompt must be on the
// screen before the client waits for the answer, and Ctrl-D ends it cleanly.
// A peer's reply must not drive that terminal, not even with bytes that are
// not UTF-8, yet a file or pipe gets it as sent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "checks.h"
#include "client_session.h"
#include "net.h"

namespace upecho::test {
namespace {

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The terminal shows our newlines as CR LF.
std::string withoutCarriageReturns(std::string text) {
  std::string plain;
  for (char byte : text) {
    if (byte != '\r') plain += byte;
  }
  return plain;
}

// A person types only once the prompt is there; a prompt left in the output
// buffer while the client waits would leave this waiting in vain.
bool waitForPrompts(const Process& client, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (countOf(client.stdoutText(), kPrompt) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ClientAtATerminal, ShowsEachPromptBeforeWaitingAndEndsOnCtrlD) {
  const Server server = startServer(echoEpollPath());
  ASSERT_NE(server.process, nullptr);
  const std::string port = std::to_string(server.port);
  ProcessOptions onTerminal;
  onTerminal.onTerminal = true;
  Process client(clientPath(), {}, onTerminal);

  ASSERT_TRUE(client.waitForStdout(kAskForEndpoint)) << client.stdoutText();
  client.writeStdin("127.0.0.1 " + port + "\n");
  ASSERT_TRUE(waitForPrompts(client, 1)) << client.stdoutText();
  client.writeStdin("hello\n");
  ASSERT_TRUE(waitForPrompts(client, 2)) << client.stdoutText();
  client.writeStdin("Hi 2U!\n");
  ASSERT_TRUE(waitForPrompts(client, 3)) << client.stdoutText();
  client.writeStdin("\x04");  // Ctrl-D at the start of a line: end of input

  const std::optional<ExitStatus> status = client.waitForExit();
  ASSERT_TRUE(status) << client.stdoutText();
  EXPECT_EQ(*status, exitedWith(0)) << describe(*status);
  // What the person sees: the terminal echoes the typed lines, Ctrl-D leaves no trace.
  EXPECT_EQ(withoutCarriageReturns(client.stdoutText()),
            kAskForEndpoint + "127.0.0.1 " + port + "\n" + banner("127.0.0.1", port) + kPrompt +
                "hello\n" + "sended the message.\nreceived a message from server.--->:HELLO\n" +
                kPrompt + "Hi 2U!\n" +
                "sended the message.\nreceived a message from server.--->:HI 2U!\n" +
                kEndOfInput);
}

struct ReplyCase {
  const char* name;
  std::string reply;  // what the peer answers, to a line of as many bytes
  std::string shownOnTerminal;
  std::size_t splitAt = 0;  // if not 0, the peer sends the reply in two parts, split here
};

void PrintTo(const ReplyCase& reply, std::ostream* out) { *out << reply.name; }

const ReplyCase kReplies[] = {
    {"WindowTitle", "\x1b]0;TITLE\x07", "\\x1b]0;TITLE\\x07"},
    {"ClearScreenWithTheC1Introducer", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
    {"C1IntroducerSplitBetweenTwoSends", "\xc2\x9b" "2J", "\\xc2\\x9b2J", 1},
    {"BackspaceDeleteAndCarriageReturn", "AB\x08\x7f\rC", "AB\\x08\\x7f\\x0d" "C"},
    {"TabAndUtf8StayAsTheyAre", "A\t\xc3\x89 \xc2\xa9 \xe2\x82\xac", "A\t\xc3\x89 \xc2\xa9 \xe2\x82\xac"},
    {"LoneC1Introducer", "\x9b" "2J", "\\x9b2J"},
    {"Latin1Text", "CAF\xc9", "CAF\\xc9"},
    {"OverlongSurrogateAndBeyondTheLastCodePoint", "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
     "\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
    {"SequenceCutShortAtTheEndOfTheReply", "OK\xe2\x82", "OK\\xe2\\x82"},
    {"FourByteSequenceSplitBetweenTwoSends", "A\xf0\x9f\x98\x80", "A\xf0\x9f\x98\x80", 3},
    {"SequenceCutShortInTheSecondSend", "\xe2\x82" "A", "\\xe2\\x82A", 1},
};

// Answers the one line with the chosen bytes, then waits for the client to go.
void answerWith(int connection, const ReplyCase& reply) {
  receiveExactly(connection, reply.reply.size());
  const std::size_t split = reply.splitAt;
  if (split > 0) {
    if (!sendAll(connection, reply.reply.substr(0, split))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (!sendAll(connection, reply.reply.substr(split))) return;
  receiveUntilEnd(connection);
}

class ClientReplyBytes : public testing::TestWithParam<ReplyCase> {};

TEST_P(ClientReplyBytes, ShowControlsAndBrokenUtf8AsEscapesOnATerminal) {
  const ReplyCase& reply = GetParam();
  ScriptedPeer peer([&reply](int connection) { answerWith(connection, reply); });
  const std::string port = std::to_string(peer.port());
  const std::string line(reply.reply.size(), 'x');
  ProcessOptions onTerminal;
  onTerminal.onTerminal = true;
  Process client(clientPath(), endpointArgs(peer.port()), onTerminal);

  client.writeStdin(line + "\n");
  ASSERT_TRUE(waitForPrompts(client, 2)) << client.stdoutText();
  client.writeStdin("\x04");
  const std::optional<ExitStatus> status = client.waitForExit();
  ASSERT_TRUE(status) << client.stdoutText();
  EXPECT_EQ(*status, exitedWith(0)) << describe(*status);
  EXPECT_EQ(withoutCarriageReturns(client.stdoutText()),
            line + "\n" + banner("127.0.0.1", port) + exchange(reply.shownOnTerminal) + kEndOfInput);
}

TEST_P(ClientReplyBytes, StayAsTheyCameInAPipe) {
  const ReplyCase& reply = GetParam();
  ScriptedPeer peer([&reply](int connection) { answerWith(connection, reply); });
  const ClientRun run =
      runClient(endpointArgs(peer.port()), std::string(reply.reply.size(), 'x') + "\n");
  EXPECT_EQ(run.out,
            banner("127.0.0.1", std::to_string(peer.port())) + exchange(reply.reply) + kEndOfInput);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, exitedWith(0)) << describe(run.status);
}

INSTANTIATE_TEST_SUITE_P(, ClientReplyBytes, testing::ValuesIn(kReplies), caseName<ReplyCase>);

}  // namespace
}  // namespace upecho::test
