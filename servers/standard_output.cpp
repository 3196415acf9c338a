#include "standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace upecho {
namespace {

// One buffer for the life of each thread that serves (echo_uring's workers
// are threads; the other servers have one), reached from every step without
// being passed around, and never on the stack.
thread_local char gathered[kOutputCapacity];
thread_local std::size_t gatheredLength = 0;

// Held over every write to standard output, so that what one thread writes
// at once comes out whole, not torn by another's: a pipe keeps writes whole
// only up to PIPE_BUF bytes.
std::mutex standardOutput;

}  // namespace

char* outputRoom(std::size_t length) {
  if (gatheredLength + length > kOutputCapacity) flushOutput();
  return gathered + gatheredLength;
}

void outputGathered(const char* end) { gatheredLength = static_cast<std::size_t>(end - gathered); }

void gatherOutput(const char* bytes, std::size_t length) {
  char* room = outputRoom(length);
  std::memcpy(room, bytes, length);
  outputGathered(room + length);
}

// Standard output is a courtesy to whoever watches it: a failure to write it
// (a full disk, say) is not a reason to stop serving, so the rest is
// dropped. A reader that has gone away ends the server with SIGPIPE, as it
// ends any program in a pipeline.
void flushOutput() {
  if (gatheredLength == 0) return;
  std::lock_guard<std::mutex> writing(standardOutput);
  writeAll(STDOUT_FILENO, gathered, gatheredLength);
  gatheredLength = 0;
}

bool writeAll(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace upecho
