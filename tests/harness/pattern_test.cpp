/*
 * Checks the byte pattern that stands for a client's traffic and the checker that compares an echo
 * with it. The tests hold that a byte depends on the seed and its absolute offset alone, that
 * lower-case letters are mixed with bytes an echo leaves as they are, and that wrong echo bytes
 * are counted exactly.
 */
#include "pattern.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace upecho::harness {
namespace {

constexpr std::uint64_t kSeed = 42;

std::string pattern(std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  fillPattern(kSeed, offset, bytes.data(), length);
  return bytes;
}

TEST(Pattern, AnyStretchComesOutTheSameOnItsOwn) {
  std::string whole = pattern(0, 10000);
  // The stretch at 4095 crosses 4096, and 8001 + 1999 = 10000 ends on the last byte of the whole.
  for (auto [offset, length] : {std::pair{0, 1}, {3, 5}, {7, 9}, {4095, 3}, {8001, 1999}}) {
    EXPECT_EQ(pattern(offset, length), whole.substr(offset, length)) << "offset " << offset;
  }
  std::string other(100, '\0');
  fillPattern(kSeed + 1, 0, other.data(), other.size());
  EXPECT_NE(other, whole.substr(0, 100));
}

TEST(Pattern, MixesLowerCaseLettersWithEveryOtherKindOfByte) {
  std::string bytes = pattern(0, 10000);
  int lower = 0, upper = 0, digits = 0, zeros = 0, high = 0;
  for (char byte : bytes) {
    unsigned char value = static_cast<unsigned char>(byte);
    lower += value >= 'a' && value <= 'z';
    upper += value >= 'A' && value <= 'Z';
    digits += std::isdigit(value) != 0;
    zeros += value == 0;
    high += value >= 0x80;
  }
  EXPECT_GT(lower, 4000);
  EXPECT_LT(lower, 7000);
  EXPECT_GT(upper, 0);
  EXPECT_GT(digits, 0);
  EXPECT_GT(zeros, 0);
  EXPECT_GT(high, 0);
}

TEST(Pattern, EchoCheckCountsEveryWrongByteAndFindsTheFirst) {
  constexpr std::uint64_t kOffset = 1000;
  std::string echo(10000, '\0');
  fillExpectedEcho(kSeed, kOffset, echo.data(), echo.size());
  std::size_t first = 0;
  // With no wrong byte, first is set to the buffer's length.
  EXPECT_EQ(countWrongBytes(kSeed, kOffset, echo.data(), echo.size(), first), 0u);
  EXPECT_EQ(first, echo.size());

  for (std::size_t position : {5, 4096, 9999}) echo[position] = static_cast<char>(echo[position] ^ 0x01);
  EXPECT_EQ(countWrongBytes(kSeed, kOffset, echo.data(), echo.size(), first), 3u);
  // The position counts from the buffer's start, not the stream's: 5, not 1005.
  EXPECT_EQ(first, 5u);

  std::string unchanged = pattern(kOffset, 10000);
  std::size_t letters = 0;
  for (char byte : unchanged) letters += byte >= 'a' && byte <= 'z';
  // An echo that changes nothing is wrong exactly at its lower-case letters.
  EXPECT_EQ(countWrongBytes(kSeed, kOffset, unchanged.data(), unchanged.size(), first), letters);
}

}  // namespace
}  // namespace upecho::harness
