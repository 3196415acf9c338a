#include "output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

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

}  // namespace client
