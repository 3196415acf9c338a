// The one connection state machine: what a connection does when its wait
// reports it, and what it must wait for next. The loops only turn that into
// their own flags (poll events, epoll interest, io_uring requests).
#pragma once

#include <cstddef>
#include <unordered_map>

#include "accept_step.h"

namespace upecho {

// The copy on standard output breaks lines every this many bytes, as if each
// chunk had been read on its own.
constexpr std::size_t kChunkSize = 1024;
// One read takes up to this many chunks, and they go back in one send: one
// system call and one segment where a chunk at a time took one each. The
// bound keeps one busy client from holding up the others.
constexpr std::size_t kChunksPerRead = 4;
constexpr std::size_t kReadSize = kChunkSize * kChunksPerRead;

// What a connection waits for next.
enum class Interest {
  kInput,   // to be read from
  kOutput,  // to take the rest of its reply; not read from until it has
  kClosed   // closed and announced; the loop forgets it
};

struct NextInterest {
  Interest interest;
  bool changed;  // differs from what the connection waited for before
};

// What a wait reported for a connection. Error and hang-up are served like
// readiness: the read or send that follows finds out what happened.
enum Readiness : unsigned {
  kReadable = 1u << 0,
  kWritable = 1u << 1,
  kErrorOrHangUp = 1u << 2,
};

// What a readiness wait calls readable, writable, and error or hang-up.
struct ReadinessFlags {
  unsigned readable;
  unsigned writable;
  unsigned errorOrHangUp;
};

// Turns the flags a wait returned for a connection into Readiness bits.
unsigned readinessOf(unsigned returned, const ReadinessFlags& flags);

// The part of a reply the peer has not taken yet.
struct UnsentReply {
  std::size_t offset = 0;
  std::size_t length = 0;
  char bytes[kReadSize];
};

// Everything the steps share over the life of a server.
struct EchoContext {
  Listener listener;
  char received[kReadSize];
  // Only connections whose peer has not taken a whole reply have an entry,
  // so an idle connection costs nothing here.
  std::unordered_map<int, UnsentReply> unsentReplies;
};

// Serves a connection its wait reported with `readiness` (Readiness bits):
// reads what arrived and sends it back upper-cased, keeping what the peer
// cannot take yet, or sends what was kept. At end of stream or on a failed
// send the connection is closed and announced.
NextInterest serveConnection(EchoContext& context, int connectionFd, unsigned readiness);

// Upper-cases a–z in what a read returned and copies it, chunk by chunk, to
// standard output: the echo step of a loop that reads another way.
void echoReceived(char* bytes, std::size_t length);

// Closes a connection, announces it, and lets the listener use the freed
// descriptor.
void closeConnection(EchoContext& context, int connectionFd);

}  // namespace upecho
