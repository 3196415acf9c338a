// The connection state machine of the readiness loops (echo_poll and
// echo_epoll): what a connection does when its wait reports it ready, and
// what it must wait for next. The loops only turn that into their own flags.
// echo_uring, which is told of completions instead, drives the same echo
// step and keeps unsent replies by the same rules (unsent_reply.h).
#pragma once

#include "connection.h"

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

// Serves a connection its wait reported with `readiness` (Readiness bits):
// reads what arrived into the machine's one read buffer and sends it back
// upper-cased, keeping what the peer cannot take yet, or sends what was
// kept. At end of stream or on a failed send the connection is closed and
// announced.
NextInterest serveConnection(EchoContext& context, int connectionFd, unsigned readiness);

}  // namespace upecho
