#include "server_output.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace upecho {

void printBanner() {
  static const char banner[] = "waiting for client...\n";
  writeAfterCopies(banner, sizeof banner - 1);
}

namespace {

// Written at once: on a pipe or in a file the announcements then come out
// promptly, and in order with the copies written before them.
template <typename... Values>
void announce(const char* format, Values... values) {
  char line[128];
  const int length = std::snprintf(line, sizeof line, format, values...);
  if (length > 0) writeAfterCopies(line, static_cast<std::size_t>(length));
}

}  // namespace

void announcePeer(const sockaddr_in& peer) {
  char peerText[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
  announce("received from %s:%d\n", peerText, ntohs(peer.sin_port));
}

void announceClosed(int connectionFd) { announce("client[sockfd:%d] closed connected\n", connectionFd); }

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
