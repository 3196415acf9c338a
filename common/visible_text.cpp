#include "visible_text.h"

namespace upecho {
namespace {

bool isTerminalControl(unsigned char byte) {
  return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f;
}

// The second byte of a C1 control's UTF-8 form, after its lead byte C2.
bool isC1Continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0x9f; }

std::size_t writeEscape(unsigned char byte, char* out) {
  static const char kHexDigits[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHexDigits[byte >> 4];
  out[3] = kHexDigits[byte & 0xf];
  return kVisibleBytesPerByte;
}

}  // namespace

std::size_t showVisibly(const char* bytes, std::size_t length, char* out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const bool c1Control =
        byte == 0xc2 && i + 1 < length && isC1Continuation(static_cast<unsigned char>(bytes[i + 1]));
    if (c1Control) {
      written += writeEscape(byte, out + written);
      written += writeEscape(static_cast<unsigned char>(bytes[++i]), out + written);
    } else if (isTerminalControl(byte)) {
      written += writeEscape(byte, out + written);
    } else {
      out[written++] = bytes[i];
    }
  }
  return written;
}

}  // namespace upecho
