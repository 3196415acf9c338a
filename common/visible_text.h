// Peer bytes shown on a terminal. Upper-casing spares every control sequence
// made of capitals, digits and punctuation, so a peer could otherwise set the
// window title, clear the screen, rewrite earlier lines or reach the
// clipboard of whoever watches. A byte that is not part of valid UTF-8 is no
// safer: a terminal that takes 8-bit controls obeys a lone 0x9b as CSI.
// Files and pipes get the bytes as they are.
#pragma once

#include <cstddef>

namespace upecho {

// The most bytes shown for one byte given.
inline constexpr std::size_t kVisibleBytesPerByte = 4;

// Writes `bytes` to `out` with these shown as \xNN escapes, one per byte:
// every C0 control but tab and newline, DEL, the UTF-8 forms of the C1
// controls (C2 80 to C2 9F), and every byte that is not part of a valid UTF-8
// sequence (a lone 80 to FF, a sequence cut short, an overlong form, a
// surrogate, a code point beyond U+10FFFF). Valid UTF-8 text passes
// unchanged. A sequence that `bytes` end before finishing counts as cut
// short. `out` must have room for kVisibleBytesPerByte * length bytes;
// returns the count written.
std::size_t showVisibly(const char* bytes, std::size_t length, char* out);

// The start of a UTF-8 sequence that the last piece of a stream left
// unfinished, held back until the next piece says whether it is valid.
struct HeldSequence {
  unsigned char bytes[3];
  std::size_t length = 0;
};

// As showVisibly, for a stream shown in pieces that may split a sequence
// anywhere: the held bytes come first, and an unfinished sequence at the end
// is held instead of shown. `out` must have room for kVisibleBytesPerByte *
// (length + 3) bytes.
std::size_t showVisiblyInPieces(HeldSequence& held, const char* bytes, std::size_t length, char* out);

// Shows what is still held, when the stream ends there (as a sequence cut
// short), and holds nothing more. `out` must have room for
// kVisibleBytesPerByte * 3 bytes.
std::size_t showHeldRest(HeldSequence& held, char* out);

}  // namespace upecho
