#include "output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "visible_text.h"

namespace client {

void failWith(const std::string& message) {
  std::cerr << message;
  std::exit(1);
}

namespace {

// Standard output may be a terminal or pipe shared with a program that made
// it non-blocking; then we wait until it takes more.
void waitUntilOutputTakesMore() {
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  while (poll(&output, 1, -1) < 0) {
    if (errno != EINTR) failWith("[error] error in writing the output");
  }
}

}  // namespace

void writeOut(const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(STDOUT_FILENO, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitUntilOutputTakesMore();
      continue;
    }
    if (written < 0) failWith("[error] error in writing the output");
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

void writeOut(const std::string& text) { writeOut(text.data(), text.size()); }

namespace {

constexpr std::size_t kEscapedSlice = 16 * 1024;
constexpr char kC1LeadByte = '\xc2';

// A C2 that ends a piece may lead a C1 control whose second byte comes in the
// next piece; it waits for that byte before it is shown.
bool leadByteHeld = false;

bool outputIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

void writeVisibly(const char* bytes, std::size_t length) {
  static char slice[kEscapedSlice + 1];
  static char shown[upecho::kVisibleBytesPerByte * sizeof slice];
  while (length > 0) {
    std::size_t filled = 0;
    if (leadByteHeld) slice[filled++] = kC1LeadByte;
    const std::size_t taken = std::min(length, kEscapedSlice);
    std::memcpy(slice + filled, bytes, taken);
    filled += taken;
    leadByteHeld = slice[filled - 1] == kC1LeadByte;
    if (leadByteHeld) --filled;
    writeOut(shown, upecho::showVisibly(slice, filled, shown));
    bytes += taken;
    length -= taken;
  }
}

}  // namespace

void writeReplyPiece(const char* bytes, std::size_t length) {
  if (outputIsTerminal()) {
    writeVisibly(bytes, length);
  } else {
    writeOut(bytes, length);
  }
}

void endReplyLine() {
  // Nothing followed it, so it leads no control and shows as it is.
  if (leadByteHeld) writeOut(&kC1LeadByte, 1);
  leadByteHeld = false;
  writeOut("\n");
}

}  // namespace client
