// The servers' copy of what peers send, shown on the operator's terminal or
// written to a file or pipe. On a terminal a peer's control sequences must
// not reach the screen as such: they would set its title, clear it, rewrite
// earlier lines or write the clipboard, and neither must bytes that are not
// UTF-8. Elsewhere every byte stays as it came.
#include <cstddef>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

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

// A character cut in two by the end of a read, by the copy's line break every
// 1024 bytes, or by the close. On a terminal it is judged whole, with the
// next bytes of the same connection: shown at the start of the line where it
// ends, as it is if valid, as escapes if not.
struct Piece {
  std::size_t client;  // which of the case's clients sends it
  std::string bytes;
};

struct SplitCharacter {
  std::string name;
  std::vector<Piece> pieces;  // each read on its own
  bool closedAfter;           // the clients close after the last piece
  std::string onTerminal;     // the copy's lines, each ended by "\n"
  std::string onPipe;
};

void PrintTo(const SplitCharacter& value, std::ostream* out) { *out << value.name; }

const std::string k1021(1021, 'A');
const std::string k1022(1022, 'A');
const std::string k1023(1023, 'A');

const SplitCharacter kSplitCharacters[] = {
    {"TwoByteBetweenReads", {{0, "caf\xc3"}, {0, "\xa9!"}}, false, "CAF\n\xc3\xa9!\n", "CAF\xc3\n\xa9!\n"},
    {"ThreeByteBetweenReads", {{0, "x\xe2\x82"}, {0, "\xacy"}}, false, "X\n\xe2\x82\xacY\n", "X\xe2\x82\n\xacY\n"},
    {"FourByteBetweenReads", {{0, "x\xf0"}, {0, "\x9f\x98\x80y"}}, false, "X\n\xf0\x9f\x98\x80Y\n",
     "X\xf0\n\x9f\x98\x80Y\n"},
    // The middle read leaves it unfinished still: its line shows nothing yet.
    {"FourByteOverThreeReads", {{0, "x\xf0"}, {0, "\x9f"}, {0, "\x98\x80y"}}, false, "X\n\n\xf0\x9f\x98\x80Y\n",
     "X\xf0\n\x9f\n\x98\x80Y\n"},
    {"BrokenByTheNextRead", {{0, "x\xe2\x82"}, {0, "z"}}, false, "X\n\\xe2\\x82Z\n", "X\xe2\x82\nZ\n"},
    // Another connection's bytes neither finish nor break it.
    {"HeldForItsOwnConnection", {{0, "x\xc3"}, {1, "\xa9y"}, {0, "\xa9!"}}, false, "X\n\\xa9Y\n\xc3\xa9!\n",
     "X\xc3\n\xa9Y\n\xa9!\n"},
    {"TwoByteAtTheLineBreak", {{0, std::string(1023, 'a') + "\xc3\xa9z"}}, false, k1023 + "\n\xc3\xa9Z\n",
     k1023 + "\xc3\n\xa9Z\n"},
    {"ThreeByteAtTheLineBreak", {{0, std::string(1022, 'a') + "\xe2\x82\xacz"}}, false,
     k1022 + "\n\xe2\x82\xacZ\n", k1022 + "\xe2\x82\n\xacZ\n"},
    {"FourByteAtTheLineBreak", {{0, std::string(1021, 'a') + "\xf0\x9f\x98\x80z"}}, false,
     k1021 + "\n\xf0\x9f\x98\x80Z\n", k1021 + "\xf0\x9f\x98\n\x80Z\n"},
    {"CutShortByTheClose", {{0, "ab\xe2\x82"}}, true, "AB\n\\xe2\\x82\n", "AB\xe2\x82\n"},
};

// Every newline as a terminal shows it.
std::string withTerminalNewlines(const std::string& text) {
  std::string shown;
  for (char byte : text) shown += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
  return shown;
}

template <typename Param>
class SplitCharacterTest : public ServerTestOf<Param> {
 protected:
  // Sends the pieces, each once the echo of the one before is back, so that
  // the server reads each on its own, and closes the clients if the case says
  // so. Returns what standard output must show from the first client's
  // announcement on, the copy's lines being `copies`.
  std::string sendPieces(const SplitCharacter& split, const std::string& copies) {
    std::vector<Client> clients;
    std::string shown;
    for (const Piece& piece : split.pieces) {
      if (piece.client < clients.size()) continue;
      clients.push_back(this->connectAnnounced());
      shown += peerAnnouncement(clients.back().port());
    }
    shown += copies;
    for (const Piece& piece : split.pieces) EXPECT_TRUE(echoes(clients[piece.client], piece.bytes));
    if (split.closedAfter) {
      for (Client& client : clients) {
        shown += closeAnnouncement(this->serverFdOf(client));
        client.close();
      }
    }
    return shown;
  }
};

using SplitShown = ProgramAnd<SplitCharacter, ProcessOptions>;
using SplitOnTerminal = SplitCharacterTest<SplitShown>;

TEST_P(SplitOnTerminal, IsJudgedWhole) {
  const SplitCharacter& split = std::get<1>(GetParam());
  const std::string shown = withTerminalNewlines(sendPieces(split, split.onTerminal));
  EXPECT_TRUE(server().waitForStdout(shown)) << "shown: " << server().stdoutText();
}

using SplitOnPipe = SplitCharacterTest<ProgramAnd<SplitCharacter>>;

TEST_P(SplitOnPipe, CopiesEveryByteAsItCame) {
  const SplitCharacter& split = std::get<1>(GetParam());
  const std::string copied = sendPieces(split, split.onPipe);
  EXPECT_TRUE(server().waitForStdout(copied)) << "copied: " << server().stdoutText();
}

INSTANTIATE_TEST_SUITE_P(, SplitOnTerminal,
                         testing::Combine(testing::ValuesIn(allServers()), testing::ValuesIn(kSplitCharacters),
                                          testing::Values(onTerminal())),
                         caseName<SplitShown>);
INSTANTIATE_TEST_SUITE_P(, SplitOnPipe,
                         testing::Combine(testing::ValuesIn(allServers()), testing::ValuesIn(kSplitCharacters)),
                         caseName<ProgramAnd<SplitCharacter>>);

}  // namespace
}  // namespace upecho::test
