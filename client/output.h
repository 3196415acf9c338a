// The client's standard output and its errors.
#pragma once

#include <cstddef>
#include <string>

namespace client {

// Our messages carry no newline: the user's shell prompt follows them directly.
[[noreturn]] void failWith(const std::string& message);

// Writes all of the bytes to standard output at once, unbuffered, so that a
// prompt is on the screen before the client waits for input. Output that
// cannot be written ends the client with an error: a session whose
// transcript was lost must not pass for a good one.
void writeOut(const char* bytes, std::size_t length);
void writeOut(const std::string& text);

// Writes the next piece of a server's reply. On a terminal every control
// byte, and every byte that is not part of valid UTF-8, shows as a \xNN
// escape, so that a peer cannot drive the user's terminal (see
// visible_text.h); files and pipes get the bytes as they came. Pieces may be
// split anywhere, even inside a UTF-8 sequence: it is judged whole.
void writeReplyPiece(const char* bytes, std::size_t length);
// Ends the line of the reply, whole or cut short.
void endReplyLine();

}  // namespace client
