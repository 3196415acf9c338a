// echo_uring's loop: one ring that accepts, receives and sends for the
// connections of one listening socket, and waits for the completions, so
// that one system call serves a whole turn of connections. What it keeps
// of each connection, and the ring it waits on; not the start of the server.
#pragma once

#include <vector>

#include "buffer_loans.h"
#include "connection.h"
#include "uring_ring.h"

namespace upecho {

// What a connection waits for. In every state but kFreeBuffer and kNothing
// exactly one request of its own is in the kernel, whose completion moves it
// on.
enum class Awaiting {
  kNothing,      // not an open connection: never opened, or closed
  kData,         // its receive: data, the end of stream, or no buffer free
  // Its reply, from a lent buffer, and the receive linked behind it. A reply
  // that goes out whole posts no completion: the receive's tells it went.
  kReplyThenData,
  kRestTaken,    // the rest of a reply, from its own copy in unsentReplies
  kFreeBuffer,   // nothing: its receive found every buffer in use
};

struct RingConnection {
  Awaiting awaiting = Awaiting::kNothing;
  // While kReplyThenData: the buffer the reply is sent from, and its length.
  unsigned replyBuffer = 0;
  unsigned replyLength = 0;
};

struct UringServer {
  EchoContext context;  // the listener, and the rests of replies
  Ring ring;
  BufferLoans loans;
  std::vector<RingConnection> connections;  // by descriptor; only open ones are meaningful
  // The connections in kFreeBuffer, each listed once, to be armed again
  // once buffers come back.
  std::vector<int> starved;
  bool accepting = false;             // a multishot accept is armed
  bool waitingForConnection = false;  // a poll of the listener is armed
  // One of several workers, which share the process's descriptors: a
  // connection that ends in another frees one without this one hearing of
  // it, and another's accept may take the one this one freed for a moment.
  // While its listener is not watched for want of a spare, it tries to get
  // one back every kSpareRetry instead of waiting for a close of its own.
  bool sharesDescriptors = false;
  bool retryingSpare = false;  // a timeout for that is armed
};

// Serves the connections of server.context.listener on server.ring, both
// set up, until it fails; returns the exit status.
int runUringLoop(UringServer& server);

}  // namespace upecho
