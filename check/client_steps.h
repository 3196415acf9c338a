// Single steps of a client that the cases share: connect, fill a
// connection's buffers without reading, reset, time round trips, and look at
// idle connections.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

#include "connect.h"
#include "cases.h"
#include "flows.h"

namespace upecho::check {

// A connected non-blocking socket (TCP_NODELAY), or -1 with `problem` saying
// why ("could not connect: ...").
int connectNow(const sockaddr_in& address, Nanos deadline, std::string& problem);

struct Filling {
  std::size_t sent = 0;  // bytes of the pattern stream, from its start
  bool stalled = false;  // false: the limit was reached first
  std::string problem;   // the connection failed
};

// The most a filling sends, however much the server takes.
constexpr std::size_t kFillLimit = 64 * 1024 * 1024;

// Sends the pattern stream `seed` without reading until nothing more has
// gone for `quiet` (half a second unless given), at most `limit` bytes, by `deadline`.
Filling fillUntilStalled(int fd, std::uint64_t seed, Nanos deadline, std::size_t limit = kFillLimit,
                         Nanos quiet = 500 * harness::kNanosPerMilli);

// Closes with SO_LINGER 0: the server sees a reset instead of an end of stream.
void resetConnection(int fd);

// Round trips of 32 bytes on a new connection for `duration`, per second; 0
// with `problem` set if the connection failed or an echo was wrong.
double roundTripsPerSecond(const sockaddr_in& address, Expect expect, Nanos duration, Nanos deadline,
                           std::string& problem);

// One round trip of 32 bytes on a new connection, closed again; false with
// `problem` set if it failed. With an `endPatience`, our end of stream
// follows the echo and the server's is awaited that long before the close:
// a server that closes at end of stream has then let go of its side.
bool probeEcho(const sockaddr_in& address, Expect expect, Nanos deadline, std::string& problem,
               Nanos endPatience = 0);

// A failed verdict if any of `opened` could not connect ("only 129 of 500
// connections could be opened WHEN: connection 130: ..."); passed with no
// detail if all did, and then the connections stay open. Otherwise all are closed.
Verdict openingFailure(std::vector<harness::OpenedConnection>& opened, const std::string& when);

// How many of the connections the server has closed or sent bytes on.
int countDisturbed(const std::vector<harness::OpenedConnection>& connections);

}  // namespace upecho::check
