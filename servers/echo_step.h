// The echo step, the same in every server: what a connection sent is
// upper-cased in place and copied to standard output. Everything a reply is
// measured by is here too. It may not touch sockets: the caller reads and
// sends.
#pragma once

#include <cstddef>

namespace upecho {

// The copy on standard output breaks lines every this many bytes, as if each
// chunk had been read on its own.
constexpr std::size_t kChunkSize = 1024;
// One read takes up to this many chunks, and they go back in one send: one
// system call and one segment where a chunk at a time took one each. The
// bound keeps one busy client from holding up the others.
constexpr std::size_t kChunksPerRead = 4;
constexpr std::size_t kReadSize = kChunkSize * kChunksPerRead;

// Upper-cases what one read from `connectionFd` returned (at most kReadSize
// bytes) and copies it, chunk by chunk, to standard output: the reply is then
// ready to send.
void echoReceived(int connectionFd, char* bytes, std::size_t length);

}  // namespace upecho
