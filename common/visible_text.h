// Peer bytes shown on a terminal. Upper-casing spares every control sequence
// made of capitals, digits and punctuation, so a peer could otherwise set the
// window title, clear the screen, rewrite earlier lines or reach the
// clipboard of whoever watches. Files and pipes get the bytes as they are.
#pragma once

#include <cstddef>

namespace upecho {

// The most bytes showVisibly writes for one byte given.
inline constexpr std::size_t kVisibleBytesPerByte = 4;

// Writes `bytes` to `out` with every C0 control but tab and newline, DEL, and
// the two-byte UTF-8 forms of the C1 controls (C2 80 to C2 9F) as \xNN
// escapes, one per byte; everything else, UTF-8 included, passes unchanged.
// `out` must have room for kVisibleBytesPerByte * length bytes; returns the
// count written. A C2 at the very end of `bytes` passes unchanged: a caller
// that shows a stream in pieces carries it over to the next piece itself.
std::size_t showVisibly(const char* bytes, std::size_t length, char* out);

}  // namespace upecho
