#include "chunk_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "visible_text.h"

namespace upecho {
namespace {

// One buffer for the life of each thread that serves (echo_uring's workers
// are threads; the other servers have one), reached from every step without
// being passed around, and never on the stack.
constexpr std::size_t kCopyCapacity = 64 * 1024;
thread_local char gatheredCopies[kCopyCapacity];
thread_local std::size_t gatheredLength = 0;

// Held over every write to standard output, so that what one thread writes
// at once (its copies, then an announcement) comes out whole, not torn by
// another's: a pipe keeps writes whole only up to PIPE_BUF bytes.
std::mutex standardOutput;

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

// The start of a character that ended a connection's last chunk, shown once
// its next bytes say whether it is valid. Only connections that have one have
// an entry, so an idle connection costs nothing here. A connection is served
// by one thread only, so each has its own.
thread_local std::unordered_map<int, HeldSequence> heldSequences;

void writeGathered() {
  writeAll(STDOUT_FILENO, gatheredCopies, gatheredLength);
  gatheredLength = 0;
}

// Room for `length` bytes shown and the newline after them.
char* gatheredEndWithRoomFor(std::size_t length) {
  if (gatheredLength + length + 1 > kCopyCapacity) flushCopies();
  return gatheredCopies + gatheredLength;
}

void endGatheredLine(char* end) {
  *end++ = '\n';
  gatheredLength = static_cast<std::size_t>(end - gatheredCopies);
}

// Judges the chunk with what the connection's last chunk left unfinished,
// and holds what this one leaves unfinished in turn.
std::size_t showChunk(int connectionFd, const char* chunk, std::size_t length, char* out) {
  auto held = heldSequences.find(connectionFd);
  if (held == heldSequences.end()) {
    HeldSequence nothingHeld;
    const std::size_t written = showVisiblyInPieces(nothingHeld, chunk, length, out);
    if (nothingHeld.length > 0) heldSequences.emplace(connectionFd, nothingHeld);
    return written;
  }
  const std::size_t written = showVisiblyInPieces(held->second, chunk, length, out);
  if (held->second.length == 0) heldSequences.erase(held);
  return written;
}

}  // namespace

void copyChunk(int connectionFd, const char* chunk, std::size_t length) {
  if (!copiesGoToTerminal()) {
    char* end = gatheredEndWithRoomFor(length);
    std::memcpy(end, chunk, length);
    endGatheredLine(end + length);
    return;
  }
  constexpr std::size_t kHeldMost = sizeof HeldSequence::bytes;
  char* end = gatheredEndWithRoomFor(kVisibleBytesPerByte * (length + kHeldMost));
  endGatheredLine(end + showChunk(connectionFd, chunk, length, end));
}

void copyHeldRest(int connectionFd) {
  auto held = heldSequences.find(connectionFd);
  if (held == heldSequences.end()) return;
  char* end = gatheredEndWithRoomFor(kVisibleBytesPerByte * sizeof held->second.bytes);
  endGatheredLine(end + showHeldRest(held->second, end));
  heldSequences.erase(held);
}

void flushCopies() {
  if (gatheredLength == 0) return;
  std::lock_guard<std::mutex> writing(standardOutput);
  writeGathered();
}

void writeAfterCopies(const char* line, std::size_t length) {
  std::lock_guard<std::mutex> writing(standardOutput);
  writeGathered();
  writeAll(STDOUT_FILENO, line, length);
}

}  // namespace upecho
