// The part of a reply that its peer has not taken yet. Every server keeps it
// the same way: from the first send that went out short until the last byte
// has gone, the connection is not read from, so one reply at most is kept
// per connection and nothing is echoed out of order. Bookkeeping only: it
// may not touch sockets.
#pragma once

#include <cstddef>

#include "echo_step.h"

namespace upecho {

struct UnsentReply {
  std::size_t offset = 0;  // where in `bytes` what is left starts
  std::size_t length = 0;  // how much is left
  char bytes[kReadSize];
};

// Keeps what is left of `reply` (`length` bytes) once `sent` of them have
// gone: the reply's own buffer is needed for the next read.
void keepUnsent(UnsentReply& unsent, const char* reply, std::size_t length, std::size_t sent);

// Counts `sent` more bytes as taken by the peer; true once none is left.
bool accountSent(UnsentReply& unsent, std::size_t sent);

}  // namespace upecho
