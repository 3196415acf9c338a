// Moving more data than socket buffers hold, from a single test thread:
// the client socket is made non-blocking and driven by poll, so a test can
// stop sending when the server no longer takes anything, and can send and
// receive at once without either side waiting for the other.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "process.h"

namespace upecho::test {

// `count` bytes in a repeating pattern of lower-case letters and blanks, with a
// newline among them only if asked for.
std::string patternedText(std::size_t count, bool withNewlines = false);

// Sends `data` until all is sent or nothing more has been taken for `quiet`;
// returns how many bytes went out. Leaves the socket non-blocking.
std::size_t sendUntilStalled(int fd, const std::string& data, milliseconds quiet);

// After a half close: true once the peer has acknowledged the end of stream
// (its socket has then taken all that was sent and is in CLOSE_WAIT).
bool endOfStreamAcknowledged(int fd);

// Receives, a little at a time, until `done` holds; returns how many bytes came.
std::size_t receiveUntil(int fd, const std::function<bool()>& done);

struct Transfer {
  std::string received;
  bool endOfStream = false;
};

// Sends data[from..] while receiving, until data.size() bytes have arrived
// (the replies to what was sent before `from` included). With `halfClose`
// the client shuts down its sending side after the last byte and then waits
// for the server's end of stream too. Gives up after kPatience without progress.
Transfer sendAndReceive(int fd, const std::string& data, std::size_t from = 0, bool halfClose = false);

}  // namespace upecho::test
