// Everything a server says, in one place: the banner and the announcements,
// which go into the turn's output (standard_output.h) after the copies
// gathered before them, and the failures, which go to standard error at once,
// once the turn's output so far has been written. The copies of echoed
// chunks are in chunk_copy.h. It may not touch sockets.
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

// "WHAT: REASON" on standard error, the reason being the system's for the
// errno left by the failed call, as perror(3) writes it.
void reportFailure(const char* what);

// A fixed line to standard error.
void reportComplaint(const char* line);

}  // namespace upecho
