#include "standard_output_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace upecho {
namespace {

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

void copyChunk(CopyBuffer& copies, const char* chunk, std::size_t length) {
  if (copies.used + length + 1 > CopyBuffer::kCapacity) flushCopies(copies);
  std::memcpy(copies.bytes + copies.used, chunk, length);
  copies.used += length;
  copies.bytes[copies.used++] = '\n';
}

void flushCopies(CopyBuffer& copies) {
  writeAll(STDOUT_FILENO, copies.bytes, copies.used);
  copies.used = 0;
}

}  // namespace upecho
