// Everything a server says, in one place: the banner and the announcements,
// which go into the turn's output (standard_output.h) after the copies
// gathered before them, and the failures, which go to standard error once
// the turn's output so far has been written. The copies of echoed chunks are
// in chunk_copy.h. It may not touch sockets.
#pragma once

#include <netinet/in.h>

#include "standard_output.h"

namespace upecho {

// "waiting for client...": the server listens and is ready. Written at once.
void printBanner();

// "received from ADDRESS:PORT".
void announcePeer(const sockaddr_in& peer);

// "client[sockfd:N] closed connected", with the descriptor the connection had.
void announceClosed(int connectionFd);

// The failures a server ends after, written at once to standard error,
// waiting for it if need be. "WHAT: REASON": the reason is the system's for
// the errno left by the failed call, as perror(3) writes it.
void reportFailure(const char* what);
// A fixed line.
void reportComplaint(const char* line);

// The failures a server serves on after. Standard error may be a pipe that
// nobody reads: such a line is written only if it fits there at once, and
// the loop never waits for it.
void noteFailure(const char* what);
void noteComplaint(const char* line);

// A failure that may come thousands of times a second, such as every
// connection turned away at the descriptor limit: the first of a cause (the
// same `what` and errno) is noted as noteFailure notes it, the next ones of
// that cause at most once a second, with the count of those not shown:
// "accept error: Too many open files (312 more in the last second)".
void noteRepeatedFailure(const char* what);
// Notes the count of repeats not shown yet, once the cause has passed.
void noteRepeatsSoFar();

}  // namespace upecho
