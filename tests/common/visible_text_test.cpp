// Which peer bytes a terminal gets as escapes, and which pass unchanged; and
// that a stream shown in pieces comes out as it would whole, wherever it is cut.
#include "visible_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "checks.h"

namespace upecho {
namespace {

using test::caseName;

// Runs rows of raw bytes through the escaping functions and compares what comes out with the text
// expected. The rows of kShown serve two parameterised tests: one shows the bytes in a single call
// through shown(), the other cuts them at every position and passes them on through
// shownInPieces(). Between pieces a HeldSequence carries the start of a UTF-8 sequence that is not
// yet complete, so showHeldRest() has to come last, to bring out what is still held. The last test
// follows that held state call by call.
struct Shown {
  std::string name;
  std::string bytes;
  std::string expected;
};

void PrintTo(const Shown& value, std::ostream* out) { *out << value.name; }

std::string shown(const std::string& bytes) {
  // Sized for the worst case, where every byte becomes an escape such as \x1b, four characters
  // long. The returned length then cuts off the unused '?' filler; a length that is too large
  // would leave '?' in the result.
  std::string out(kVisibleBytesPerByte * bytes.size(), '?');
  out.resize(showVisibly(bytes.data(), bytes.size(), out.data()));
  return out;
}

// Doubled backslashes in `expected` are literal text, single ones are raw bytes. Some literals are
// split, as in "\x9b" "2J", because a hex escape would otherwise swallow the digits after it. The
// zero byte needs an explicit length, or the string would end at "A".
const Shown kShown[] = {
    {"Plain", "HELLO, 2U!", "HELLO, 2U!"},
    {"Empty", "", ""},
    {"SpaceAndTildeStay", " ~", " ~"},
    {"TabAndNewlineStay", "A\tB\nC", "A\tB\nC"},
    // Controls, whatever the encoding.
    {"TitleSequence", "\x1b]0;PWNED BY PEER\x07", "\\x1b]0;PWNED BY PEER\\x07"},
    {"ClearScreen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
    {"CarriageReturn", "X\rY", "X\\x0dY"},
    {"ZeroByte", std::string("A\0B", 3), "A\\x00B"},
    {"UnitSeparatorAndDelete", "\x1f\x7f", "\\x1f\\x7f"},
    {"C1ControlsInUtf8", "\xc2\x80-\xc2\x9b-\xc2\x9f", "\\xc2\\x80-\\xc2\\x9b-\\xc2\\x9f"},
    // Valid UTF-8, however its bytes look one by one.
    {"Utf8LettersStay", "H\xc3\xa9LLO \xc2\xa0\xc2\xa9", "H\xc3\xa9LLO \xc2\xa0\xc2\xa9"},
    {"ContinuationBytesInTheC1RangeStay", "\xc4\x81\xdd\x9b", "\xc4\x81\xdd\x9b"},
    {"ThreeByteFormsStay", "\xe0\xa0\x80\xe2\x82\xac\xed\x9f\xbf\xef\xbf\xbd",
     "\xe0\xa0\x80\xe2\x82\xac\xed\x9f\xbf\xef\xbf\xbd"},
    {"FourByteFormsStay", "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
     "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
    // Bytes that are no part of valid UTF-8.
    {"LoneC1Introducer", "\x9b" "2J", "\\x9b2J"},
    {"LoneContinuationBytes", "A\x80\xbf" "B", "A\\x80\\xbfB"},
    {"ContinuationAfterAWholeSequence", "\xc3\xa9\xa9", "\xc3\xa9\\xa9"},
    {"Latin1Text", "CAF\xc9!", "CAF\\xc9!"},
    {"BytesThatNeverLead", "\xc0\xc1\xf5\xf8\xfe\xff", "\\xc0\\xc1\\xf5\\xf8\\xfe\\xff"},
    {"LoneLeadByteAtTheEnd", "A\xc2", "A\\xc2"},
    {"CutShortByAnAsciiByte", "\xe2\x82" "A", "\\xe2\\x82A"},
    {"CutShortByAControl", "\xf0\x9f\x98\x1b[2J", "\\xf0\\x9f\\x98\\x1b[2J"},
    {"CutShortByAValidSequence", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
    {"CutShortAtTheEnd", "OK\xf0\x9f\x98", "OK\\xf0\\x9f\\x98"},
    {"OverlongForms", "\xc0\xaf\xc1\x9b\xe0\x80\xaf\xe0\x82\x9b\xf0\x80\x80\xaf",
     "\\xc0\\xaf\\xc1\\x9b\\xe0\\x80\\xaf\\xe0\\x82\\x9b\\xf0\\x80\\x80\\xaf"},
    {"Surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
    {"BeyondTheLastCodePoint", "\xf4\x90\x80\x80\xf7\xbf\xbf\xbf",
     "\\xf4\\x90\\x80\\x80\\xf7\\xbf\\xbf\\xbf"},
};

class VisibleTextTest : public testing::TestWithParam<Shown> {};

TEST_P(VisibleTextTest, EscapesControlsAndBrokenUtf8AndPassesTheRest) {
  EXPECT_EQ(shown(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bytes, VisibleTextTest, testing::ValuesIn(kShown), caseName<Shown>);

// Shows `bytes` cut before each index of `cuts` (ascending), as a reader
// that gets them in pieces would.
std::string shownInPieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  HeldSequence held;
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    // Room for the held bytes too: a piece of one byte can release a whole sequence begun in
    // earlier pieces.
    std::string piece(kVisibleBytesPerByte * (to - from + sizeof held.bytes), '?');
    piece.resize(showVisiblyInPieces(held, bytes.data() + from, to - from, piece.data()));
    out += piece;
    from = to;
  }
  // A sequence still unfinished at the end of the stream comes out here as escapes; without this
  // step "A\xc2" would end as "A".
  std::string rest(kVisibleBytesPerByte * sizeof held.bytes, '?');
  rest.resize(showHeldRest(held, rest.data()));
  return out + rest;
}

TEST_P(VisibleTextTest, InPiecesComesOutAsWholeWhereverItIsCut) {
  const std::string& bytes = GetParam().bytes;
  // Cuts at 0 and at the full length are included, so an empty first or last piece must change
  // nothing.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    EXPECT_EQ(shownInPieces(bytes, {cut}), GetParam().expected) << "cut before byte " << cut;
  }
  std::vector<std::size_t> everyByte;
  // Starts at 1, so ten bytes get nine cuts and ten pieces; an empty row gets no cut and is shown
  // as one empty piece.
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(shownInPieces(bytes, everyByte), GetParam().expected) << "one byte a piece";
}

TEST(VisibleTextInPieces, HoldsAnUnfinishedSequenceUntilTheNextPiece) {
  HeldSequence held;
  char out[kVisibleBytesPerByte * 8];
  EXPECT_EQ(showVisiblyInPieces(held, "A\xf0\x9f", 3, out), 1u);
  EXPECT_EQ(std::string(out, 1), "A");
  EXPECT_EQ(held.length, 2u);
  EXPECT_EQ(showVisiblyInPieces(held, "\x98", 1, out), 0u);
  EXPECT_EQ(held.length, 3u);
  // The fourth byte completes the sequence: its four bytes come out unchanged, followed by '!',
  // which makes five, and nothing stays held.
  EXPECT_EQ(showVisiblyInPieces(held, "\x80!", 2, out), 5u);
  EXPECT_EQ(std::string(out, 5), "\xf0\x9f\x98\x80!");
  EXPECT_EQ(held.length, 0u);
  EXPECT_EQ(showHeldRest(held, out), 0u);
}

}  // namespace
}  // namespace upecho
