// A server program started by the soak: on 127.0.0.1 and a free port, ready
// once its banner has come, its standard output discarded after that.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

#include "server_launch.h"

namespace upecho::bench {

struct ServerChild {
  harness::LaunchedServer launched;  // pid, port, the reading end of its standard output
  std::thread drain;                 // discards what the server writes after its banner
  std::atomic<bool> stopDraining{false};
  bool ended = false;                // reaped already
  int waitStatus = 0;
  int stopped = -1;                  // processes of its tree still running at the stop; -1 before
};

// Starts `program` and waits for its banner (the harness tries other ports if
// one is taken meanwhile). False with `problem` set if it never gets going.
bool startServerChild(const std::string& program, ServerChild& child, std::string& problem);

// True while the server runs; once it has ended, describes how in `ending`.
bool serverRunning(ServerChild& child, std::string& ending);

// Ends the server and every process it started (SIGTERM, then SIGKILL),
// and reaps them, each wait with a deadline; the soak must be their reaper
// (harness::becomeSubreaper) for those whose parent has gone.
void stopServerChild(ServerChild& child);

}  // namespace upecho::bench
