// The accept and echo steps both servers run on the sockets their wait
// reports ready. The loops differ only in how they wait.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "standard_output_copy.h"

namespace upecho {

constexpr std::size_t kChunkSize = 1024;
// One read fills up to this many chunk buffers in turn (readv), and what it
// got goes back in one send: one system call and one segment where a chunk at
// a time took one each. Every chunk is copied on its own, as if it had been
// read alone. The bound keeps one busy client from holding up the others.
constexpr std::size_t kChunksPerTurn = 4;
constexpr std::size_t kReplyCapacity = kChunkSize * kChunksPerTurn;

// Everything the steps share over the life of a server.
struct EchoContext {
  int listenFd = -1;
  // Held open on /dev/null, and given up for a moment to take and close a
  // connection when the process has no descriptor left.
  int spareFd = -1;
  // The chunk buffers of one read, side by side.
  char chunks[kReplyCapacity];
  sockaddr_in peer{};
  char peerText[INET_ADDRSTRLEN] = {};
  CopyBuffer copies;
};

// The part of a reply the peer has not taken yet. While a connection has one,
// it is not read from, so it never holds more than one turn's chunks.
// No member initialisers: a static table of these then stays in untouched
// zero pages instead of being written through at start-up.
struct UnsentReply {
  std::size_t offset;
  std::size_t length;
  char bytes[kReplyCapacity];
};

// What the loop must wait for next on a connection.
enum class Connection { kReadable, kWritable, kEnded };

enum class Accepted { kConnection, kNone, kFatal };

void openSpareDescriptor(EchoContext& context);

// Takes one pending connection, non-blocking, and announces its peer.
// kNone: this attempt concerned one connection only or has passed, and was
// reported; the server goes on. kFatal: reported; the server must end.
Accepted acceptConnection(EchoContext& context, int& connectionFd);

// Reads up to kChunksPerTurn chunks and sends them back upper-cased, keeping
// in `unsent` what the peer could not take.
// At end of stream or on a failed send the connection is closed and announced.
Connection echoChunks(EchoContext& context, int connectionFd, UnsentReply& unsent);

// Sends what is left of a reply.
Connection sendUnsent(EchoContext& context, int connectionFd, UnsentReply& unsent);

// Reports a failed wait (errno as the wait left it) and releases the listening
// socket; the caller then exits with status 255.
void reportWaitFailure(EchoContext& context);

}  // namespace upecho
