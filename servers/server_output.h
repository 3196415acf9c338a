// Everything a server writes, in one place: the banner, the announcements and
// the failures, and (through chunk_copy.h) the copies of echoed chunks.
// Each announcement and failure writes the copies gathered before it first,
// so that standard output and a terminal show everything in the order it
// happened.
#pragma once

#include <netinet/in.h>

#include "chunk_copy.h"

namespace upecho {

// "waiting for client...": the server listens and is ready.
void printBanner();

// "received from ADDRESS:PORT".
void announcePeer(const sockaddr_in& peer);

// "client[sockfd:N] closed connected", with the descriptor the connection had.
void announceClosed(int connectionFd);

// perror(what): the system's reason for the errno left by the failed call.
void reportFailure(const char* what);

// A fixed line to standard error.
void reportComplaint(const char* line);

}  // namespace upecho
