// The copy of every echoed chunk on standard output, each followed by a
// newline. Copies are gathered and written together, once per loop turn,
// instead of two writes per chunk. Only server_output.cpp, the echo step and
// the close of a connection use this directly; everything else goes through
// server_output.h.
#pragma once

#include <cstddef>

namespace upecho {

// Adds the copy of one chunk (at most kChunkSize bytes) that connection
// `connectionFd` sent to those of this turn. On a terminal a character split
// between two of a connection's chunks is judged whole: its start is held
// back and shown at the start of the connection's next copy line, as it is
// if the rest makes it valid, as escapes if not.
void copyChunk(int connectionFd, const char* chunk, std::size_t length);

// The connection is closing: a character start still held for it is shown
// as escapes, on a line of its own. Before the close is announced.
void copyHeldRest(int connectionFd);

// Writes the copies gathered so far: at the end of every turn, and before
// anything else goes to standard output or standard error.
void flushCopies();

// Writes the copies gathered so far, then `line` (`length` bytes, its
// newline included), with nothing of another thread's between or inside
// them.
void writeAfterCopies(const char* line, std::size_t length);

}  // namespace upecho
