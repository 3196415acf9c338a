// The client's whole dialogue with our echo servers, from the command line or
// with the address typed in, as a script or a user at a pipe would see it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks.h"
#include "client_session.h"
#include "net.h"

namespace upecho::test {
namespace {

// Each row is one complete client run. expectDialogue starts a server for it, puts that server's
// port into the arguments and the typed input, lets the client run to its end, then compares both
// output streams and the exit status in full. ClientDialogue takes every row through
// echoEpollPath(), and one plain test repeats the first row with echoPollPath().
struct DialogueCase {
  const char* name;
  std::vector<std::string> args;  // "{port}" stands for the server's port
  std::string input;              // what is typed, then input ends; "{port}" as above
  std::string expectedOut;        // after the banner
  std::string expectedErr;
  std::string bannerAddress = "127.0.0.1";  // the banner shows the address text as given
};

void PrintTo(const DialogueCase& dialogue, std::ostream* out) { *out << dialogue.name; }

const std::vector<std::string> kEndpointArgs = {"127.0.0.1", "{port}"};

// Appends whole copies of the 56-byte pattern until the length is reached, then cuts the excess:
// 3000 takes 54 copies (3024 bytes) and drops 24. As 56 does not divide 1024, losing or repeating
// a 1024-byte piece in the middle changes the text.
std::string mixedCaseText(std::size_t length) {
  const std::string pattern = "The quick brown fox jumps over the lazy dog 0123456789. ";
  std::string text;
  while (text.size() < length) text += pattern;
  text.resize(length);
  return text;
}

const std::string kLongLine = mixedCaseText(3000);
const std::string kFullBufferLine(1024, 'x');
// The length has to be given: built from the literal alone, the string would stop at the zero byte
// and hold just "a".
const std::string kLineWithZeroByte("a\0b", 3);

const DialogueCase kDialogues[] = {
    {"TwoLinesFromTheCommandLine", kEndpointArgs, "hello\nHi 2U!\n",
     exchange("HELLO") + exchange("HI 2U!") + kEndOfInput, ""},
    {"AddressAndPortTypedOnOneLine", {}, "127.0.0.1 {port}\nabc\n",
     exchange("ABC") + kEndOfInput, kAskForEndpoint},
    {"AddressAndPortTypedOnTwoLinesAfterOneArgument", {"127.0.0.1"}, "127.0.0.1\n{port}\nabc\n",
     exchange("ABC") + kEndOfInput, kAskForEndpoint},
    {"ThreeArgumentsAreIgnored", {"127.0.0.1", "{port}", "extra"}, "127.0.0.1 {port}\nabc\n",
     exchange("ABC") + kEndOfInput, kAskForEndpoint},
    {"TextAfterTheTypedPortIsTheFirstMessage", {}, "127.0.0.1 {port} abc\ndef\n",
     exchange(" ABC") + exchange("DEF") + kEndOfInput, kAskForEndpoint},
    {"EmptyFirstLineIsDroppedByTheLookAhead", kEndpointArgs, "\nabc\n",
     exchange("ABC") + kEndOfInput, ""},
    {"EmptyLinesPromptAgainAtOnce", kEndpointArgs, "abc\n\n\ndef\n",
     exchange("ABC") + kPrompt + kPrompt + exchange("DEF") + kEndOfInput, ""},
    {"InputEndsAtTheLookAhead", kEndpointArgs, "", kEndOfInput, ""},
    {"InputEndsRightAfterTheTypedPort", {}, "127.0.0.1 {port}\n", kEndOfInput, kAskForEndpoint},
    {"LastLineWithoutNewline", kEndpointArgs, "abc", exchange("ABC") + kEndOfInput, ""},
    {"LongLineComesBackWholeAndTheNextInStep", kEndpointArgs, kLongLine + "\nnext\n",
     exchange(upper(kLongLine)) + exchange("NEXT") + kEndOfInput, ""},
    {"ReplyFillingTheWholeBuffer", kEndpointArgs, kFullBufferLine + "\n",
     exchange(upper(kFullBufferLine)) + kEndOfInput, ""},
    {"ZeroByteInsideALine", kEndpointArgs, kLineWithZeroByte + "\n",
     exchange(upper(kLineWithZeroByte)) + kEndOfInput, ""},
    {"ClassicShortAddressShownAsTyped", {}, "127.1 {port}\nabc\n", exchange("ABC") + kEndOfInput,
     kAskForEndpoint, "127.1"},
};

// Works on a copy, so the shared rows keep their "{port}" for the next run.
std::vector<std::string> argsWithPort(std::vector<std::string> args, uint16_t port) {
  for (std::string& arg : args) arg = withPort(arg, port);
  return args;
}

void expectDialogue(const std::string& serverPath, const DialogueCase& dialogue) {
  const Server server = startServer(serverPath);
  // On failure this returns from expectDialogue, so no client is started without a server.
  ASSERT_NE(server.process, nullptr);
  const ClientRun run =
      runClient(argsWithPort(dialogue.args, server.port), withPort(dialogue.input, server.port));
  const std::string port = std::to_string(server.port);
  EXPECT_EQ(run.out, banner(dialogue.bannerAddress, port) + dialogue.expectedOut);
  EXPECT_EQ(run.err, dialogue.expectedErr);
  EXPECT_EQ(run.status, exitedWith(0)) << describe(run.status);
}

class ClientDialogue : public testing::TestWithParam<DialogueCase> {};

TEST_P(ClientDialogue, WithEchoEpoll) { expectDialogue(echoEpollPath(), GetParam()); }

// With the empty prefix a test is called ClientDialogue.WithEchoEpoll/ plus the row's name, so
// names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(, ClientDialogue, testing::ValuesIn(kDialogues), caseName<DialogueCase>);

// Picks its row by position, so the row this test is named after must stay first in kDialogues.
TEST(ClientDialogueWithEchoPoll, TwoLinesFromTheCommandLine) {
  expectDialogue(echoPollPath(), kDialogues[0]);
}

}  // namespace
}  // namespace upecho::test
