// The connection state machine of the readiness loop (echo_poll and
// echo_epoll): what a connection does when its wait reports it ready, and
// what it must wait for next. It reads, sends and closes through the steps
// below it, and may not touch the wait. echo_uring, which is told of
// completions instead, drives the same echo step and keeps unsent replies by
// the same rules (unsent_reply.h).
#pragma once

#include "connection.h"
#include "readiness_wait.h"

namespace upecho {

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

// Serves a connection its wait reported with `readiness` (Readiness bits):
// reads what arrived into the machine's one read buffer and sends it back
// upper-cased, keeping what the peer cannot take yet, or sends what was
// kept. At end of stream or on a failed send the connection is closed and
// announced.
NextInterest serveConnection(EchoContext& context, int connectionFd, unsigned readiness);

}  // namespace upecho
