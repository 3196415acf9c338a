// The servers' copy of what peers send, shown on the operator's terminal or
// written to a file or pipe. On a terminal a peer's control sequences must
// not reach the screen as such: they would set its title, clear it, rewrite
// earlier lines or write the clipboard, and neither must bytes that are not
// UTF-8. Elsewhere every byte stays as it came.
#include <ostream>
#include <string>
#include <tuple>

#include "server_fixture.h"

namespace upecho::test {
namespace {

struct PeerBytes {
  std::string name;
  std::string sent;
  std::string onTerminal;  // the copy's line as the terminal shows it, without its "\r\n"
};

void PrintTo(const PeerBytes& value, std::ostream* out) { *out << value.name; }

const PeerBytes kPeerBytes[] = {
    {"WindowTitle", "\x1b]0;pwned by peer\x07", "\\x1b]0;PWNED BY PEER\\x07"},
    {"ClearScreen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
    {"RewrittenLine", "\x1b[1A\x1b[15G10.20.30.40:1111\x1b[K\r", "\\x1b[1A\\x1b[15G10.20.30.40:1111\\x1b[K\\x0d"},
    {"Clipboard", "\x1b]52;c;SEVMTE8=\x07", "\\x1b]52;C;SEVMTE8=\\x07"},
    {"C1ControlInUtf8", "a\xc2\x9b" "2J", "A\\xc2\\x9b2J"},
    {"Utf8AndTab", "h\xc3\xa9llo\tz", "H\xc3\xa9LLO\tZ"},
    {"Utf8FourByteFormAndContinuationInTheC1Range", "\xf0\x9f\x98\x80 \xc4\x81", "\xf0\x9f\x98\x80 \xc4\x81"},
    // A terminal that takes 8-bit controls obeys a byte that is no part of valid UTF-8.
    {"LoneC1Introducer", "a\x9b" "2J", "A\\x9b2J"},
    {"Latin1Text", "caf\xe9!", "CAF\\xe9!"},
    {"SequenceCutShort", "\xe2\x82z", "\\xe2\\x82Z"},
    {"OverlongSurrogateAndBeyondTheLastCodePoint", "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
     "\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
};

ProcessOptions onTerminal() {
  ProcessOptions options;
  options.onTerminal = true;
  return options;
}

using ShownBytes = ProgramAnd<PeerBytes, ProcessOptions>;
using OnTerminal = ServerTestOf<ShownBytes>;

TEST_P(OnTerminal, ShowsControlsAndBrokenUtf8AsEscapes) {
  const PeerBytes& bytes = std::get<1>(GetParam());
  Client client(port());
  ASSERT_TRUE(client.connected());
  // A terminal shows each newline as "\r\n".
  ASSERT_TRUE(server().waitForStdout("received from 127.0.0.1:" + std::to_string(client.port()) + "\r\n"));
  EXPECT_TRUE(echoes(client, bytes.sent));
  const std::string line = bytes.onTerminal + "\r\n";
  EXPECT_TRUE(server().waitForStdout(line)) << "shown: " << server().stdoutText();
  EXPECT_EQ(server().stdoutText().find("\x1b"), std::string::npos) << "a raw escape reached the terminal";
}

using OnPipe = ServerTestOf<std::tuple<ServerProgram, PeerBytes>>;

TEST_P(OnPipe, CopiesEveryByteAsItCame) {
  const PeerBytes& bytes = std::get<1>(GetParam());
  Client client = connectAnnounced();
  EXPECT_TRUE(echoes(client, bytes.sent));
  const std::string line = upper(bytes.sent) + "\n";
  EXPECT_TRUE(server().waitForStdout(line)) << "copied: " << server().stdoutText();
}

INSTANTIATE_TEST_SUITE_P(, OnTerminal,
                         testing::Combine(testing::ValuesIn(allServers()), testing::ValuesIn(kPeerBytes),
                                          testing::Values(onTerminal())),
                         caseName<ShownBytes>);
INSTANTIATE_TEST_SUITE_P(, OnPipe, testing::Combine(testing::ValuesIn(allServers()), testing::ValuesIn(kPeerBytes)),
                         caseName<ProgramAnd<PeerBytes>>);

}  // namespace
}  // namespace upecho::test
