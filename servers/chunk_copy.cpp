#include "chunk_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "visible_text.h"

namespace upecho {
namespace {

// Static: one buffer for the life of the process, reached from every step
// without being passed around, and never on the stack.
constexpr std::size_t kCopyCapacity = 64 * 1024;
char gatheredCopies[kCopyCapacity];
std::size_t gatheredLength = 0;

// A terminal is someone's screen: a peer's control sequences are shown, not
// obeyed. Files and pipes get the bytes exactly as they came.
bool copiesGoToTerminal() {
  static const bool onTerminal = isatty(STDOUT_FILENO) == 1;
  return onTerminal;
}

// The copy is a courtesy to whoever watches standard output: a failure to
// write it (a full disk, say) is not a reason to stop serving, so the rest is
// dropped. A reader that has gone away ends the server with SIGPIPE, as it
// ends any program in a pipeline.
void writeAll(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void copyChunk(const char* chunk, std::size_t length) {
  const bool visible = copiesGoToTerminal();
  const std::size_t room = (visible ? kVisibleBytesPerByte * length : length) + 1;
  if (gatheredLength + room > kCopyCapacity) flushCopies();
  char* end = gatheredCopies + gatheredLength;
  if (visible) {
    end += showVisibly(chunk, length, end);
  } else {
    std::memcpy(end, chunk, length);
    end += length;
  }
  *end++ = '\n';
  gatheredLength = static_cast<std::size_t>(end - gatheredCopies);
}

void flushCopies() {
  writeAll(STDOUT_FILENO, gatheredCopies, gatheredLength);
  gatheredLength = 0;
}

}  // namespace upecho
