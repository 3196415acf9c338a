// Loopback TCP helpers for tests: a peer of our programs, with deadlines.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace upecho::test {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking;
// fails the test (ADD_FAILURE) and returns 0 if there is none.
uint16_t freeLoopbackPort();

// Connects a blocking socket to 127.0.0.1:port; returns the descriptor or -1
// (errno tells why). Sockets of this library are close-on-exec.
int connectLoopback(uint16_t port);
// Like connectLoopback, but retries a refused connection until `timeout`:
// for a server that cannot announce itself (started with standard output
// closed). Such a server may have failed to bind because a parallel test took
// the port; check that it still runs once connected.
int connectWithRetry(uint16_t port, milliseconds timeout = kPatience);
// Local (client-side) port of a connected socket.
uint16_t localPort(int fd);

// Sends all of `bytes` (MSG_NOSIGNAL); false on failure, or if the peer
// takes nothing for kPatience (a test that does not read the replies of a
// server can block it, and so itself).
bool sendAll(int fd, const std::string& bytes);
// Receives exactly `count` bytes, waiting at most `timeout` in all; returns
// what arrived (shorter on end of stream, error or timeout).
std::string receiveExactly(int fd, std::size_t count, milliseconds timeout = kPatience);
// Whatever arrives within `timeout` (used to show that nothing more comes).
std::string receiveFor(int fd, milliseconds timeout);
// True if the peer closes the connection (end of stream) within `timeout`,
// after discarding anything still in flight. A reset is not an end of stream.
bool waitForEndOfStream(int fd, milliseconds timeout = kPatience);
// Closes with SO_LINGER 0, so the peer sees a reset instead of end of stream.
void resetConnection(int fd);

// A server program under test, started on a free port and ready.
struct Server {
  std::unique_ptr<Process> process;
  uint16_t port = 0;
};

struct ServerOptions {
  // The server's options, before its address and port.
  std::vector<std::string> arguments = {};
  // The server's first argument after them, as it reads it. Clients of this library
  // connect to 127.0.0.1, so it must name that address or every one.
  std::string address = "127.0.0.1";
  ProcessOptions process;
  // A program that runs the server, and its arguments before the server's
  // path: `launcher... PROGRAM ADDRESS PORT` (a seccomp launcher, say).
  std::vector<std::string> launcher;
  // With process.stdoutTo the writing end of a pipe of the test's, its
  // reading end: the banner is read from it, and nothing after the banner.
  int bannerFrom = -1;
};

// Starts `program [ARGUMENTS...] ADDRESS PORT` on a free port, retrying with another port if
// the one chosen was taken meanwhile, and waits until it is ready: its banner
// "waiting for client...\n" has arrived on standard output ("\r\n" on a
// terminal). A server whose banner cannot be seen (standard output closed, or
// sent with stdoutTo elsewhere than a pipe read through bannerFrom) is ready
// once it holds a connection, made for the purpose and closed again; its
// close announcement then goes where its standard output goes. Fails the
// current test (ADD_FAILURE) and returns a Server with a null process if the
// server does not get ready.
Server startServer(const std::string& program, const ServerOptions& options);
Server startServer(const std::string& program, const ProcessOptions& options = {});

// Upper-cases a–z as the servers do.
std::string upper(std::string text);

// Raises this process's own descriptor soft limit to its hard limit (tests
// that hold a thousand connections need it; servers started afterwards
// inherit it) and returns the limit in force. Fails the test (ADD_FAILURE) if
// it cannot be raised.
rlim_t raiseOwnDescriptorLimit();

// Paths of the programs under test, from the build.
std::string echoPollPath();
std::string echoEpollPath();
// Empty where the build had no liburing and so no echo_uring.
std::string echoUringPath();
std::string clientPath();

}  // namespace upecho::test
