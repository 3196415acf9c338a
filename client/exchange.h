// One line of the dialogue: the line goes to the server, its reply comes back.
#pragma once

#include <cstddef>

namespace client {

// Sends the `length` bytes of `line` (at least one), says so, and prints the
// server's reply of as many bytes on a line of its own. Reply bytes that come
// back while the line is still going out are kept in the part of `line`
// already sent, so its bytes are lost. Ends the client on failure, after
// printing, on a line of its own, every reply byte that had arrived.
void exchangeLine(int connection, char* line, std::size_t length);

}  // namespace client
