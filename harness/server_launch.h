// Starting a server program (echo_poll, echo_epoll, ...) on an address and a
// free port, as a child (child_start.h), ready when its banner has arrived on
// its standard output (or, if asked, once it listens on the port).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"

namespace upecho::harness {

// The servers' first line on standard output: they listen from then on.
inline constexpr char kServerBanner[] = "waiting for client...\n";

// Enough tries that parallel tests grabbing ports rarely exhaust them.
inline constexpr int kPortAttempts = 8;

// How one try to start a server on a given port went.
enum class PortTry { Ready, PortTaken, Failed };

// Calls `tryPort` with a fresh free loopback port until a try is Ready, and
// returns that port. Ports taken between the asking and the server's bind
// are tried again, up to `attempts` tries in all; 0 if no try got ready.
uint16_t startOnFreePort(const std::function<PortTry(uint16_t port)>& tryPort, int attempts = kPortAttempts);

// True if `standardError` holds the servers' complaint that bind found the
// port taken (the one lost race that trying another port cures).
bool saysPortTaken(const std::string& standardError);

// Reads from `fd` (blocking or not) exactly as many bytes as the banner has,
// and no more, until `deadline`; appends them to `seen`. True if they are the
// banner; false on a different start, end of file, error or the deadline.
bool awaitBanner(int fd, Nanos deadline, std::string& seen);

struct ServerLaunch {
  std::vector<std::string> arguments;  // the server's options, before its address and port
  std::string address = "127.0.0.1";  // the server's first argument after them, as the server reads it
  Nanos patience = 20 * kNanosPerSecond;  // for the banner (or the listening), on each try
  // Ready also once the program listens on the port or the port accepts
  // connections, for a server that prints no banner; then the banner, when it
  // comes, stays unread on stdoutFd.
  bool listeningIsReady = false;
  int attempts = kPortAttempts;
  // Where the server's standard error goes: -1 for a pipe of its own
  // (LaunchedServer::stderrFd), or a descriptor of ours such as STDERR_FILENO.
  // Not on a pipe, a try that exits with status 1 before its banner counts as
  // a lost race if the port is in use right after.
  int stderrTo = -1;
  // The same for standard output (LaunchedServer::stdoutFd), such as a
  // descriptor of /dev/null; a banner is then not seen, so it takes
  // listeningIsReady.
  int stdoutTo = -1;
};

// A started server. The reading ends are close-on-exec and blocking, and are
// the caller's: read them (a full pipe stops the server) or close them (its
// next write there then ends it with SIGPIPE, as in any pipeline).
struct LaunchedServer {
  pid_t pid = -1;
  uint16_t port = 0;
  int stdoutFd = -1;  // positioned just after the banner (if it was awaited); -1 unless ServerLaunch::stdoutTo is -1
  int stderrFd = -1;  // -1 unless ServerLaunch::stderrTo is -1
};

// Starts `program [ARGUMENTS...] ADDRESS PORT` with only its standard streams
// (standard input is ours), on free ports until one try gets ready. False with
// `problem` set, and nothing left running, if none does.
bool launchServer(const std::string& program, const ServerLaunch& how, LaunchedServer& server,
                  std::string& problem);

// Kills the server (SIGKILL), reaps it and closes its pipes; for a server
// whose end does not matter. Returns the raw wait status, or -1 if none.
int stopLaunchedServer(LaunchedServer& server);

}  // namespace upecho::harness
