// The copy of every echoed chunk on standard output, each followed by a
// newline, put into the turn's output (standard_output.h) with everything
// else the turn writes there. On a terminal a peer's bytes are shown as
// visible text. Only the echo step and the close of a connection call it;
// it may not touch sockets or write anything itself.
#pragma once

#include <cstddef>

namespace upecho {

// Adds the copy of one chunk (at most kChunkSize bytes) that connection
// `connectionFd` sent to the turn's output. On a terminal a character split
// between two of a connection's chunks is judged whole: its start is held
// back and shown at the start of the connection's next copy line, as it is
// if the rest makes it valid, as escapes if not.
void copyChunk(int connectionFd, const char* chunk, std::size_t length);

// The connection is closing: a character start still held for it is shown
// as escapes, on a line of its own. Before the close is announced.
void copyHeldRest(int connectionFd);

}  // namespace upecho
