// The tools' one engine of client connections: the steps of a connection on
// the client side's event loop (connect, send, read, stall, reset, half-close)
// and the check of every echoed byte, as plain functions on a small struct.
// A tool keeps what a connection is for (a soak session, a load message, a
// case of echo_check) beside its ClientFlow, decides in its handlers which
// step comes next, and calls these. Nothing here prints or keeps time of its
// own: failures come back as errno, and `now` is the caller's.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "clock.h"
#include "event_loop.h"

namespace upecho::harness {

// Interest of a flow not yet registered with the loop.
constexpr unsigned kNotWatched = ~0u;

struct ClientFlow {
  int fd = -1;                   // -1 once closed
  bool connecting = false;       // a non-blocking connect not yet finished
  bool writeShut = false;        // shutdown(SHUT_WR) done
  std::uint64_t sent = 0;        // bytes of the stream the kernel has taken
  std::uint64_t received = 0;    // echo bytes taken in (by the checks: found right)
  Nanos lastSentAt = 0;          // when sending last made progress
  unsigned interest = kNotWatched;
};

// Starts a non-blocking connect (TCP_NODELAY; SO_RCVBUF `receiveBuffer` if
// not 0). False, with errno set, if no socket or connect could be started.
bool openFlow(ClientFlow& flow, const sockaddr_in& address, int receiveBuffer, Nanos now);
// Takes over a descriptor already connected (non-blocking).
void adoptFlow(ClientFlow& flow, int fd, Nanos now);
// Once the loop reports a connecting flow writable: 0, or the connect's errno.
int finishConnect(ClientFlow& flow);

// Registers the flow with the loop, or changes what it waits for; nothing if
// that is what it waits for already. False (told on standard error, errno
// kept) on failure.
bool waitFor(EventLoop& loop, ClientFlow& flow, std::uint64_t tag, unsigned wants);
// Leaves the loop but stays open: a flow done that others still need open.
void stopWaiting(EventLoop& loop, ClientFlow& flow);

enum class SendEnd {
  kAllTaken,  // every byte given went out
  kFull,      // the socket took what it could; wait until writable
  kFailed,    // errno says why
};

// Sends the stream's next `length` bytes from `bytes`, as far as the socket
// takes them; flow.sent counts them.
SendEnd sendSome(ClientFlow& flow, const char* bytes, std::size_t length, Nanos now);
// The same for the pattern stream `seed` (pattern.h) up to stream offset
// `limit`, made a piece at a time in `buffer`.
SendEnd sendPattern(ClientFlow& flow, std::uint64_t seed, std::uint64_t limit, char* buffer,
                    std::size_t bufferSize, Nanos now);
// A stalled sender: whether sending has made no progress for `quiet`: with a
// server that stops reading a client that does not read, the buffers on the
// way are then full.
bool sendingQuiet(const ClientFlow& flow, Nanos now, Nanos quiet);

enum class ReceiveEnd {
  kBytes,        // `count` bytes arrived
  kNothing,      // nothing yet (or interrupted)
  kEndOfStream,  // the server closed its side
  kFailed,       // errno says why
};

// One read of at most `capacity` bytes. The bytes are not yet counted in
// flow.received: a check takes them in.
ReceiveEnd receiveSome(ClientFlow& flow, char* buffer, std::size_t capacity, std::size_t& count);

// What is wrong with bytes that came back.
struct EchoFault {
  std::uint64_t unsent = 0;   // bytes beyond what was ever sent
  std::size_t wrong = 0;      // bytes that differ from the echo owed
  std::size_t firstWrong = 0; // index of the first of them
};

// Bytes among `count` more that arrived than were sent.
std::uint64_t beyondSent(const ClientFlow& flow, std::size_t count);
// Checks `count` received bytes against the echo owed for the pattern stream
// `seed` at flow.received, and takes them in if they are right.
bool takePatternEcho(ClientFlow& flow, std::uint64_t seed, const char* bytes, std::size_t count, EchoFault& fault);
// The same against `owed`, the whole echo of the stream (`owedLength` bytes),
// given whole: `wrong` counts among the bytes owed, `unsent` those beyond its end.
bool takeEcho(ClientFlow& flow, const char* owed, std::size_t owedLength, const char* bytes, std::size_t count,
              EchoFault& fault);

// shutdown(SHUT_WR): the server's end of stream is owed once the echo is back.
void shutWrite(ClientFlow& flow);
// Close with SO_LINGER 0: the server sees a reset.
void resetFlow(ClientFlow& flow);
// Close (also leaves the loop).
void closeFlow(ClientFlow& flow);

}  // namespace upecho::harness
