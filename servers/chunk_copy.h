// The copy of every echoed chunk on standard output, each followed by a
// newline. Copies are gathered and written together, once per loop turn,
// instead of two writes per chunk. Only server_output.cpp and the echo step
// use this directly; everything else goes through server_output.h.
#pragma once

#include <cstddef>

namespace upecho {

// Adds the copy of one chunk (at most kChunkSize bytes) to those of this turn.
void copyChunk(const char* chunk, std::size_t length);

// Writes the copies gathered so far: at the end of every turn, and before
// anything else goes to standard output or standard error.
void flushCopies();

}  // namespace upecho
