#include "output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// The start of a UTF-8 sequence that ended a piece; the next piece (or the
// end of the reply) decides how it is shown.
upecho::HeldSequence heldSequence;

bool outputIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

void writeVisibly(const char* bytes, std::size_t length) {
  static char shown[upecho::kVisibleBytesPerByte * (kEscapedSlice + sizeof heldSequence.bytes)];
  while (length > 0) {
    const std::size_t taken = std::min(length, kEscapedSlice);
    writeOut(shown, upecho::showVisiblyInPieces(heldSequence, bytes, taken, shown));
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
  // Nothing follows to finish it: it is a sequence cut short.
  char shown[upecho::kVisibleBytesPerByte * sizeof heldSequence.bytes];
  writeOut(shown, upecho::showHeldRest(heldSequence, shown));
  writeOut("\n");
}

}  // namespace client
