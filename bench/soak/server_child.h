// A server program started by the soak: on 127.0.0.1 and a free port, its
// standard output read up to the banner and discarded after it.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>

namespace upecho::bench {

struct ServerChild {
  pid_t pid = -1;
  int port = 0;
  int outputFd = -1;   // read end of the server's standard output
  std::thread drain;   // discards what the server writes after its banner
  bool ended = false;  // reaped already
  int waitStatus = 0;
};

// Starts `program` and waits for its banner, trying another port if the one
// picked was taken in the meantime. False with `problem` set if it never gets going.
bool startServerChild(const std::string& program, ServerChild& child, std::string& problem);

// True while the server runs; once it has ended, describes how in `ending`.
bool serverRunning(ServerChild& child, std::string& ending);

// Ends the server (SIGTERM, then SIGKILL) and reaps it.
void stopServerChild(ServerChild& child);

}  // namespace upecho::bench
