#include "visible_text.h"

#include <algorithm>
#include <cstring>

namespace upecho {
namespace {

enum class Judgement { kValid, kInvalid, kUnfinished };

struct Sequence {
  Judgement judgement;
  std::size_t length;  // of the valid sequence
};

// What a lead byte promises: the sequence's length and the range of its
// second byte (later ones are always 80 to BF). Length 0: nothing valid
// starts with this byte.
struct Lead {
  std::size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

// The narrowed second-byte ranges are what rule out the overlong forms, the
// surrogates and the code points beyond U+10FFFF that the lead bytes alone
// would allow; C0, C1 and F5 to FF lead nothing but those.
Lead leadOf(unsigned char byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte >= 0xc2 && byte <= 0xdf) return {2, 0x80, 0xbf};
  if (byte == 0xe0) return {3, 0xa0, 0xbf};
  if (byte == 0xed) return {3, 0x80, 0x9f};
  if (byte >= 0xe1 && byte <= 0xef) return {3, 0x80, 0xbf};
  if (byte == 0xf0) return {4, 0x90, 0xbf};
  if (byte >= 0xf1 && byte <= 0xf3) return {4, 0x80, 0xbf};
  if (byte == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

// Judges the sequence that starts at bytes[0], with `available` bytes at hand.
Sequence sequenceAt(const unsigned char* bytes, std::size_t available) {
  const Lead lead = leadOf(bytes[0]);
  if (lead.length == 0) return {Judgement::kInvalid, 0};
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (i == available) return {Judgement::kUnfinished, 0};
    const unsigned char low = i == 1 ? lead.secondLow : 0x80;
    const unsigned char high = i == 1 ? lead.secondHigh : 0xbf;
    if (bytes[i] < low || bytes[i] > high) return {Judgement::kInvalid, 0};
  }
  return {Judgement::kValid, lead.length};
}

bool isControl(const unsigned char* sequence, std::size_t length) {
  const unsigned char first = sequence[0];
  if (length == 1) return (first < 0x20 && first != '\t' && first != '\n') || first == 0x7f;
  return length == 2 && first == 0xc2 && sequence[1] <= 0x9f;
}

std::size_t writeEscapes(const unsigned char* bytes, std::size_t count, char* out) {
  static const char kHexDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    *out++ = '\\';
    *out++ = 'x';
    *out++ = kHexDigits[bytes[i] >> 4];
    *out++ = kHexDigits[bytes[i] & 0xf];
  }
  return kVisibleBytesPerByte * count;
}

std::size_t showSequence(const unsigned char* sequence, std::size_t length, char* out) {
  if (isControl(sequence, length)) return writeEscapes(sequence, length, out);
  std::memcpy(out, sequence, length);
  return length;
}

// Shows everything up to an unfinished sequence at the end, and says in
// `shownUpTo` where that begins (`length` if there is none). A byte that
// begins no valid sequence is escaped alone; the bytes after it are judged
// afresh, as a sequence of their own may start among them.
std::size_t showFinished(const unsigned char* bytes, std::size_t length, char* out,
                         std::size_t& shownUpTo) {
  std::size_t written = 0;
  std::size_t at = 0;
  while (at < length) {
    const Sequence sequence = sequenceAt(bytes + at, length - at);
    if (sequence.judgement == Judgement::kUnfinished) break;
    if (sequence.judgement == Judgement::kValid) {
      written += showSequence(bytes + at, sequence.length, out + written);
      at += sequence.length;
    } else {
      written += writeEscapes(bytes + at, 1, out + written);
      ++at;
    }
  }
  shownUpTo = at;
  return written;
}

}  // namespace

std::size_t showVisiblyInPieces(HeldSequence& held, const char* bytes, std::size_t length, char* out) {
  const auto* piece = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t written = 0;
  std::size_t start = 0;
  if (held.length > 0) {
    unsigned char joined[4];
    const std::size_t taken = std::min(length, sizeof joined - held.length);
    std::memcpy(joined, held.bytes, held.length);
    std::memcpy(joined + held.length, piece, taken);
    const Sequence sequence = sequenceAt(joined, held.length + taken);
    if (sequence.judgement == Judgement::kUnfinished) {
      // Still short of its length, so the whole piece was taken.
      std::memcpy(held.bytes + held.length, piece, taken);
      held.length += taken;
      return 0;
    }
    if (sequence.judgement == Judgement::kValid) {
      written = showSequence(joined, sequence.length, out);
      start = sequence.length - held.length;
    } else {
      // Only a byte of this piece can have broken it, and the held bytes
      // after the lead continue a sequence, so none of them starts one.
      written = writeEscapes(held.bytes, held.length, out);
    }
    held.length = 0;
  }
  std::size_t shownUpTo = 0;
  written += showFinished(piece + start, length - start, out + written, shownUpTo);
  held.length = length - start - shownUpTo;
  std::memcpy(held.bytes, piece + start + shownUpTo, held.length);
  return written;
}

std::size_t showHeldRest(HeldSequence& held, char* out) {
  const std::size_t written = writeEscapes(held.bytes, held.length, out);
  held.length = 0;
  return written;
}

std::size_t showVisibly(const char* bytes, std::size_t length, char* out) {
  HeldSequence held;
  const std::size_t written = showVisiblyInPieces(held, bytes, length, out);
  return written + showHeldRest(held, out + written);
}

}  // namespace upecho
