/*
 * Derives every byte from the seed and its stream position alone, so a range comes out the same in
 * whatever pieces or order it is asked for. fillPattern works through blocks of eight bytes,
 * fillExpectedEcho upper-cases the result, and countWrongBytes rebuilds that echo piece by piece
 * to compare it with what arrived.
 */
#include "pattern.h"

#include <algorithm>

namespace upecho::harness {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

// Each step can be undone, so different inputs give different outputs.
std::uint64_t mix(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

// Each block of eight stream bytes comes from two words: one picks, bit by
// bit, letter or raw byte; the other gives the values.
struct Block {
  std::uint64_t chooser;
  std::uint64_t values;
};

Block blockAt(std::uint64_t seed, std::uint64_t block) {
  // Block 0 uses multiples 1 and 2, block 1 uses 3 and 4: the words nextRandom would give in turn
  // from a state of seed, reached without stepping.
  return {mix(seed + (2 * block + 1) * kGolden), mix(seed + (2 * block + 2) * kGolden)};
}

char byteOf(const Block& block, unsigned position) {
  unsigned value = static_cast<unsigned>(block.values >> (8 * position)) & 0xFFu;
  bool letter = ((block.chooser >> position) & 1u) != 0;
  // A value of 200 becomes 's' as a letter (200 % 26 is 18) and stays 200 as a raw byte.
  return static_cast<char>(letter ? 'a' + value % 26 : value);
}

}  // namespace

std::uint64_t nextRandom(std::uint64_t& state) {
  state += kGolden;
  return mix(state);
}

std::uint64_t randomBetween(std::uint64_t& state, std::uint64_t low, std::uint64_t high) {
  // low must not exceed high; 3 to 7 gives a span of 5.
  std::uint64_t span = high - low + 1;
  if (span == 0) return nextRandom(state);  // the whole 64-bit range
  return low + nextRandom(state) % span;
}

void fillPattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    std::uint64_t position = offset + done;
    Block block = blockAt(seed, position / 8);
    unsigned first = static_cast<unsigned>(position % 8);
    // Offset 13 and length 10 take 3 bytes from block 1, starting at its byte 5, then 7 from block
    // 2.
    std::size_t inBlock = std::min<std::size_t>(8 - first, length - done);
    for (std::size_t i = 0; i < inBlock; ++i) out[done + i] = byteOf(block, first + static_cast<unsigned>(i));
    done += inBlock;
  }
}

void fillExpectedEcho(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t length) {
  fillPattern(seed, offset, out, length);
  upperCase(out, length);
}

std::size_t countWrongBytes(std::uint64_t seed, std::uint64_t offset, const char* received,
                            std::size_t length, std::size_t& firstWrong) {
  constexpr std::size_t kPiece = 4096;
  char expected[kPiece];
  std::size_t wrong = 0;
  firstWrong = length;
  for (std::size_t done = 0; done < length; done += kPiece) {
    std::size_t piece = std::min(kPiece, length - done);
    fillExpectedEcho(seed, offset + done, expected, piece);
    for (std::size_t i = 0; i < piece; ++i) {
      if (received[done + i] == expected[i]) continue;
      // The index counts from the start of received, not of the stream.
      if (wrong++ == 0) firstWrong = done + i;
    }
  }
  return wrong;
}

}  // namespace upecho::harness
