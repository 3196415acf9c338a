// Which peer bytes a terminal gets as escapes, and which pass unchanged.
#include "visible_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace upecho {
namespace {

struct Shown {
  std::string name;
  std::string bytes;
  std::string expected;
};

void PrintTo(const Shown& value, std::ostream* out) { *out << value.name; }

std::string shown(const std::string& bytes) {
  std::string out(kVisibleBytesPerByte * bytes.size(), '?');
  out.resize(showVisibly(bytes.data(), bytes.size(), out.data()));
  return out;
}

class VisibleTextTest : public testing::TestWithParam<Shown> {};

TEST_P(VisibleTextTest, EscapesControlsAndPassesTheRest) {
  EXPECT_EQ(shown(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, VisibleTextTest,
    testing::Values(
        Shown{"Plain", "HELLO, 2U!", "HELLO, 2U!"},
        Shown{"Empty", "", ""},
        Shown{"TabAndNewlineStay", "A\tB\nC", "A\tB\nC"},
        Shown{"TitleSequence", "\x1b]0;PWNED BY PEER\x07", "\\x1b]0;PWNED BY PEER\\x07"},
        Shown{"ClearScreen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        Shown{"CarriageReturn", "X\rY", "X\\x0dY"},
        Shown{"ZeroByte", std::string("A\0B", 3), "A\\x00B"},
        Shown{"UnitSeparatorAndDelete", "\x1f\x7f", "\\x1f\\x7f"},
        Shown{"C1ControlsInUtf8", "\xc2\x80-\xc2\x9b-\xc2\x9f", "\\xc2\\x80-\\xc2\\x9b-\\xc2\\x9f"},
        Shown{"Utf8LettersStay", "H\xc3\xa9LLO \xc2\xa0\xc2\xa9", "H\xc3\xa9LLO \xc2\xa0\xc2\xa9"},
        Shown{"LoneLeadByteAtTheEnd", "A\xc2", "A\xc2"},
        Shown{"SpaceAndTildeStay", " ~", " ~"}),
    [](const testing::TestParamInfo<Shown>& test) { return test.param.name; });

}  // namespace
}  // namespace upecho
