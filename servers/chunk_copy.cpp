#include "chunk_copy.h"

#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "standard_output.h"
#include "visible_text.h"

namespace upecho {
namespace {

// A terminal is someone's screen: a peer's control sequences are shown, not
// obeyed. Files and pipes get the bytes exactly as they came.
bool copiesGoToTerminal() {
  static const bool onTerminal = isatty(STDOUT_FILENO) == 1;
  return onTerminal;
}

// The start of a character that ended a connection's last chunk, shown once
// its next bytes say whether it is valid. Only connections that have one have
// an entry, so an idle connection costs nothing here. A connection is served
// by one thread only, so each has its own.
thread_local std::unordered_map<int, HeldSequence> heldSequences;

// Room for `length` bytes shown and the newline after them.
char* roomFor(std::size_t length) { return outputRoom(length + 1); }

void endLine(char* end) {
  *end++ = '\n';
  outputGathered(end);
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
    char* end = roomFor(length);
    std::memcpy(end, chunk, length);
    endLine(end + length);
    return;
  }
  constexpr std::size_t kHeldMost = sizeof HeldSequence::bytes;
  char* end = roomFor(kVisibleBytesPerByte * (length + kHeldMost));
  endLine(end + showChunk(connectionFd, chunk, length, end));
}

void copyHeldRest(int connectionFd) {
  auto held = heldSequences.find(connectionFd);
  if (held == heldSequences.end()) return;
  char* end = roomFor(kVisibleBytesPerByte * sizeof held->second.bytes);
  endLine(end + showHeldRest(held->second, end));
  heldSequences.erase(held);
}

}  // namespace upecho
