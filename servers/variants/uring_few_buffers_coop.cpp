// echo_uring for the tests with a handful of receive buffers, running
// completions as a kernel without DEFER_TASKRUN would have it.
#include "uring_server.h"

int main(int argc, char* argv[]) {
  upecho::RingSettings settings;
  settings.receiveBuffers = 8;
  settings.setupFlagChoices = {IORING_SETUP_COOP_TASKRUN};
  return upecho::runUringServer(argc, argv, settings);
}
