#include "server_output.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace upecho {

void printBanner() { std::cout << "waiting for client..." << std::endl; }

// Flushed at once: on a pipe or in a file the announcements then come out
// promptly, and in order with the copies, which are written unbuffered.
void announcePeer(const sockaddr_in& peer) {
  flushCopies();
  char peerText[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
  std::printf("received from %s:%d\n", peerText, ntohs(peer.sin_port));
  std::fflush(stdout);
}

void announceClosed(int connectionFd) {
  flushCopies();
  std::printf("client[sockfd:%d] closed connected\n", connectionFd);
  std::fflush(stdout);
}

void reportFailure(const char* what) {
  // Writing the copies may change errno; the reason is the failed call's.
  const int error = errno;
  flushCopies();
  errno = error;
  std::perror(what);
}

void reportComplaint(const char* line) {
  flushCopies();
  std::fwrite(line, 1, std::strlen(line), stderr);
}

}  // namespace upecho
