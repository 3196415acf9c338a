#include "server_output.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace upecho {
namespace {

// The longest announcement: "client[sockfd:" a descriptor number and
// "] closed connected\n", or "received from " an address, a port and "\n".
constexpr std::size_t kAnnouncementMost = 64;

void announce(const char* format, ...) __attribute__((format(printf, 1, 2)));

void announce(const char* format, ...) {
  char* room = outputRoom(kAnnouncementMost);
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(room, kAnnouncementMost, format, arguments);
  va_end(arguments);
  if (length > 0) outputGathered(room + length);
}

// Standard error says what went wrong; its lines come after everything the
// server wrote on standard output before them.
void complain(const char* line, std::size_t length) {
  flushOutput();
  writeAll(STDERR_FILENO, line, length);
}

}  // namespace

void printBanner() {
  static const char banner[] = "waiting for client...\n";
  gatherOutput(banner, sizeof banner - 1);
  flushOutput();
}

void announcePeer(const sockaddr_in& peer) {
  char peerText[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
  announce("received from %s:%d\n", peerText, ntohs(peer.sin_port));
}

void announceClosed(int connectionFd) { announce("client[sockfd:%d] closed connected\n", connectionFd); }

void reportFailure(const char* what) {
  char line[256];
  const int length = std::snprintf(line, sizeof line, "%s: %s\n", what, std::strerror(errno));
  if (length > 0) complain(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
}

void reportComplaint(const char* line) { complain(line, std::strlen(line)); }

}  // namespace upecho
