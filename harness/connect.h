// Opening the client side of many connections at once.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "clock.h"

namespace upecho::harness {

// An IPv4 address in dotted form (or "localhost") and a port; false with
// `problem` set if `host` is not one.
bool ipv4Address(const std::string& host, int port, sockaddr_in& address, std::string& problem);

// The load tools talk to servers on this machine only: `host` must be an IPv4
// address in 127.0.0.0/8 (or "localhost").
bool loopbackAddress(const std::string& host, int port, sockaddr_in& address, std::string& problem);

// A connection being opened or opened: the non-blocking socket with
// TCP_NODELAY, or -1 and the errno of the failure.
struct OpenedConnection {
  int fd = -1;
  int error = 0;
  Nanos connectNanos = 0;  // from connect() to the connection being established
};

// Opens `count` connections to `address`, at most `window` handshakes in
// flight at a time; what has not connected by `deadline` fails with ETIMEDOUT.
std::vector<OpenedConnection> openConnections(const sockaddr_in& address, int count, int window,
                                              Nanos deadline);

// Starts a non-blocking connect on a new socket with TCP_NODELAY. Returns the
// descriptor (connected or in progress, `connected` says which), or -1 with errno set.
int startConnect(const sockaddr_in& address, bool& connected);
// The same with a receive buffer of `receiveBuffer` bytes (SO_RCVBUF, set
// before the connect; 0 leaves the kernel's own, which grows as needed).
int startConnect(const sockaddr_in& address, int receiveBuffer, bool& connected);

// The failure a finished non-blocking connect left on its socket (0 if none).
int pendingSocketError(int fd);

void closeAll(std::vector<OpenedConnection>& connections);

}  // namespace upecho::harness
