#include "uring_server.h"

#include "echo_step.h"
#include "server_output.h"
#include "server_start.h"
#include "standard_streams.h"
#include "uring_loop.h"

namespace upecho {

int runUringServer(int argc, char* argv[], const RingSettings& settings) {
  reopenClosedStandardStreams();
  // Static: it lives as long as the process.
  static UringServer server;
  if (!startListening(argc, argv, server.context.listener)) return 1;
  if (!setUpRing(server.ring, settings, kReadSize)) return 1;
  printBanner();
  return runUringLoop(server);
}

}  // namespace upecho
