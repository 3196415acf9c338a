// Stands in for chunk_copy.cpp in the benchmark's copy-free server,
// which shows what the standard-output copy costs: no copies, but the
// announcements still come out, whole, as the real one writes them.
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "chunk_copy.h"

namespace upecho {

void copyChunk(int, const char*, std::size_t) {}
void copyHeldRest(int) {}

void writeAfterCopies(const char* line, std::size_t length) {
  static std::mutex standardOutput;
  std::lock_guard<std::mutex> writing(standardOutput);
  while (length > 0) {
    const ssize_t written = write(STDOUT_FILENO, line, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line += written;
    length -= static_cast<std::size_t>(written);
  }
}

}  // namespace upecho
