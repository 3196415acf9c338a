// The client at a terminal, as a person uses it: every prompt must be on the
// screen before the client waits for the answer, and Ctrl-D ends it cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client_session.h"
#include "net.h"

namespace upecho::test {
namespace {

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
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
bool waitForPrompts(const Process& client, size_t count) {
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

}  // namespace
}  // namespace upecho::test
